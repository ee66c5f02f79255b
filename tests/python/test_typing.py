"""mypy --strict finds the package's types (PEP 561): a user's typed code
passes and a wrong call is flagged."""

import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import strixa

mypy = pytest.importorskip("mypy", reason="mypy is not installed (scripts/setup.sh installs it)")

GOOD = """
    import logging
    from collections.abc import AsyncIterator

    import strixa
    import strixa.sim


    def heading(imu: strixa.BNO055) -> float | None:
        data = imu.get_all_data()
        return None if data is None else strixa.to_euler_degrees(data.quat).z


    def on_reading(reading: strixa.AllData) -> None:
        print(reading.accel.x, reading.temp)


    def on_log(level: strixa.LogLevel, message: str) -> None:
        logging.getLogger("app").log(logging.INFO if level == strixa.LogLevel.Info else logging.ERROR, message)


    async def stream(imu: strixa.BNO055) -> float:
        ok: bool = await imu.begin_async(strixa.OpMode.NDOF)
        readings: AsyncIterator[strixa.AllData] = imu.readings(50)
        total = 0.0
        async for reading in readings:
            total += reading.accel.x
            break
        raw = imu.raw_readings(100, maxsize=4)
        async for sample in raw:
            total += sample.gyro.z
        dropped: int = raw.dropped
        await raw.aclose()
        async for event in imu.interrupt_events("/dev/gpiochip0", 5):
            total += event.sources
        async with imu as same:
            print(ok, dropped, same.closed)
        return total


    def main() -> None:
        chip = strixa.sim.Chip(boot_time=0.02, euler_degrees=(90.0, 0.0, 0.0))
        with chip.sensor() as imu:
            imu.set_logger(on_log)
            ok: bool = imu.begin(strixa.OpMode.NDOF)
            imu.start_async_reading(50, on_reading)
            print(ok, heading(imu), strixa.__version__)
        uart = strixa.BNO055(strixa.UARTConfig(device="/dev/ttyUSB0", baud=115200, timeout=0.1))
        uart.close()
        offsets: list[int] = strixa.BNO055(0x28, "/dev/i2c-1").get_sensor_offsets()
        print(offsets, chip.mode == strixa.NDOF)
"""

BAD = """
    import strixa

    wrong = strixa.BNO055("0x28")
    imu = strixa.BNO055(0x28)
    temperature: int = imu.get_temperature()


    async def main() -> None:
        async for reading in imu.readings(50):
            raw: strixa.RawSensorData = reading
"""


def test_mypy_strict_accepts_typed_use_and_flags_wrong_calls(tmp_path):
    (tmp_path / "good.py").write_text(textwrap.dedent(GOOD))
    (tmp_path / "bad.py").write_text(textwrap.dedent(BAD))
    # The package is found as installed, or on PYTHONPATH for a build tree.
    env = dict(os.environ)
    package_root = str(pathlib.Path(strixa.__file__).parent.parent)
    env["MYPYPATH"] = package_root if "site-packages" not in package_root else ""
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--python-version",
         f"{sys.version_info.major}.{sys.version_info.minor}", "good.py", "bad.py"],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300,
    )
    out = run.stdout + run.stderr
    assert "good.py" not in out, out
    assert 'bad.py:4: error: No overload variant of "BNO055" matches argument type "str"' in out, out
    assert 'bad.py:6: error: Incompatible types in assignment (expression has type "int | None"' in out, out
    assert 'bad.py:11: error: Incompatible types in assignment (expression has type "AllData"' in out, out
    assert run.returncode == 1
