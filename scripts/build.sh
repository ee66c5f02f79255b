#!/usr/bin/env bash
# Configures and builds strix into the build directory given as $1 (default
# build/), passing any further arguments to CMake.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" -DSTRIX_WERROR=ON "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
