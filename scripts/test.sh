#!/usr/bin/env bash
# Sets everything up and runs the whole test suite:
#   1. the C, C++ and tool tests (ctest), warnings as errors;
#   2. the same suite built with AddressSanitizer and UndefinedBehaviorSanitizer;
#   3. the C and C++ suite again, built with ThreadSanitizer;
#   4. the Python module installed with pip into .venv, and its pytest suite;
#   5. the examples run against the virtual chip, and a build of an outside
#      project against the installed package;
#   6. the libFuzzer targets for a fixed time;
#   7. the 32-bit Arm (armhf) cross build of the suite, run under qemu-user.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

./scripts/setup.sh

step() { printf '\n=== %s\n' "$*"; }

step "build and test (warnings as errors)"
./scripts/build.sh build -DSTRIX_BUILD_EXAMPLES=ON -DSTRIX_BUILD_BENCH=ON
(cd build && ctest --output-on-failure -j2)

step "AddressSanitizer + UndefinedBehaviorSanitizer"
BUILD_TYPE=Debug ./scripts/build.sh build-asan -DSTRIX_SANITIZE=address,undefined -DSTRIX_BUILD_EXAMPLES=OFF
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j2)

step "ThreadSanitizer (everything that starts threads)"
BUILD_TYPE=Debug ./scripts/build.sh build-tsan -DSTRIX_SANITIZE=thread -DSTRIX_BUILD_EXAMPLES=OFF \
  -DSTRIX_BUILD_TOOLS=OFF
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --output-on-failure -j2)

# The emulated i2c-dev node and GPIO tree must be loaded before libc, and
# the end-to-end Python tests must not be skipped for want of them.
interposer() {
  local lib="$root/$1/sim/interpose/libstrix_interpose.so"
  [ -f "$lib" ] || { echo "missing $lib" >&2; exit 1; }
  echo "$lib"
}

step "Python package (pip install .), its pytest suite and the example test"
.venv/bin/python -m pip install -q . >/dev/null
interpose=$(interposer build)
# Run from outside the tree so that the installed module is the one imported.
(cd /tmp && STRIX_INTERPOSE="$interpose" LD_PRELOAD="$interpose" \
  STRIX_CALLBACK_REPEAT="${STRIX_CALLBACK_REPEAT:-10}" \
  "$root/.venv/bin/python" -m pytest -p no:cacheprovider -c "$root/pyproject.toml" --rootdir "$root" "$root/tests/python" \
  "$root/examples/python")

step "Python suite with the extensions built with AddressSanitizer (package in build-pyasan/python)"
BUILD_TYPE=Debug ./scripts/build.sh build-pyasan -DSTRIX_SANITIZE=address,undefined -DSTRIX_BUILD_PYTHON=ON \
  -DSTRIX_BUILD_TESTS=OFF -DSTRIX_BUILD_TOOLS=OFF -DSTRIX_BUILD_EXAMPLES=OFF \
  -DPython_EXECUTABLE="$root/.venv/bin/python" -Dpybind11_DIR="$(.venv/bin/python -m pybind11 --cmakedir)"
interpose=$(interposer build-asan)
# The interpreter is not instrumented: the sanitizer runtimes are preloaded,
# and leak checking is left to the C++ suites (CPython keeps objects at exit).
(cd /tmp && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  STRIX_INTERPOSE="$interpose" \
  LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so) $interpose" \
  PYTHONPATH="$root/build-pyasan/python" STRIX_CALLBACK_REPEAT=3 \
  "$root/.venv/bin/python" -m pytest -q -p no:cacheprovider -c "$root/pyproject.toml" --rootdir "$root" \
  "$root/tests/python" "$root/examples/python")

if [ -x scripts/check-examples.sh ]; then
  step "examples and the installed package"
  ./scripts/check-examples.sh build
fi

step "fuzzing (libFuzzer with ASan and UBSan)"
./scripts/fuzz.sh "${FUZZ_SECONDS:-60}"

step "armhf cross build, C and C++ suite under qemu-user"
./scripts/armhf.sh

step "all tests passed"
