#!/usr/bin/env bash
# Lays out the run directory of the main program from a build tree, as an
# installation would: the program, the SDK plugin and the SDK library side by
# side, conf/ (copied once, then kept: settings are saved there) and public/.
# Usage: scripts/run_layout.sh <build dir> <run dir>
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
run=$2

mkdir -p "$run"
ln -f "$build/gripton_remote_control/gripton_remote_control" "$run/gripton_remote_control"
ln -f "$build/gripton_remote_control/qxsdk.bin" "$run/qxsdk.bin"
ln -f "$build/qx_sdk/api/shared/export/libqxsdk.so" "$run/libqxsdk.so"
[[ -d "$run/conf" ]] || cp -r "$root/conf" "$run/conf"
ln -sfn "$root/public" "$run/public"
