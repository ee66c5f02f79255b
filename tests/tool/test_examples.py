"""The C++ and C examples against the virtual chip.

    python3 test_examples.py --tool PATH [--example NAME=PATH ...] [TestCase ...]
"""

import os
import subprocess

import tool_support as support
from tool_support import EXAMPLES, RUN_TIMEOUT_S, ToolTestCase, sim_uart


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
        # The two Euler conventions are told apart.
        self.assertRegex(r.stdout, r"chip euler \(rad\) .*heading .*\(chip's Euler registers\)\n")
        self.assertRegex(r.stdout, r"orientation +roll .*yaw .*\(toEulerDegrees, aerospace\)\n")

    def test_polling_reader_saves_calibration(self):
        program = self.example("polling_reader")
        saved = self.path("auto.bin")
        with sim_uart(self) as (path, _):
            # The virtual chip is fully calibrated 3 s after bring-up.
            r = self.run_example(program, "--uart", path, "--seconds", "5", "--calibration", saved)
        self.assertEqual(r.returncode, 0, r.stderr)
        # A first run has no file yet: said plainly, not as an error.
        self.assertIn(f"no calibration file {saved} yet: starting uncalibrated", r.stdout)
        self.assertNotIn("ERROR", r.stderr)
        self.assertIn("calibration sys 3 gyro 3 accel 3 mag 3", r.stdout)
        self.assertRegex(r.stdout, r"aerospace roll +-?\d+\.\d +pitch")
        self.assertEqual(os.path.getsize(saved), 22)

    def test_c_example_saves_only_a_full_calibration(self):
        program = self.example("example_c")
        saved = self.path("c.cal")
        with sim_uart(self) as (path, _):
            r = self.run_example(program, "--uart", path, "--calibration", saved)
        self.assertEqual(r.returncode, 0, r.stderr)
        # The virtual chip has just been reset: its levels are 0 and 1.
        self.assertIn(f"calibration not saved to {saved}: not fully calibrated yet\n", r.stdout)
        self.assertRegex(r.stdout, r"chip euler angles .*z heading")
        self.assertRegex(r.stdout, r"as euler +roll=.*yaw=.*degrees \(aerospace\)\n")
        self.assertFalse(os.path.exists(saved))

    def test_custom_transport(self):
        r = self.run_example(self.example("custom_transport"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("transport: write 0x3D <- 0C\n", r.stdout)  # OPR_MODE = NDOF
        self.assertIn("acceleration 0.00 0.00 9.81 m/s^2\n", r.stdout)
        self.assertIn("heading 90.0 degrees (chip's Euler register)\n", r.stdout)
        self.assertIn("fully calibrated: yes\n", r.stdout)


if __name__ == "__main__":
    support.main()
