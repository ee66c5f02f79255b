"""End-to-end tests of the strix-bno055 tool and of the C++ examples.

Every sensor command runs against the virtual chip, in process (--sim) or on
the pseudo-terminal that `strix-bno055 sim-uart` serves. Each bring-up sleeps
about 0.7 s, so runs are few and each checks several things.

    python3 test_tool.py --tool PATH [--example NAME=PATH ...] [TestCase ...]

Exits 77 when every selected test was skipped.
"""

import argparse
import contextlib
import csv
import io
import json
import math
import os
import pty
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

TOOL = None
EXAMPLES = {}
RUN_TIMEOUT_S = 60  # no run comes close; a hang fails instead of blocking CI

CSV_COLUMNS = (
    ["time_s"]
    + [f"{v}_{a}" for v in ("accel", "mag", "gyro") for a in "xyz"]
    + ["roll_deg", "pitch_deg", "heading_deg"]
    + [f"quat_{a}" for a in "wxyz"]
    + [f"{v}_{a}" for v in ("linear_accel", "gravity") for a in "xyz"]
    + ["temp_c"]
)
GRAVITY = 9.81
SIM_TEMPERATURE = 24


def run(*args, stdin=subprocess.DEVNULL, **kwargs):
    return subprocess.run(
        [TOOL, *args], stdin=stdin, capture_output=True, text=True, timeout=RUN_TIMEOUT_S, **kwargs
    )


def wait_lines(stream, count):
    """Reads `count` lines from a child's pipe."""
    return [stream.readline() for _ in range(count)]


class ToolTestCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="strix-tool-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.tmp, name)

    def assertFailsWith(self, result, status, pattern):
        """One line on stderr that matches, nothing on stdout."""
        self.assertEqual(result.returncode, status, result.stderr)
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertTrue(lines[0].startswith("strix-bno055: "), lines[0])
        self.assertRegex(lines[0], pattern)
        self.assertEqual(result.stdout, "")

    def assertOk(self, result):
        self.assertEqual(result.returncode, 0, result.stderr)


