"""Read every output of a BNO055 a few times a second.

    python read_loop.py [DEVICE] [ADDRESS] [COUNT]

DEVICE defaults to /dev/i2c-1 and ADDRESS to 0x28 (40).
"""
import sys
import time

import strixa


def main() -> int:
    device = sys.argv[1] if len(sys.argv) > 1 else "/dev/i2c-1"
    address = int(sys.argv[2], 0) if len(sys.argv) > 2 else 0x28
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 10

    imu = strixa.BNO055(address, device)
    if not imu.begin(strixa.NDOF):
        print(f"no BNO055 at {device} address {address:#04x}", file=sys.stderr)
        return 1

    for _ in range(count):
        data = imu.get_all_data()  # one 45-byte burst; None if the transfer failed
        if data is None:
            print("reading failed", file=sys.stderr)
        else:
            deg = strixa.to_euler_degrees(data.quat)
            print(f"heading {deg.z:6.1f}  roll {deg.x:6.1f}  pitch {deg.y:6.1f}  "
                  f"accel ({data.accel.x:6.2f}, {data.accel.y:6.2f}, {data.accel.z:6.2f}) m/s^2  "
                  f"temp {data.temp} C")
        print(imu.get_calibration_status())
        time.sleep(0.2)
    print(imu.get_diagnostics())
    return 0


if __name__ == "__main__":
    sys.exit(main())
