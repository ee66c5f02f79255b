"""Motion interrupts from Python: the configuration record, the status, the
latch and the character-device reader, against the virtual chip whose INT
pin is wired to an emulated GPIO character device."""

import ctypes
import threading
import time

import pytest

import strixa
from support import HoldInterpreterLock, wait_for

GPIOCHIP = b"/dev/gpiochip-strixa-test"
LINE = 2
# Only ends a hang: a busy machine may take long.
GUARD_S = 60


def start_event_reader(chip, imu, callback):
    """Starts the event reader and returns once it has read INT_STA and
    released the latch, as it does first: a motion before that would leave
    an edge whose source the start cleared."""
    before = chip.transfer_count()
    assert imu.start_interrupt_event_reading(GPIOCHIP.decode(), LINE, callback)
    assert wait_for(lambda: chip.transfer_count() >= before + 2, timeout=GUARD_S)


@pytest.fixture
def wired(interpose, chip):
    lib = interpose.lib
    lib.strix_sim_gpiochip_add.argtypes = [ctypes.c_char_p, ctypes.c_int]
    lib.strix_sim_gpiochip_remove.argtypes = [ctypes.c_char_p]
    lib.strix_sim_wire_int.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_int]
    lib.strix_sim_unwire_int.argtypes = [ctypes.c_char_p]
    lib.strix_sim_set_linear_acceleration.argtypes = [ctypes.c_char_p] + [ctypes.c_double] * 3
    assert lib.strix_sim_gpiochip_add(GPIOCHIP, 4) == 0
    assert lib.strix_sim_wire_int(chip.path.encode(), GPIOCHIP, LINE, -1) == 0

    def bump(until):
        """4 g with gravity, held until until() (one high-g event), so that
        the burst read at its edge sees it; then at rest, with a sample of
        the chip at rest taken (the setter brings the chip's motion model up
        to its clock), so that the next bump is a new motion."""
        lib.strix_sim_set_linear_acceleration(chip.path.encode(), 0.0, 0.0, 30.0)
        held = wait_for(until, timeout=GUARD_S)
        lib.strix_sim_set_linear_acceleration(chip.path.encode(), 0.0, 0.0, 0.0)
        time.sleep(0.02)  # two samples of the chip's clock, however late they are taken
        lib.strix_sim_set_linear_acceleration(chip.path.encode(), 0.0, 0.0, 0.0)
        return held

    yield chip, bump
    lib.strix_sim_unwire_int(chip.path.encode())
    lib.strix_sim_gpiochip_remove(GPIOCHIP)


def high_g_config():
    config = strixa.InterruptConfig()
    config.acc_high_g.enabled = True  # a view: this changes `config`
    config.acc_high_g.threshold_mg = 2000.0
    return config


def test_events_carry_time_sources_and_data_and_keep_coming(wired):
    chip, bump = wired
    imu = chip.sensor()
    imu.set_mode(strixa.OpMode.NDOF)
    assert imu.configure_interrupts(high_g_config())
    events = []
    lock = threading.Lock()

    def on_event(event):
        with lock:
            events.append(event)

    start_event_reader(chip, imu, on_event)
    for n in (1, 2):
        assert bump(lambda: len(events) >= n), f"event {n}"
    imu.stop_interrupt_driven_reading()
    assert len(events) == 2
    for event in events:
        assert isinstance(event, strixa.InterruptEvent)
        assert event.sources == strixa.INT_ACC_HIGH_G
        assert event.data.accel.z > 30.0
    assert 0 < events[0].timestamp_ns < events[1].timestamp_ns <= time.monotonic_ns()
    assert imu.read_interrupt_status() == 0
    assert imu.clear_interrupt()


def test_configuration_out_of_range_is_refused(chip, caplog):
    imu = chip.sensor()
    config = high_g_config()
    config.acc_high_g.threshold_mg = 1e6
    assert not imu.configure_interrupts(config)
    assert "Interrupt configuration refused: acc_high_g.threshold_mg 1e+06 mg" in caplog.text
    assert chip.peek(0x10, page=1) == 0  # INT_EN untouched
    with pytest.raises(TypeError):
        imu.configure_interrupts(None)


def test_start_on_a_line_that_cannot_be_requested_returns_false(chip):
    imu = chip.sensor()
    assert not imu.start_interrupt_event_reading("/dev/gpiochip-strixa-missing", 0, print)
    with pytest.raises(ValueError):
        imu.start_interrupt_event_reading("/dev/gpiochip0\0x", 0, print)
    with pytest.raises(TypeError):
        imu.start_interrupt_event_reading("/dev/gpiochip0", -1, print)


def test_callback_rules_of_the_other_readers_apply(wired, monkeypatch):
    chip, bump = wired
    imu = chip.sensor()
    imu.set_mode(strixa.OpMode.NDOF)
    assert imu.configure_interrupts(high_g_config())
    reported = []
    monkeypatch.setattr("sys.unraisablehook", lambda u: reported.append(type(u.exc_value)))
    calls = []

    def on_event(event):
        calls.append(event.sources)
        if len(calls) == 1:
            imu.stop_interrupt_driven_reading()  # its own reader: refused

    start_event_reader(chip, imu, on_event)
    assert not imu.start_interrupt_driven_reading(17, print), "one interrupt reader at a time"
    for n in (1, 2):
        assert bump(lambda: len(calls) >= n), f"event {n}"
    imu.stop_interrupt_driven_reading()
    assert reported == [RuntimeError]
    assert calls == [strixa.INT_ACC_HIGH_G] * 2


@pytest.mark.callback
def test_event_callback_never_runs_once_the_sensor_is_closed(chip, gpiochip):
    lib, path, line = gpiochip
    imu = chip.sensor()
    imu.set_mode(strixa.OpMode.NDOF)
    calls, after_close = [], []

    def on_event(event):
        calls.append(event)
        if imu.closed:
            after_close.append(event)

    assert imu.start_interrupt_event_reading(path, line, on_event)
    stop = threading.Event()

    def raise_edges():
        while not stop.is_set():
            lib.strix_sim_gpiochip_raise(path.encode(), line)
            time.sleep(0.001)

    raiser = threading.Thread(target=raise_edges)
    raiser.start()
    try:
        assert wait_for(lambda: len(calls) >= 3)
        with HoldInterpreterLock() as lock:
            lock.spin(0.1)  # a delivery now waits for the lock
            imu.close()
    finally:
        stop.set()
        raiser.join()
    assert after_close == []
