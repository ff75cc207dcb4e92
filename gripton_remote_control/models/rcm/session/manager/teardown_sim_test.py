"""The tear-down of closed tabs against the running program and its plugin on
the simulated bus, driven by an independent WebSocket client (Debian's
python3-websocket), while a servo's queue is busy with many sessions' slow
steps (one degree at 5% of the servo's speed, about a third of a second a
step):

- a tab whose "ROTATE" still waits behind those steps closes: the "ROTATE"
  never runs, its "STOP" reaches the servo ahead of the waiting steps, and
  afterwards another session's rotate and release leave the servo still (no
  rotation left behind in the dispatcher's table);
- sixteen tabs whose steps wait on the busy claw close, then a tab that
  rotates arrow_a closes: its "STOP" reaches arrow_a while the claw still has
  its queue, not behind the sixteen tear-downs.

Device records carry no session token, so each session's commands are told
apart by their speed: the watcher reads them on its own feedback sockets.
Nothing here is timed: what must come first is checked by what the servos did
in between."""

import json
import os
import selectors
import socket
import struct
import sys
import time
import unittest

import websocket  # Debian's python3-websocket

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..", "..", "..", "..")
sys.path.insert(0, os.path.join(ROOT, "gripton_remote_control", "app"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support", "py"))
from process_fixture import MainProgram, WebSession, main  # noqa: E402
from line_host import LineHost  # noqa: E402

ARGS = None
SIM_HOST = None
WAIT = 30  # seconds any one expected record may take
SLOW = 5  # speed of the queued steps: 3 deg/s, a third of a second a degree
CLAW_CHANNEL = 3  # the claw's PCA9685 output (conf.ini)
# Steps of the busy servo that may still come between a tab's close and its
# "STOP": the one being made and the one already handed over, with room for a
# loaded machine; far fewer than the dozens queued behind.
AHEAD = 5


def event(kind, direction=0, speed=50):
    return json.dumps({"event_type": kind, "direction": direction, "speed_percent": speed})


def abort(ws):
    """Drops the connection as a closed tab does: a reset, no closing handshake."""
    try:
        ws.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        ws.sock.close()
    except OSError:
        pass


class SimHost(LineHost):
    def __init__(self, host):
        super().__init__([host, "--bus", "ch341:1", "--chips", "pca9685@0x40,ina219@0x41,pcf8574@0x27",
                          "--set", "0x41:2=%d" % ((5000 // 4) << 3)], WAIT)

    def channel_writes(self, channel):
        """The PCA9685 frames written to `channel` since the last clear."""
        frames = self.ask("frames")["frames"]
        return [f for f in frames
                if f["address"] == 0x40 and f["direction"] == "w" and len(f["bytes"]) == 5
                and f["bytes"][0] == 6 + 4 * channel]


class Records:
    """The device records of several feedback sockets, read in arrival order."""

    def __init__(self, sockets):
        # The client reads exactly one frame's bytes per frame, so what select
        # reports is all that is waiting.
        self.sel = selectors.DefaultSelector()
        for name, ws in sockets.items():
            ws.settimeout(WAIT)
            self.sel.register(ws.sock, selectors.EVENT_READ, (name, ws))

    def until(self, pred, what, on_record=None):
        """Reads records until pred(servo, record) holds and returns that
        record; every record before it goes to on_record."""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            for key, _ in self.sel.select(timeout=max(0.0, deadline - time.monotonic())):
                name, ws = key.data
                record = json.loads(ws.recv())
                if record.get("type_message") != "Device":
                    continue
                if pred(name, record):
                    return record
                if on_record:
                    on_record(name, record)
        raise AssertionError(f"no record with {what} within {WAIT} s")


def registered(control, feedback):
    """Waits until the feedback writer is registered with the servo's fan-out
    (a "STOP" comes back)."""
    feedback.settimeout(1)
    try:
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            control.send(event("STOP"))
            try:
                while json.loads(feedback.recv())["event"] != "STOP":
                    pass
                return
            except websocket.WebSocketTimeoutException:
                continue
        raise AssertionError("the feedback socket never got a record")
    finally:
        feedback.settimeout(WAIT)


class ClosedTabsOnABusyServo(unittest.TestCase):
    def setUp(self):
        if not SIM_HOST:
            self.fail("--sim-host is required")
        self.sim = SimHost(SIM_HOST)
        self.addCleanup(self.sim.close)
        self.prog = MainProgram(ARGS.exe, ARGS.source, settings={"Settings": {"DeviceType": "hardware"}})
        self.addCleanup(self.prog.cleanup)
        saved = dict(os.environ)
        os.environ.update(self.sim.env)
        try:
            self.prog.start()
        finally:
            os.environ.clear()
            os.environ.update(saved)
        self.addCleanup(self.prog.stop)
        self.assertTrue(self.prog.wait_ready(90), "not serving on the simulated bus")
        self.port = self.prog.port

    def session(self):
        s = WebSession(self.port, WAIT)
        self.addCleanup(s.close)
        return s

    def watcher(self, servos):
        """A session whose feedback sockets on `servos` are registered."""
        w = self.session()
        feedback = {}
        for name in servos:
            control = w.open("/connection/control", name)
            feedback[name] = w.open("/connection/feedback", name)
            registered(control, feedback[name])
        return w, feedback

    def queue_slow_steps(self, count):
        """`count` sessions each send the claw one slow step (directions
        alternate, so the claw stays in range); returns their control sockets."""
        sockets = []
        for i in range(count):
            s = self.session()
            control = s.open("/connection/control", "claw")
            control.send(event("MIN_STEP", i % 2, SLOW))
            sockets.append(control)
        return sockets

    def test_a_closed_tabs_waiting_rotate_never_runs_and_its_stop_comes_first(self):
        tab_speed = 77  # marks the closing tab's commands
        w, feedback = self.watcher(["claw"])
        records = Records(feedback)
        queued = 45  # about 15 s of steps
        self.queue_slow_steps(queued)
        tab = self.session()
        claw = tab.open("/connection/control", "claw")
        claw.send(event("ROTATE", 0, tab_speed))
        # A round trip on another servo of the same tab: by then its claw
        # socket's earlier "ROTATE" has been read and waits behind the steps.
        other = tab.open("/connection/control", "arrow_b")
        other_feedback = tab.open("/connection/feedback", "arrow_b")
        registered(other, other_feedback)
        records.until(lambda n, r: r["event"] == "ROTATE" and r["speed_percent"] == SLOW, "a first slow step")
        for ws in tab.sockets:
            abort(ws)
        # Its "STOP" comes while most of the queued steps still wait.
        between = []
        stop = records.until(lambda n, r: r["event"] == "STOP" and r["speed_percent"] == tab_speed,
                             "the closed tab's STOP", lambda n, r: between.append(r))
        self.assertLessEqual(len([r for r in between if r["event"] == "ROTATE"]), AHEAD,
                             "steps that ran between the close and its STOP")
        self.assertEqual(stop["servo_drive_token"], w.config["config"]["claw"]["token"])

        # The queue drains with none of the tab's commands in it.
        seen = list(between)
        slow = lambda: len([r for r in seen if r["event"] == "ROTATE" and r["speed_percent"] == SLOW]) + 1
        while slow() < queued:
            seen.append(records.until(lambda n, r: r["event"] == "ROTATE", "the queued steps"))
        self.assertFalse([r for r in seen if r["speed_percent"] == tab_speed], "the closed tab's ROTATE ran")

        # Ghost check: another session rotates the claw and lets go; the
        # dispatcher holds no rotation of the closed tab, so the release stops
        # the claw and it stays where it was until the next command moves it.
        g = self.session()
        control = g.open("/connection/control", "claw")
        control.send(event("ROTATE", 1, 40))
        first = records.until(lambda n, r: r["event"] in ("ROTATE", "BLOCK") and r["speed_percent"] == 40,
                              "the new session's rotation")
        self.assertEqual(first["event"], "ROTATE", "the new rotation was blocked by a closed tab's")
        control.send(event("STOP", 1, 40))
        after_release = []
        records.until(lambda n, r: r["event"] == "STOP", "the release",
                      lambda n, r: after_release.append(r) if r["speed_percent"] != 40 else None)
        self.sim.ask("clear")
        # One probe step: the first claw record and the first claw frame
        # after the release are that step's, and there is no other.
        control.send(event("MIN_STEP", 0, 100))
        probe = records.until(lambda n, r: True, "the probe step")
        self.assertEqual((probe["event"], probe["speed_percent"]), ("ROTATE", 100),
                         "the claw moved on its own after the release")
        self.assertFalse([r for r in after_release if r["speed_percent"] == tab_speed],
                         "the closed tab's rotation ran")
        self.assertEqual(len(self.sim.channel_writes(CLAW_CHANNEL)), 1,
                         "claw frames between the release and the probe step's record")

    def test_a_tab_closed_after_sixteen_stuck_teardowns_stops_at_once(self):
        tab_speed = 7  # marks the closing tab's commands: a step every quarter second
        w, feedback = self.watcher(["claw", "arrow_a"])
        records = Records(feedback)
        # Steps of sessions that stay, then sixteen sessions whose steps wait
        # behind them: about 19 s of steps in all.
        self.queue_slow_steps(40)
        stuck = self.queue_slow_steps(16)
        for ws in stuck:
            abort(ws)
        # Their tear-downs stop every servo, arrow_a too ("STOP"s at speed 0:
        # they never drove it); the tab rotates it once they have.
        stops = []
        while len(stops) < len(stuck):
            stops.append(records.until(lambda n, r: n == "arrow_a" and r["event"] == "STOP"
                                       and r["speed_percent"] == 0, "the closed sessions' STOPs on arrow_a"))
        tab = self.session()
        control = tab.open("/connection/control", "arrow_a")
        control.send(event("ROTATE", 0, tab_speed))
        records.until(lambda n, r: n == "arrow_a" and r["event"] == "ROTATE" and r["speed_percent"] == tab_speed,
                      "the tab's rotation of arrow_a")
        abort(control)
        claw_steps = []
        records.until(lambda n, r: n == "arrow_a" and r["event"] == "STOP" and r["speed_percent"] == tab_speed,
                      "the closed tab's STOP on arrow_a",
                      lambda n, r: claw_steps.append(r) if n == "claw" and r["event"] == "ROTATE" else None)
        self.assertLessEqual(len(claw_steps), AHEAD, "claw steps that ran between the close and the STOP on arrow_a")


if __name__ == "__main__":
    if "--sim-host" in sys.argv:
        i = sys.argv.index("--sim-host")
        SIM_HOST = sys.argv[i + 1]
        del sys.argv[i:i + 2]
    main(globals())
