"""The real program's HTTP server under the clients an attacker would bring:
a flood of silent and half-sent connections, pipelined keep-alive requests,
malformed framing, a stop while a body never arrives, a task limit that
leaves no thread for a connection, descriptors running out, and a settings
file that cannot be written."""

import json
import os
import resource
import signal
import socket
import sys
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


def quick_get(port, path="/get/gamepad_settings"):
    """A normal request with a one-second bound: its status."""
    st, _, _ = request(port, "GET", path, timeout=1)
    return st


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
            for i in range(100):
                socks.append(connect(port, b"" if i % 2 else b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Half: "))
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
