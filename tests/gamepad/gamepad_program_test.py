"""The gamepad of the running program: the real gripton_remote_control on a
virtual arm, with a simulated pad (sim_joystick_host) plugged in and out while
it runs. The pad is detected and its aliases chosen by its kernel name; with a
browser's session open (an independent WebSocket client, Debian's
python3-websocket), "GAMEPAD_CONNECT" reaches the system feedback and pushing
a stick moves a servo."""

import argparse
import json
import os
import select
import subprocess
import sys
import time
import unittest

import websocket  # Debian's python3-websocket

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support", "py"))
from line_host import LineHost  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ARGS = None
WAIT = 20  # seconds any one expected frame, line or state may take


def load_fixture(source):
    sys.path.insert(0, os.path.join(source, "gripton_remote_control", "app"))
    import process_fixture  # noqa: E402
    return process_fixture


class PadHost(LineHost):
    """sim_joystick_host with an unplugged pad (an X-Box One S pad unless told)."""

    def __init__(self, host, name="Microsoft X-Box One S pad", extra=()):
        super().__init__([host, "--name", name, "--unplugged", *extra], WAIT)


def eventually(what, probe):
    """Polls `probe` until it gives a true value, for at most WAIT seconds."""
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        value = probe()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"not seen within {WAIT} s: {what}")


def frames_until(ws, pred, what):
    """Reads feedback frames until one satisfies `pred`; returns it."""
    deadline = time.monotonic() + WAIT
    seen = []
    while time.monotonic() < deadline:
        frame = json.loads(ws.recv())
        seen.append(frame)
        if pred(frame):
            return frame
    raise AssertionError(f"no frame with {what}; saw {seen[-5:]}")


def rotations(sockets, seconds):
    """The "ROTATE" frames the sockets get within `seconds`, by servo."""
    seen = {}
    by_sock = {ws.sock: name for name, ws in sockets.items()}
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return seen
        ready, _, _ = select.select(list(by_sock), [], [], left)
        for sock in ready:
            frame = json.loads(sockets[by_sock[sock]].recv())
            if frame.get("event") == "ROTATE":
                seen[by_sock[sock]] = seen.get(by_sock[sock], 0) + 1


class GamepadCase(unittest.TestCase):
    """The program with a simulated pad; PAD: PadHost's options."""
    PAD = {}

    def setUp(self):
        fixture = load_fixture(ARGS.source)
        self.request = fixture.request
        self.host = PadHost(ARGS.host, **self.PAD)
        self.addCleanup(self.host.close)
        self.prog = fixture.MainProgram(ARGS.exe, ARGS.source)
        self.addCleanup(self.prog.cleanup)
        # The program and its plugin run under the simulation's preload; the
        # pad is reached at /dev/input/js0.
        self.prog.proc = subprocess.Popen([self.prog.exe], cwd=self.prog.dir, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL, env=dict(os.environ, **self.host.env))
        self.addCleanup(self.stop)
        self.assertTrue(self.prog.wait_ready(), "the program is not serving")

    def stop(self):
        if self.prog.proc.poll() is None:
            self.prog.proc.terminate()
            try:
                self.prog.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.prog.proc.kill()
                self.prog.proc.wait()

    def log_lines(self, message):
        out = []
        for line in self.prog.log_text().splitlines():
            if line.startswith("{"):
                entry = json.loads(line)
                if entry.get("message") == message:
                    out.append(entry)
        return out

    def conf(self):
        with open(os.path.join(self.prog.dir, "conf", "conf.ini"), encoding="utf-8") as f:
            return f.read()

    def session(self):
        st, _, data = self.request(self.prog.port, "GET", "/session")
        env = json.loads(data)
        self.assertEqual((st, env["status"]), (200, 1), data)
        return env["data"]

    def socket(self, config, path, servo=None):
        q = "session=" + config["session_token"]
        if servo is not None:
            q += "&wstoken=" + config["config"][servo]["token"]
        ws = websocket.create_connection(f"ws://127.0.0.1:{self.prog.port}{path}?{q}", timeout=WAIT,
                                         suppress_origin=True)
        self.addCleanup(ws.close)
        return ws

    def servo_sockets(self, config):
        return {name: self.socket(config, "/connection/feedback", name)
                for name, servo in config["config"].items() if isinstance(servo, dict) and servo.get("token")}

    def select_layout(self, autodetect, device):
        body = json.dumps({"autodetect": autodetect, "selected_device_name": device,
                           "default": "Usb_gamepad_default"})
        st, _, data = self.request(self.prog.port, "POST", "/update/gamepad_settings", body=body)
        self.assertEqual((st, json.loads(data)["status"]), (200, 1), data)


