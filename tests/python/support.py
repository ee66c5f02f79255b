"""Test bench helpers: the ctypes face of libstrix_interpose.so and timing aids."""

import ctypes
import itertools
import os
import sys
import time

import strixa

INTERPOSE_ENV = "STRIX_INTERPOSE"
ADDRESS = 0x28
# Short boot so that begin() spends its time in the driver's fixed waits only.
BOOT_MS = 20
# The driver's wait for each answer of a virtual chip on a pseudo-terminal:
# the chip answers every exchange, but its thread may be held back on a busy
# machine, and a wait that ends first fails an exchange the test meant to
# succeed. The wait ends as soon as the answer is in.
UART_TIMEOUT_S = 5.0


def load_interpose():
    """The preloaded interpose library, or the reason it cannot be used."""
    path = os.environ.get(INTERPOSE_ENV)
    if not path:
        return None, f"{INTERPOSE_ENV} is not set (path of libstrix_interpose.so)"
    real = os.path.realpath(path)
    if not os.path.isfile(real):
        return None, f"{INTERPOSE_ENV}={path} does not exist"
    with open("/proc/self/maps", encoding="utf-8") as maps:
        if real not in maps.read():
            return None, f"{path} is not preloaded: run with LD_PRELOAD={path}"
    return ctypes.CDLL(real), None


class Interpose:
    """ctypes face of libstrix_interpose.so."""

    _signatures = {
        "strix_sim_i2c_attach": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_int, ctypes.c_int]),
        "strix_sim_i2c_detach": (ctypes.c_int, [ctypes.c_char_p]),
        "strix_sim_unplug": (ctypes.c_int, [ctypes.c_char_p]),
        "strix_sim_replug": (ctypes.c_int, [ctypes.c_char_p]),
        "strix_sim_fail_next": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_int]),
        "strix_sim_set_calibration": (ctypes.c_int, [ctypes.c_char_p] + [ctypes.c_int] * 4),
        "strix_sim_set_euler_degrees": (ctypes.c_int, [ctypes.c_char_p] + [ctypes.c_double] * 3),
        "strix_sim_peek": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_int, ctypes.c_int]),
        "strix_sim_poke": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_int]),
        "strix_sim_transfer_count": (ctypes.c_long, [ctypes.c_char_p]),
        "strix_sim_gpio_enable": (None, [ctypes.c_int]),
        "strix_sim_gpio_raise": (ctypes.c_int, [ctypes.c_int]),
        "strix_sim_gpio_exported": (ctypes.c_int, [ctypes.c_int]),
        "strix_sim_gpio_last_write": (ctypes.c_char_p, [ctypes.c_int, ctypes.c_char_p]),
        "strix_sim_gpio_fail_value_open": (None, [ctypes.c_int, ctypes.c_int]),
    }

    def __init__(self, lib):
        self.lib = lib
        for name, (restype, argtypes) in self._signatures.items():
            fn = getattr(lib, name)
            fn.restype = restype
            fn.argtypes = argtypes
        self._paths = itertools.count()

    def gpio_enable(self, on):
        self.lib.strix_sim_gpio_enable(1 if on else 0)

    def gpio_raise(self, pin):
        assert self.lib.strix_sim_gpio_raise(pin) == 0

    def gpio_exported(self, pin):
        return self.lib.strix_sim_gpio_exported(pin) == 1

    def gpio_last_write(self, pin, file):
        return self.lib.strix_sim_gpio_last_write(pin, file.encode()).decode()

    def attach(self, boot_ms=BOOT_MS):
        path = f"/dev/i2c-strixa{os.getpid()}-{next(self._paths)}"
        assert self.lib.strix_sim_i2c_attach(path.encode(), ADDRESS, boot_ms) == 0
        return Chip(self.lib, path)


class Chip:
    """One virtual BNO055 at `path`."""

    def __init__(self, lib, path):
        self._lib = lib
        self.path = path
        self._key = path.encode()

    def detach(self):
        assert self._lib.strix_sim_i2c_detach(self._key) == 0

    def unplug(self):
        assert self._lib.strix_sim_unplug(self._key) == 0

    def replug(self):
        assert self._lib.strix_sim_replug(self._key) == 0

    def set_calibration(self, sys_, gyro, accel, mag):
        assert self._lib.strix_sim_set_calibration(self._key, sys_, gyro, accel, mag) == 0

    def set_euler_degrees(self, heading, roll, pitch):
        assert self._lib.strix_sim_set_euler_degrees(self._key, heading, roll, pitch) == 0

    def peek(self, reg, page=0):
        value = self._lib.strix_sim_peek(self._key, page, reg)
        assert value >= 0
        return value

    def peek_block(self, first, count, page=0):
        return [self.peek(first + i, page) for i in range(count)]

    def transfer_count(self):
        return self._lib.strix_sim_transfer_count(self._key)

    def sensor(self):
        return strixa.BNO055(ADDRESS, self.path)


def wait_for(predicate, timeout=60.0, step=0.002):
    """Polls `predicate` until true; the sleeps give up the interpreter lock.
    The timeout only ends a hang: a busy machine may take long."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(step)
    return True


class HoldInterpreterLock:
    """While active, the running thread keeps the interpreter lock between
    blocking calls: other threads get it only when this one blocks or sleeps."""

    def __enter__(self):
        self._interval = sys.getswitchinterval()
        sys.setswitchinterval(30.0)
        # A thread already waiting measures with the old interval: let it
        # have its turn now, so it cannot force a switch later.
        time.sleep(0.02)
        return self

    def __exit__(self, *exc):
        sys.setswitchinterval(self._interval)
        return False

    @staticmethod
    def spin(seconds):
        """Runs Python code for `seconds` without ever giving up the lock."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            pass
