#!/usr/bin/env bash
# The main job: builds the deliverables, starts the backend stand-in in the
# background on its ports and runs the demo game script in the engine
# stand-in with both plug-ins and the Steam stand-in. The stand-in is stopped
# on every way out.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
dir="$root/build/release"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" -j "$(nproc)"

standin="$dir/backend_standin/backend_standin"
pid_file="$dir/demo_backend_standin.pid"
stop_standin() { "$standin" --stop --pid-file "$pid_file" >/dev/null 2>&1 || true; }
trap stop_standin EXIT
trap 'exit 130' INT TERM
"$standin" --daemon --pid-file "$pid_file" --log-file "$dir/demo_backend_standin.log" \
  --key "$dir/tls/server.key.pem" --cert "$dir/tls/server.cert.pem" \
  --unpinned-key "$dir/tls/unpinned.key.pem" --unpinned-cert "$dir/tls/unpinned.cert.pem"
"$root/demo/run_demo.sh" "$dir/host/plugin_host" \
  "$dir/larkspur_plugin/larkspur_pluginw32_dev.so" \
  "$dir/criteria_matcher_plugin/criteria_matcher_pluginw32_dev.so"