class Gamepad(GamepadCase):
    def test_pad_drives_the_arm_seen_by_a_browser(self):
        eventually("the absence logged", lambda: self.log_lines("Геймпад не найден"))
        config = self.session()
        system = self.socket(config, "/connection/systemfeedback")
        feedback = self.socket(config, "/connection/feedback", "base_sd")
        # Plugged in while the browser listens.
        self.host.ask("plug")
        connect = frames_until(system, lambda f: f["event"] == "GAMEPAD_CONNECT", "GAMEPAD_CONNECT")
        self.assertEqual(connect["type_message"], "Device")
        # The gamepad settings route has the watcher re-open the pad; it
        # answers once the watcher has taken that request, which it does only
        # between cycles, so the first reading of the pad at rest is recorded.
        body = json.dumps({"autodetect": True, "selected_device_name": "Microsoft_X_Box_One_S_pad",
                           "default": "Usb_gamepad_default"})
        st, _, data = self.request(self.prog.port, "POST", "/update/gamepad_settings", body=body)
        self.assertEqual((st, json.loads(data)["status"]), (200, 1), data)
        frames_until(system, lambda f: f["event"] == "GAMEPAD_CONNECT", "GAMEPAD_CONNECT after the re-open")

        # The left stick sideways: the base servo turns, its feedback reaches
        # the browser's socket of that servo.
        base = config["config"]["base_sd"]["token"]
        self.host.ask("axis 0 -32767")
        first = frames_until(feedback, lambda f: f["event"] == "ROTATE", "ROTATE")
        self.assertEqual(first["servo_drive_token"], base)
        frames_until(feedback, lambda f: f["event"] == "ROTATE" and f["angle"] != first["angle"], "the angle moving")
        self.host.ask("axis 0 0")
        frames_until(feedback, lambda f: f["event"] == "STOP", "STOP")

        # The speed buttons reach the system feedback too.
        self.host.ask("button 5 1")
        faster = frames_until(system, lambda f: f["event"] == "SPEED_CHANGE", "SPEED_CHANGE")
        self.assertEqual(faster["speed_options"], {"Direction": 2})
        self.host.ask("button 5 0")

        # Unplugged: the loss is announced.
        self.host.ask("unplug")
        frames_until(system, lambda f: f["event"] == "GAMEPAD_DISCONNECT", "GAMEPAD_DISCONNECT")

    def test_pad_is_found_by_its_kernel_name_and_lost_when_unplugged(self):
        # No pad at start: reported once.
        eventually("the absence logged", lambda: self.log_lines("Геймпад не найден"))
        self.host.ask("plug")
        found = eventually("the pad found", lambda: self.log_lines("Найден геймпад"))
        self.assertEqual(found[0]["gamepad_name"], "Microsoft X-Box One S pad")
        # Chosen by its kernel name; the alias file's name is stored.
        eventually("the pad's aliases stored", lambda: "SelectedDeviceName = Microsoft_X_Box_One_S_pad" in self.conf())
        self.assertEqual(self.host.ask("opens")["opens"], 1)
        self.host.ask("unplug")
        eventually("the absence logged again", lambda: len(self.log_lines("Геймпад не найден")) == 2)
        # Plugged in again: opened anew.
        self.host.ask("plug")
        eventually("the pad found again", lambda: len(self.log_lines("Найден геймпад")) == 2)
        self.assertEqual(self.host.ask("opens")["opens"], 2)

    def test_layout_change_stops_the_servo_a_held_control_moves(self):
        eventually("the absence logged", lambda: self.log_lines("Геймпад не найден"))
        config = self.session()
        system = self.socket(config, "/connection/systemfeedback")
        self.host.ask("plug")
        frames_until(system, lambda f: f["event"] == "GAMEPAD_CONNECT", "GAMEPAD_CONNECT")
        self.select_layout(True, "Microsoft_X_Box_One_S_pad")
        frames_until(system, lambda f: f["event"] == "GAMEPAD_CONNECT", "GAMEPAD_CONNECT after the re-open")
        claw = self.socket(config, "/connection/feedback", "claw")
        # The right stick sideways (axis 3) turns the claw on this pad.
        self.host.ask("axis 3 32767")
        frames_until(claw, lambda f: f["event"] == "ROTATE", "the claw turning")
        # Held while another layout is chosen (axis 3 is another control
        # there): the claw is stopped under the layout it was started with.
        self.select_layout(False, "Usb_gamepad_default")
        frames_until(claw, lambda f: f["event"] == "STOP", "the claw stopped")
        self.host.ask("axis 3 0")


