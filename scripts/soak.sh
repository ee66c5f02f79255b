#!/usr/bin/env bash
# The long form of the fault soak: builds strix in Release into
# build-soak-release/ and runs the soak for the given number of seconds
# (default 600), passing any further arguments on:
#   scripts/soak.sh [seconds] [--seed N] [--failure-rate P] [--watchdog SECONDS]
# It prints the figures at the end; the exit status is the soak's (0 when
# every check held).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
dir=build-soak-release
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTRIX_WERROR=ON \
  -DSTRIX_BUILD_EXAMPLES=OFF -DSTRIX_BUILD_TOOLS=OFF >/dev/null
cmake --build "$dir" --target soak -j"$(nproc)"
exec "$dir/tests/soak/soak" --seconds "$seconds" "$@"
