"""Readings in an asyncio program: bring-up off the event loop, then an
`async for` over the AllData reader, beside another task that keeps running.

    python asyncio_readings.py [DEVICE] [ADDRESS] [COUNT]

Every strixa call gives the interpreter lock up while it waits for the bus,
so begin_async() (begin() in a worker thread) never stalls the loop, and the
readings reach the loop's thread through a bounded queue: a consumer that
lags loses the oldest readings (counted in `stream.dropped`), never the
reader its pace.
"""
import asyncio
import math
import sys

import strixa


async def heartbeat() -> None:
    """Stands for the rest of an asyncio program (a web server, a GUI)."""
    while True:
        await asyncio.sleep(0.25)
        print("still responsive")


async def main() -> int:
    device = sys.argv[1] if len(sys.argv) > 1 else "/dev/i2c-1"
    address = int(sys.argv[2], 0) if len(sys.argv) > 2 else 0x28
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 100

    beat = asyncio.create_task(heartbeat())
    async with strixa.BNO055(address, device) as imu:  # closed at the end of the block
        if not await imu.begin_async(strixa.NDOF):
            print(f"no BNO055 at {device}", file=sys.stderr)
            return 1
        stream = imu.readings(50, maxsize=8)  # every 20 ms, at most 8 waiting
        received = 0
        async for data in stream:  # AllData, on the loop's thread
            received += 1
            if received % 25 == 0:
                # The chip's own Euler registers (heading, roll, pitch) and
                # the quaternion in the aerospace convention (roll, pitch, yaw).
                ypr = strixa.to_euler_degrees(data.quat)
                print(f"chip heading {math.degrees(data.euler.z):7.2f}°   aerospace yaw {ypr.z:7.2f}°")
            if received == count:
                break
        await stream.aclose()  # stops the reader (so would dropping the stream)
        print(f"{received} readings, {stream.dropped} dropped")
    beat.cancel()
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
