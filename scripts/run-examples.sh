#!/usr/bin/env bash
# Runs the Python examples against the virtual chip (emulated i2c-dev node),
# with the module installed in .venv by the test script.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(cd "${1:-build}" && pwd)
interpose=$(find "$build" -name 'libstrix_interpose.so' | head -n 1)
py="$root/.venv/bin/python"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run_py() {
  echo "example: $*"
  STRIX_INTERPOSE="$interpose" LD_PRELOAD="$interpose" "$py" "$root/scripts/sim_run.py" "$@" >"$work/out" 2>&1 ||
    { cat "$work/out"; echo "example failed: $*"; return 1; }
}
if "$py" -c 'import strixa' 2>/dev/null; then
  run_py /dev/i2c-sim0 examples/python/read_loop.py /dev/i2c-sim0 0x28 3
  run_py /dev/i2c-sim0 examples/python/async_callback.py /dev/i2c-sim0 0x28 1
  run_py /dev/i2c-sim0 examples/python/asyncio_readings.py /dev/i2c-sim0 0x28 30
  run_py --calibrated /dev/i2c-sim0 examples/python/calibration.py save "$work/cal.bin" /dev/i2c-sim0 5
  test "$(stat -c %s "$work/cal.bin")" -eq 22
  run_py /dev/i2c-sim0 examples/python/calibration.py restore "$work/cal.bin" /dev/i2c-sim0
else
  echo "examples: strixa is not installed in .venv; run scripts/test.sh" >&2
  exit 1
fi
