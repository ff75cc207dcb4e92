#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#  1. the normal build and all of ctest;
#  2. a ThreadSanitizer build of the thread-heavy unit tests (label "tsan").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

bash scripts/install_deps.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

if [[ "${SKIP_TSAN:-0}" != 1 ]]; then
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGR_SANITIZER=thread
  cmake --build build-tsan -j "$jobs" --target tsan_tests
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 600
fi
