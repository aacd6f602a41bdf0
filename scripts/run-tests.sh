#!/bin/sh
# Builds and runs the core tests (CMake + ctest) and the R tests (testthat),
# then prints one summary line over both: "N passed, N failed".
set -u
cd "$(dirname "$0")/.."
JOBS=$(nproc 2>/dev/null || echo 2)
mkdir -p build

core_passed=0
core_failed=1
if cmake -S . -B build/default -DCMAKE_BUILD_TYPE=RelWithDebInfo >build/cmake.log 2>&1 &&
    cmake --build build/default -j "$JOBS" >>build/cmake.log 2>&1; then
    (cd build/default && ctest -j "$JOBS" --output-on-failure) | tee build/ctest.log
    line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' build/ctest.log | tail -1)
    if [ -n "$line" ]; then
        core_failed=$(echo "$line" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/')
        total=$(echo "$line" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/')
        core_passed=$((total - core_failed))
    fi
else
    cat build/cmake.log
    echo "core tests: the build failed"
fi

r_passed=0
r_failed=1
rm -f build/r-test-counts
R_LIBS="$(pwd)/.rlib" Rscript tests/run-testthat.R build/r-test-counts
if [ -f build/r-test-counts ]; then
    read -r r_passed r_failed <build/r-test-counts
fi

passed=$((core_passed + r_passed))
failed=$((core_failed + r_failed))
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
