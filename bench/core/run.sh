#!/usr/bin/env bash
# Builds the "bench" preset and runs the core benchmarks on one thread: the
# distance kernels at every level this processor runs (elements per second at
# Scalar, and each level's speed-up over it) and the matrix product of the
# exhaustive search's 256 x 1024 block (GFLOP/s, next to OpenBLAS when it is
# installed). Extra arguments go to the benchmark binary, e.g.
# --benchmark_min_time=1 or --benchmark_filter=... (only matching rows appear).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build/bench"
(cd "$root" && cmake --preset bench >/dev/null)
cmake --build "$build" -j"$(nproc)" --target core_bench >/dev/null
bin="$build/bench/core/core_bench"

# One run per table: the CSV writer cannot mix rows with and without counters.
run() {
    local filter=$1
    shift
    "$bin" --benchmark_format=csv --benchmark_min_time=0.2 --benchmark_filter="$filter" "$@" 2>/dev/null
}

echo "Distance kernels: Scalar in G elements/s, other levels as speed-up over Scalar"
run '^kernel/' "$@" | awk -F, '
    NR == 1 { for (i = 1; i <= NF; i++) { gsub(/"/, "", $i); if ($i == "items_per_second") col = i }; next }
    {
        gsub(/"/, "", $1); split($1, p, "/")
        key = p[2] " " p[3] " " p[5]; level = p[4]
        if (!(key in seen)) { seen[key] = 1; keys[++nk] = key }
        if (!(level in lseen)) { lseen[level] = 1; levels[++nl] = level }
        rate[key, level] = $col
    }
    END {
        printf "%-7s %-21s %5s", "type", "kernel", "dim"
        for (l = 1; l <= nl; l++) printf " %9s", levels[l]
        printf "\n"
        for (k = 1; k <= nk; k++) {
            split(keys[k], f, " ")
            printf "%-7s %-21s %5s", f[1], f[2], f[3]
            base = rate[keys[k], "Scalar"]
            for (l = 1; l <= nl; l++) {
                r = rate[keys[k], levels[l]]
                if (r == "") printf " %9s", "-"
                else if (levels[l] == "Scalar") printf " %9.2f", r / 1e9
                else if (base > 0) printf " %8.2fx", r / base
                else printf " %9s", "-"
            }
            printf "\n"
        }
    }'

echo
echo "Matrix product C = A * B^T, 256 x 1024 x dim, one thread: GFLOP/s"
run '^gemm/' "$@" | awk -F, '
    NR == 1 { for (i = 1; i <= NF; i++) { gsub(/"/, "", $i); if ($i == "GFLOPS") col = i }; next }
    {
        gsub(/"/, "", $1); split($1, p, "/")
        key = p[2] " " p[4]; impl = p[3]
        if (!(key in seen)) { seen[key] = 1; keys[++nk] = key }
        if (!(impl in iseen)) { iseen[impl] = 1; impls[++ni] = impl }
        gf[key, impl] = $col
    }
    END {
        printf "%-7s %5s", "type", "dim"
        for (i = 1; i <= ni; i++) printf " %9s", impls[i]
        if ("OpenBLAS" in iseen) printf " %14s", "best/OpenBLAS"
        printf "\n"
        for (k = 1; k <= nk; k++) {
            split(keys[k], f, " ")
            printf "%-7s %5s", f[1], f[2]
            best = 0
            for (i = 1; i <= ni; i++) {
                g = gf[keys[k], impls[i]]
                if (g == "") { printf " %9s", "-"; continue }
                printf " %9.1f", g
                if (impls[i] != "OpenBLAS" && g + 0 > best) best = g + 0
            }
            if ("OpenBLAS" in iseen) {
                o = gf[keys[k], "OpenBLAS"]
                if (o > 0) printf " %13.2fx", best / o
                else printf " %14s", "-"
            }
            printf "\n"
        }
    }'
