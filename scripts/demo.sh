#!/usr/bin/env bash
# The main job: builds the deliverables and runs the demo script in the engine
# stand-in.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
dir="$root/build/release"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" -j "$(nproc)"
exec cmake --build "$dir" --target demo
