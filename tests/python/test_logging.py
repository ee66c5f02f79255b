"""Driver messages reach the `logging` module (logger "strixa") or a
set_logger callable: in order, without loss, and without deadlock when the
driver logs from reader threads while it holds its bus mutex."""

import logging
import subprocess
import sys
import textwrap
import threading

import pytest

import strixa
from support import wait_for

MISSING_DEVICE = "/nonexistent/strixa-no-such-device"


class Records(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)

    def of_thread(self, ident):
        return [r.getMessage() for r in self.records if r.thread == ident]


@pytest.fixture
def records():
    logger = logging.getLogger("strixa")
    handler = Records()
    logger.addHandler(handler)
    old_level = logger.level
    logger.setLevel(logging.INFO)
    yield handler
    logger.removeHandler(handler)
    logger.setLevel(old_level)


def test_a_call_has_logged_when_it_returns(records):
    imu = strixa.BNO055(0x28, MISSING_DEVICE)
    assert imu.get_accelerometer() is None
    messages = [(r.name, r.levelno, r.getMessage()) for r in records.records]
    assert ("strixa", logging.ERROR, f"Failed to open I2C device: {MISSING_DEVICE}") in messages
    assert any(level == logging.WARNING for _, level, _ in messages)
    assert all(r.thread == threading.get_ident() and r.threadName == threading.current_thread().name
               for r in records.records)


def test_info_lines_follow_the_logger_level(records):
    imu = strixa.BNO055(0x28, MISSING_DEVICE)
    imu.start_raw_async_reading(100, None)
    imu.stop_raw_async_reading()
    assert "Starting background raw async reading thread..." in [r.getMessage() for r in records.records]
    assert all(r.levelno == logging.INFO for r in records.records if "thread" in r.getMessage())
    records.records.clear()
    logging.getLogger("strixa").setLevel(logging.WARNING)
    imu.start_raw_async_reading(100, None)
    imu.stop_raw_async_reading()
    imu.get_all_data()
    assert records.records and all(r.levelno >= logging.WARNING for r in records.records)


def test_set_logger_takes_the_messages_and_none_gives_them_back(records):
    imu = strixa.BNO055(0x28, MISSING_DEVICE)
    got = []
    imu.set_logger(lambda level, message: got.append((level, message)))
    imu.load_calibration_file("/nonexistent/imu.cal")
    assert (strixa.LogLevel.Error, "Failed to open calibration file for reading: /nonexistent/imu.cal") in got
    assert records.records == []
    imu.set_logger(None)
    count = len(got)
    imu.load_calibration_file("/nonexistent/imu.cal")
    assert len(got) == count
    assert [r.getMessage() for r in records.records] == [
        "Failed to open calibration file for reading: /nonexistent/imu.cal"]


def test_a_raising_logger_is_reported_and_the_call_still_returns(monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)

    def broken(level, message):
        raise RuntimeError("logger failed")

    imu = strixa.BNO055(0x28, MISSING_DEVICE)
    imu.set_logger(broken)
    assert imu.load_calibration_file("/nonexistent/imu.cal") is False
    assert reported and all(r.object is broken and str(r.exc_value) == "logger failed" for r in reported)


def test_without_logging_configured_warnings_show_and_info_does_not(tmp_path):
    script = tmp_path / "plain.py"
    script.write_text(textwrap.dedent(f"""
        import strixa
        imu = strixa.BNO055(0x28, {MISSING_DEVICE!r})
        imu.start_raw_async_reading(100, None)
        imu.stop_raw_async_reading()
        imu.get_all_data()
    """))
    run = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    lines = run.stderr.splitlines()
    assert f"Failed to open I2C device: {MISSING_DEVICE}" in lines
    assert "I2C/UART readLen drop (frame skipped)" in lines
    assert not [line for line in lines if "thread" in line or "[strix::BNO055]" in line]


def cycles(messages, first, last):
    """Checks that `messages` is `first`, one cycle repeated, then `last`;
    the cycle is what comes up to the first `cycle_end`."""
    assert messages[0] == first and messages[-1] == last, messages[:3] + messages[-3:]
    return messages[1:-1]


def repeated(body, cycle_end, ends_per_cycle=1):
    end = -1
    for _ in range(ends_per_cycle):
        end = body.index(cycle_end, end + 1)
    cycle = body[: end + 1]
    assert body == cycle * (len(body) // len(cycle)), "records lost or reordered"
    return len(body) // len(cycle)


@pytest.mark.callback
def test_readers_logging_under_the_bus_mutex_while_python_waits_for_it(records):
    # Every transfer of these sensors fails to open the port and logs with
    # the bus mutex held, on the reader threads and on this thread, which
    # holds the interpreter lock while it waits for that mutex: a logger
    # that took the interpreter lock where the driver logs would deadlock.
    sensors = [strixa.BNO055(strixa.UARTConfig(device=f"{MISSING_DEVICE}-{n}")) for n in range(2)]
    for imu in sensors:
        assert imu.start_async_reading(1000, None) is True
    calls = 0
    while calls < 40 or len({r.thread for r in records.records}) < 3:
        for imu in sensors:
            assert imu.get_all_data() is None
        calls += 1
    for imu in sensors:
        imu.stop_async_reading()

    main = records.of_thread(threading.get_ident())
    assert repeated(main, "I2C/UART readLen drop (frame skipped)", len(sensors)) == calls
    readers = {r.thread for r in records.records} - {threading.get_ident()}
    assert len(readers) == 2
    for reader in readers:
        body = cycles(records.of_thread(reader), "Starting background async reading thread...",
                      "Background async reading thread stopped.")
        assert repeated(body, "Async burst read failed") >= 1
        assert {r.threadName for r in records.records if r.thread == reader} == {"strix-reader"}


def test_reader_messages_arrive_while_python_only_waits(records):
    imu = strixa.BNO055(0x28, MISSING_DEVICE)
    assert imu.start_raw_async_reading(100, None) is True
    reader_lines = lambda: [r for r in records.records if r.thread != threading.get_ident()]  # noqa: E731
    # No call of the sensor drains the queue here: the module's log thread does.
    assert wait_for(lambda: len(reader_lines()) >= 3)
    imu.stop_raw_async_reading()


def test_a_logger_may_call_its_own_sensor():
    # The callable runs outside the bus mutex, so calling back is safe; the
    # messages that call logs join the batch being emitted.
    imu = strixa.BNO055(0x28, MISSING_DEVICE)
    seen = []

    def logger(level, message):
        if len(seen) < 3:
            seen.append((message, imu.get_temperature()))

    imu.set_logger(logger)
    assert imu.get_temperature() is None
    assert len(seen) == 3 and all(t is None for _, t in seen)
    imu.set_logger(None)  # the sensor and its logger refer to each other


def test_a_forked_child_logs_and_exits(tmp_path):
    # The child has no log thread of its parent's; it gets its own.
    script = tmp_path / "fork.py"
    script.write_text(textwrap.dedent(f"""
        import os, sys
        import strixa
        imu = strixa.BNO055(0x28, {MISSING_DEVICE!r})
        imu.get_temperature()
        pid = os.fork()
        if pid == 0:
            imu.start_raw_async_reading(100, None)
            imu.stop_raw_async_reading()
            imu.load_calibration_file("/nonexistent/child.cal")
            sys.exit(0)
        _, status = os.waitpid(pid, 0)
        print("child", os.waitstatus_to_exitcode(status))
    """))
    run = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", str(script)], capture_output=True,
                         text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "child 0"
    assert "Failed to open calibration file for reading: /nonexistent/child.cal" in run.stderr
