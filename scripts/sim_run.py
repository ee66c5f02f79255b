"""Runs a Python program against a virtual BNO055 served at an emulated
i2c-dev node. Needs libstrix_interpose.so preloaded (LD_PRELOAD) and named in
STRIX_INTERPOSE.

    python sim_run.py [--calibrated] DEVICE SCRIPT [ARGS...]
"""
import ctypes
import os
import runpy
import sys
import threading
import time


def main() -> None:
    args = sys.argv[1:]
    calibrated = args and args[0] == "--calibrated"
    if calibrated:
        args = args[1:]
    device, script, rest = args[0], args[1], args[2:]
    lib = ctypes.CDLL(os.environ["STRIX_INTERPOSE"])
    if lib.strix_sim_i2c_attach(device.encode(), 0x28, 100) != 0:
        raise SystemExit(f"could not attach a virtual chip at {device}")
    if calibrated:
        # A reset at bring-up clears the levels; keep reporting full calibration.
        def hold_calibrated() -> None:
            while True:
                lib.strix_sim_set_calibration(device.encode(), 3, 3, 3, 3)
                time.sleep(0.05)

        threading.Thread(target=hold_calibrated, daemon=True).start()
    sys.argv = [script, *rest]
    runpy.run_path(script, run_name="__main__")


if __name__ == "__main__":
    main()
