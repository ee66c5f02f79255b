#!/usr/bin/env python3
"""Cost of strixa calls against the virtual chip on the emulated i2c-dev node.

Measures
  * get_all_data() per call (one 45-byte burst through the driver and the
    emulated bus) beside pybind11 calls of the same shape that touch no bus
    (get_diagnostics(), a Vector3 property read);
  * the highest start_async_reading rate that a trivial Python callback
    keeps up with: deliveries per second within 5 % of the cycles per second
    the same reader makes with no callback (the driver's own pacing: its
    sleep overshoot already keeps it below the requested rate), and the
    unthrottled maximum of both.

Run with the interposer preloaded, e.g. from the repository root:

    STRIX_INTERPOSE=$PWD/build-py/sim/interpose/libstrix_interpose.so \\
    LD_PRELOAD=$PWD/build-py/sim/interpose/libstrix_interpose.so \\
    PYTHONPATH=build-py/python python3 bench/python/bench_python.py
"""

import argparse
import ctypes
import os
import sys
import time

import strixa

ADDRESS = 0x28
DEVICE = "/dev/i2c-strixa-bench"
KEEP_UP = 0.95


def load_chip():
    path = os.environ.get("STRIX_INTERPOSE")
    if not path:
        sys.exit("STRIX_INTERPOSE is not set (path of libstrix_interpose.so)")
    real = os.path.realpath(path)
    with open("/proc/self/maps", encoding="utf-8") as maps:
        if real not in maps.read():
            sys.exit(f"{path} is not preloaded: run with LD_PRELOAD={path}")
    lib = ctypes.CDLL(real)
    lib.strix_sim_i2c_attach.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int]
    lib.strix_sim_i2c_detach.argtypes = [ctypes.c_char_p]
    lib.strix_sim_transfer_count.argtypes = [ctypes.c_char_p]
    lib.strix_sim_transfer_count.restype = ctypes.c_long
    if lib.strix_sim_i2c_attach(DEVICE.encode(), ADDRESS, 20) != 0:
        sys.exit(f"cannot attach a virtual chip at {DEVICE}")
    return lib


def per_call(fn, seconds):
    """Mean seconds per call of fn over about `seconds` of repeated calls."""
    calls, batch = 0, 64
    start = time.perf_counter()
    while True:
        for _ in range(batch):
            fn()
        calls += batch
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return elapsed / calls, calls


def cycles_per_second(lib, sensor, rate_hz, callback, seconds):
    """Bursts per second of the AllData reader, counted at the chip."""
    assert sensor.start_async_reading(rate_hz, callback)
    time.sleep(0.1)  # past the thread start
    first = lib.strix_sim_transfer_count(DEVICE.encode())
    start = time.perf_counter()
    time.sleep(seconds)
    last = lib.strix_sim_transfer_count(DEVICE.encode())
    elapsed = time.perf_counter() - start
    sensor.stop_async_reading()
    return (last - first) / elapsed


def trivial(_reading):
    pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=1.0, help="time per measurement")
    args = parser.parse_args()

    lib = load_chip()
    sensor = strixa.BNO055(ADDRESS, DEVICE)
    sensor.set_mode(strixa.NDOF)
    assert sensor.get_all_data() is not None
    vector = strixa.Vector3(1.0, 2.0, 3.0)

    print(f"strixa on {sys.implementation.name} {sys.version.split()[0]}, emulated i2c-dev")
    print()
    print(f"{'call':<34}{'us/call':>10}{'calls':>10}")
    for name, fn in [
        ("get_all_data()", sensor.get_all_data),
        ("get_raw_sensor_data()", sensor.get_raw_sensor_data),
        ("get_diagnostics() (no bus)", sensor.get_diagnostics),
        ("Vector3.x read (no bus)", lambda: vector.x),
    ]:
        seconds, calls = per_call(fn, args.seconds)
        print(f"{name:<34}{seconds * 1e6:>10.2f}{calls:>10}")

    print()
    print(f"{'start_async_reading rate (Hz)':<31}{'no callback/s':>14}{'Python/s':>10}{'keeps up':>10}")
    best, failed = 0, False
    for rate in (100, 500, 1000, 2000, 5000, 10000, 20000, 50000, 1e9):
        native = cycles_per_second(lib, sensor, rate, None, args.seconds)
        python = cycles_per_second(lib, sensor, rate, trivial, args.seconds)
        keeps_up = python >= KEEP_UP * native
        label = "unthrottled" if rate == 1e9 else f"{rate:.0f}"
        print(f"{label:<31}{native:>14.0f}{python:>10.0f}{'yes' if keeps_up else 'no':>10}")
        failed = failed or not keeps_up
        if not failed and rate != 1e9:
            best = rate
    print()
    print(f"a trivial Python callback keeps up with every rate up to: {best} Hz")
    print(f"one delivery costs about {1e6 / python - 1e6 / native:.2f} us beyond the reading")

    del sensor
    lib.strix_sim_i2c_detach(DEVICE.encode())


if __name__ == "__main__":
    main()
