"""Web control sessions against the running program, driven by an
independent WebSocket client (Debian's python3-websocket): "/session", the
control and feedback sockets of every servo, the system, current and LED
sockets, the control decoder's error records, the lookup failures, and the
reaper's tear-down after a socket fails, which the client sees as dropped
connections. With --sim-host the same road runs on the simulated I2C bus and
the PCA9685's registers must move."""

import json
import os
import sys
import time
import unittest

import websocket  # Debian's python3-websocket

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app"))
from process_fixture import MainProgram, WebSession, main  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support", "py"))
from line_host import LineHost  # noqa: E402

ARGS = None
SIM_HOST = None  # --sim-host: the simulated bus's harness
WAIT = 20  # seconds any one expected frame or state may take
SERVOS = ("base_sd", "arrow_a", "arrow_b", "claw")


def frames_until(ws, pred, what):
    """Reads feedback frames until one satisfies `pred`; returns it. Bounded
    by the socket's time-out per read and WAIT overall."""
    deadline = time.monotonic() + WAIT
    seen = []
    while time.monotonic() < deadline:
        frame = json.loads(ws.recv())
        seen.append(frame)
        if pred(frame):
            return frame
    raise AssertionError(f"no frame with {what}; saw {seen[-5:]}")


def registered(control, feedback):
    """Waits until the feedback writer is registered with the servo's fan-out:
    the socket is handed over after the handshake, so the first records may
    precede it. Sends "STOP" once a second until one comes back (WAIT at most)."""
    feedback.settimeout(1)
    try:
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            control.send(event("STOP", 0))
            try:
                while json.loads(feedback.recv())["event"] != "STOP":
                    pass
                return
            except websocket.WebSocketTimeoutException:
                continue
        raise AssertionError("the feedback socket never got a record")
    finally:
        feedback.settimeout(WAIT)


def dropped(ws):
    """True once the server has dropped the connection (every read fails)."""
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        try:
            ws.recv()
        except (websocket.WebSocketConnectionClosedException, ConnectionError, OSError):
            return True
        except websocket.WebSocketTimeoutException:
            return False
    return False


def event(kind, direction=0, speed=50, **extra):
    return json.dumps(dict({"event_type": kind, "direction": direction, "speed_percent": speed}, **extra))


