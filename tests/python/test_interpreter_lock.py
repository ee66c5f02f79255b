"""A call that waits on the bus never freezes the other Python threads: the
driver works with the interpreter lock given up.

A ticker thread (and a reader of another chip) runs while the call runs;
its longest pause is compared with the call's own duration. With the lock
held through the call, nothing else runs until the call returns, so the
longest pause is at least the whole call; with the lock given up it is a
scheduling pause. Comparing against the call (instead of a fixed number of
milliseconds) keeps the test meaningful and stable on a busy machine, where
a thread may wait tens of milliseconds for a core."""

import contextlib
import os
import threading
import time

import pytest

import strixa
import strixa.sim
from support import wait_for

# The longest pause must stay below this share of the call's duration; a
# held lock gives a pause of (at least) the whole call.
SHARE = 0.25


class Ticker:
    """A Python thread that wakes every millisecond and notes when."""

    def __init__(self):
        self.ticks = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="ticker", daemon=True)

    def _run(self):
        while not self._stop.is_set():
            self.ticks.append(time.monotonic())
            time.sleep(0.001)

    def __enter__(self):
        self._thread.start()
        assert wait_for(lambda: len(self.ticks) >= 2)
        return self

    def __exit__(self, *exc):
        time.sleep(0.01)  # a tick after the call
        self._stop.set()
        self._thread.join()
        return False


def longest_gap(times, start, end):
    """The longest pause between consecutive times that overlaps [start, end]."""
    gaps = [b - a for a, b in zip(times, times[1:]) if b >= start and a <= end]
    assert gaps, "no tick around the call"
    return max(gaps)


def run_measured(call):
    """Runs call() while a ticker thread and a reader of another (in-process)
    chip run; returns the call's result, its duration, and the longest pause
    of each."""
    other = strixa.sim.Chip(boot_time=0.01).sensor()
    other.set_mode(strixa.NDOF)
    deliveries = []
    assert other.start_raw_async_reading(200, lambda reading: deliveries.append(time.monotonic()))
    try:
        assert wait_for(lambda: len(deliveries) >= 2)
        with Ticker() as ticker:
            start = time.monotonic()
            result = call()
            end = time.monotonic()
        assert wait_for(lambda: deliveries[-1] > end)  # a delivery after the call
    finally:
        other.close()
    return result, end - start, longest_gap(ticker.ticks, start, end), longest_gap(deliveries, start, end)


@contextlib.contextmanager
def begin_with_real_boot(interpose):
    chip = interpose.attach(boot_ms=650)
    imu = chip.sensor()
    yield imu.begin
    imu.close()
    chip.detach()


@contextlib.contextmanager
def getter_on_unplugged_chip(interpose):
    chip = interpose.attach()
    imu = chip.sensor()
    imu.set_mode(strixa.NDOF)
    chip.unplug()
    yield imu.get_temperature
    imu.close()
    chip.detach()


@contextlib.contextmanager
def uart_begin_on_a_silent_terminal(interpose):
    # A pseudo-terminal whose other end is open and never answers.
    master, slave = os.openpty()
    imu = strixa.BNO055(strixa.UARTConfig(device=os.ttyname(slave), timeout=0.02))
    yield imu.begin
    imu.close()
    os.close(slave)
    os.close(master)


CASES = [
    (begin_with_real_boot, True),
    (getter_on_unplugged_chip, None),
    (uart_begin_on_a_silent_terminal, False),
]


@pytest.mark.parametrize("case, expected", CASES, ids=[c.__name__ for c, _ in CASES])
def test_other_threads_and_readers_run_while_a_call_waits(interpose, case, expected):
    with case(interpose) as call:
        result, duration, ticker_gap, reader_gap = run_measured(call)
    assert result is expected
    assert ticker_gap < SHARE * duration, (ticker_gap, duration)
    assert reader_gap < SHARE * duration, (reader_gap, duration)
