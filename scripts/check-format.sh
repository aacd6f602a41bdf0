#!/bin/sh
# Fails when a tracked C++ file differs from what clang-format makes of it
# with the repository's .clang-format; lists the files to reformat.
set -u
cd "$(dirname "$0")/.."
if ! command -v clang-format >/dev/null 2>&1; then
    echo "clang-format is missing: run scripts/install-deps.sh"
    exit 1
fi
bad=""
for f in $(git ls-files '*.cpp' '*.hpp' '*.h' '*.inc' 2>/dev/null || find src tests bench -name '*.[ch]pp' -o -name '*.inc'); do
    [ -f "$f" ] || continue
    if ! clang-format --dry-run --Werror "$f" >/dev/null 2>&1; then bad="$bad $f"; fi
done
if [ -n "$bad" ]; then
    echo "not formatted (clang-format -i <file>):"
    for f in $bad; do echo "  $f"; done
    exit 1
fi
