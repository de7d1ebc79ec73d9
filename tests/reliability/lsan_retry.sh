#!/usr/bin/env bash
# Runs a test command; when it failed only because LeakSanitizer itself broke
# down at exit ("LeakSanitizer has encountered a fatal error", its tracer
# catching a signal: seen now and then on the sanitizer build under heavy
# load, after the run's own checks had passed, and not a finding about the
# code), runs it once more. Any other failure stands.
#   lsan_retry.sh COMMAND [ARGS...]
run="$(mktemp)"
trap 'rm -f "$run"' EXIT
"$@" >"$run" 2>&1
rc=$?
if [ "$rc" -ne 0 ] && grep -q 'LeakSanitizer has encountered a fatal error' "$run" &&
  ! grep -q -E 'ERROR: (Address|Leak)Sanitizer|runtime error|plugin_host:|FAULT |FAIL ' "$run"; then
  cat "$run"
  echo "lsan_retry: LeakSanitizer broke down at exit; running once more"
  "$@" >"$run" 2>&1
  rc=$?
fi
cat "$run"
exit $rc
