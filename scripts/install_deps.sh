#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: packages already present are skipped by apt; safe to run repeatedly.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build ccache pkg-config git lld
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # RPC
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  # networking, JSON, text
  libboost-dev libboost-system-dev libssl-dev libcurl4-openssl-dev
  nlohmann-json3-dev libre2-dev libfmt-dev
  # QR code, images, ids, unicode, tokens
  libqrencode-dev libpng-dev uuid-dev libicu-dev libjwt-dev
  # JavaScript VM
  libmozjs-102-dev
  # video
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
  gstreamer1.0-plugins-ugly
  # libnice's headers: webrtcbin's ICE agent, closed so relays drop their allocations
  libnice-dev
  # hardware simulation and the real tools it feeds
  umockdev libumockdev-dev i2c-tools
  # real peers for tests
  python3 python3-grpcio python3-grpc-tools python3-protobuf zbar-tools
  python3-websocket python3-docker docker.io curl chromium coturn
)
# Node.js may come from another packaging of the same name; only add Debian's when none is present.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm test peers (installed into tests/node_modules from the lock file, when present)
here=$(cd "$(dirname "$0")/.." && pwd)
if [[ -f "$here/tests/package.json" ]]; then
  if [[ ! -d "$here/tests/node_modules" || "$here/tests/package.json" -nt "$here/tests/node_modules" ]]; then
    (cd "$here/tests" && npm install --no-audit --no-fund --loglevel=error && touch node_modules)
  fi
fi
