#!/bin/sh
# The benchmarks: kernels and the matrix product (Google Benchmark), then the
# R comparisons of every index kind with the peers from Debian. Tables and
# plots go to bench/results/.
set -eu
cd "$(dirname "$0")/.."
JOBS=$(nproc 2>/dev/null || echo 2)
cmake --preset bench >/dev/null
cmake --build build/bench -j "$JOBS"
if [ -x bench/core/run.sh ]; then ./bench/core/run.sh; fi
for script in bench/R/*.R; do
    case "$script" in */common.R) continue ;; esac
    echo "### $script"
    R_LIBS="$(pwd)/.rlib" Rscript "$script"
done