class PadWithTriggersAtRest(GamepadCase):
    """An X-Box 360 pad (xpad): not one autodetection knows, so the default
    layout, whose axes 2 and 5 are a stick and the d-pad; on this pad they are
    the triggers, resting fully out at -32767."""
    PAD = {"name": "Microsoft X-Box 360 pad", "extra": ("--rest", "2=-32767", "--rest", "5=-32767")}

    def test_pad_at_rest_moves_nothing(self):
        eventually("the absence logged", lambda: self.log_lines("Геймпад не найден"))
        config = self.session()
        system = self.socket(config, "/connection/systemfeedback")
        servos = self.servo_sockets(config)
        # Plugged in, plugged in again, re-opened by the settings: untouched,
        # it moves no servo.
        self.host.ask("plug")
        frames_until(system, lambda f: f["event"] == "GAMEPAD_CONNECT", "GAMEPAD_CONNECT")
        self.assertEqual(rotations(servos, 1.5), {}, "after plugging in")
        self.host.ask("unplug")
        frames_until(system, lambda f: f["event"] == "GAMEPAD_DISCONNECT", "GAMEPAD_DISCONNECT")
        self.host.ask("plug")
        frames_until(system, lambda f: f["event"] == "GAMEPAD_CONNECT", "GAMEPAD_CONNECT again")
        self.assertEqual(rotations(servos, 1.5), {}, "after plugging in again")
        self.select_layout(True, "Usb_gamepad_default")
        frames_until(system, lambda f: f["event"] == "GAMEPAD_CONNECT", "GAMEPAD_CONNECT after the re-open")
        self.assertEqual(rotations(servos, 1.5), {}, "after the re-open")
        # A trigger pressed in does move its servo.
        self.host.ask("axis 2 32767")
        self.assertNotEqual(rotations(servos, 5), {}, "the trigger pressed")

    def test_trigger_let_go_stops_and_the_next_pull_moves_again(self):
        eventually("the absence logged", lambda: self.log_lines("Геймпад не найден"))
        config = self.session()
        system = self.socket(config, "/connection/systemfeedback")
        claw = self.socket(config, "/connection/feedback", "claw")
        self.host.ask("plug")
        frames_until(system, lambda f: f["event"] == "GAMEPAD_CONNECT", "GAMEPAD_CONNECT")

        def stop_not_block(frame):
            self.assertNotEqual(frame["event"], "BLOCK", "the trigger let go read as the opposite direction")
            return frame["event"] == "STOP"

        # Under the default layout axis 2, this pad's left trigger, turns the
        # claw; let go, it goes back to its rest at -32767.
        for pull in range(3):
            self.host.ask("axis 2 32767")
            frames_until(claw, lambda f: f["event"] == "ROTATE", f"the claw turning, pull {pull}")
            self.host.ask("axis 2 -32767")
            frames_until(claw, stop_not_block, f"the claw stopped, pull {pull}")


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--host", required=True)
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
