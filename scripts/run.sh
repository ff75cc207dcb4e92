#!/usr/bin/env bash
# Installs what is missing, builds everything and starts the main program on its
# embedded default settings (a virtual arm).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install_deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"

exe=build/gripton_remote_control/gripton_remote_control
if [[ ! -x "$exe" ]]; then
  echo "Built the SDK and its libraries; the main program gripton_remote_control is not built yet." >&2
  exit 0
fi
cd "$(dirname "$exe")"
exec ./gripton_remote_control
