"""A small application: warn when the sensor tilts too far.

    python tilt_alarm.py [DEVICE] [ADDRESS] [SECONDS]

TiltAlarm takes a strixa.BNO055, so a test can hand it one wired to the
virtual chip (see test_tilt_alarm.py) instead of a device.
"""
import logging
import math
import sys
import threading
import time

import strixa

log = logging.getLogger("tilt_alarm")


class TiltAlarm:
    """Watches roll and pitch from the sensor's reader thread."""

    def __init__(self, imu: strixa.BNO055, limit_degrees: float = 30.0) -> None:
        self.imu = imu
        self.limit = limit_degrees
        self.tilted = threading.Event()
        self.readings = 0

    def start(self, rate_hz: float = 50.0) -> bool:
        if not self.imu.begin(strixa.NDOF):
            return False
        return self.imu.start_async_reading(rate_hz, self._on_reading)

    def stop(self) -> None:
        self.imu.stop_async_reading()

    def _on_reading(self, data: strixa.AllData) -> None:
        # Runs on the reader thread with the interpreter lock held: keep it short.
        self.readings += 1
        # The chip's own Euler angles (radians: x roll, y pitch, z heading).
        roll, pitch = math.degrees(data.euler.x), math.degrees(data.euler.y)
        if abs(roll) > self.limit or abs(pitch) > self.limit:
            if not self.tilted.is_set():
                log.warning("tilted: roll %.1f pitch %.1f", roll, pitch)
            self.tilted.set()
        else:
            self.tilted.clear()


def main() -> int:
    logging.basicConfig(level=logging.INFO)
    device = sys.argv[1] if len(sys.argv) > 1 else "/dev/i2c-1"
    address = int(sys.argv[2], 0) if len(sys.argv) > 2 else 0x28
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 5.0
    with strixa.BNO055(address, device) as imu:
        alarm = TiltAlarm(imu)
        if not alarm.start():
            return 1
        time.sleep(seconds)
    print(f"{alarm.readings} readings, tilted: {alarm.tilted.is_set()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
