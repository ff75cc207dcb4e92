#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#  1. the normal build and all of ctest;
#  2. an AddressSanitizer/UBSan build of the parsers of outside input (ASAN);
#  3. a ThreadSanitizer build of the thread-heavy unit tests (TSAN).
# The two sanitizer trees are built at the lowest CPU priority while the normal
# suite runs: most of its tests wait on processes, sockets and the simulated
# bus, and the builds take the CPU they leave idle.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

bash scripts/install_deps.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"

sanitizer_trees=()
[[ "${SKIP_ASAN:-0}" != 1 ]] && sanitizer_trees+=(address)
[[ "${SKIP_TSAN:-0}" != 1 ]] && sanitizer_trees+=(thread)

build_sanitizer_trees() {
  # Lowest priority before anything is started, so every compiler inherits it.
  renice -n 19 -p "$BASHPID" >/dev/null
  local kind
  for kind in "${sanitizer_trees[@]}"; do
    local dir=build-asan target=asan_tests
    [[ $kind == thread ]] && dir=build-tsan target=tsan_tests
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGR_SANITIZER="$kind"
    cmake --build "$dir" -j "$jobs" --target "$target"
  done
}

san_log=$(mktemp)
trap 'rm -f "$san_log"' EXIT
san_pid=
if ((${#sanitizer_trees[@]})); then
  build_sanitizer_trees >"$san_log" 2>&1 &
  san_pid=$!
fi

suite_status=0
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600 || suite_status=$?

san_status=0
if [[ -n $san_pid ]]; then
  echo "Waiting for the sanitizer builds..."
  wait "$san_pid" || san_status=$?
  # The builds' output, warnings included, after the suite's.
  cat "$san_log"
fi
if ((suite_status != 0)); then
  echo "The normal test suite failed." >&2
  exit "$suite_status"
fi
if ((san_status != 0)); then
  echo "A sanitizer build failed." >&2
  exit "$san_status"
fi

if [[ "${SKIP_ASAN:-0}" != 1 ]]; then
  ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp" \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600
fi

if [[ "${SKIP_TSAN:-0}" != 1 ]]; then
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 600
fi
