"""A call that waits on the bus never freezes the other Python threads: the
driver works with the interpreter lock given up.

Each call waits on a chip that is unplugged until other threads have run
while the call was under way: a Python thread, which plugs the chip back in
once it has seen the call's first transfer and then a delivery of a reader
of another chip to a Python callback. Both need the interpreter lock; with
the lock held through the call, neither runs before the call has given up
on the absent chip, and the call fails. Nothing here depends on how soon a
thread gets a core: a busy machine only makes the call take longer."""

import contextlib
import threading

import pytest

import strixa
import strixa.sim
from support import wait_for

# Only ends a hang: a busy machine may take long for any step.
GUARD_S = 60
# Where the chip answers over UART, the driver's wait for an answer: long,
# so that no exchange fails for a slow machine; each poll of the absent chip
# waits that long, which only a call that kept the lock waits for all along.
UART_TIMEOUT_S = 1.0


def run_with_plug_in(transfers, replug, call):
    """Runs call() on an unplugged chip whose transfers() counts what the
    call sends it; returns the call's result. replug() plugs it in: done by
    a Python thread once the call has begun and a reader's callback has run
    since."""
    other = strixa.sim.Chip(boot_time=0.01).sensor()
    other.set_mode(strixa.NDOF)
    before = transfers()
    begun = threading.Event()
    delivered = threading.Event()

    def deliver(reading):
        if begun.is_set():
            delivered.set()

    def plug_in():
        if wait_for(lambda: transfers() > before, timeout=GUARD_S):
            begun.set()
            if delivered.wait(GUARD_S):
                replug()

    assert other.start_raw_async_reading(200, deliver)
    helper = threading.Thread(target=plug_in, name="plug-in", daemon=True)
    try:
        helper.start()
        result = call()
        helper.join(GUARD_S)
    finally:
        other.close()
    assert begun.is_set() and delivered.is_set()
    return result


@contextlib.contextmanager
def begin_on_an_unplugged_chip(interpose):
    chip = interpose.attach()
    imu = chip.sensor()
    chip.unplug()
    yield chip.transfer_count, chip.replug, imu.begin
    imu.close()
    chip.detach()


@contextlib.contextmanager
def getter_on_unplugged_chip(interpose):
    chip = interpose.attach()
    imu = chip.sensor()
    assert imu.begin()  # the recovery puts this configuration back, with NDOF's temperature
    chip.unplug()
    yield chip.transfer_count, chip.replug, imu.get_temperature
    imu.close()
    chip.detach()


@contextlib.contextmanager
def uart_begin_on_a_silent_terminal(interpose):
    chip = strixa.sim.Chip(boot_time=0.01)
    chip.unplug()  # the terminal is there, nothing answers on it
    with chip.serve_uart() as port:
        imu = strixa.BNO055(strixa.UARTConfig(device=port.path, timeout=UART_TIMEOUT_S))
        yield (lambda: chip.transfer_count), chip.replug, imu.begin
        imu.close()


CASES = [
    (begin_on_an_unplugged_chip, True),
    (getter_on_unplugged_chip, 25),
    (uart_begin_on_a_silent_terminal, True),
]


@pytest.mark.parametrize("case, expected", CASES, ids=[c.__name__ for c, _ in CASES])
def test_other_threads_and_readers_run_while_a_call_waits(interpose, case, expected):
    with case(interpose) as (transfers, replug, call):
        result = run_with_plug_in(transfers, replug, call)
    assert (type(result), result) == (type(expected), expected)
