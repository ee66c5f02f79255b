"""Shared fixtures for the strixa tests.

End-to-end tests talk to a virtual BNO055 served by libstrix_interpose.so as
an emulated i2c-dev node. The library must be preloaded and named, e.g.:

    STRIX_INTERPOSE=$PWD/build-py/sim/interpose/libstrix_interpose.so \\
    LD_PRELOAD=$PWD/build-py/sim/interpose/libstrix_interpose.so pytest

Without it those tests are skipped with the reason.
"""

import ctypes
import faulthandler
import gc
import os
import sys

import pytest

import strixa
from support import ADDRESS, Interpose, load_interpose

REPEAT_ENV = "STRIX_CALLBACK_REPEAT"
# A deadlock in a reader test ends the run with every thread's traceback
# instead of hanging CI. Only a hang comes near it: on a loaded 2-core
# machine the busiest test takes 15 to 40 s.
CALLBACK_TEST_TIMEOUT_S = 300


# A descriptor of the real standard error, taken while output capture is
# suspended: the watchdog's dump must survive the process exit.
_watchdog_fd = None


def pytest_configure(config):
    global _watchdog_fd
    _watchdog_fd = os.dup(sys.stderr.fileno())


def pytest_unconfigure(config):
    if _watchdog_fd is not None:
        os.close(_watchdog_fd)


def pytest_addoption(parser):
    parser.addoption(
        "--callback-repeat",
        type=int,
        default=None,
        help=f"run every reader callback test N times (default: ${REPEAT_ENV} or 1)",
    )


def pytest_generate_tests(metafunc):
    if metafunc.definition.get_closest_marker("callback") is None:
        return
    repeat = metafunc.config.getoption("callback_repeat")
    if repeat is None:
        repeat = int(os.environ.get(REPEAT_ENV, "1"))
    if repeat > 1:
        metafunc.fixturenames.append("callback_round")
        metafunc.parametrize("callback_round", range(repeat), ids=lambda i: f"round{i}")


def pytest_collection_modifyitems(items):
    for item in items:
        if "interpose" in item.fixturenames:
            item.add_marker(pytest.mark.sim)


@pytest.fixture(autouse=True)
def _deadlock_watchdog(request):
    if request.node.get_closest_marker("callback") is None:
        yield
        return
    faulthandler.dump_traceback_later(CALLBACK_TEST_TIMEOUT_S, exit=True, file=_watchdog_fd)
    try:
        yield
    finally:
        faulthandler.cancel_dump_traceback_later()


@pytest.fixture(scope="session")
def interpose():
    lib, reason = load_interpose()
    if lib is None:
        pytest.skip(f"emulated i2c-dev unavailable: {reason}")
    return Interpose(lib)


@pytest.fixture
def chip(interpose):
    chip = interpose.attach()
    yield chip
    gc.collect()  # sensors of the test close their descriptors first
    chip.detach()


@pytest.fixture
def gpio(interpose):
    """The emulated /sys/class/gpio tree, switched on for one test."""
    interpose.gpio_enable(True)
    yield interpose
    interpose.gpio_enable(False)


@pytest.fixture
def dead_sensor(tmp_path):
    """A sensor on a device path that does not exist: every transfer fails."""
    return strixa.BNO055(ADDRESS, str(tmp_path / "no-such-i2c-dev"))




@pytest.fixture
def gpiochip(interpose):
    """An emulated GPIO character device with 4 lines: (lib, path, line)."""
    lib = interpose.lib
    lib.strix_sim_gpiochip_add.argtypes = [ctypes.c_char_p, ctypes.c_int]
    lib.strix_sim_gpiochip_remove.argtypes = [ctypes.c_char_p]
    lib.strix_sim_gpiochip_raise.argtypes = [ctypes.c_char_p, ctypes.c_int]
    lib.strix_sim_gpiochip_requested.argtypes = [ctypes.c_char_p, ctypes.c_int]
    path = f"/dev/gpiochip-strixa{os.getpid()}"
    assert lib.strix_sim_gpiochip_add(path.encode(), 4) == 0
    yield lib, path, 1
    lib.strix_sim_gpiochip_remove(path.encode())
