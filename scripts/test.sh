#!/usr/bin/env bash
# Installs what is missing, builds the whole suite with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test, runs them again in a Release build, then builds
# the fuzz targets with clang and runs each one for a short while. Exit code 0 only when
# everything passed.
#   scripts/test.sh            the full run (what CI does)
#   FUZZ_SECONDS=60 scripts/test.sh   longer fuzzing
#   SKIP_FUZZ=1 scripts/test.sh       tests only
#   SKIP_RELEASE=1 scripts/test.sh    without the Release pass
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
"$top/scripts/setup.sh"

jobs=$(nproc)
build=${BUILD_DIR:-$top/build/ci}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORAX_SANITIZE=ON >/dev/null
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$build" -j "$jobs" --output-on-failure --no-tests=error

# The same tests in a Release build: timing the sanitizers slow down (a thread that takes a lock
# again in a loop, a race a slow path hides) shows only at full speed.
if [[ -z ${SKIP_RELEASE:-} ]]; then
    relbuild=${RELEASE_BUILD_DIR:-$top/build/ci-release}
    cmake -S . -B "$relbuild" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORAX_BENCH=OFF >/dev/null
    cmake --build "$relbuild" -j "$jobs"
    ctest --test-dir "$relbuild" -j "$jobs" --output-on-failure --no-tests=error
fi

if [[ -z ${SKIP_FUZZ:-} && -d "$top/fuzz" ]]; then
    fuzzbuild=${FUZZ_BUILD_DIR:-$top/build/fuzz}
    CC=clang CXX=clang++ cmake -S . -B "$fuzzbuild" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DKORAX_FUZZ=ON -DKORAX_TESTS=OFF -DKORAX_BENCH=OFF >/dev/null
    cmake --build "$fuzzbuild" -j "$jobs" --target fuzz_all
    FUZZ_SECONDS=${FUZZ_SECONDS:-10} ctest --test-dir "$fuzzbuild" -L fuzz -j "$jobs" --output-on-failure
fi
echo "all tests passed"
