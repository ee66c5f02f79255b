"""Printed forms of the value classes."""

import os
import pathlib
import shutil
import struct
import subprocess
import sys
import textwrap

import pytest

from strixa import AllData, BNO055, Quaternion, Vector3


def f32(value):
    return struct.unpack("f", struct.pack("f", value))[0]


FLOAT_TEXT = [
    (1.5, "1.500000"),
    (-2.25, "-2.250000"),
    (9.81, "9.810000"),
    (-0.0, "-0.000000"),
    (1.1, "1.100000"),
    (1e10, "10000000000.000000"),  # never an exponent
    (0.0078125, "0.007812"),  # exact half: to the even digit
    (0.0000004, "0.000000"),
    (0.00109083, "0.001091"),
    (-0.00218166, "-0.002182"),
    (3.4028234663852886e38, "340282346638528859811704183484516925440.000000"),
    (float("inf"), "inf"),
    (float("-inf"), "-inf"),
    (float("nan"), "nan"),
]


@pytest.mark.parametrize("value, text", FLOAT_TEXT, ids=[t for _, t in FLOAT_TEXT])
def test_float_format(value, text):
    assert repr(Vector3(x=value)) == f"<Vector3 x={text} y=0.000000 z=0.000000>"


def test_float_format_matches_printf_on_the_stored_value():
    # Python's "%f" is correctly rounded like glibc's printf; compare on
    # single-precision values around rounding boundaries.
    values = [k / 2**n for n in (7, 8, 9, 20) for k in range(-300, 300, 7)]
    values += [f32(x * 1.37) for x in (1e-7, 1e-3, 0.5, 1e3, 1e6, 1e9)]
    for value in values:
        stored = f32(value)
        assert repr(Vector3(stored, 0, 0)).split()[1] == "x=%f" % stored


def test_worked_examples():
    assert repr(Vector3(1.5, -2.25, 9.81)) == "<Vector3 x=1.500000 y=-2.250000 z=9.810000>"
    assert repr(Quaternion()) == "<Quaternion w=1.000000 x=0.000000 y=0.000000 z=0.000000>"
    assert repr(AllData()) == "<AllData accel=(0.000000,0.000000,0.000000) temp=0>"
    a = AllData()
    a.accel = Vector3(0.12, -0.05, 9.79)
    a.temp = -5
    assert repr(a) == "<AllData accel=(0.120000,-0.050000,9.790000) temp=-5>"


def test_diagnostics_text():
    d = BNO055().get_diagnostics()
    d.read_failures = 12
    d.reconnect_attempts = 1
    assert repr(d) == "<Diagnostics write_failures=0 read_failures=12 reconnect_attempts=1>"
    d.write_failures = 4294967295
    assert repr(d).startswith("<Diagnostics write_failures=4294967295 ")


def test_alldata_text_shows_accel_and_temp_only():
    a = AllData()
    before = repr(a)
    a.mag.x = 1.0
    a.gyro.y = 2.0
    a.euler.z = 3.0
    a.linear_accel.x = 4.0
    a.gravity.y = 5.0
    a.quat.w = 0.5
    assert repr(a) == before
    a.accel.x = 2.0
    assert repr(a) == "<AllData accel=(2.000000,0.000000,0.000000) temp=0>"
    a.temp = -128
    assert repr(a) == "<AllData accel=(2.000000,0.000000,0.000000) temp=-128>"


def test_view_prints_as_its_own_class():
    a = AllData()
    a.accel.z = 9.81
    assert repr(a.accel) == "<Vector3 x=0.000000 y=0.000000 z=9.810000>"
    assert repr(a.quat) == "<Quaternion w=1.000000 x=0.000000 y=0.000000 z=0.000000>"


def test_str_is_repr():
    for obj in (Vector3(1.5), Quaternion(), AllData(), BNO055().get_diagnostics()):
        assert str(obj) == repr(obj)


def test_texts_keep_the_decimal_point_under_a_decimal_comma_locale(tmp_path):
    # GUI toolkits set LC_NUMERIC from the environment; printf's "%f" would
    # then write 1,500000. The locale is built here so no system locale is needed.
    localedef = shutil.which("localedef")
    if localedef is None or not pathlib.Path("/usr/share/i18n/locales/de_DE").exists():
        pytest.skip("localedef and the de_DE locale source are needed (Debian package locales)")
    built = subprocess.run([localedef, "-i", "de_DE", "-f", "UTF-8", str(tmp_path / "de_DE.UTF-8")],
                           capture_output=True, text=True)
    assert built.returncode in (0, 1), built.stderr  # 1: warnings only
    script = textwrap.dedent("""
        import ctypes, locale
        import strixa
        locale.setlocale(locale.LC_ALL, "de_DE.UTF-8")
        libc = ctypes.CDLL(None)
        buf = ctypes.create_string_buffer(32)
        libc.snprintf(buf, 32, b"%f", ctypes.c_double(1.5))
        print(buf.value.decode())
        print(repr(strixa.Vector3(1.5, -2.25, 9.81)))
        a = strixa.AllData(); a.accel.x = 0.12; a.temp = -5
        print(repr(a))
    """)
    env = dict(os.environ, LOCPATH=str(tmp_path))
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=60)
    assert run.returncode == 0, run.stderr
    printf, vector, all_data = run.stdout.splitlines()
    assert printf == "1,500000"  # the locale is in force
    assert vector == "<Vector3 x=1.500000 y=-2.250000 z=9.810000>"
    assert all_data == "<AllData accel=(0.120000,0.000000,0.000000) temp=-5>"
