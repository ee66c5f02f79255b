"""Receive readings from a background thread at a fixed rate.

    python async_callback.py [DEVICE] [ADDRESS] [SECONDS]

The callback runs on the driver's reader thread with the interpreter lock
held; keep it short and hand the data over to your own code.
"""
import queue
import sys
import time

import strixa


def main() -> int:
    device = sys.argv[1] if len(sys.argv) > 1 else "/dev/i2c-1"
    address = int(sys.argv[2], 0) if len(sys.argv) > 2 else 0x28
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 2.0

    imu = strixa.BNO055(address, device)
    if not imu.begin():
        print(f"no BNO055 at {device}", file=sys.stderr)
        return 1

    readings: "queue.Queue[strixa.AllData]" = queue.Queue()
    imu.start_async_reading(50.0, readings.put)  # every 20 ms
    deadline = time.monotonic() + seconds
    received = 0
    while time.monotonic() < deadline:
        try:
            data = readings.get(timeout=0.5)
        except queue.Empty:
            continue
        received += 1
        if received % 25 == 0:
            print(data)
    imu.stop_async_reading()
    print(f"{received} readings in {seconds:.1f} s")
    return 0 if received else 1


if __name__ == "__main__":
    sys.exit(main())
