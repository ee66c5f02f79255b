#!/usr/bin/env bash
# Cross-builds strix for 32-bit Arm hard-float (armhf) in build-armhf/ and
# runs the C and C++ test suite under qemu-user.
#
#   scripts/armhf.sh                 build, then ctest -j2
#   scripts/armhf.sh -R driver_test  extra arguments go to ctest
#
# GoogleTest is cross-built first from Debian's sources in /usr/src/googletest
# and installed into build-armhf/googletest/install, where find_package finds
# it. Installs nothing: needs g++-arm-linux-gnueabihf, qemu-user and
# libgtest-dev/libgmock-dev (scripts/setup.sh installs them).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
dir=${ARMHF_BUILD_DIR:-build-armhf}
toolchain=$root/cmake/toolchain-armhf.cmake

for tool in arm-linux-gnueabihf-g++ qemu-arm; do
  command -v "$tool" >/dev/null || { echo "armhf: $tool not found (install g++-arm-linux-gnueabihf qemu-user)" >&2; exit 1; }
done
[ -f /usr/src/googletest/CMakeLists.txt ] || { echo "armhf: /usr/src/googletest missing (install libgtest-dev libgmock-dev)" >&2; exit 1; }

gtest=$dir/googletest
if [ ! -f "$gtest/install/lib/cmake/GTest/GTestConfig.cmake" ]; then
  # googletest's own minimum CMake version predates what current CMake accepts.
  cmake -S /usr/src/googletest -B "$gtest/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$root/$gtest/install" \
    -DCMAKE_POLICY_VERSION_MINIMUM=3.5 >/dev/null
  cmake --build "$gtest/build" -j2 --target install >/dev/null
fi

cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSTRIX_WERROR=ON -DGTest_DIR="$root/$gtest/install/lib/cmake/GTest" \
  -DSTRIX_BUILD_EXAMPLES=ON -DSTRIX_BUILD_TOOLS=ON -DSTRIX_BUILD_BENCH=OFF -DSTRIX_BUILD_PYTHON=OFF >/dev/null
cmake --build "$dir" -j2
(cd "$dir" && ctest --output-on-failure -j2 "$@")
