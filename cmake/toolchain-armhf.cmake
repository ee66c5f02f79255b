# Cross build for 32-bit Arm, hard-float (armhf), with Debian's
# g++-arm-linux-gnueabihf. Test binaries run under qemu-user with the armhf
# loader and libraries from /usr/arm-linux-gnueabihf, so ctest works on the
# build machine without binfmt_misc.
#
#   cmake -S . -B build-armhf -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake [-DSTRIX_ARMHF_TIME64=ON]
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(STRIX_ARMHF_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${STRIX_ARMHF_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${STRIX_ARMHF_TRIPLE}-g++)
set(STRIX_ARMHF_SYSROOT /usr/${STRIX_ARMHF_TRIPLE})
# GCC notes on every std::vector<int64-based type> iterator that its
# parameter passing changed in GCC 7.1: true, and irrelevant when everything
# is built by the same compiler.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

# -DSTRIX_ARMHF_TIME64=ON builds with 64-bit time_t and off_t, the ABI that
# musl (1.2 and later) always has and Debian 13's armhf uses; off gives
# glibc's 32-bit time_t of Debian 12.
option(STRIX_ARMHF_TIME64 "Build for glibc's 64-bit time_t ABI" OFF)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES STRIX_ARMHF_TIME64)
if(STRIX_ARMHF_TIME64)
  string(APPEND CMAKE_C_FLAGS_INIT " -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
  string(APPEND CMAKE_CXX_FLAGS_INIT " -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
endif()

# Libraries, headers and CMake packages of the target only; programs of the
# build machine. Packages built for armhf elsewhere (googletest) are found
# through <Package>_DIR or CMAKE_PREFIX_PATH; BOTH lets those paths count.
list(APPEND CMAKE_FIND_ROOT_PATH ${STRIX_ARMHF_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

find_program(STRIX_QEMU_ARM NAMES qemu-arm qemu-arm-static)
if(STRIX_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${STRIX_QEMU_ARM} -L ${STRIX_ARMHF_SYSROOT})
endif()
