#!/usr/bin/env bash
# Installs what is missing, builds everything and starts the main program on
# the default settings (a virtual arm: no hardware is touched).
#
# The program runs from build/run/: links to the built gripton_remote_control,
# qxsdk.bin and libqxsdk.so (which Python programs load), conf/ (copied from the repository's conf/ on the first run;
# settings saved from the web interface go there), public/ (the repository's
# web interface) and the log files.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install_deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target gripton_remote_control qxsdk_c

run=build/run
bash scripts/run_layout.sh build "$run"

port=$(sed -n 's/^[[:space:]]*Port[[:space:]]*=[[:space:]]*\([0-9]*\).*/\1/p' "$run/conf/conf.ini" | head -n1)
echo "Starting gripton_remote_control (settings: $run/conf/conf.ini)."
echo "Open http://localhost:${port}/ in a browser; stop with Ctrl+C."
cd "$run"
exec ./gripton_remote_control
