"""The real program's HTTP server under the clients an attacker would bring:
a flood of silent and half-sent connections, held event streams, pipelined
keep-alive requests, malformed framing, a stop while a body never arrives, a
task limit that leaves no thread for a connection, descriptors running out,
and a settings file that cannot be written."""

import collections
import json
import os
import resource
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app"))
from process_fixture import MainProgram, main, request, unused_uid  # noqa: E402

ARGS = None
HEADER_TIMEOUT = 2  # seconds, as configured for these runs


def started(settings=None, **start):
    prog = MainProgram(ARGS.exe, ARGS.source, settings=settings)
    uid = start.pop("uid", None)
    if uid is not None:
        start.update(prog.run_as(uid))
    limits = start.pop("limits", None)
    prog.start(output_file=True, preexec_fn=limits, **start)
    if not prog.wait_ready():
        status, out, err = prog.stop()
        prog.cleanup()
        raise AssertionError(f"not serving: status {status}\n{out}\n{err}")
    return prog


def connect(port, data=b""):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    if data:
        s.sendall(data)
    return s


def closed_by_peer(s, timeout):
    """True when the server closes `s` within `timeout` seconds."""
    s.settimeout(timeout)
    try:
        while True:
            chunk = s.recv(4096)
            if not chunk:
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def quick_get(port, path="/get/gamepad_settings", timeout=1):
    """A normal request with a one-second bound (unless told): its status."""
    st, _, _ = request(port, "GET", path, timeout=timeout)
    return st


