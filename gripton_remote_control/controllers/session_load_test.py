"""Many web control sessions against the running program, with an independent
WebSocket client (Debian's python3-websocket):

- sessions opened with every socket, driven, then all dropped at once, while
  the program runs as an unprivileged user under a task limit (so a thread
  explosion ends the program, and this test, quickly): the program stays up
  and returns to its idle thread count;
- a handshake without Sec-WebSocket-Key, and upgrades whose client resets the
  connection at once, hold up no other request;
- a feedback page that reads nothing for a while then gets the recent
  records, not a backlog of thousands parked in the kernel;
- sessions that never open a socket are capped ("/session" answers 503
  beyond MaxPendingSessions, and says why) and a session whose socket came
  frees its place, as does one whose socket never comes, within seconds;
- so are the sockets open at once (a handshake beyond MaxWebSockets is
  answered 503), so that one page cannot take every descriptor.
"""

import json
import os
import random
import resource
import socket
import struct
import subprocess
import sys
import time
import unittest

import websocket  # Debian's python3-websocket

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app"))
from process_fixture import MainProgram, main, request  # noqa: E402

ARGS = None
WAIT = 20  # seconds any one expected reply may take
SERVOS = ("base_sd", "arrow_a", "arrow_b", "claw")
OTHERS = ("/connection/systemfeedback", "/connection/currentfeedback", "/connection/ledfeedback")


