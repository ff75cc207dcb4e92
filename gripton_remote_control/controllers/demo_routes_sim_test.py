"""The demo routes of the real main program driving the arm on simulated
I2C hardware (sim_i2c_host: a CH341 with a PCA9685 and an INA219): the start
position, the cycle moving the PCA9685's outputs, the refusal of other demos
while it plays, and the stop bringing every output back to its start."""

import argparse
import json
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app"))
from process_fixture import MainProgram, request  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support", "py"))
from line_host import LineHost  # noqa: E402

ARGS = None
WAIT = 60  # seconds: a guard against a hung peer, not a measurement
BUSY = "в данный момент выполняется другая программа"
OK_RECORD = {"success": True, "error": ""}


def counts(angle):
    """PCA9685 counts of a mg996 at `angle`, divided as the SDK divides them."""
    tick_max = 4096 * 2550 // (1000000 // 64)
    return (350 + 10 * angle) * tick_max // 2550


class SimHost(LineHost):
    """sim_i2c_host: a CH341 on bus 1 with the PCA9685 and INA219."""

    def __init__(self):
        super().__init__([ARGS.sim_host, "--bus", "ch341:1", "--chips", "pca9685@0x40,ina219@0x41",
                          "--set", "0x41:2=%d" % ((5000 // 4) << 3)], WAIT)
        self.lock = threading.Lock()

    def outputs(self):
        """The "off" counts of outputs 0..3 (body, boom, stick, claw)."""
        with self.lock:
            return [c["off"] for c in self.chip(0x40)["channels"][:4]]

    def wait_outputs(self, pred, what):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            out = self.outputs()
            if pred(out):
                return out
            time.sleep(0.02)
        raise AssertionError("outputs never showed " + what + ": " + repr(self.outputs()))


class DemoRoutesOnTheBus(unittest.TestCase):
    START = [counts(90), counts(90), counts(90), counts(45)]

    @classmethod
    def setUpClass(cls):
        cls.sim = SimHost()
        cls.prog = MainProgram(ARGS.exe, ARGS.source, settings={
            "Settings": {"DeviceType": "hardware"},
            "GTDeviceConfig.Claw": {"MaxAngle": 180},
        })
        cls.prog.start(env=cls.sim.env)
        if not cls.prog.wait_ready():
            status, out, err = cls.prog.stop()
            cls.prog.cleanup()
            cls.sim.close()
            raise AssertionError(f"not serving: status {status}\n{out}\n{err}")

    @classmethod
    def tearDownClass(cls):
        # The program first: it has the simulated devices open.
        cls.prog.stop()
        cls.prog.cleanup()
        cls.sim.close()

    def call(self, path):
        st, headers, body = request(self.prog.port, "GET", path)
        self.assertEqual(st, 200, body)
        return json.loads(body)

    def test_1_start_position(self):
        env = self.call("/vexo/start_position")
        self.assertEqual((env["status"], env["data"]), (1, OK_RECORD))
        self.assertEqual(self.sim.outputs(), self.START)

    def test_2_cycle_moves_the_outputs_until_stopped(self):
        answer = {}
        t = threading.Thread(target=lambda: answer.update(env=self.call("/vexo/demo_cycle")))
        t.start()
        # The cycle's first move opens the claw to 130°.
        self.sim.wait_outputs(lambda out: out[3] == counts(130), "the claw at 130°")
        for path in ("/vexo/demo_easy", "/vexo/demo_hard", "/vexo/demo_cycle"):
            with self.subTest(path=path):
                env = self.call(path)
                self.assertEqual((env["status"], env["error_text"]), (0, BUSY))
        # The body turns by 36° in the first boundary act.
        self.sim.wait_outputs(lambda out: out[0] == counts(126), "the body at 126°")
        self.assertEqual(self.call("/vexo/stop_cycle")["data"], OK_RECORD)
        t.join(WAIT)
        self.assertFalse(t.is_alive())
        self.assertEqual(answer["env"]["data"], {"success": False, "error": "выполнение программы остановлено"})
        # Stopped: boom, stick, body and claw back at their start positions.
        self.assertEqual(self.sim.outputs(), self.START)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--sim-host", required=True)
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