class SimHost(LineHost):
    """sim_i2c_host: a CH341 on bus 1 with the PCA9685, INA219 and PCF8574T."""

    def __init__(self, host):
        super().__init__([host, "--bus", "ch341:1", "--chips", "pca9685@0x40,ina219@0x41,pcf8574@0x27",
                          "--set", "0x41:2=%d" % ((5000 // 4) << 3)], WAIT)

    def pca9685(self):
        return self.chip(0x40)


class VirtualArm(unittest.TestCase):
    settings = None

    @classmethod
    def setUpClass(cls):
        cls.prog = MainProgram(ARGS.exe, ARGS.source, settings=cls.settings)
        cls.prog.start()
        if not cls.prog.wait_ready():
            status, out, err = cls.prog.stop()
            cls.prog.cleanup()
            raise AssertionError(f"not serving: status {status}\n{out}\n{err}")
        cls.port = cls.prog.port

    @classmethod
    def tearDownClass(cls):
        cls.prog.stop()
        cls.prog.cleanup()

    def session(self):
        s = WebSession(self.port, WAIT)
        self.addCleanup(s.close)
        return s

    def test_session_reply(self):
        c = self.session().config
        self.assertEqual(list(c), ["session_token", "config", "possible_current", "port", "model",
                                   "user_selected_model", "servo_model", "servo_models", "color", "displayMode",
                                   "servoControlLimit", "soundEffect", "system_settings", "device_is_connected",
                                   "sensor_is_connected", "power_unit_is_connected", "led_executable_command",
                                   "timer_normalize_servodrive", "service_connector_state",
                                   "program_execute_timeout"])
        self.assertEqual(list(c["config"]), ["base_sd", "arrow_a", "arrow_b", "claw", "claw_rotate", "claw_up_down"])
        for name in SERVOS:
            self.assertEqual(len(c["config"][name]["token"]), 36)
            self.assertEqual(c["config"][name]["min_angle"], 0)
        self.assertEqual(c["config"]["claw_rotate"]["token"], "")
        self.assertEqual(c["config"]["claw_up_down"]["token"], "")
        self.assertEqual(c["model"], 4)
        self.assertEqual(c["port"], str(self.port))
        self.assertEqual(c["system_settings"]["block_action"], {})
        self.assertEqual(c["timer_normalize_servodrive"], 5)
        if (self.settings or {}).get("Settings", {}).get("DeviceType", "virtual") == "virtual":
            self.assertTrue(c["device_is_connected"])
            self.assertTrue(c["sensor_is_connected"])
        # Sensor and LED tokens are never sent.
        self.assertNotIn("sensor", json.dumps(c["config"]))

    def test_hold_a_button_then_release(self):
        s = self.session()
        control = s.open("/connection/control", "base_sd")
        feedback = s.open("/connection/feedback", "base_sd")
        s.open("/connection/systemfeedback")
        registered(control, feedback)
        base_token = s.config["config"]["base_sd"]["token"]
        control.send(event("ROTATE", 0, session_token="not-mine", servo_drive_token="not-mine"))
        first = frames_until(feedback, lambda f: f["event"] == "ROTATE", "event ROTATE")
        self.assertEqual(len(first), 17)
        self.assertEqual(first["servo_drive_token"], base_token)
        moved = frames_until(feedback, lambda f: f["event"] == "ROTATE" and f["angle"] != first["angle"],
                             "the angle changing")
        control.send(event("STOP", 0))
        stop = frames_until(feedback, lambda f: f["event"] == "STOP", "event STOP")
        self.assertEqual(stop["servo_drive_token"], base_token)
        self.assertNotEqual(moved["angle"], first["angle"])

    def test_bad_control_messages_answer_on_the_same_servos_feedback(self):
        s = self.session()
        control = s.open("/connection/control", "claw")
        feedback = s.open("/connection/feedback", "claw")
        registered(control, feedback)
        for payload in ("not json", '{"direction":300}', '{"direction":256}', '{"direction":-1}',
                        '{"direction":"1"}', '{"direction":true}', '{"speed_percent":1.5}', '{"direction":1e2}'):
            with self.subTest(payload=payload):
                control.send(payload)
                f = frames_until(feedback, lambda f: f["type_message"] == "User", "the error record")
                self.assertEqual(f["error"], {"type": 3, "header": "",
                                              "text": "не удалось передать сообщение, пришедшее через websocket "
                                                      "в интерпретатор"})
                self.assertEqual(f["session_token"], s.token)
        # The control socket stays open: a valid event still moves the claw.
        control.send(event("ROTATE", 1))
        frames_until(feedback, lambda f: f["event"] == "ROTATE", "event ROTATE after the bad ones")
        control.send(event("STOP", 1))
        frames_until(feedback, lambda f: f["event"] == "STOP", "event STOP")

    def test_feedback_reaches_every_viewer(self):
        a, b = self.session(), self.session()
        control = a.open("/connection/control", "arrow_a")
        fa = a.open("/connection/feedback", "arrow_a")
        fb = b.open("/connection/feedback", "arrow_a")
        registered(control, fa)
        registered(control, fb)
        control.send(event("ROTATE", 0))
        frames_until(fa, lambda f: f["event"] == "ROTATE", "ROTATE on the driving page")
        frames_until(fb, lambda f: f["event"] == "ROTATE", "ROTATE on the watching page")
        control.send(event("STOP", 0))
        frames_until(fb, lambda f: f["event"] == "STOP", "STOP on the watching page")

    def test_lookup_failures_close_the_socket(self):
        s = self.session()
        cases = [
            f"/connection/control?session={s.token}&wstoken=",
            f"/connection/control?session={s.token}&wstoken=00000000-0000-1000-8000-000000000000",
            f"/connection/feedback?session=nobody&wstoken={s.config['config']['claw']['token']}",
            "/connection/currentfeedback?session=nobody",
            "/connection/ledfeedback?session=",
            "/connection/systemfeedback?session=nobody",
        ]
        for path in cases:
            with self.subTest(path=path):
                ws = websocket.create_connection(f"ws://127.0.0.1:{self.port}{path}", timeout=WAIT,
                                                 suppress_origin=True)
                self.assertTrue(dropped(ws))
        # The session itself is untouched: its sockets still work.
        control = s.open("/connection/control", "claw")
        feedback = s.open("/connection/feedback", "claw")
        registered(control, feedback)

    def test_oversized_control_message_drops_the_session(self):
        s = self.session()
        control = s.open("/connection/control", "claw")
        system = s.open("/connection/systemfeedback")
        control.send("{" + " " * (64 * 1024) + "}")
        self.assertTrue(dropped(system))

    def test_a_failed_socket_tears_the_whole_session_down(self):
        s = self.session()
        controls = [s.open("/connection/control", name) for name in SERVOS]
        feedbacks = [s.open("/connection/feedback", name) for name in SERVOS]
        others = [s.open(p) for p in ("/connection/systemfeedback", "/connection/currentfeedback",
                                      "/connection/ledfeedback")]
        controls[0].close()
        for ws in controls[1:] + feedbacks + others:
            self.assertTrue(dropped(ws))
        # The session is gone: a new socket for it is refused.
        late = websocket.create_connection(s.url("/connection/feedback", "claw"), timeout=WAIT,
                                           suppress_origin=True)
        self.assertTrue(dropped(late))


class SimulatedBus(unittest.TestCase):
    """The hardware road: the plugin drives the PCA9685 of the simulated bus."""

    def test_holding_a_button_moves_the_pwm_registers(self):
        if not SIM_HOST:
            self.skipTest("no --sim-host")
        sim = SimHost(SIM_HOST)
        self.addCleanup(sim.close)
        prog = MainProgram(ARGS.exe, ARGS.source, settings={"Settings": {"DeviceType": "hardware"}})
        self.addCleanup(prog.cleanup)
        # The program (and its plugin) see the testbed through the preload.
        saved = dict(os.environ)
        os.environ.update(sim.env)
        try:
            prog.start()
        finally:
            os.environ.clear()
            os.environ.update(saved)
        self.addCleanup(prog.stop)
        self.assertTrue(prog.wait_ready(90), "not serving on the simulated bus")
        s = WebSession(prog.port, WAIT)
        self.addCleanup(s.close)
        control = s.open("/connection/control", "claw")
        feedback = s.open("/connection/feedback", "claw")
        registered(control, feedback)
        before = sim.pca9685()["channels"]
        control.send(event("ROTATE", 0, 100))
        frames_until(feedback, lambda f: f["event"] == "ROTATE", "event ROTATE")
        # The state is asked again every 50 ms for at most WAIT seconds.
        deadline = time.monotonic() + WAIT
        after = before
        while time.monotonic() < deadline and after == before:
            time.sleep(0.05)
            after = sim.pca9685()["channels"]
        control.send(event("STOP", 0))
        frames_until(feedback, lambda f: f["event"] == "STOP", "event STOP")
        self.assertNotEqual(after, before, "the PCA9685's channels did not move")


if __name__ == "__main__":
    # --sim-host is this module's own; the fixture reads --exe and --source.
    if "--sim-host" in sys.argv:
        i = sys.argv.index("--sim-host")
        SIM_HOST = sys.argv[i + 1]
        del sys.argv[i:i + 2]
    main(globals())
