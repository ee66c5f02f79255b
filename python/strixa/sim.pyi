"""The virtual BNO055 for testing applications without the device.

A Chip models the chip's registers, boot timing, motion and calibration; it
can refuse transfers, be unplugged and replugged, and be served on a
pseudo-terminal for the UART protocol. Chip.sensor() returns a strixa.BNO055
wired to it in-process."""

from strixa import BNO055, OpMode

class Chip:
    """A virtual BNO055. The keyword arguments set its state at power-on:
    `boot_time` (seconds from a reset until it answers; 0.65 on a real chip),
    `booted` (False: it is still booting when created), `calibration` (the four
    CALIB_STAT levels sys, gyro, accel, mag, 0..3, also after each reset),
    `calibration_rise` (seconds per level step while in a measuring mode; None:
    no rise), `euler_degrees` (heading, roll, pitch), `angular_rate_dps` (x, y,
    z rotation rate of its motion model), `temperature` (°C), `chip_id`,
    `seed` (for random faults and noise) and `corruption` (the probability
    per byte that an I2C read returns it with bit 7 set, as a Raspberry Pi's
    I2C controller does; the sensor() face is I2C, serve_uart() is not
    affected)."""

    def __init__(
        self,
        *,
        boot_time: float = 0.65,
        booted: bool = True,
        calibration: tuple[int, int, int, int] = (0, 0, 0, 0),
        calibration_rise: float | None = None,
        euler_degrees: tuple[float, float, float] = (0.0, 0.0, 0.0),
        angular_rate_dps: tuple[float, float, float] = (0.0, 0.0, 0.0),
        temperature: int = 25,
        chip_id: int = 160,
        seed: int = 1,
        corruption: float = 0.0,
    ) -> None: ...
    def sensor(self) -> BNO055:
        """A new BNO055 wired to this chip in-process (no device file needed)."""
    def serve_uart(self) -> UartPort:
        """Serve the chip's UART protocol on a new pseudo-terminal; open it with
        BNO055(UARTConfig(device=port.path))."""
    def set_euler_degrees(self, heading: float, roll: float, pitch: float) -> None:
        """Turn the motion model to this orientation."""
    def set_angular_rate_dps(self, x: float, y: float, z: float) -> None:
        """Rotate the motion model at these rates (degrees per second)."""
    def set_temperature(self, celsius: int) -> None:
        """Set the temperature the chip reports."""
    def set_calibration(self, sys: int, gyro: int, accel: int, mag: int) -> None:
        """Set the CALIB_STAT levels until the next reset or replug."""
    def set_calibration_rise(self, seconds_per_level: float | None) -> None:
        """Let each calibration level rise by one per step while measuring; None stops the rise."""
    def fail_next(self, transfers: int) -> None:
        """Refuse the next `transfers` bus transfers."""
    def set_failure_probability(self, p: float) -> None:
        """Refuse each transfer with probability p (from the seed)."""
    def set_corruption(self, rate: float) -> None:
        """Set bit 7 of each byte of an I2C read with this probability (0 turns it off)."""
    @property
    def corrupted_bytes(self) -> int:
        """Bytes the corruption changed so far."""
    def unplug(self) -> None:
        """Stop answering, as a chip whose wires came off."""
    def replug(self) -> None:
        """Power up again: register reset values, answering after the boot time."""
    def reset_now(self) -> None:
        """Reset by itself, as after a brown-out."""
    def peek(self, reg: int, page: int = 0) -> int:
        """A register's value, without side effects."""
    def poke(self, reg: int, value: int, page: int = 0) -> None:
        """Set a register's value, without side effects."""
    @property
    def mode(self) -> OpMode:
        """The operation mode the chip is in."""
    @property
    def booting(self) -> bool:
        """True while the chip boots after a reset or replug."""
    @property
    def reset_count(self) -> int:
        """Resets so far (through SYS_TRIGGER or reset_now())."""
    @property
    def transfer_count(self) -> int:
        """Bus transfers seen so far, failed ones included."""
    @property
    def offsets(self) -> list[int]:
        """The 22 bytes of the offsets block in register order."""

class UartPort:
    """A pseudo-terminal that speaks the chip's UART protocol. Closing it (or
    leaving its with block) stops the serving thread."""

    @property
    def path(self) -> str:
        """The device path to open, such as /dev/pts/3."""
    def close(self) -> None:
        """Stop serving and close the pseudo-terminal."""
    def __enter__(self) -> UartPort:
        """Return the port itself."""
    def __exit__(self, *args: object) -> None:
        """Close the port."""
