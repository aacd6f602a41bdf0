#!/bin/sh
# Installs the Debian packages that building, testing and the demo need.
# Does nothing when they are all present. With "bench" it also installs the
# benchmark peers (OpenBLAS, hnswlib, FLANN, and the R neighbour-search packages);
# with "fuzz" clang and libFuzzer.
set -eu

PACKAGES="r-base-dev r-cran-testthat r-cran-callr r-cran-withr libtbb-dev cmake g++ make \
libgtest-dev libbenchmark-dev pkg-config clang-format"
if [ "${1:-}" = "bench" ]; then
    PACKAGES="$PACKAGES libopenblas-dev libhnswlib-dev r-cran-rcpphnsw r-cran-rcppannoy \
r-cran-rann r-bioc-biocneighbors libflann-dev"
fi
if [ "${1:-}" = "fuzz" ]; then
    PACKAGES="$PACKAGES clang-14 libfuzzer-14-dev libclang-rt-14-dev"
fi
if [ "${1:-}" = "docs" ]; then
    PACKAGES="$PACKAGES r-cran-roxygen2 r-cran-lifecycle"
fi

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing
