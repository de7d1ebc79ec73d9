#!/usr/bin/env bash
# Long runs of the bad-argument fuzzer of the plug-ins' Lua modules
# (tests/reliability/fuzz_lua.lua) on the sanitizer build:
#
#   scripts/fuzz_lua.sh SEED CALLS [BUILD_DIR]
#
# Runs the dev and the publicdev flavours of the plug-ins, each with the
# backend stand-in on its default ports (so run it where those ports are
# free, or in a network namespace of its own). Prints, per flavour,
# the calls made, the kinds of argument tried and the faults met; a run that
# crashes is run again with a trace of every call, and the last calls before
# the crash are printed. Exits non-zero when any fault was met.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seed="${1:?usage: fuzz_lua.sh SEED CALLS [BUILD_DIR]}"
calls="${2:?usage: fuzz_lua.sh SEED CALLS [BUILD_DIR]}"
build="${3:-$root/build/asan}"
if [ ! -x "$build/host/plugin_host" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Asan -DLK_WERROR=ON >/dev/null
fi
cmake --build "$build" -j 8 >/dev/null || exit 2

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LUA_PATH="$root/tests/lua/?.lua;;"
work="$(mktemp -d)"
pid_file="$work/standin.pid"
standin="$build/backend_standin/backend_standin"
started=0
if [ -x "$standin" ]; then
  "$standin" --daemon --pid-file "$pid_file" --log-file "$work/standin.log" \
    --key "$build/tls/server.key.pem" --cert "$build/tls/server.cert.pem" \
    --unpinned-key "$build/tls/unpinned.key.pem" --unpinned-cert "$build/tls/unpinned.cert.pem" >/dev/null &&
    started=1
fi
stop_standin() { [ "$started" = 1 ] && "$standin" --stop --pid-file "$pid_file" >/dev/null 2>&1; rm -rf "$work"; }
trap stop_standin EXIT

status=0
for flavour in dev publicdev; do
  plugins=(--plugin "$build/tests/reliability/libreliability_fuzz_aid.so")
  for p in "$build/criteria_matcher_plugin/criteria_matcher_pluginw32_$flavour.so" \
           "$build/larkspur_plugin/larkspur_pluginw32_$flavour.so"; do
    [ -f "$p" ] && plugins+=(--plugin "$p")
  done
  script="$root/tests/reliability/fuzz_lua.lua"
  start=$(date +%s)
  "$build/host/plugin_host" --quiet "${plugins[@]}" "$script" "$seed" "$calls" >"$work/out" 2>"$work/err"
  rc=$?
  took=$(( $(date +%s) - start ))
  host_lines=$(grep -c '^plugin_host:' "$work/err" "$work/out" | awk -F: '{s+=$NF} END {print s}')
  echo "== $flavour, seed $seed, ${took}s, exit $rc"
  grep -E '^(fuzz:|fault x)' "$work/out"
  grep -E '^plugin_host:' "$work/err" "$work/out" | head -20
  if [ "$rc" -ne 0 ] && ! grep -q '^fuzz: seed' "$work/out"; then
    echo "-- no summary: the run crashed; its last calls:"
    "$build/host/plugin_host" --quiet "${plugins[@]}" "$script" "$seed" "$calls" trace >/dev/null 2>"$work/trace"
    grep '^call ' "$work/trace" | tail -5
    grep -v '^call ' "$work/trace" | head -30
  fi
  [ "$rc" -ne 0 ] || [ "$host_lines" -ne 0 ] && status=1
done
exit $status
