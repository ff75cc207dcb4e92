#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#  1. the normal build and all of ctest;
#  2. an AddressSanitizer/UBSan build of the parsers of outside input (ASAN);
#  3. a ThreadSanitizer build of the thread-heavy unit tests (TSAN).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

bash scripts/install_deps.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

if [[ "${SKIP_ASAN:-0}" != 1 ]]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGR_SANITIZER=address
  cmake --build build-asan -j "$jobs" --target asan_tests
  ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp" \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600
fi

if [[ "${SKIP_TSAN:-0}" != 1 ]]; then
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGR_SANITIZER=thread
  cmake --build build-tsan -j "$jobs" --target tsan_tests
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 600
fi
