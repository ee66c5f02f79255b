"""Argument conversion of BNO055: a wrong type raises TypeError and a wrong
value ValueError, saying what is expected, before the driver runs. The
sensor here has no bus (its device does not exist), so a call that reached
the driver would count failures."""

import pathlib

import pytest

from strixa import BNO055, AxisMapConfig, AxisMapSign, OpMode


def offsets(*, length=22, last=0):
    return [0] * (length - 1) + [last]


def callback(_reading):
    pass


REJECTED = [
    ("begin", (12,)),
    ("begin", ("NDOF",)),
    ("set_mode", (12,)),  # a plain int is not an enum member
    ("set_mode", (AxisMapSign.P0,)),
    ("set_mode", ()),
    ("set_ext_crystal_use", ("yes",)),
    ("set_ext_crystal_use", ([],)),
    ("set_read_confirmation", ("yes",)),
    ("set_axis_remap", (0x24,)),
    ("set_axis_remap", (AxisMapSign.P1,)),
    ("set_axis_sign", (0,)),
    ("set_axis_sign", (AxisMapConfig.P1,)),
    ("save_calibration_file", (42,)),
    ("save_calibration_file", (pathlib.Path("cal.bin"),)),
    ("load_calibration_file", (None,)),
    ("enable_auto_calibration", (1.5,)),
    ("get_all_data", (1,)),
    ("start_async_reading", ("fast", callback)),
    ("start_async_reading", (None, callback)),
    ("start_async_reading", (50,)),
    ("start_raw_async_reading", ([50], callback)),
    ("start_interrupt_driven_reading", (17.0, callback)),  # a float pin is refused
    ("start_interrupt_driven_reading", ("17", callback)),
    ("stop_async_reading", (True,)),
]


def describe(case):
    method, args = case
    return f"{method}({', '.join(type(a).__name__ for a in args)})"


@pytest.mark.parametrize("method, args", REJECTED, ids=[describe(c) for c in REJECTED])
def test_wrong_arguments_raise_type_error_before_the_driver(dead_sensor, method, args):
    before = repr(dead_sensor.get_diagnostics())
    with pytest.raises(TypeError):
        getattr(dead_sensor, method)(*args)
    assert repr(dead_sensor.get_diagnostics()) == before


# (arguments, exception, what its message must say)
REASONED = [
    ("set_sensor_offsets", (offsets(length=21),), ValueError, "exactly 22 offset bytes, got 21"),
    ("set_sensor_offsets", ([1, 2, 3],), ValueError, "exactly 22 offset bytes, got 3"),
    ("set_sensor_offsets", (offsets(length=23),), ValueError, "got 23"),
    ("set_sensor_offsets", (bytes(21),), ValueError, "got 21"),
    ("set_sensor_offsets", (offsets(last=300),), ValueError, "data[21] = 300 is out of range 0..255"),
    ("set_sensor_offsets", (offsets(last=-1),), ValueError, "data[21] = -1 is out of range"),
    ("set_sensor_offsets", (offsets(last=1.0),), TypeError, "data[21] must be an int 0..255, not float"),
    ("set_sensor_offsets", ("x" * 22,), TypeError, "not str"),
    ("set_sensor_offsets", (set(range(22)),), TypeError, "in register order"),  # no order to trust
    ("set_sensor_offsets", ((b for b in range(22)),), TypeError, "not generator"),
    ("set_sensor_offsets", (None,), TypeError, "not NoneType"),
    ("save_calibration_file", ("imu.cal\0x",), ValueError, "filepath contains an embedded null character"),
    ("load_calibration_file", (b"imu.cal\0x",), ValueError, "embedded null character"),
    ("enable_auto_calibration", ("imu.cal\0",), ValueError, "embedded null character"),
]


@pytest.mark.parametrize("method, args, error, reason", REASONED, ids=[describe(c[:2]) for c in REASONED])
def test_wrong_values_say_what_is_expected(dead_sensor, method, args, error, reason):
    before = repr(dead_sensor.get_diagnostics())
    with pytest.raises(error) as info:
        getattr(dead_sensor, method)(*args)
    assert reason in str(info.value)
    assert repr(dead_sensor.get_diagnostics()) == before


@pytest.mark.parametrize(
    "args, error, reason",
    [
        ((0x80,), ValueError, "address 0x80 is out of range: a 7-bit I2C address is 0x00..0x7F"),
        ((256,), ValueError, "address 0x100 is out of range"),
        ((-1,), ValueError, "address -0x1 is out of range"),
        (("0x28",), TypeError, "address must be an int (a 7-bit I2C address such as 0x28), not str"),
        ((40.0,), TypeError, "not float"),
        ((None,), TypeError, "not NoneType"),
        ((40, "/dev/i2c-1\0"), ValueError, "device contains an embedded null character"),
        ((40, 5), TypeError, ""),
        ((40, None), TypeError, ""),
        ((40, pathlib.Path("/dev/i2c-1")), TypeError, ""),
    ],
    ids=lambda a: repr(a),
)
def test_constructor_rejects(args, error, reason):
    with pytest.raises(error) as info:
        BNO055(*args)
    assert reason in str(info.value)


@pytest.mark.parametrize(
    "kwargs",
    [{}, {"address": 0}, {"address": 0x7F}, {"device": b"/dev/i2c-7"}, {"device": bytearray(b"/dev/i2c-7")},
     {"address": 0x29, "device": "/dev/i2c-0"}],
    ids=lambda k: repr(k),
)
def test_constructor_accepts_without_touching_a_bus(kwargs):
    sensor = BNO055(**kwargs)
    assert repr(sensor.get_diagnostics()) == (
        "<Diagnostics write_failures=0 read_failures=0 reconnect_attempts=0>"
    )


def test_parameter_names_and_defaults_are_keywords(dead_sensor):
    # Keywords reach the right parameters; these calls still fail on the
    # missing bus, which is what they report.
    assert dead_sensor.begin(mode=OpMode.NDOF) is False
    assert dead_sensor.load_calibration_file(filepath="/nonexistent/cal.bin") is False
    with pytest.raises(TypeError):
        dead_sensor.begin(mode=OpMode.NDOF, extra=1)
