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

# ASAN first: its tests then run while the TSAN tree is still being built.
sanitizer_trees=()
[[ "${SKIP_ASAN:-0}" != 1 ]] && sanitizer_trees+=(asan)
[[ "${SKIP_TSAN:-0}" != 1 ]] && sanitizer_trees+=(tsan)

san_state=$(mktemp -d)
san_pid=
# A failed step ends the run: the builds still running go with it.
trap 'status=$?; [[ -z $san_pid ]] || kill -- "-$san_pid" 2>/dev/null || true; rm -rf "$san_state"; exit $status' EXIT

# Builds each sanitizer tree in turn, its output in $san_state/<tree>.log and
# its exit status in $san_state/<tree>.status once it is done.
build_sanitizer_trees() {
  # Lowest priority before anything is started, so every compiler inherits it.
  renice -n 19 -p "$BASHPID" >/dev/null
  local tree kind status
  for tree in "${sanitizer_trees[@]}"; do
    kind=address
    [[ $tree == tsan ]] && kind=thread
    status=0
    {
      cmake -S . -B "build-$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGR_SANITIZER="$kind" &&
        cmake --build "build-$tree" -j "$jobs" --target "${tree}_tests"
    } >"$san_state/$tree.log" 2>&1 || status=$?
    echo "$status" >"$san_state/$tree.status"
  done
}

# Waits for a sanitizer tree's build and shows its output; fails with the
# build's status.
wait_for_tree() {
  local tree=$1
  echo "Waiting for the $tree build..."
  while [[ ! -e $san_state/$tree.status ]]; do sleep 2; done
  cat "$san_state/$tree.log"
  return "$(cat "$san_state/$tree.status")"
}

if ((${#sanitizer_trees[@]})); then
  # In a process group of its own, so that the trap reaches every compiler.
  set -m
  build_sanitizer_trees &
  san_pid=$!
  set +m
fi

ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

if [[ "${SKIP_ASAN:-0}" != 1 ]]; then
  wait_for_tree asan
  ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp" \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600
fi

if [[ "${SKIP_TSAN:-0}" != 1 ]]; then
  wait_for_tree tsan
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 600
fi
