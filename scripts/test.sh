#!/usr/bin/env bash
# Builds everything twice, as Release and under AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test in both builds; then builds
# just the targets whose tests start threads under ThreadSanitizer and runs
# those tests (label "threads", cmake/lk_testing.cmake). The runs go one after
# the other: each starts the backend stand-in on the same ports. The first two
# builds' tests also hold the include rules (cmake/include_rules.cmake) and the
# formatting (scripts/check_format.sh).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
jobs="$(nproc)"

for type in Release Asan; do
  dir="$root/build/$(echo "$type" | tr A-Z a-z)"
  echo "=== $type build in $dir"
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DLK_WERROR=ON
  cmake --build "$dir" -j "$jobs"
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300
done

dir="$root/build/tsan"
echo "=== Tsan build in $dir (the tests that start threads)"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Tsan -DLK_WERROR=ON
cmake --build "$dir" -j "$jobs" --target lk_thread_tests
# A report stops the process at once, so it fails its test: a stand-in that
# races stops answering and its tests fail.
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
  ctest --test-dir "$dir" -L threads -j "$jobs" --output-on-failure --timeout 300
