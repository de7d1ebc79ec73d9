#!/usr/bin/env bash
# No log line may carry a token or a ticket. Runs the demo game script and the
# plug-in's fault walk with every log line on against the backend stand-in
# already listening on its default ports, keeps every line they print, then
# asks the stand-in's request log for the tokens it handed out (the token
# headers the titles' requests carried) and the Steam tickets the Steam
# stand-in issued (the login paths), and searches the lines for each, in
# either case of hexadecimal.
#   secrets_check.sh PLUGIN_HOST BACKEND_PLUGIN DIALOGUE_PLUGIN DEMO_DIR TITLE
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
host="$1" backend_plugin="$2" dialogue_plugin="$3" demo_dir="$4" title="$5"
walk_first=$((title + 1))
control=http://127.0.0.1:18440/control
out="$(mktemp)" secrets="$(mktemp)"
trap 'rm -f "$out" "$secrets"' EXIT

curl -sS --max-time 10 -X POST -H 'Content-Type: application/json' \
  -d "{\"title\":$title,\"properties\":{\"event\":\"harvest_festival\",\"max_party\":\"4\"}}" \
  "$control/titles" >/dev/null || { echo "the stand-in's control port does not answer"; exit 1; }

status=0
# Shows how a run failed: the host's, the sanitizers' and the checks' lines.
failed() {
  echo "$1 failed:"
  grep -E 'plugin_host:|Sanitizer|runtime error|terminate|FAIL |^ +#[0-9]+ ' "$out" | tail -60
  status=1
}
# Runs the host (once more when only LeakSanitizer broke down at exit, as
# lsan_retry.sh decides). Every line goes to $out.
run_host() {
  bash "$here/lsan_retry.sh" "$host" "$@" >>"$out" 2>&1
}
run_host --plugin "$backend_plugin" --plugin "$dialogue_plugin" "$here/verbose_demo.lua" "$demo_dir" "$title" ||
  failed "the demo"
run_host --plugin "$backend_plugin" "$here/plugin_fault_walk.lua" "$walk_first" || failed "the fault walk"
walk_last=$(sed -n 's/^walked titles [0-9]* to \([0-9]*\)$/\1/p' "$out")
[ -n "$walk_last" ] || walk_last=$walk_first

for t in $(seq "$title" "$walk_last"); do
  curl -sS --max-time 10 "$control/requests?title=$t" |
    grep -o -E '"x-lk-(connection|auth)-token":"[^"]+"|"path":"/authenticate/(steam|xbox/jwt|psn)/?[^"]+"' |
    sed -E 's/^"x-lk-[a-z]+-token":"//; s#^"path":"/authenticate/(steam/|xbox/jwt|psn/)##; s/"$//'
done | awk 'length($0) >= 8' | sort -u >"$secrets"

count=$(wc -l <"$secrets")
lines=$(wc -l <"$out")
if [ "$count" -eq 0 ]; then
  echo "the stand-in logged no token or ticket for titles $title to $walk_last"
  exit 1
fi
leaks=0
while IFS= read -r secret; do
  for form in "$secret" "$(printf '%s' "$secret" | tr 'A-F' 'a-f')" "$(printf '%s' "$secret" | tr 'a-f' 'A-F')"; do
    if grep -F -q -- "$form" "$out"; then
      echo "a log line carries a secret: $(grep -F -m1 -- "$form" "$out")"
      leaks=$((leaks + 1))
      break
    fi
  done
done <"$secrets"
grep -E '^plugin_host:|^FAIL ' "$out" | head -20
echo "searched $lines lines for $count tokens and tickets: $leaks found"
[ "$leaks" -eq 0 ] && [ "$status" -eq 0 ]
