#!/usr/bin/env bash
# Sets everything up and runs the whole test suite:
#   1. the C, C++ and tool tests (ctest), warnings as errors;
#   2. the same suite built with AddressSanitizer and UndefinedBehaviorSanitizer;
#   3. the tests that start threads, built with ThreadSanitizer;
#   4. the Python module installed with pip into .venv, and its pytest suite;
#   5. the examples run against the virtual chip, and a build of an outside
#      project against the installed package.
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
  ctest --output-on-failure -j2 -L threads)

if [ -f pyproject.toml ]; then
  step "Python module (pip install .) and pytest"
  .venv/bin/python -m pip install -q . >/dev/null
  interpose=$(find "$root/build" -name 'libstrix_interpose.so' | head -n 1)
  # The emulated i2c-dev node and GPIO tree must be loaded before libc.
  (cd /tmp && STRIX_INTERPOSE="$interpose" LD_PRELOAD="$interpose" \
    STRIX_CALLBACK_REPEAT="${STRIX_CALLBACK_REPEAT:-10}" \
    "$root/.venv/bin/python" -m pytest -c "$root/pyproject.toml" --rootdir "$root" "$root/tests/python")
fi

if [ -x scripts/check-examples.sh ]; then
  step "examples and the installed package"
  ./scripts/check-examples.sh build
fi

step "all tests passed"