def threads(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no thread count")


def open_session(port, timeout=WAIT):
    st, _, data = request(port, "GET", "/session", timeout=timeout)
    return st, (json.loads(data)["data"] if st == 200 else None)


def connect(port, config, path, servo=None):
    q = "session=" + config["session_token"]
    if servo is not None:
        q += "&wstoken=" + config["config"][servo]["token"]
    return websocket.create_connection(f"ws://127.0.0.1:{port}{path}?{q}", timeout=WAIT, suppress_origin=True)


def event(kind, direction=0, speed=50):
    return json.dumps({"event_type": kind, "direction": direction, "speed_percent": speed})


def abort(ws):
    """Drops the connection as a killed tab does: no closing handshake, and a
    reset rather than an orderly end."""
    try:
        ws.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        ws.sock.close()
    except OSError:
        pass


class LimitedProgram(MainProgram):
    """The program run as a user of its own (no other process of this machine
    has its uid) under a limit on that user's tasks: thread creation beyond
    the limit fails inside the program, as under a service manager's
    TasksMax, instead of loading the machine."""

    def start_limited(self, tasks):
        uid = random.randrange(61000, 64000)
        for root, dirs, files in os.walk(self.dir):
            for d in dirs:
                os.chmod(os.path.join(root, d), 0o777)
        os.chmod(self.dir, 0o777)
        self.proc = subprocess.Popen(
            ["prlimit", f"--nproc={tasks}:{tasks}", "--", "setpriv", f"--reuid={uid}", f"--regid={uid}",
             "--clear-groups", "--", self.exe],
            cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return self.proc


# Threads that bounded pools may still hold after a load: the pool that
# releases removed sessions, the RPC library's pool by a few. What a session leaves
# behind would show twenty times over.
SLACK = 8


class ManySessions(unittest.TestCase):
    SESSIONS = 20
    # Idle program ~75 threads. A session with every socket open costs its
    # feedback writers' threads (7) and nothing for its listeners, readers and
    # interpreters: 20 sessions stay near 220. A thread per one of those tasks
    # again (12 a session) would need ~460 and fail here.
    TASKS = 360

    def test_open_drive_and_drop_many_sessions_at_once(self):
        prog = LimitedProgram(ARGS.exe, ARGS.source)
        self.addCleanup(prog.cleanup)
        prog.start_limited(self.TASKS)
        self.assertTrue(prog.wait_ready(), "the program did not start under the task limit")
        port, pid = prog.port, prog.proc.pid
        # Idle is measured after one session has come and gone, so the
        # shared pools it starts (sockets' I/O, tear-downs) are counted in it.
        self.drop(self.open_all(port, 1))
        idle = self.settled(pid)

        sockets = self.open_all(port, self.SESSIONS)
        opened = threads(pid)
        per_session = (opened - idle) / self.SESSIONS

        self.drop(sockets)
        # Teardown: the program stays up, costs a bounded number of threads
        # and comes back to its idle count.
        peak = opened
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            self.assertIsNone(prog.proc.poll(), "the program ended during the teardown")
            now = threads(pid)
            peak = max(peak, now)
            if now <= idle + SLACK:
                break
            time.sleep(0.2)
        now = threads(pid)
        self.assertLessEqual(now, idle + SLACK, f"idle {idle}, with sessions {opened}, now {now}")
        self.assertLess(peak, self.TASKS)
        # Serves as before.
        st, config = open_session(port)
        self.assertEqual(st, 200)
        ws = connect(port, config, "/connection/systemfeedback")
        ws.close()
        status, _, err = prog.stop()
        self.assertEqual(status, 0, err)
        print(f"\nthreads: idle {idle}, {self.SESSIONS} sessions {opened} ({per_session:.1f} a session), "
              f"teardown peak {peak}", file=sys.stderr)


    def open_all(self, port, count):
        """`count` sessions with every socket open, each servo sent a "STOP"."""
        sockets = []
        for _ in range(count):
            st, config = open_session(port)
            self.assertEqual(st, 200)
            for name in SERVOS:
                control = connect(port, config, "/connection/control", name)
                sockets.append(control)
                sockets.append(connect(port, config, "/connection/feedback", name))
                control.send(event("STOP"))
            for path in OTHERS:
                sockets.append(connect(port, config, path))
        return sockets

    @staticmethod
    def drop(sockets):
        for ws in sockets:
            abort(ws)

    @staticmethod
    def settled(pid):
        """The thread count once it has not changed for a second (20 s at most)."""
        last, same_since = threads(pid), time.monotonic()
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and time.monotonic() - same_since < 1:
            time.sleep(0.1)
            now = threads(pid)
            if now != last:
                last, same_since = now, time.monotonic()
        return last


class SlowViewer(unittest.TestCase):
    # Records sent to a feedback socket whose page reads nothing: megabytes,
    # far beyond what the writer keeps and the kernel may hold for it.
    RECORDS = 8000
    # Its writer keeps the newest 64; the sockets' buffers on both sides hold
    # a few hundred records more. Left to the kernel, the program's send
    # buffer grew to megabytes and the page read back thousands of stale
    # records (and 200 such pages filled the machine's TCP memory).
    BACKLOG = 1000

    def test_a_viewer_that_falls_behind_gets_recent_records_not_a_backlog(self):
        # A long write deadline: the page catches up late on purpose.
        prog = MainProgram(ARGS.exe, ARGS.source, settings={"Settings": {"WSDeadline": 600000}})
        self.addCleanup(prog.cleanup)
        prog.start()
        self.assertTrue(prog.wait_ready())
        # The slow page drives the claw; a second page watches the claw too
        # and reads all along, so it tells when the last record has gone out.
        pages = []
        for _ in range(2):
            st, config = open_session(prog.port)
            self.assertEqual(st, 200)
            pages.append(config)
        control = connect(prog.port, pages[0], "/connection/control", "claw")
        slow = connect(prog.port, pages[0], "/connection/feedback", "claw")
        watcher = connect(prog.port, pages[1], "/connection/feedback", "claw")
        for ws in (control, slow, watcher):
            self.addCleanup(ws.close)
        # Both writers have their sockets (handed to them just after the
        # handshakes) once a record comes through on each.
        waiting = [slow, watcher]
        for _ in range(100):
            control.send(event("STOP"))
            for ws in list(waiting):
                ws.settimeout(0.2)
                try:
                    while json.loads(ws.recv())["event"] != "STOP":
                        pass
                    waiting.remove(ws)
                except websocket.WebSocketTimeoutException:
                    pass
            if not waiting:
                break
        self.assertEqual(waiting, [], "a feedback socket never got a record")
        for ws in (slow, watcher):
            ws.settimeout(WAIT)
        for _ in range(self.RECORDS):
            control.send(event("STOP"))
        # Events are taken in order: its record comes after every "STOP"'s.
        control.send(event("MIN_STEP"))
        while json.loads(watcher.recv())["event"] != "ROTATE":
            pass
        read = 0
        while True:
            read += 1
            self.assertLess(read, self.BACKLOG, "the page reads an old backlog before the newest record")
            if json.loads(slow.recv())["event"] == "ROTATE":
                break
        status, _, err = prog.stop()
        self.assertEqual(status, 0, err)


class Handshakes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prog = MainProgram(ARGS.exe, ARGS.source)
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

    def raw(self, text, reset):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=WAIT)
        s.sendall(text.encode())
        if reset:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        return s

    def test_bad_and_aborted_handshakes_hold_up_nobody(self):
        st, config = open_session(self.port)
        self.assertEqual(st, 200)
        target = f"/connection/control?session={config['session_token']}&wstoken={config['config']['claw']['token']}"
        upgrade = (f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n{key}\r\n")
        held = [self.raw(upgrade.format(key=""), reset=False)]  # no Sec-WebSocket-Key, and never closed
        for _ in range(3):
            s = self.raw(upgrade.format(key="Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"), reset=True)
            s.close()  # a reset right after the request, as a quick reload does
        self.addCleanup(lambda: [s.close() for s in held])
        # Before, each of these stalled every socket route for 30 s, one after
        # another: the requests below are given well under one stall.
        st, other = open_session(self.port, timeout=15)
        self.assertEqual(st, 200)
        ws = websocket.create_connection(
            f"ws://127.0.0.1:{self.port}/connection/systemfeedback?session={other['session_token']}",
            timeout=15, suppress_origin=True)
        ws.close()
        # The malformed one was refused at once.
        held[0].settimeout(WAIT)
        reply = held[0].recv(4096).decode(errors="replace")
        self.assertTrue(reply.startswith("HTTP/1.1 400"), reply)


class PendingSessions(unittest.TestCase):
    def test_sessions_without_sockets_are_capped(self):
        prog = MainProgram(ARGS.exe, ARGS.source, settings={"Settings": {"MaxPendingSessions": 3}})
        self.addCleanup(prog.cleanup)
        prog.start()
        self.assertTrue(prog.wait_ready())
        configs = []
        for _ in range(3):
            st, config = open_session(prog.port)
            self.assertEqual(st, 200)
            configs.append(config)
        st, _, data = request(prog.port, "GET", "/session")
        self.assertEqual(st, 503)
        self.assertEqual(json.loads(data)["status"], 0)
        # A socket reaches one of them: its place is free again once the
        # socket has been handed to its worker (just after the handshake).
        ws = connect(prog.port, configs[0], "/connection/systemfeedback")
        self.addCleanup(ws.close)
        deadline = time.monotonic() + WAIT
        st, _ = open_session(prog.port)
        while st == 503 and time.monotonic() < deadline:
            time.sleep(0.05)
            st, _ = open_session(prog.port)
        self.assertEqual(st, 200)
        st, _, _ = request(prog.port, "GET", "/session")
        self.assertEqual(st, 503)
        status, _, err = prog.stop()
        self.assertEqual(status, 0, err)

    def test_sessions_without_a_socket_lapse_and_the_refusal_says_why(self):
        prog = MainProgram(ARGS.exe, ARGS.source, settings={"Settings": {"MaxPendingSessions": 3}})
        self.addCleanup(prog.cleanup)
        prog.start()
        self.assertTrue(prog.wait_ready())
        # A raw client fills every place and never connects a socket.
        for _ in range(3):
            self.assertEqual(open_session(prog.port)[0], 200)
        st, _, data = request(prog.port, "GET", "/session")
        self.assertEqual(st, 503)
        text = json.loads(data)["error_text"]
        self.assertTrue(text.startswith("Ошибка инициализации сессии пользователя при запросе на инициализацию "
                                        "сессии: "), text)
        self.assertIn("слишком много сессий ожидают подключения по websocket (не более 3)", text)
        # The places come free by themselves, well before the minute a
        # session without a socket used to hold one.
        deadline = time.monotonic() + 30
        st = 503
        while st == 503 and time.monotonic() < deadline:
            time.sleep(0.2)
            st, _ = open_session(prog.port)
        self.assertEqual(st, 200, "the sessions without a socket still hold every place")
        status, _, err = prog.stop()
        self.assertEqual(status, 0, err)


class OpenSockets(unittest.TestCase):
    def test_a_page_opening_sockets_without_end_locks_nobody_out(self):
        # The cap set, and with none the default bounded by half of the few
        # descriptors the process has.
        for settings, cap in (({"Settings": {"MaxWebSockets": 40}}, 40), (None, 64)):
            with self.subTest(cap=cap):
                self.one_hog(settings, cap)

    def one_hog(self, settings, cap):
        # Few descriptors, as a service manager may give: the sockets one page
        # opened took every one of them, and then nobody could connect at all.
        def few_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (128, 128))

        prog = MainProgram(ARGS.exe, ARGS.source, settings=settings)
        self.addCleanup(prog.cleanup)
        prog.start(preexec_fn=few_descriptors)
        self.assertTrue(prog.wait_ready())
        sessions = []
        for _ in range(2):
            st, config = open_session(prog.port)
            self.assertEqual(st, 200)
            sessions.append(config)
        victim, hog = sessions
        held = [connect(prog.port, victim, "/connection/systemfeedback")]
        self.addCleanup(lambda: [abort(ws) for ws in held])
        refused = None
        for _ in range(150):
            try:
                held.append(connect(prog.port, hog, "/connection/control", "claw"))
            except websocket.WebSocketBadStatusException as e:
                refused = e.status_code
                break
        self.assertEqual(refused, 503)
        self.assertEqual(len(held), cap)
        # Everybody else is still answered.
        self.assertEqual(request(prog.port, "GET", "/get/gamepad_settings", timeout=WAIT)[0], 200)
        # A dropped socket ends the hog's session, and its places are taken
        # again (its sockets close just after).
        abort(held.pop())
        deadline = time.monotonic() + WAIT
        while True:
            try:
                held.append(connect(prog.port, victim, "/connection/control", "claw"))
                break
            except websocket.WebSocketBadStatusException:
                self.assertLess(time.monotonic(), deadline, "no place came free")
                time.sleep(0.05)
        status, _, err = prog.stop()
        self.assertEqual(status, 0, err)


if __name__ == "__main__":
    main(globals())
