#!/usr/bin/env python3
"""Cost of strixa calls against the virtual chip on the emulated i2c-dev node.

Measures
  * get_all_data() per call (one 45-byte burst through the driver and the
    emulated bus) beside pybind11 calls of the same shape that touch no bus
    (get_diagnostics(), a Vector3 property read);
  * the CPU cost of one full read of every output through strixa beside a
    pure-Python read of the same outputs as such drivers typically do it: one
    I2C_RDWR transaction per output block from Python (ctypes structures and
    fcntl.ioctl, as smbus2 does), struct unpacking and scaling in Python;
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
import fcntl
import os
import struct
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


I2C_RDWR = 0x0707
I2C_M_RD = 0x0001


class I2cMsg(ctypes.Structure):
    _fields_ = [("addr", ctypes.c_uint16), ("flags", ctypes.c_uint16), ("len", ctypes.c_uint16),
                ("buf", ctypes.POINTER(ctypes.c_uint8))]


class I2cRdwr(ctypes.Structure):
    _fields_ = [("msgs", ctypes.POINTER(I2cMsg)), ("nmsgs", ctypes.c_uint32)]


class PurePythonReader:
    """Every output of the chip read the way a pure-Python driver reads it:
    one register-block transaction per output, converted in Python."""

    # (register, length, format, scale) per output, datasheet units at UNIT_SEL 0
    BLOCKS = [
        (0x08, 6, "<hhh", 1 / 100.0),  # acceleration, m/s^2
        (0x0E, 6, "<hhh", 1 / 16.0),  # magnetic field, uT
        (0x14, 6, "<hhh", 1 / 900.0),  # angular rate, rad/s
        (0x1A, 6, "<hhh", 1 / 16.0),  # Euler angles, degrees
        (0x20, 8, "<hhhh", 1 / 16384.0),  # quaternion
        (0x28, 6, "<hhh", 1 / 100.0),  # linear acceleration, m/s^2
        (0x2E, 6, "<hhh", 1 / 100.0),  # gravity, m/s^2
        (0x34, 1, "<b", 1.0),  # temperature, degC
    ]

    def __init__(self, device, address):
        self.fd = os.open(device, os.O_RDWR)
        self.address = address

    def close(self):
        os.close(self.fd)

    def read_block(self, reg, length):
        out = (ctypes.c_uint8 * 1)(reg)
        data = (ctypes.c_uint8 * length)()
        msgs = (I2cMsg * 2)(I2cMsg(self.address, 0, 1, out), I2cMsg(self.address, I2C_M_RD, length, data))
        fcntl.ioctl(self.fd, I2C_RDWR, I2cRdwr(msgs, 2))
        return bytes(data)

    def read_all(self):
        return [tuple(v * scale for v in struct.unpack(fmt, self.read_block(reg, length)))
                for reg, length, fmt, scale in self.BLOCKS]


def cpu_per_call(fn, seconds):
    """Mean CPU seconds (this process, all threads) per call of fn."""
    calls, batch = 0, 64
    start, cpu = time.perf_counter(), time.process_time()
    while time.perf_counter() - start < seconds:
        for _ in range(batch):
            fn()
        calls += batch
    return (time.process_time() - cpu) / calls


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
    pure = PurePythonReader(DEVICE, ADDRESS)
    assert len(pure.read_all()) == len(PurePythonReader.BLOCKS)
    native_cpu = cpu_per_call(sensor.get_all_data, args.seconds)
    pure_cpu = cpu_per_call(pure.read_all, args.seconds)
    pure.close()
    print(f"{'full read of every output':<34}{'CPU us/read':>12}")
    print(f"{'strixa get_all_data()':<34}{native_cpu * 1e6:>12.2f}")
    print(f"{'pure Python, one ioctl per block':<34}{pure_cpu * 1e6:>12.2f}")
    print(f"strixa is {pure_cpu / native_cpu:.0f}x cheaper in CPU")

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
