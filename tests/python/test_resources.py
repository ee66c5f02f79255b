"""close() and the context manager release the device deterministically."""

import gc
import os
import weakref

import pytest

import strixa
import strixa.sim
from support import UART_TIMEOUT_S, wait_for

RATE_HZ = 200


class Collector:
    def __init__(self):
        self.items = []

    def __call__(self, reading):
        self.items.append(reading)


@pytest.fixture
def chip():
    return strixa.sim.Chip(boot_time=0.01)


def test_with_block_stops_the_readers_and_closes_the_bus(chip):
    got = []
    with chip.sensor() as imu:
        assert imu.closed is False
        imu.set_mode(strixa.NDOF)
        assert imu.start_async_reading(RATE_HZ, got.append) is True
        assert imu.start_raw_async_reading(RATE_HZ, got.append) is True
        assert wait_for(lambda: len(got) >= 4)
    assert imu.closed is True
    transfers = chip.transfer_count
    count = len(got)
    assert wait_for(lambda: False, timeout=0.05) is False
    assert chip.transfer_count == transfers  # no reader left on the bus
    assert len(got) == count


def test_close_releases_the_callbacks_and_later_calls_say_closed(chip):
    imu = chip.sensor()
    imu.set_mode(strixa.NDOF)
    got = Collector()
    callback_ref = weakref.ref(got)
    assert imu.start_async_reading(RATE_HZ, got) is True
    assert wait_for(lambda: got.items)
    imu.close()
    del got
    gc.collect()
    assert callback_ref() is None
    for call in (imu.get_all_data, imu.begin, imu.get_diagnostics, lambda: imu.set_logger(None) or imu.reset(),
                 lambda: imu.start_async_reading(RATE_HZ, None)):
        with pytest.raises(ValueError, match="operation on a closed BNO055"):
            call()
    # Closing again and stopping readers of a closed sensor do nothing.
    imu.close()
    imu.stop_async_reading()
    imu.stop_raw_async_reading()
    imu.stop_interrupt_driven_reading()


def test_with_block_closes_when_the_body_raises(chip):
    with pytest.raises(KeyError):
        with chip.sensor() as imu:
            raise KeyError("body")
    assert imu.closed


def test_closing_lets_the_device_go():
    # The bus descriptor is closed at close(), not when the object goes.
    chip = strixa.sim.Chip(boot_time=0.01)
    with chip.serve_uart() as port:
        imu = strixa.BNO055(strixa.UARTConfig(device=port.path, timeout=UART_TIMEOUT_S))
        imu.set_mode(strixa.NDOF)
        assert imu.get_temperature() == 25
        fds = set(os.listdir("/proc/self/fd"))
        imu.close()
        assert len(set(os.listdir("/proc/self/fd"))) == len(fds) - 1
