#!/bin/sh
# R CMD build, then R CMD check on the tarball in build/check; fails when the
# check ends with an ERROR or a WARNING.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
rm -rf build/check
mkdir -p build/check
cd build/check
R CMD build --no-build-vignettes "$root"
tarball=$(ls brevanta_*.tar.gz)
if tar -tzf "$tarball" | grep -E '\.(o|so|d)$'; then
    echo "the tarball ships object files"
    exit 1
fi
MAKEFLAGS=-j$(nproc 2>/dev/null || echo 2) _R_CHECK_FORCE_SUGGESTS_=false \
    R CMD check --no-manual "$tarball" || true
log=brevanta.Rcheck/00check.log
[ -f "$log" ] || exit 1
if grep -E '^Status: .*(ERROR|WARNING)' "$log" || ! grep -q '^Status:' "$log"; then
    exit 1
fi
grep '^Status:' "$log"
