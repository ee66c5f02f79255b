"""strix-bno055 watch against the virtual chip (--sim), which shakes, bumps
and turns itself so that motion interrupts fire."""

import json
import os
import subprocess
import sys
import tempfile

TOOL = None
INTERPOSER = None  # libstrix_interpose.so: emulated I2C bus and GPIO chip


def run(*args, timeout=30):
    return subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=timeout)


def test_sim_prints_one_json_line_per_event():
    r = run("--sim", "watch", "any-motion", "high-g=2000", "--count", "3", "--format", "json")
    assert r.returncode == 0, r.stderr
    events = [json.loads(line) for line in r.stdout.splitlines()]
    assert len(events) == 3
    assert [e["sources"] for e in events][0] == "any-motion"  # the shake comes first
    assert all(set(e) == {"time_s", "sources", "accel_x", "accel_y", "accel_z"} for e in events)
    assert all(0 <= a["time_s"] <= b["time_s"] for a, b in zip(events, events[1:]))


def test_bad_command_lines_are_usage_errors():
    for args, message in [
        (["--sim", "watch", "wobble"], "unknown source 'wobble'"),
        (["--sim", "watch", "high-g=lots"], "invalid threshold 'lots' for high-g"),
        (["--i2c", "/dev/null", "watch"], "watch needs --gpio CHIP:LINE or --gpio N (or --sim)"),
        # --gpio is checked with --sim too, before bring-up.
        (["--sim", "watch", "--gpio", "gpiochip0:x"], "invalid line 'x' in --gpio gpiochip0:x"),
        (["--sim", "watch", "--gpio", "gpiochip0:"], "invalid line '' in --gpio gpiochip0:"),
        (["--sim", "watch", "--gpio", "gpiochip0:70000"], "invalid line '70000' in --gpio gpiochip0:70000"),
        (["--sim", "watch", "--gpio", "seventeen"], "invalid --gpio 'seventeen': expected CHIP:LINE or a sysfs"),
        (["--i2c", "/dev/i2c-nonexistent-9", "watch", "--gpio", "-3"], "invalid --gpio '-3'"),
        # Thresholds beyond what the chip's registers hold (in NDOF: +-4 g, 2000 dps).
        (["--sim", "watch", "high-g=90000"], "threshold out of range: acc_high_g.threshold_mg 90000"),
        (["--sim", "watch", "gyro-any-motion=500"], "threshold out of range: gyr_any_motion.threshold_dps 500"),
    ]:
        r = run(*args)
        assert r.returncode == 2, (args, r.returncode, r.stderr)
        lines = r.stderr.splitlines()
        assert len(lines) == 1 and message in lines[0], (args, r.stderr)
        assert lines[0].endswith("; see 'strix-bno055 watch --help'"), (args, r.stderr)
        assert r.stdout == "", (args, r.stdout)


def emulated(present=None):
    """Environment of a child whose I2C bus and GPIO chip are emulated by the
    interposer; the chip goes away when `present` is deleted."""
    env = dict(os.environ, LD_PRELOAD=INTERPOSER, STRIX_SIM_I2C="/dev/i2c-sim9:0x28",
               STRIX_SIM_GPIOCHIP="/dev/gpiochip-sim0:8" + (f":{present}" if present else ""))
    return env


def test_a_line_that_cannot_be_watched_leaves_no_header():
    if not INTERPOSER:
        raise Skip("no interposer")
    r = subprocess.run([TOOL, "--i2c", "/dev/i2c-sim9", "watch", "--gpio", "/dev/gpiochip-sim0:9", "--format", "csv"],
                       capture_output=True, text=True, timeout=30, env=emulated())
    assert r.returncode == 1, r.stderr
    assert r.stderr.startswith("strix-bno055: cannot watch the INT line /dev/gpiochip-sim0:9"), r.stderr
    assert r.stdout == "", r.stdout


def test_a_line_that_goes_away_ends_the_watch():
    if not INTERPOSER:
        raise Skip("no interposer")
    with tempfile.TemporaryDirectory() as tmp:
        present = os.path.join(tmp, "present")
        open(present, "w").close()
        child = subprocess.Popen([TOOL, "--i2c", "/dev/i2c-sim9", "watch", "--gpio", "/dev/gpiochip-sim0:5",
                                  "--format", "csv"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 env=emulated(present))
        try:
            header = child.stdout.readline()  # printed once the line is watched
            os.unlink(present)  # the GPIO chip goes away
            out, err = child.communicate(timeout=30)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
    assert header == "time_s,sources,accel_x,accel_y,accel_z\n", (header, err)
    assert child.returncode == 1, (child.returncode, err)
    lines = err.splitlines()
    assert len(lines) == 1, err
    assert lines[0].startswith("strix-bno055: the INT line /dev/gpiochip-sim0:5 went away (GPIO line went away: "), err
    assert lines[0].endswith("); watch ended after 0 events"), err
    assert out == "", out


class Skip(Exception):
    pass


if __name__ == "__main__":
    TOOL = sys.argv[1]
    INTERPOSER = sys.argv[2] if len(sys.argv) > 2 else None
    failed = 0
    for name, fn in list(globals().items()):
        if name.startswith("test_") and callable(fn):
            try:
                fn()
                print("ok", name)
            except Skip as e:
                print("skip", name, e)
            except AssertionError as e:
                failed += 1
                print("FAIL", name, e)
    sys.exit(1 if failed else 0)
