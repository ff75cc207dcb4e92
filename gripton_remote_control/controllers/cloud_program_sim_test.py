"""Cloud programs of the real main program on the simulated bus (the stock npm
socket.io server as the cloud service, a CH341 with a PCA9685 and an INA219
as the arm's bus): whichever way the cloud link ends (the switch-off route,
the service dropping the socket, the service's own end-of-link message), the
programs it started end, their outputs are off as the PCA9685's registers
show, and a program still waiting for the interpreter never starts."""

import argparse
import glob
import json
import os
import re
import shutil
import sys
import threading
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app"))
from process_fixture import MainProgram, request  # noqa: E402
import program_stop_sim_test as bus  # noqa: E402
from web_routes_test import FakeCloud  # noqa: E402

ARGS = None
WAIT = 60  # seconds: a guard against a hung peer, not a measurement
PYTHON_PORT = 9   # driven by bus.PYTHON
# Only this run's programs carry it (other tests of the machine run the same
# Python program).
MARKER = "cloud-program-" + uuid.uuid4().hex
PYTHON_WAITS = bus.PYTHON % ("time.sleep(600)  # " + MARKER)
BLOCKLY_PORT = 8  # driven by the generated "rotate_and_wait"


def envelope(sid, group, data_type, data, sender="svc-1", destination=None):
    return {"header": {"message_type": "business", "sender": sender, "destination": destination or [sid],
                       "date_send": "2026-01-01 00:00:00 +0000 UTC"},
            "business_message": {"group_message": group, "data_type": data_type, "data": data},
            "acknowledgement_message": None}


def program(program_id, language, code):
    return json.dumps({"program_id": program_id, "blockly": {"code": code if language == "Blockly" else "",
                                                              "xml_workspace": "<xml/>"},
                       "python": {"code": code if language == "Python" else ""}, "language": language})


