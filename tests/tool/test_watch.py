"""strix-bno055 watch against the virtual chip (--sim), which shakes, bumps
and turns itself so that motion interrupts fire."""

import json
import subprocess
import sys

TOOL = None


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
    ]:
        r = run(*args)
        assert r.returncode == 2, (args, r.stderr)
        assert message in r.stderr, (args, r.stderr)


if __name__ == "__main__":
    TOOL = sys.argv[1]
    failed = 0
    for name, fn in list(globals().items()):
        if name.startswith("test_") and callable(fn):
            try:
                fn()
                print("ok", name)
            except AssertionError as e:
                failed += 1
                print("FAIL", name, e)
    sys.exit(1 if failed else 0)