def open_stream(port):
    """A "/connection/check" stream: the socket and the reply's status, read
    once the head (and, for a stream, its first event) is in."""
    s = connect(port, b"GET /connection/check HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    s.settimeout(30)
    data = b""
    while b"\r\n\r\n" not in data or (data.startswith(b"HTTP/1.1 200 ") and b"Server available" not in data):
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/1.1 ") else 0
    return s, status


def ends_within(s, seconds):
    """True when the server ends `s` within `seconds`, whatever it sends
    until then."""
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        s.settimeout(left)
        try:
            if not s.recv(4096):
                return True
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False


class Flood(unittest.TestCase):
    """Silent and half-sent connections are timed out and never lock out a
    normal request."""

    @classmethod
    def setUpClass(cls):
        cls.prog = started({"Settings": {"ReadHeaderTimeout": HEADER_TIMEOUT, "IdleTimeout": HEADER_TIMEOUT,
                                         "MaxConnections": 32}})

    @classmethod
    def tearDownClass(cls):
        cls.prog.stop()
        cls.prog.cleanup()

    def test_flood_of_half_open_connections(self):
        port = self.prog.port
        socks = []
        try:
            # A half-sent request is in progress and keeps its place until
            # the header bound; fewer of them than the cap leave room.
            for i in range(100):
                socks.append(connect(port, b"" if i % 4 else b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Half: "))
                if i % 20 == 19:
                    # Served within a second throughout, past the cap.
                    self.assertEqual(quick_get(port), 200)
            # Every one of them is closed by the header bound, or gave way.
            for s in socks:
                self.assertTrue(closed_by_peer(s, HEADER_TIMEOUT + 5))
        finally:
            for s in socks:
                s.close()
        self.assertEqual(quick_get(port), 200)

    def test_slow_body_is_cut(self):
        with connect(self.prog.port, b"POST /update/system_settings HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                     b"Content-Length: 1000000\r\n\r\n{") as s:
            started_at = time.monotonic()
            self.assertTrue(closed_by_peer(s, HEADER_TIMEOUT + 10))
            self.assertLess(time.monotonic() - started_at, HEADER_TIMEOUT + 10)

    def test_idle_keep_alive_connection_is_closed(self):
        with connect(self.prog.port, b"GET /get/gamepad_settings HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") as s:
            s.settimeout(5)
            self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 200 "))
            self.assertTrue(closed_by_peer(s, HEADER_TIMEOUT + 5))


class EventStreams(unittest.TestCase):
    """Held event streams have a cap of their own and never take the
    connections requests need; a stream whose client has gone ends at once
    and gives its place back."""

    def test_held_streams_leave_requests_served(self):
        # The shipped connection limit: one client holds as many streams as
        # there are connections.
        prog = started()
        streams = []
        try:
            statuses = collections.Counter()
            for _ in range(256):
                s, status = open_stream(prog.port)
                streams.append(s)
                statuses[status] += 1
            self.assertEqual(set(statuses) - {200, 503}, set(), statuses)
            self.assertGreater(statuses[200], 0, statuses)
            # Every normal request is served meanwhile, none refused.
            served = collections.Counter(quick_get(prog.port, timeout=10) for _ in range(40))
            self.assertEqual(served, {200: 40})
            for s in streams:
                s.close()
            streams = []
            self.assertEqual(quick_get(prog.port, timeout=10), 200)
        finally:
            for s in streams:
                s.close()
            prog.stop()
            prog.cleanup()

    def test_stream_of_a_client_gone_ends_and_frees_its_place(self):
        prog = started({"Settings": {"MaxEventStreams": 4}})
        streams = []
        try:
            for _ in range(4):
                s, status = open_stream(prog.port)
                streams.append(s)
                self.assertEqual(status, 200)
            s, status = open_stream(prog.port)
            s.close()
            self.assertEqual(status, 503, "a stream beyond the cap")
            self.assertEqual(quick_get(prog.port, timeout=10), 200)
            # The clients go (they send their close and still read): the
            # server ends each stream instead of writing on into it...
            for s in streams:
                s.shutdown(socket.SHUT_WR)
            for s in streams:
                self.assertTrue(ends_within(s, 15), "a stream outlived its client")
                s.close()
            streams = []
            # ... and its place is free again.
            for _ in range(4):
                s, status = open_stream(prog.port)
                streams.append(s)
                self.assertEqual(status, 200)
        finally:
            for s in streams:
                s.close()
            prog.stop()
            prog.cleanup()


# A client that opens silent connections as fast as it can, up to a few
# thousand (many more than the server takes), and holds them for `argv[2]`
# seconds; it says when it is under way.
FLOOD = """
import resource, socket, sys, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
most = min(4000, hard - 64)
held = []
deadline = time.monotonic() + seconds
while time.monotonic() < deadline:
    if len(held) < most:
        try:
            held.append(socket.create_connection(("127.0.0.1", port), timeout=5))
        except OSError:
            continue
        if len(held) == 300:
            print("flooding", flush=True)
    else:
        time.sleep(0.1)
"""


class FloodDuringRequests(unittest.TestCase):
    """A flood of new silent connections displaces only connections with no
    request in progress: requests that arrive slowly are answered, and quick
    requests are served throughout."""

    def test_slow_requests_are_answered_while_silent_connections_flood_in(self):
        prog = started()
        port = prog.port
        body = json.dumps({"servo_drive_speed": 40}).encode()
        head = (f"POST /update/system_settings HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode()
        # Header and body in four pieces over 1.5 s.
        pieces = [head[:12], head[12:], body[:6], body[6:]]
        replies = []
        begun = threading.Barrier(11)

        def slow_post():
            try:
                with connect(port, pieces[0]) as s:
                    begun.wait(30)
                    for piece in pieces[1:]:
                        time.sleep(0.5)
                        s.sendall(piece)
                    heads = read_responses(s, 1, timeout=30)
                replies.append(heads[0] if heads else "no reply")
            except (OSError, threading.BrokenBarrierError) as e:
                replies.append(f"no reply: {e!r}")

        posts = [threading.Thread(target=slow_post) for _ in range(10)]
        flood = None
        try:
            for t in posts:
                t.start()
            # Every request has begun when the flood sets in (in a process
            # of its own, as fast as it goes).
            begun.wait(30)
            flood = subprocess.Popen([sys.executable, "-c", FLOOD, str(port), "8"], stdout=subprocess.PIPE)
            self.assertEqual(flood.stdout.readline(), b"flooding\n")
            quick = collections.Counter()
            for _ in range(10):
                quick[quick_get(port, timeout=10)] += 1
                time.sleep(0.1)
            for t in posts:
                t.join(60)
            self.assertEqual(quick, {200: 10})
        finally:
            if flood is not None:
                flood.kill()
                flood.wait()
            prog.stop()
            prog.cleanup()
        self.assertEqual(len(replies), 10)
        for reply in replies:
            self.assertTrue(reply.startswith("HTTP/1.1 200 "), reply)


def read_responses(s, count, timeout=30):
    """Reads `count` whole responses with Content-Length bodies: their heads."""
    s.settimeout(timeout)
    buf = b""
    heads = []
    while len(heads) < count:
        end = buf.find(b"\r\n\r\n")
        if end >= 0:
            head = buf[:end].decode()
            length = 0
            for line in head.split("\r\n")[1:]:
                k, _, v = line.partition(":")
                if k.strip().lower() == "content-length":
                    length = int(v)
            if len(buf) >= end + 4 + length:
                heads.append(head)
                buf = buf[end + 4 + length:]
                continue
        chunk = s.recv(65536)
        if not chunk:
            break
        buf += chunk
    return heads


class Framing(unittest.TestCase):
    """Keep-alive that works, and framing the server does not implement
    refused."""

    @classmethod
    def setUpClass(cls):
        cls.prog = started()

    @classmethod
    def tearDownClass(cls):
        cls.prog.stop()
        cls.prog.cleanup()

    def test_pipelined_requests_are_all_answered(self):
        one = b"GET /get/gamepad_settings HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        with connect(self.prog.port, one * 200) as s:
            heads = read_responses(s, 200)
        self.assertEqual(len(heads), 200)
        for head in heads:
            self.assertTrue(head.startswith("HTTP/1.1 200 "), head)
            self.assertNotIn("connection: close", head.lower())

    def test_close_is_said_before_the_connection_ends(self):
        cases = [
            # request, the status, whether the reply says close
            (b"GET /get/gamepad_settings HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 200, True),
            (b"GET /get/gamepad_settings HTTP/1.0\r\n\r\n", 200, True),
            (b"GET /get/gamepad_settings HTTP/1.1\r\n\r\n", 400, True),
            (b"POST /update/system_settings HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
             b"0\r\n\r\n", 501, True),
            (b"POST /update/system_settings HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
             b"Content-Length: 5\r\n\r\n0\r\n\r\n", 400, True),
            (b"POST /update/system_settings HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
             b"2\r\n{}\r\n0\r\n\r\n", 200, False),
        ]
        for raw, status, says_close in cases:
            with self.subTest(raw=raw):
                with connect(self.prog.port, raw) as s:
                    heads = read_responses(s, 1)
                    self.assertEqual(len(heads), 1)
                    self.assertTrue(heads[0].startswith(f"HTTP/1.1 {status} "), heads[0])
                    self.assertEqual("connection: close" in heads[0].lower(), says_close, heads[0])
                    if says_close:
                        self.assertTrue(closed_by_peer(s, 5))


class Stop(unittest.TestCase):
    def test_every_signal_ends_within_seconds_while_a_body_never_arrives(self):
        for signo in (signal.SIGHUP, signal.SIGTERM):
            with self.subTest(signal=signo):
                prog = started()
                try:
                    body_pending = connect(prog.port, b"POST /update/system_settings HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                      b"Content-Length: 100\r\n\r\n{\"servo")
                    silent = connect(prog.port)
                    header_pending = connect(prog.port, b"GET / HTTP/1.1\r\n")
                    time.sleep(0.3)  # lets the server take all three in
                    t0 = time.monotonic()
                    status, _, _ = prog.stop(signo, timeout=30)
                    self.assertLess(time.monotonic() - t0, 5)
                    self.assertEqual(status, 0)
                    for s in (body_pending, silent, header_pending):
                        s.close()
                finally:
                    prog.cleanup()


def tasks_of(uid):
    total = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/status") as f:
                status = f.read()
        except OSError:
            continue
        fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
        if int(fields["Uid"].split()[0]) == uid:
            total += int(fields["Threads"])
    return total


class Exhaustion(unittest.TestCase):
    def test_no_thread_for_a_connection_gives_503_and_the_program_goes_on(self):
        uid = unused_uid()
        # How many tasks the program's user runs once it serves...
        probe = started(uid=uid)
        try:
            baseline = tasks_of(uid)
        finally:
            probe.stop()
            probe.cleanup()
        self.assertGreater(baseline, 0)
        # ... and a limit that leaves only a few more.
        budget = baseline + 6

        def task_limit():
            resource.setrlimit(resource.RLIMIT_NPROC, (budget, budget))

        prog = started(uid=uid, limits=task_limit)
        socks = []
        try:
            refused = 0
            for _ in range(20):
                s = connect(prog.port, b"GET /get/gamepad_settings HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Hold: ")
                socks.append(s)
            for s in socks:
                s.settimeout(0.5)
                try:
                    data = s.recv(4096)
                except socket.timeout:
                    continue
                if data.startswith(b"HTTP/1.1 503 "):
                    refused += 1
            self.assertGreater(refused, 0)
            self.assertIsNone(prog.proc.poll(), "the program ended")
            for s in socks:
                s.close()
            socks = []
            # The threads of the closed connections end; requests work again.
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                st, _, _ = request(prog.port, "GET", "/get/gamepad_settings", timeout=2)
                if st == 200:
                    break
                time.sleep(0.1)
            self.assertEqual(st, 200)
            self.assertIsNone(prog.proc.poll())
            status, out, _ = prog.stop()
            self.assertEqual(status, 0, out)
            self.assertNotIn("terminate called", out)
        finally:
            for s in socks:
                s.close()
            prog.cleanup()

    def test_out_of_descriptors_backs_off_and_logs_once_an_interval(self):
        def few_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (96, 96))

        prog = started({"Settings": {"ReadHeaderTimeout": HEADER_TIMEOUT}}, limits=few_descriptors)
        socks = []
        try:
            size_before = sum(os.path.getsize(p) for p in prog.log_files())
            for _ in range(150):
                socks.append(connect(prog.port))
            time.sleep(1.5)
            log = prog.log_text()
            self.assertLessEqual(log.count("http: ошибка приёма соединения"), 2)
            self.assertLess(sum(os.path.getsize(p) for p in prog.log_files()) - size_before, 4096)
            for s in socks:
                s.close()
            socks = []
            deadline = time.monotonic() + 10
            st = None
            while time.monotonic() < deadline:
                try:
                    st, _, _ = request(prog.port, "GET", "/get/gamepad_settings", timeout=2)
                except OSError:
                    st = None
                if st == 200:
                    break
                time.sleep(0.1)
            self.assertEqual(st, 200)
        finally:
            for s in socks:
                s.close()
            prog.stop()
            prog.cleanup()


class UnwritableSettings(unittest.TestCase):
    def test_a_save_that_cannot_be_written_answers_the_failure(self):
        uid = unused_uid()
        prog = MainProgram(ARGS.exe, ARGS.source)
        # conf/ stays root's: the program's user cannot replace conf.ini.
        prog.start(**prog.run_as(uid))
        try:
            self.assertTrue(prog.wait_ready())
            with open(os.path.join(prog.dir, "conf", "conf.ini"), "rb") as f:
                before = f.read()
            body = json.dumps({"autodetect": False, "selected_device_name": "Other", "default": "Other"})
            st, _, reply = request(prog.port, "POST", "/update/gamepad_settings", body=body.encode())
            self.assertEqual(st, 200)
            envelope = json.loads(reply)
            self.assertEqual(envelope["status"], 0, envelope)
            self.assertNotEqual(envelope["error_text"], "")
            with open(os.path.join(prog.dir, "conf", "conf.ini"), "rb") as f:
                self.assertEqual(f.read(), before)
        finally:
            prog.stop()
            prog.cleanup()


if __name__ == "__main__":
    main(globals())