class CloudProgramsEndWithTheirLink(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        bus.ARGS = ARGS
        cls.programs = bus.generate_blockly()
        cls.sim = bus.SimHost()

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def setUp(self):
        self.cloud = FakeCloud(ARGS.source)
        self.addCleanup(self.cloud.close)
        self.prog = MainProgram(ARGS.exe, ARGS.source, settings={
            "Settings": {"DeviceType": "hardware"},
            "ServiceConnectorSettings": {"Host": "127.0.0.1", "Port": self.cloud.port},
            "ProgramExecuteSettings": {"IsLoggingProgram": "all", "LoggingProgramPath": "programs"},
            # Well beyond every wait of the test: no program ends by its limit.
            "UserSettings": {"ProgramExecuteTimeout": 3600},
        })
        self.addCleanup(self.prog.cleanup)
        # Python programs load the SDK library beside the main program.
        shutil.copy(ARGS.lib, os.path.join(self.prog.dir, "libqxsdk.so"))
        os.makedirs(os.path.join(self.prog.dir, "programs"))
        self.prog.start(env=self.sim.env, output_file=True)
        # Stopped before the bus host, which it has open; whatever a failed
        # test left on the outputs goes with the next program's start.
        self.addCleanup(self.prog.stop)
        self.assertTrue(self.prog.wait_ready())
        self.assertEqual(self.get("/service/connect")["status"], 1)
        self.sid = self.cloud.next_event("connection")["sid"]

    def get(self, path):
        st, _, data = request(self.prog.port, "GET", path)
        self.assertEqual(st, 200, data)
        return json.loads(data)

    def push(self, env):
        self.cloud.command({"cmd": "push", "envelope": env})

    def send_program(self, program_id, language, code):
        self.push(envelope(self.sid, "PROGRAMING_GROUP", "PROGRAM", program(program_id, language, code)))

    def output(self):
        path = os.path.join(self.prog.dir, "output.txt")
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for name in self.prog.log_files():
            with open(name, encoding="utf-8", errors="replace") as f:
                text += f.read()
        return text

    def wait_output(self, pattern):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if re.search(pattern, self.output()):
                return
            time.sleep(0.05)
        self.fail("no %r in the program's output:\n%s" % (pattern, self.output()[-4000:]))

    def wait_off(self, ports, what):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if not any(bus.driven(self.sim.channels()[p]) for p in ports):
                return
            time.sleep(0.02)
        self.fail("%s: outputs %r still driven" % (what, ports))

    def assert_off(self, ports, what):
        channels = self.sim.channels()
        on = [p for p in ports if bus.driven(channels[p])]
        self.assertEqual(on, [], "%s: outputs left on %r" % (what, [channels[p] for p in on]))

    def assert_no_program_process(self):
        marker = MARKER
        left = []
        for cmdline in glob.glob("/proc/[0-9]*/cmdline"):
            try:
                with open(cmdline, "rb") as f:
                    if marker.encode() in f.read():
                        left.append(cmdline)
            except OSError:
                pass
        self.assertEqual(left, [], "the cloud Python program still runs")

    def start_both(self):
        """A Python program driving output 9 and a Blockly program turning
        the servo on output 8, both from the cloud."""
        self.send_program("cloud-py", "Python", PYTHON_WAITS)
        self.send_program("cloud-b", "Blockly", self.programs["rotate_and_wait"])
        self.sim.wait_driven(PYTHON_PORT)
        self.sim.wait_driven(BLOCKLY_PORT)

    def assert_ended_with_the_link(self):
        for pid in ("cloud-py", "cloud-b"):
            self.wait_output("программа %s завершена: соединение с сервисом завершено" % pid)
        self.assertEqual(glob.glob(os.path.join(self.prog.dir, "programs", "*.result")), [],
                         "a program ended with its link has no result")

    def test_1_switch_off_answers_once_the_programs_have_ended(self):
        self.start_both()
        self.assertEqual(self.get("/service/disconnect")["status"], 1)
        self.assert_off([PYTHON_PORT, BLOCKLY_PORT], "when /service/disconnect answered")
        self.assert_no_program_process()
        self.cloud.next_event("disconnect")
        self.assert_ended_with_the_link()
        time.sleep(0.5)  # nothing switches them on again
        self.assert_off([PYTHON_PORT, BLOCKLY_PORT], "0.5 s after /service/disconnect")

    def test_2_a_dropped_socket_ends_the_programs(self):
        self.start_both()
        self.cloud.command({"cmd": "drop", "sid": self.sid})
        self.wait_off([PYTHON_PORT, BLOCKLY_PORT], "after the service dropped the socket")
        self.assert_ended_with_the_link()
        self.assert_no_program_process()

    def test_3_the_services_end_of_link_naming_the_device_ends_the_link(self):
        # The service's message names the device as sender and destination,
        # as the device's own report of the end would.
        self.send_program("cloud-py", "Python", PYTHON_WAITS)
        self.sim.wait_driven(PYTHON_PORT)
        self.push(envelope(self.sid, "ROUTING_GROUP", "DISCONNECTION_DETAILS", "отключено сервисом",
                           sender=self.sid, destination=[self.sid]))
        self.assertEqual(self.cloud.next_event("disconnect")["sid"], self.sid, "the device closed the link")
        self.wait_off([PYTHON_PORT], "after the service's end of the link")
        self.wait_output("программа cloud-py завершена: соединение с сервисом завершено")
        self.assert_no_program_process()

    def test_4_a_program_waiting_for_the_interpreter_never_starts(self):
        # A local Blockly run holds the interpreter, turning output 8.
        answer = {}
        local = threading.Thread(target=lambda: answer.update(
            zip(("status", "headers", "data"), request(self.prog.port, "POST", "/handle", body=json.dumps(
                {"id": "local", "code": self.programs["rotate_and_wait"]}).encode()))))
        local.start()
        self.addCleanup(local.join, WAIT)
        self.sim.wait_driven(BLOCKLY_PORT)
        # The cloud's Blockly program turns the servo on output 10 once it runs.
        code = self.programs["rotate_and_wait"].replace("'mg996r', 8)", "'mg996r', 10)")
        self.assertIn("'mg996r', 10)", code)
        self.send_program("cloud-wait", "Blockly", code)
        self.wait_output("Получена программа blockly")
        self.assertEqual(self.get("/service/disconnect")["status"], 1)
        self.wait_output("программа cloud-wait (не запущена|завершена): соединение с сервисом завершено")
        self.assert_off([10], "the waiting program")
        self.assertTrue(bus.driven(self.sim.channels()[BLOCKLY_PORT]), "the local run goes on")
        # The local run ends: the interpreter is free, and nothing takes it.
        st, _, data = request(self.prog.port, "POST", "/blockly/stop")
        self.assertEqual(st, 200, data)
        local.join(WAIT)
        self.assertEqual(answer.get("status"), 200)
        time.sleep(0.5)  # time for a queued script to start, were there one
        self.assert_off([10, BLOCKLY_PORT], "after the local run's stop")
        self.assertEqual(glob.glob(os.path.join(self.prog.dir, "programs", "cloud-wait-*.result")), [])


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--sim-host", required=True)
    ap.add_argument("--lib", required=True)
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
