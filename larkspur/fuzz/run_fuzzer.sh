#!/usr/bin/env bash
# A libFuzzer session over every message reader, under AddressSanitizer and
# UndefinedBehaviorSanitizer, built with clang in its own build directory.
# New inputs go to a scratch corpus; crashes land in larkspur/fuzz/crashes/.
# Usage: run_fuzzer.sh [seconds (default 300)] [extra libFuzzer options...]
# A crash found here becomes a test: add the input to corpus/ (it replays in
# CI) and a case to the message tests.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
seconds="${1:-300}"
shift || true
build="$root/build-fuzz"
jobs="${LK_FUZZ_JOBS:-4}"

# A build type of its own: the sanitizer flags are set here in full, so that
# the one check RapidJSON trips in its own header (ubsan.supp) can be made
# recoverable and suppressed while every other check still stops the run.
flags="-O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined,fuzzer-no-link"
flags="$flags -fno-sanitize-recover=all -fsanitize-recover=pointer-overflow"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Fuzz -DLK_ONLY=larkspur -DLK_FUZZ=ON -DLK_WERROR=OFF \
	-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
	-DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
	-DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build" -j "$jobs" --target larkspur_fuzz_messages

work="$build/fuzz-corpus"
mkdir -p "$work" "$here/crashes"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
	UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$here/ubsan.supp" \
	"$build/larkspur/fuzz/larkspur_fuzz_messages" "$work" "$here/corpus" \
	-dict="$here/messages.dict" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
	-artifact_prefix="$here/crashes/" "$@"