@contextlib.contextmanager
def sim_uart(test, *extra):
    """A `strix-bno055 sim-uart` child; yields its terminal's path."""
    child = subprocess.Popen(
        [TOOL, "sim-uart", *extra],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        path = child.stdout.readline().strip()
        if not path:
            child.kill()
            _, err = child.communicate(timeout=RUN_TIMEOUT_S)
            if "pseudo-terminal" in err:
                test.skipTest(f"no pseudo-terminal: {err.strip()}")
            test.fail(f"sim-uart printed no path: {err}")
        yield path, child
    finally:
        if child.poll() is None:
            child.kill()
        child.wait(timeout=RUN_TIMEOUT_S)
        for stream in (child.stdin, child.stdout, child.stderr):
            stream.close()


def parse_report(text):
    """`read` output as {label: [numbers]}."""
    values = {}
    label = None
    for line in text.splitlines():
        name = line[:21].strip()
        if name:
            label = name
        else:
            label += " (deg)"
        values[label] = [float(n) for n in re.findall(r"-?\d+\.\d+|-?\d+", line[21:])]
    return values


# ---------------------------------------------------------------------------
# Command line: help, versions and bad input (no bring-up)
# ---------------------------------------------------------------------------


class CommandLine(ToolTestCase):
    COMMANDS = [
        "detect",
        "read",
        "stream",
        "calibrate",
        "save-calibration",
        "load-calibration",
        "diagnostics",
        "sim-uart",
    ]

    def test_help_of_the_tool_and_of_every_command(self):
        for args in (["--help"], ["-h"], ["help"]):
            with self.subTest(args=args):
                r = run(*args)
                self.assertOk(r)
                self.assertTrue(r.stdout.startswith("Usage: strix-bno055"))
                for command in self.COMMANDS:
                    self.assertIn(f"\n  {command}", r.stdout)
        for command in self.COMMANDS:
            for args in ([command, "--help"], ["help", command], ["--sim", command, "-h"]):
                with self.subTest(args=args):
                    r = run(*args)
                    self.assertOk(r)
                    self.assertTrue(r.stdout.startswith("Usage: strix-bno055"), r.stdout)
                    self.assertIn(command, r.stdout.splitlines()[0])
                    # Errors about the global options point at this help, so it lists them.
                    self.assertIn("-V, --version", r.stdout)
                    if command not in ("sim-uart", "help"):
                        for option in ("--i2c DEVICE", "--uart DEVICE", "--address ADDR", "--mode MODE", "--baud RATE"):
                            self.assertIn(f"\n  {option}", r.stdout)

    def test_version(self):
        for option in ("--version", "-V"):
            r = run(option)
            self.assertOk(r)
            self.assertRegex(r.stdout, r"^strix-bno055 \d+\.\d+\.\d+\n$")

    def test_bad_command_lines(self):
        cases = [
            ([], "no command given"),
            (["frobnicate"], "unknown command 'frobnicate'"),
            (["help", "frobnicate"], "unknown command 'frobnicate'"),
            (["read", "--frob"], "unknown option '--frob'"),
            (["-x", "read"], "unknown option '-x'"),
            (["read", "--address"], "option '--address' needs a value"),
            (["read", "--sim=yes"], "option '--sim' takes no value"),
            (["read", "--rate", "5"], "option '--rate' does not apply to 'read'"),
            (["sim-uart", "--i2c", "/dev/i2c-1"], "option '--i2c' does not apply to 'sim-uart'"),
            (["read", "extra"], "unexpected argument 'extra'"),
            (["save-calibration"], "'save-calibration' needs a FILE argument"),
            (["load-calibration"], "'load-calibration' needs a FILE argument"),
            (["--sim", "--uart", "/dev/ttyUSB0", "read"], "choose one of --i2c, --uart and --sim"),
            (["--sim", "--address", "0x29", "read"], "--address applies to I2C only"),
            (["--baud", "9600", "read"], "--baud applies to --uart only"),
            (["--sim-chip-id", "0x32", "read"], "--sim-chip-id applies to --sim and sim-uart only"),
            (["--uart", "/dev/ttyUSB0", "--baud", "4800", "read"], "invalid baud rate '4800'"),
            (["--mode", "FAST", "read"], "unknown mode 'FAST': expected one of Config, AccOnly, MagOnly, GyroOnly, "
             "AccMag, AccGyro, MagGyro, AMG, IMUPlus, Compass, M4G, NDOF_FMC_Off, NDOF;"),
            (["stream", "--format", "xml"], "invalid format 'xml'"),
            (["stream", "--count", "0"], "invalid count '0'"),
            (["stream", "--count", "-3"], "invalid count '-3'"),
            (["stream", "--count", "2.5"], "invalid count '2.5'"),
            (["stream", "--duration", "0"], "invalid value '0' for --duration"),
            (["calibrate", "--timeout", "soon"], "invalid value 'soon' for --timeout"),
            (["read", "--detect-timeout", "-1"], "invalid value '-1' for --detect-timeout"),
            (["read", "--reconnect-timeout", "5"], "option '--reconnect-timeout' does not apply to 'read'"),
            (["stream", "--reconnect-timeout", "-5"], "invalid value '-5' for --reconnect-timeout"),
            (["--sim-unplug", "1", "read"], "--sim-unplug applies to --sim and sim-uart only"),
            (["--sim", "--sim-unplug", "2:1", "read"], "invalid value '2:1' for --sim-unplug"),
            (["--address", "0x07", "read"], "I2C address 0x07 is reserved: expected 0x08 to 0x77 (--force-address"),
            (["--address", "120", "read"], "I2C address 0x78 is reserved: expected 0x08 to 0x77"),
        ]
        for address in ["0x80", "128", "-1", "0x", "0x28x", "forty", ""]:
            cases.append((["--address", address, "read"], f"invalid I2C address '{address}': expected 0x00 to 0x7F"))
        for rate in ["0", "-5", "nan", "inf", "-inf", "1e400", "fast", "", "1001"]:
            cases.append((["stream", "--rate", rate], f"invalid rate '{rate}': expected a positive number"))
        for args, message in cases:
            with self.subTest(args=args):
                r = run(*args)
                self.assertFailsWith(r, 2, re.escape(message))
                # The hint names the command's help when the line has a command.
                command = next((a for a in args if a in self.COMMANDS), None)
                hint = f"strix-bno055 {command} --help" if command else "strix-bno055 --help"
                self.assertIn(f"see '{hint}'", r.stderr)

    def test_good_addresses_pass_to_the_device(self):
        # The address is accepted, so the missing device is what fails.
        missing = self.path("i2c-404")
        for address in ["0x28", "40", "0X29", "0x08", "0x77", "--force-address 0", "--force-address 0x7F"]:
            with self.subTest(address=address):
                r = run("--i2c", missing, "--address", *address.split()[::-1], "read")
                self.assertFailsWith(r, 1, f"no such device: {re.escape(missing)}$")


# ---------------------------------------------------------------------------
# Devices and files that cannot be used (no bring-up)
# ---------------------------------------------------------------------------


class DeviceErrors(ToolTestCase):
    def test_unusable_devices(self):
        cases = [
            (["--i2c", "/dev/i2c-nonexistent-9"], r"no such device: /dev/i2c-nonexistent-9 \(is the bus enabled"),
            (["--uart", self.path("ttyUSB9")], "no such device: .*/ttyUSB9$"),
            (["--i2c", self.tmp], "is a directory, not a device$"),
            (["--i2c", "/dev/null"], r"^strix-bno055: /dev/null is not an I2C bus \("),
            (["--uart", "/dev/null"], "^strix-bno055: /dev/null is not a serial port$"),
        ]
        for args, pattern in cases:
            for command in ("detect", "read"):
                with self.subTest(args=args, command=command):
                    self.assertFailsWith(run(*args, command), 1, pattern)

    def test_permission_denied(self):
        device = self.path("i2c-7")
        open(device, "w").close()
        os.chmod(device, 0)
        os.chmod(self.tmp, 0o755)
        kwargs = {}
        if os.geteuid() == 0:
            # Root opens anything: run the tool as nobody.
            kwargs = {"user": 65534, "group": 65534, "extra_groups": []}
        try:
            r = run("--i2c", device, "read", **kwargs)
        except PermissionError as e:
            self.skipTest(f"cannot run the tool as an unprivileged user: {e}")
        if r.returncode in (126, 127) or "error while loading shared libraries" in r.stderr:
            self.skipTest(f"the tool cannot run as an unprivileged user here: {r.stderr.strip()}")
        self.assertFailsWith(r, 1, f"permission denied: {re.escape(device)}")

    def test_bad_calibration_files(self):
        cases = []
        for size in (0, 21, 23, 1024):
            path = self.path(f"cal-{size}.bin")
            with open(path, "wb") as f:
                f.write(bytes(size))
            cases.append((path, f"calibration file must be exactly 22 bytes: {re.escape(path)} \\(found {size}\\)$"))
        missing = self.path("missing.bin")
        cases.append((missing, f"calibration file not found: {re.escape(missing)}$"))
        cases.append((self.tmp, f"calibration file is a directory: {re.escape(self.tmp)}$"))
        cases.append(("/dev/null", "calibration file is not a regular file: /dev/null$"))
        for path, pattern in cases:
            with self.subTest(path=path):
                # Checked before bring-up, so even a missing device is not reached.
                self.assertFailsWith(run("--i2c", "/dev/i2c-nonexistent-9", "load-calibration", path), 1, pattern)
                self.assertFailsWith(run("--i2c", "/dev/i2c-nonexistent-9", "--calibration", path, "read"), 1, pattern)

    def test_unwritable_save_paths(self):
        missing_dir = self.path("no/such/dir")
        cases = [
            (["save-calibration", missing_dir + "/cal.bin"], f"directory {re.escape(missing_dir)} does not exist$"),
            (
                ["save-calibration", self.tmp],
                f"cannot write calibration file {re.escape(self.tmp)}: it is a directory$",
            ),
            (["calibrate", "--save", missing_dir + "/cal.bin"], "does not exist$"),
        ]
        for args, pattern in cases:
            with self.subTest(args=args):
                self.assertFailsWith(run("--i2c", "/dev/i2c-nonexistent-9", *args), 1, pattern)

    def test_silent_device_is_given_up_after_the_detect_timeout(self):
        # A terminal that nobody answers on: the driver alone would retry for
        # many minutes.
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        name = os.ttyname(slave)
        for extra in ([], ["--no-reset"]):
            with self.subTest(extra=extra):
                r = run("--uart", name, "--detect-timeout", "0.5", *extra, "detect")
                self.assertFailsWith(
                    r, 1, f"no BNO055 answered on {re.escape(name)} \\(UART, 115200 baud\\) within 0.5 s"
                )


# ---------------------------------------------------------------------------
# Sensor commands against the in-process virtual chip
# ---------------------------------------------------------------------------


class SimCommands(ToolTestCase):
    def test_detect_reports_the_mode_set(self):
        r = run("--sim", "detect")
        self.assertOk(r)
        self.assertEqual(
            r.stdout.splitlines(),
            ["BNO055 found on the virtual chip", "mode          NDOF", "calibration   sys 0  gyro 1  accel 0  mag 0"],
        )
        self.assertEqual(r.stderr, "")
        r = run("--sim", "--mode", "imuplus", "detect")
        self.assertOk(r)
        self.assertIn("mode          IMUPlus\n", r.stdout)

    def test_detect_without_reset_finds_the_power_on_mode(self):
        r = run("--sim", "--no-reset", "detect")
        self.assertOk(r)
        self.assertIn("BNO055 answering on the virtual chip\nmode          Config\n", r.stdout)

    def test_wrong_chip_is_not_found(self):
        r = run("--sim", "--sim-chip-id", "0x32", "detect")
        self.assertFailsWith(
            r, 1, r"^strix-bno055: no BNO055 found on the virtual chip: BNO055 not detected\. Found ID: 0x32$"
        )

    def test_read_shows_every_output_with_units(self):
        r = run("--sim", "read")
        self.assertOk(r)
        self.assertEqual(r.stderr, "")
        units = {
            "acceleration": "m/s²",
            "magnetic field": "µT",
            "angular rate": "rad/s",
            "euler angles": "rad",
            "linear acceleration": "m/s²",
            "gravity": "m/s²",
            "temperature": "°C",
        }
        lines = {line[:21].strip(): line for line in r.stdout.splitlines() if line[:21].strip()}
        for label, unit in units.items():
            self.assertTrue(lines[label].rstrip().endswith(unit), lines[label])
        v = parse_report(r.stdout)
        self.assertAlmostEqual(math.dist(v["gravity"], (0, 0, 0)), GRAVITY, delta=0.05)
        self.assertAlmostEqual(math.dist(v["quaternion"], (0, 0, 0, 0)), 1.0, delta=0.001)
        for rad, deg in zip(v["euler angles"], v["euler angles (deg)"]):
            self.assertAlmostEqual(math.degrees(rad), deg, delta=0.01)
        self.assertEqual(v["temperature"], [SIM_TEMPERATURE])
        self.assertEqual(v["calibration"], [0, 1, 0, 0])

    def test_diagnostics_counts_bursts_and_failures(self):
        r = run("--sim", "diagnostics", "--count", "25")
        self.assertOk(r)
        self.assertIn("burst reads         25 of 25 succeeded", r.stdout)
        for counter in ("write failures", "read failures", "reconnect attempts"):
            self.assertRegex(r.stdout, f"\n{counter} +0\n")

    def test_calibration_files_save_and_load(self):
        saved = self.path("saved.bin")
        r = run("--sim", "save-calibration", saved)
        self.assertOk(r)
        self.assertEqual(r.stdout, f"Saved calibration offsets to {saved}\n")
        self.assertIn("not fully calibrated", r.stderr)
        self.assertIn("--no-reset", r.stderr)
        self.assertEqual(os.path.getsize(saved), 22)

        r = run("--sim", "load-calibration", saved)
        self.assertOk(r)
        self.assertEqual(r.stdout, f"Loaded calibration offsets from {saved}\n")
        self.assertEqual(r.stderr, "")

    def test_verbose_shows_the_driver_log(self):
        saved = self.path("saved.bin")
        with open(saved, "wb") as f:
            f.write(bytes(22))
        r = run("--sim", "--verbose", "--calibration", saved, "detect")
        self.assertOk(r)
        self.assertIn("Detecting BNO055 on the virtual chip...\n", r.stderr)
        # One prefix on every line the tool writes, the driver's too.
        self.assertIn(f"strix-bno055: info: Successfully loaded calibration from: {saved}\n", r.stderr)


# ---------------------------------------------------------------------------
# stream
# ---------------------------------------------------------------------------


class Stream(ToolTestCase):
    def test_csv_by_default_when_not_a_terminal(self):
        r = run("--sim", "stream", "--count", "5", "--rate", "50")
        self.assertOk(r)
        rows = list(csv.reader(io.StringIO(r.stdout)))
        self.assertEqual(rows[0], CSV_COLUMNS)
        self.assertEqual(len(rows), 6)
        values = [[float(x) for x in row] for row in rows[1:]]
        for row in values:
            self.assertEqual(len(row), len(CSV_COLUMNS))
            named = dict(zip(CSV_COLUMNS, row))
            self.assertAlmostEqual(math.dist([named[f"gravity_{a}"] for a in "xyz"], (0, 0, 0)), GRAVITY, delta=0.05)
            self.assertEqual(named["temp_c"], SIM_TEMPERATURE)
        times = [row[0] for row in values]
        self.assertEqual(times, sorted(times))
        # The virtual chip turns, so consecutive readings differ.
        self.assertNotEqual(values[0][1:], values[-1][1:])

    def test_json_lines_have_the_csv_names(self):
        r = run("--sim", "stream", "--count", "3", "--rate", "50", "--format", "json")
        self.assertOk(r)
        lines = r.stdout.splitlines()
        self.assertEqual(len(lines), 3)
        for line in lines:
            obj = json.loads(line)
            self.assertEqual(list(obj), CSV_COLUMNS)
            self.assertTrue(all(isinstance(v, (int, float)) for v in obj.values()))

    def test_table_for_a_duration(self):
        r = run("--sim", "stream", "--format", "table", "--rate", "20", "--duration", "0.5")
        self.assertOk(r)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0].split(), ["time", "heading", "roll", "pitch", "acc", "x", "acc", "y", "acc", "z",
                                            "gyr", "x", "gyr", "y", "gyr", "z", "mag", "x", "mag", "y", "mag", "z",
                                            "temp"])
        self.assertEqual(lines[1].split()[:5], ["s", "deg", "deg", "deg", "m/s²"])
        rows = lines[2:]
        # At most one reading per period, all within the duration.
        self.assertGreaterEqual(len(rows), 1)
        self.assertLessEqual(len(rows), 10)
        self.assertLess(float(rows[-1].split()[0]), 0.5)
        widths = {len(line) for line in rows}
        self.assertEqual(len(widths), 1, rows)  # aligned
        for row in rows:
            self.assertEqual(len(row.split()), 14)

    def test_table_header_is_repeated_and_format_names_take_any_case(self):
        r = run("--sim", "stream", "--format", "Table", "--rate", "100", "--count", "25")
        self.assertOk(r)
        lines = r.stdout.splitlines()
        # Off a terminal the header comes again every 20 rows.
        headers = [i for i, line in enumerate(lines) if line.split()[:2] == ["time", "heading"]]
        self.assertEqual(headers, [0, 22])
        self.assertEqual(len(lines), 2 * 2 + 25)
        r = run("--sim", "stream", "--format", "CSV", "--count", "1")
        self.assertOk(r)
        self.assertEqual(r.stdout.splitlines()[0].split(","), CSV_COLUMNS)

    def test_ctrl_c_stops_cleanly(self):
        child = subprocess.Popen(
            [TOOL, "--sim", "stream", "--rate", "50"],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        try:
            lines = wait_lines(child.stdout, 3)
            child.send_signal(signal.SIGINT)
            out, err = child.communicate(timeout=RUN_TIMEOUT_S)
        finally:
            if child.poll() is None:
                child.kill()
        self.assertEqual(child.returncode, 0, err)
        self.assertEqual(err, "")
        self.assertEqual(lines[0].rstrip("\n").split(","), CSV_COLUMNS)
        # Every row is whole: the reader was stopped between rows.
        for row in (lines[1:] + out.splitlines(keepends=True)):
            self.assertTrue(row.endswith("\n"))
            self.assertEqual(len(row.split(",")), len(CSV_COLUMNS))

    def test_ctrl_c_before_the_count_is_not_a_success(self):
        child = subprocess.Popen(
            [TOOL, "--sim", "stream", "--rate", "50", "--count", "1000"],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        try:
            wait_lines(child.stdout, 3)
            child.send_signal(signal.SIGINT)
            _, err = child.communicate(timeout=RUN_TIMEOUT_S)
        finally:
            if child.poll() is None:
                child.kill()
        self.assertEqual(child.returncode, 130, err)
        self.assertRegex(err, r"^strix-bno055: interrupted after \d+ of 1000 readings\n$")

    def test_lost_device_is_waited_for_and_the_stream_resumes(self):
        # The virtual chip is unplugged 1 s after the start (0.3 s into the
        # stream) and powers up again at 2 s: the stream rides it out and
        # still delivers every reading asked for.
        r = run("--sim", "--sim-unplug", "1:2", "stream", "--rate", "10", "--count", "20", "--format", "json")
        self.assertOk(r)
        self.assertEqual(len(r.stdout.splitlines()), 20)
        lines = r.stderr.splitlines()
        self.assertEqual(len(lines), 2, r.stderr)
        self.assertEqual(lines[0], "strix-bno055: lost the BNO055 on the virtual chip: no answer; "
                                   "waiting for it to come back")
        self.assertRegex(lines[1], r"^strix-bno055: the BNO055 on the virtual chip is back after \d+\.\d s$")
        times = [json.loads(line)["time_s"] for line in r.stdout.splitlines()]
        self.assertGreater(max(b - a for a, b in zip(times, times[1:])), 1.0)  # the gap shows in time_s

    def test_device_gone_for_good_is_given_up(self):
        # The terminal itself goes away, as a USB adapter that is pulled out.
        with sim_uart(self) as (path, chip):
            child = subprocess.Popen(
                [TOOL, "--uart", path, "stream", "--rate", "20", "--count", "1000", "--reconnect-timeout", "1"],
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                text=True,
            )
            try:
                wait_lines(child.stdout, 3)
                chip.kill()
                chip.wait(timeout=RUN_TIMEOUT_S)
                _, err = child.communicate(timeout=RUN_TIMEOUT_S)
            finally:
                if child.poll() is None:
                    child.kill()
        self.assertEqual(child.returncode, 1, err)
        where = f"{path} \\(UART, 115200 baud\\)"
        self.assertRegex(
            err,
            f"^strix-bno055: lost the BNO055 on {where}: .*{re.escape(path)}; waiting for it to come back\n"
            f"strix-bno055: gave up waiting for the BNO055 on {where} after 1 s \\(see --reconnect-timeout\\)\n$",
        )

    def test_closed_pipe_ends_the_stream(self):
        child = subprocess.Popen(
            [TOOL, "--sim", "stream", "--rate", "100"],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        try:
            wait_lines(child.stdout, 2)
            child.stdout.close()  # as `| head -2` does
            status = child.wait(timeout=RUN_TIMEOUT_S)
            err = child.stderr.read()
        finally:
            if child.poll() is None:
                child.kill()
            child.stderr.close()
        self.assertEqual(status, 0, err)
        self.assertEqual(err, "")


# ---------------------------------------------------------------------------
# calibrate
# ---------------------------------------------------------------------------


class Calibrate(ToolTestCase):
    def test_saves_once_fully_calibrated(self):
        saved = self.path("cal.bin")
        r = run("--sim", "calibrate", "--save", saved)
        self.assertOk(r)
        self.assertEqual(r.stderr, "")
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], "Calibrating the BNO055 on the virtual chip.")
        progress = [[int(n) for n in re.findall(r"\d", line)] for line in lines[1:-1]]
        self.assertEqual(progress[0], [0, 1, 0, 0])
        self.assertEqual(progress[-1], [3, 3, 3, 3])
        for before, after in zip(progress, progress[1:]):
            self.assertNotEqual(before, after)  # one line per change
            self.assertTrue(all(b <= a for b, a in zip(before, after)))
        self.assertEqual(lines[-1], f"Fully calibrated. Saved calibration offsets to {saved}")
        self.assertEqual(os.path.getsize(saved), 22)

    def test_enter_and_timeout_save_early_with_a_warning(self):
        for how in ("enter", "timeout"):
            with self.subTest(how=how):
                saved = self.path(f"{how}.bin")
                args = [TOOL, "--sim", "calibrate", "--save", saved]
                if how == "timeout":
                    args += ["--timeout", "0.3"]
                child = subprocess.Popen(
                    args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
                )
                try:
                    wait_lines(child.stdout, 2)  # title and first levels: the loop runs
                    if how == "enter":
                        child.stdin.write("\n")
                        child.stdin.flush()
                    out, err = child.communicate(timeout=RUN_TIMEOUT_S)
                finally:
                    if child.poll() is None:
                        child.kill()
                self.assertEqual(child.returncode, 0, err)
                self.assertEqual(out, f"Saved calibration offsets to {saved}\n")
                self.assertRegex(err, r"^strix-bno055: warning: saved before full calibration \(sys \d")
                self.assertEqual(os.path.getsize(saved), 22)

    def test_ctrl_c_saves_nothing(self):
        saved = self.path("cal.bin")
        child = subprocess.Popen(
            [TOOL, "--sim", "calibrate", "--save", saved],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        try:
            wait_lines(child.stdout, 2)
            child.send_signal(signal.SIGINT)
            _, err = child.communicate(timeout=RUN_TIMEOUT_S)
        finally:
            if child.poll() is None:
                child.kill()
        self.assertEqual(child.returncode, 130)
        self.assertEqual(err, "strix-bno055: calibration interrupted; nothing saved\n")
        self.assertFalse(os.path.exists(saved))


    def test_lost_device_is_given_up_and_nothing_saved(self):
        saved = self.path("cal.bin")
        r = run("--sim", "--sim-unplug", "1", "calibrate", "--save", saved, "--reconnect-timeout", "1")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(
            r.stderr.splitlines(),
            [
                "strix-bno055: lost the BNO055 on the virtual chip: no answer; waiting for it to come back",
                "strix-bno055: gave up waiting for the BNO055 on the virtual chip after 1 s (see --reconnect-timeout); nothing saved",
            ],
        )
        self.assertFalse(os.path.exists(saved))


# ---------------------------------------------------------------------------
# sim-uart and the tool's own --uart mode
# ---------------------------------------------------------------------------


class SimUart(ToolTestCase):
    def test_read_over_uart(self):
        with sim_uart(self) as (path, child):
            self.assertTrue(os.path.exists(path), path)
            r = run("--uart", path, "read")
            self.assertOk(r)
            v = parse_report(r.stdout)
            self.assertAlmostEqual(math.dist(v["gravity"], (0, 0, 0)), GRAVITY, delta=0.05)
            self.assertEqual(v["temperature"], [SIM_TEMPERATURE])
            child.stdin.close()  # the parent goes away: the chip stops
            self.assertEqual(child.wait(timeout=RUN_TIMEOUT_S), 0)

    def test_calibration_survives_between_runs_without_reset(self):
        offsets = bytes(range(1, 23))
        source, copy = self.path("in.bin"), self.path("out.bin")
        with open(source, "wb") as f:
            f.write(offsets)
        with sim_uart(self) as (path, child):
            self.assertOk(run("--uart", path, "load-calibration", source))
            r = run("--uart", path, "--no-reset", "save-calibration", copy)
            self.assertOk(r)
            self.assertNotIn("--no-reset", r.stderr)
            with open(copy, "rb") as f:
                self.assertEqual(f.read(), offsets)
            r = run("--uart", path, "--no-reset", "detect")
            self.assertOk(r)
            self.assertIn("mode          NDOF\n", r.stdout)

    def test_signals_stop_the_chip(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                with sim_uart(self) as (_, child):
                    child.send_signal(sig)
                    self.assertEqual(child.wait(timeout=RUN_TIMEOUT_S), 0)


# ---------------------------------------------------------------------------
# The C++ examples
# ---------------------------------------------------------------------------


class Examples(ToolTestCase):
    def example(self, name):
        if name not in EXAMPLES:
            self.skipTest(f"example {name} not built")
        return EXAMPLES[name]

    def run_example(self, *args):
        return subprocess.run(args, capture_output=True, text=True, timeout=RUN_TIMEOUT_S, stdin=subprocess.DEVNULL)

    def test_readings(self):
        program = self.example("readings")
        with sim_uart(self) as (path, _):
            r = self.run_example(program, "--uart", path)
        self.assertEqual(r.returncode, 0, r.stderr)
        for label in ("acceleration", "euler (rad)", "temperature    24 C", "quaternion", "orientation", "gravity"):
            self.assertIn(label, r.stdout)

    def test_polling_reader_saves_calibration(self):
        program = self.example("polling_reader")
        saved = self.path("auto.bin")
        with sim_uart(self) as (path, _):
            # The virtual chip is fully calibrated 3 s after bring-up.
            r = self.run_example(program, "--uart", path, "--seconds", "5", "--calibration", saved)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("calibration sys 3 gyro 3 accel 3 mag 3", r.stdout)
        self.assertRegex(r.stdout, r"roll +-?\d+\.\d +pitch")
        self.assertEqual(os.path.getsize(saved), 22)

    def test_custom_transport(self):
        r = self.run_example(self.example("custom_transport"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("transport: write 0x3D <- 0C\n", r.stdout)  # OPR_MODE = NDOF
        self.assertIn("acceleration 0.00 0.00 9.81 m/s^2\n", r.stdout)
        self.assertIn("heading 90.0 degrees\n", r.stdout)
        self.assertIn("fully calibrated: yes\n", r.stdout)


def main():
    global TOOL
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--example", action="append", default=[], metavar="NAME=PATH")
    args, rest = parser.parse_known_args()
    TOOL = os.path.abspath(args.tool)
    for item in args.example:
        name, _, path = item.partition("=")
        EXAMPLES[name] = path
    program = unittest.main(argv=[sys.argv[0], *rest], exit=False, verbosity=2)
    result = program.result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.testsRun and len(result.skipped) == result.testsRun:
        sys.exit(77)


if __name__ == "__main__":
    main()
