"""Testing an application without the device: pytest with strixa.sim.

    pytest examples/python/test_tilt_alarm.py
"""
import logging
import time

import pytest

import strixa
import strixa.sim
from tilt_alarm import TiltAlarm


def eventually(predicate, timeout=3.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


@pytest.fixture
def chip():
    # A short boot keeps begin() quick; a real chip needs 0.65 s.
    return strixa.sim.Chip(boot_time=0.02, euler_degrees=(0.0, 0.0, 0.0))


@pytest.fixture
def alarm(chip):
    with chip.sensor() as imu:
        alarm = TiltAlarm(imu, limit_degrees=30.0)
        assert alarm.start(rate_hz=100)
        yield alarm
        alarm.stop()


def test_level_sensor_raises_no_alarm(alarm):
    assert eventually(lambda: alarm.readings >= 5)
    assert not alarm.tilted.is_set()


def test_tilting_the_chip_raises_the_alarm_and_logs_it(chip, alarm, caplog):
    chip.set_euler_degrees(heading=0.0, roll=45.0, pitch=0.0)
    assert alarm.tilted.wait(3.0)
    assert eventually(lambda: "tilted: roll 45.0" in caplog.text)
    chip.set_euler_degrees(heading=0.0, roll=5.0, pitch=0.0)
    assert eventually(lambda: not alarm.tilted.is_set())


def test_a_sensor_that_drops_out_is_logged(chip, alarm, caplog):
    caplog.set_level(logging.WARNING, logger="strixa")
    chip.unplug()
    assert eventually(lambda: "Async burst read failed" in caplog.text)
    chip.replug()

