#!/usr/bin/env bash
# Runs the demo game script against a backend stand-in that is already
# listening on its default ports: gives the demo's title its properties on the
# control port, then runs plugin_host with both dev plug-ins.
#   run_demo.sh PLUGIN_HOST BACKEND_PLUGIN DIALOGUE_PLUGIN [TITLE]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
host="$1" backend_plugin="$2" dialogue_plugin="$3" title="${4:-7001}"
curl -sS --max-time 10 -X POST -H 'Content-Type: application/json' \
  -d "{\"title\":$title,\"properties\":{\"event\":\"harvest_festival\",\"max_party\":\"4\"}}" \
  http://127.0.0.1:18440/control/titles >/dev/null
exec "$host" --quiet --plugin "$backend_plugin" --plugin "$dialogue_plugin" "$here/game.lua" "$title"
