#!/usr/bin/env bash
# Cross-builds strix for 32-bit Arm hard-float (armhf) and runs the C and C++
# test suite under qemu-user, in two ABIs of glibc:
#   time32  Debian 12's armhf default: 32-bit time_t and off_t
#   time64  -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64: the 64-bit time_t that
#           musl (1.2 and later) always has and Debian 13's armhf uses
# Each goes to build-armhf/<variant>/.
#
#   scripts/armhf.sh                  both variants, ctest -j2
#   ARMHF_VARIANTS=time64 scripts/armhf.sh -R driver_test
#                                     one variant; extra arguments go to ctest
#   ARMHF_STEPS=build scripts/armhf.sh   only build (test.sh builds ahead of
#                                     the tests); ARMHF_STEPS=test only tests
#
# GoogleTest is cross-built first from Debian's sources in /usr/src/googletest
# and installed into build-armhf/<variant>/googletest, where find_package
# finds it. Installs nothing: needs g++-arm-linux-gnueabihf, qemu-user and
# libgtest-dev/libgmock-dev (scripts/setup.sh installs them).
#
# Left out: the tool tests (tests/tool), the faces tests (i2c-tools and a raw
# UART script against the tool, tests/interpose) and c.example_uart start
# armhf programs or preload the armhf interposer themselves (from Python, or
# from a test program with exec), which needs binfmt_misc rather than the
# emulator ctest puts in front of a test.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
top=${ARMHF_BUILD_DIR:-build-armhf}
toolchain=$root/cmake/toolchain-armhf.cmake
variants=${ARMHF_VARIANTS:-"time32 time64"}
steps=${ARMHF_STEPS:-"build test"}
exclude='^(tool\.|faces\.|c\.example_uart$)'

for tool in arm-linux-gnueabihf-g++ qemu-arm; do
  command -v "$tool" >/dev/null || { echo "armhf: $tool not found (install g++-arm-linux-gnueabihf qemu-user)" >&2; exit 1; }
done
[ -f /usr/src/googletest/CMakeLists.txt ] || { echo "armhf: /usr/src/googletest missing (install libgtest-dev libgmock-dev)" >&2; exit 1; }

# Cross-builds googletest (once) and strix for variant $1 into $2.
build_variant() {
  local time64=$1 dir=$2 gtest=$root/$2/googletest
  if [ ! -f "$gtest/install/lib/cmake/GTest/GTestConfig.cmake" ]; then
    # googletest's own minimum CMake version predates what current CMake accepts.
    cmake -S /usr/src/googletest -B "$gtest/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$gtest/install" \
      -DCMAKE_POLICY_VERSION_MINIMUM=3.5 -DSTRIX_ARMHF_TIME64=$time64 >/dev/null
    cmake --build "$gtest/build" -j2 --target install >/dev/null
  fi
  # Line tables only (-g1): these binaries run only under qemu, backtraces
  # keep their lines, and full debug info took a quarter of the compile time.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DSTRIX_WERROR=ON -DGTest_DIR="$gtest/install/lib/cmake/GTest" \
    -DSTRIX_ARMHF_TIME64=$time64 \
    -DSTRIX_BUILD_EXAMPLES=ON -DSTRIX_BUILD_TOOLS=ON -DSTRIX_BUILD_BENCH=OFF -DSTRIX_BUILD_PYTHON=OFF >/dev/null
  cmake --build "$dir" -j2
}

for v in $variants; do
  case $v in
    time32) time64=OFF ;;
    time64) time64=ON ;;
    *) echo "armhf: unknown variant $v (time32 or time64)" >&2; exit 1 ;;
  esac
  printf '\n=== armhf, glibc, %s\n' "$v"
  dir=$top/$v
  if [[ " $steps " == *" build "* ]]; then
    build_variant "$time64" "$dir"
  fi
  if [[ " $steps " == *" test "* ]]; then
    # The minute-long fault soak runs in the native and sanitizer passes.
    (cd "$dir" && ctest --output-on-failure -j2 -E "$exclude" -LE soak "$@")
  fi
done
