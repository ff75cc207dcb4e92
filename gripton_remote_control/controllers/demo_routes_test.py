"""The demo routes of the real main program on a virtual arm: the start
position, the three demos, the stop request, the refusal of a demo while
another one plays, and the arm they play for after a new servo count was
saved."""

import json
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app"))
from process_fixture import MainProgram, main, request  # noqa: E402

ARGS = None

BUSY = "в данный момент выполняется другая программа"
STOPPED = "выполнение программы остановлено"
OK_RECORD = {"success": True, "error": ""}


def serving(servos):
    # The shipped settings as they are: every demo must play on them.
    prog = MainProgram(ARGS.exe, ARGS.source, settings={
        "GTDeviceConfig": {"ServodriveCount": servos},
    })
    prog.start()
    if not prog.wait_ready():
        status, out, err = prog.stop()
        prog.cleanup()
        raise AssertionError(f"not serving: status {status}\n{out}\n{err}")
    return prog


class DemoRoutesCase(unittest.TestCase):
    servos = 4

    @classmethod
    def setUpClass(cls):
        cls.prog = serving(cls.servos)
        cls.port = cls.prog.port

    @classmethod
    def tearDownClass(cls):
        cls.prog.stop()
        cls.prog.cleanup()

    def call(self, path, method="GET", status=200):
        st, headers, body = request(self.port, method, path)
        self.assertEqual(st, status, body)
        self.assertEqual(headers.get("content-type"), "application/json")
        self.assertTrue(body.endswith(b"\n"), body)
        env = json.loads(body)
        self.assertEqual(list(env), ["protocol_version", "status", "error_text", "data"])
        return env


class FourServos(DemoRoutesCase):
    def test_1_routes_answer_their_envelopes(self):
        # (route, method, status, error_text, data); every method is served.
        cases = [
            ("/vexo/start_position", "GET", 1, "", OK_RECORD),
            ("/vexo/start_position", "POST", 1, "", OK_RECORD),
            ("/vexo/stop_cycle", "POST", 1, "", OK_RECORD),
            ("/vexo/demo_easy", "POST", 1, "", OK_RECORD),
            ("/vexo/demo_hard", "GET", 1, "", OK_RECORD),
            ("/vexo/demo_easy", "PUT", 1, "", OK_RECORD),
        ]
        for path, method, status, text, data in cases:
            with self.subTest(path=path, method=method):
                env = self.call(path, method)
                self.assertEqual((env["status"], env["error_text"], env["data"]), (status, text, data))

    def start_cycle(self):
        """Starts "/vexo/demo_cycle" on a thread and returns once it plays
        (a demo probe is refused); returns the thread and its answer."""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            answer = {}
            t = threading.Thread(target=lambda: answer.update(env=self.call("/vexo/demo_cycle", "POST")))
            t.start()
            while t.is_alive() and time.monotonic() < deadline:
                probe = self.call("/vexo/demo_easy")
                if probe["status"] == 0:
                    self.assertEqual(probe["error_text"], BUSY)
                    if t.is_alive():
                        return t, answer
                    break
            # The cycle met a probe's block and was refused: start it again.
            t.join(60)
            self.assertEqual(answer["env"]["error_text"], BUSY, answer)
        self.fail("the cycle did not start")

    def test_2_cycle_plays_until_stopped_and_refuses_other_demos(self):
        t, answer = self.start_cycle()
        for path in ("/vexo/demo_easy", "/vexo/demo_hard", "/vexo/demo_cycle"):
            with self.subTest(path=path):
                env = self.call(path)
                self.assertEqual((env["status"], env["error_text"], env["data"]), (0, BUSY, None))
        # The start position has no block test.
        self.assertEqual(self.call("/vexo/start_position")["data"], OK_RECORD)
        self.assertTrue(t.is_alive())
        self.assertEqual(self.call("/vexo/stop_cycle")["data"], OK_RECORD)
        t.join(60)
        self.assertFalse(t.is_alive())
        env = answer["env"]
        self.assertEqual((env["status"], env["error_text"], env["data"]),
                         (1, "", {"success": False, "error": STOPPED}))
        # Block 2 is lifted again.
        self.assertEqual(self.call("/vexo/demo_easy")["data"], OK_RECORD)


class SixServos(DemoRoutesCase):
    servos = 6

    def test_cycle_plays_the_pyramid_once(self):
        env = self.call("/vexo/demo_cycle")
        self.assertEqual((env["status"], env["data"]), (1, OK_RECORD))
        self.assertEqual(self.call("/vexo/start_position")["data"], OK_RECORD)


def save_servo_count(port, servos):
    """Saves a servo count through the running program's settings route, with
    the shipped user settings."""
    body = {"gui_theme": "2e7d32", "gui_type": "default", "servo_drive_constaint": 2, "sound_effect": True,
            "program_execute_timeout": 60, "servodrive_count": servos, "servo_model": "mg996"}
    st, _, data = request(port, "POST", "/update/settings", body=json.dumps(body).encode())
    env = json.loads(data)
    if (st, env["status"], env["data"]) != (200, 1, OK_RECORD):
        raise AssertionError(f"the count was not saved: {st} {data!r}")


class SavedCount:
    """Mixed into a case: a different servo count is saved once the program
    serves. It applies after a restart; until then every demo plays for the
    arm that is running, so the case's tests hold unchanged."""
    saved = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            save_servo_count(cls.port, cls.saved)
        except BaseException:
            super().tearDownClass()
            raise


class FourServosSixSaved(SavedCount, FourServos):
    saved = 6


class SixServosFourSaved(SavedCount, SixServos):
    saved = 4


if __name__ == "__main__":
    main(globals())
