"""Save the chip's calibration once it is complete, and restore it later.

    python calibration.py save    [FILE] [DEVICE] [TIMEOUT_S]
    python calibration.py restore [FILE] [DEVICE]

The file holds exactly the chip's 22 offset bytes. Move the sensor through a
few orientations (and a figure eight for the magnetometer) while saving.
"""
import sys
import time

import strixa


def main() -> int:
    action = sys.argv[1] if len(sys.argv) > 1 else "save"
    path = sys.argv[2] if len(sys.argv) > 2 else "bno055.cal"
    device = sys.argv[3] if len(sys.argv) > 3 else "/dev/i2c-1"
    timeout = float(sys.argv[4]) if len(sys.argv) > 4 else 60.0

    imu = strixa.BNO055(0x28, device)
    if not imu.begin():
        print(f"no BNO055 at {device}", file=sys.stderr)
        return 1

    if action == "restore":
        if not imu.load_calibration_file(path):
            print(f"could not restore calibration from {path}", file=sys.stderr)
            return 1
        print(f"restored {path}: offsets {imu.get_sensor_offsets()}")
        return 0

    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        status = imu.get_calibration_status()
        print(status)
        if status is not None and status.is_fully_calibrated():
            if imu.save_calibration_file(path):
                print(f"saved {path}")
                return 0
            print(f"could not save {path}", file=sys.stderr)
            return 1
        time.sleep(0.5)
    print("not fully calibrated in time", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
