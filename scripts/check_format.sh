#!/usr/bin/env bash
# Fails when a C or C++ source or header of the project differs from what
# clang-format makes of it with the committed .clang-format, naming each
# place. Skips hidden folders, build trees (build*/ and any folder holding a
# CMakeCache.txt) and fuzz corpora.
# Usage: check_format.sh [tree (default: the project root)]
set -euo pipefail
root="$(cd "${1:-$(dirname "$0")/..}" && pwd)"
cd "$root"
if [ ! -f .clang-format ]; then
	echo "check_format.sh: no .clang-format in $root" >&2
	exit 2
fi
files=()
while IFS= read -r -d '' f; do
	files+=("$f")
done < <(find . -mindepth 1 \
	\( -type d \( -name '.*' -o -path './build*' -o -name corpus -o -exec test -e '{}/CMakeCache.txt' \; \) -prune \) -o \
	-type f \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.cxx' -o -name '*.h' -o -name '*.hh' \
	-o -name '*.hpp' -o -name '*.hxx' -o -name '*.inl' -o -name '*.c.in' -o -name '*.cpp.in' -o -name '*.h.in' \) -print0 | sort -z)
if [ ${#files[@]} -eq 0 ]; then
	echo "check_format.sh: no sources under $root" >&2
	exit 2
fi
clang-format --style=file --dry-run -Werror "${files[@]}"
echo "check_format.sh: ${#files[@]} files formatted as .clang-format says"
