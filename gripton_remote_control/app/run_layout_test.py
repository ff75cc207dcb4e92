"""The run directory that scripts/run.sh lays out works as installed: a
Python program started through the program's route loads the SDK library
from beside the program."""

import argparse
import configparser
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from process_fixture import free_port, request  # noqa: E402

ARGS = None


class RunLayout(unittest.TestCase):
    def test_python_program_loads_the_sdk_library(self):
        build = os.path.dirname(os.path.dirname(os.path.abspath(ARGS.exe)))
        run = tempfile.mkdtemp(prefix="grc-run-")
        self.addCleanup(shutil.rmtree, run, True)
        subprocess.run(["bash", os.path.join(ARGS.source, "scripts", "run_layout.sh"), build, run], check=True)
        self.assertTrue(os.path.exists(os.path.join(run, "libqxsdk.so")))

        port = free_port()
        conf = os.path.join(run, "conf", "conf.ini")
        parser = configparser.ConfigParser(interpolation=None, comment_prefixes=(";", "#"))
        parser.optionxform = str
        parser.read(conf, encoding="utf-8")
        parser["Settings"]["Port"] = str(port)
        with open(conf, "w", encoding="utf-8") as f:
            parser.write(f)
        proc = subprocess.Popen([os.path.join(run, "gripton_remote_control")], cwd=run,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(proc.wait, 30)
        self.addCleanup(proc.send_signal, signal.SIGTERM)
        code = "import ctypes\nctypes.CDLL('./libqxsdk.so')\nprint('loaded')"
        st = data = None
        deadline = time.monotonic() + 60
        while st is None and time.monotonic() < deadline:
            try:
                st, _, data = request(port, "POST", "/handle_python",
                                      body=json.dumps({"id": "lib", "code": code}).encode(), timeout=60)
            except OSError:
                # Not listening yet: wait a little for the program, or its end.
                try:
                    proc.wait(0.05)
                    self.fail("the program ended")
                except subprocess.TimeoutExpired:
                    pass
        self.assertEqual(st, 200)
        env = json.loads(data)
        self.assertEqual(env["status"], 1, env)
        self.assertEqual(env["data"]["messages"][0], "loaded", env)
        self.assertEqual(env["data"]["error_qx_sdk"], "", env)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--source", required=True)
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
