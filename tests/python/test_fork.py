"""A child created by fork while a reader runs in the parent: its inherited
sensor has no reader, and closing, dropping or collecting it returns at once
without touching the parent's bus."""

import ast
import gc
import multiprocessing
import os
import select
import termios
import warnings

import pytest

import strixa
import strixa.sim
from support import UART_TIMEOUT_S, wait_for

RATE_HZ = 200
# Only a guard against a hang: the child needs a few milliseconds.
CHILD_TIMEOUT_S = 60


def let_go(imu, how):
    if how == "close":
        imu.close()
    elif how == "with":
        with imu:
            pass
    elif how == "del":
        del imu
    elif how == "gc":
        cycle = [imu]
        cycle.append(cycle)
        del imu, cycle
        gc.collect()


def open_files():
    """What this process's descriptors point to."""
    found = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            found.add((int(fd), os.readlink(f"/proc/self/fd/{fd}")))
        except OSError:
            pass  # the listing's own descriptor
    return found


def in_child(box, how, report_fd):
    """The child's part: let the sensor go (its only reference is in `box`),
    report, and leave without any of the parent's exit handlers."""
    code = 1
    try:
        before = open_files()
        let_go(box.pop(), how)
        gc.collect()
        os.write(report_fd, repr(before - open_files()).encode())
        code = 0
    finally:
        os._exit(code)


def tty_settings(path):
    """The terminal settings of a serial port (None for no port)."""
    if path is None:
        return None
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    try:
        return termios.tcgetattr(fd)
    finally:
        os.close(fd)


def wait_child(pid, read_fd):
    ready, _, _ = select.select([read_fd], [], [], CHILD_TIMEOUT_S)
    if not ready:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        pytest.fail("the child hung letting its inherited sensor go")
    report = os.read(read_fd, 100).decode()
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    return report


def fork_quietly():
    with warnings.catch_warnings():
        # Python 3.12 warns about fork() in a process with threads.
        warnings.simplefilter("ignore", DeprecationWarning)
        return os.fork()


@pytest.fixture(params=["i2c", "uart"])
def running_sensor(request, interpose):
    """A begun sensor on a bus with a file descriptor (the emulated i2c-dev
    node, or a pseudo-terminal), whose AllData reader runs."""
    if request.param == "i2c":
        chip = interpose.attach()
        imu = chip.sensor()
        port = None
    else:
        chip = strixa.sim.Chip(boot_time=0.01)
        port = chip.serve_uart()
        imu = strixa.BNO055(strixa.UARTConfig(device=port.path, timeout=UART_TIMEOUT_S))
    before = open_files()
    imu.set_mode(strixa.NDOF)  # opens the bus
    # The bus descriptor (and, on the emulated i2c-dev node, the peer of its
    # socket pair, which the test bench keeps).
    bus = open_files() - before
    assert bus
    got = []
    assert imu.start_async_reading(RATE_HZ, got.append)
    assert wait_for(lambda: len(got) >= 2)
    box = [imu]
    del imu
    yield box, got, bus, (port.path if port is not None else None)
    box[0].close()
    if port is not None:
        port.close()
    else:
        gc.collect()
        chip.detach()


@pytest.mark.parametrize("how", ["close", "with", "del", "gc"])
def test_child_lets_an_inherited_sensor_go_at_once(running_sensor, how):
    box, got, bus, tty = running_sensor
    settings = tty_settings(tty)
    read_fd, write_fd = os.pipe()
    pid = fork_quietly()
    if pid == 0:
        os.close(read_fd)
        in_child(box, how, write_fd)
    os.close(write_fd)
    report = wait_child(pid, read_fd)
    os.close(read_fd)
    # The child closed its copy of the bus descriptor, and nothing else.
    closed = ast.literal_eval(report)
    assert closed and closed <= bus, (closed, bus)
    # A serial port keeps the settings the parent's driver gave it: the child
    # does not put back what the port had before the parent opened it.
    assert tty_settings(tty) == settings
    # The parent's reader goes on, on a bus the child did not disturb.
    count = len(got)
    assert wait_for(lambda: len(got) >= count + 5)
    assert box[0].get_temperature() == 25


def close_in_process(imu, queue):
    imu.close()
    queue.put(("closed", imu.closed))


def test_multiprocessing_fork_child_may_close_the_inherited_sensor(running_sensor):
    box, got, _, _ = running_sensor
    imu = box[0]
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        child = context.Process(target=close_in_process, args=(imu, queue))
        child.start()
    child.join(CHILD_TIMEOUT_S)
    if child.is_alive():
        child.kill()
        child.join()
        pytest.fail("the child hung closing its inherited sensor")
    assert child.exitcode == 0
    assert queue.get(timeout=CHILD_TIMEOUT_S) == ("closed", True)
    count = len(got)
    assert wait_for(lambda: len(got) >= count + 5)
    assert imu.closed is False
