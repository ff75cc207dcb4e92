"""End-to-end tests of the real gripton_remote_control: command line, start-up
on a virtual arm with the real SDK plugin, the route table's redirect, prefix
and static-file rules, the body cap, the origin rule, the event stream and
the stop on a signal."""

import argparse
import http.client
import os
import re
import shutil
import signal
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from process_fixture import DEFAULT_INDEX, MainProgram, request  # noqa: E402

ARGS = None




class CommandLine(unittest.TestCase):
    def run_with(self, *args):
        prog = MainProgram(ARGS.exe, ARGS.source)
        self.exe = prog.exe
        try:
            prog.start(*args)
            out, err = prog.proc.communicate(timeout=30)
            return prog.proc.returncode, out.decode(), err.decode()
        finally:
            prog.cleanup()

    def test_undefined_option_ends_with_2_and_the_usage(self):
        for arg, name in (("-x", "x"), ("--port=1", "port"), ("-v", "v")):
            with self.subTest(arg=arg):
                status, out, err = self.run_with(arg)
                self.assertEqual(status, 2)
                self.assertEqual(out, "App starting...\n")
                self.assertEqual(err, f"flag provided but not defined: -{name}\nUsage of {self.exe}:\n")

    def test_help_ends_with_0(self):
        for arg in ("-h", "--h", "-help", "--help"):
            with self.subTest(arg=arg):
                status, out, err = self.run_with(arg)
                self.assertEqual(status, 0)
                self.assertEqual(out, "App starting...\n")
                self.assertEqual(err, f"Usage of {self.exe}:\n")

    def test_missing_settings_file_ends_with_1(self):
        prog = MainProgram(ARGS.exe, ARGS.source)
        try:
            os.remove(os.path.join(prog.dir, "conf", "conf.ini"))
            prog.start()
            out, _ = prog.proc.communicate(timeout=30)
            self.assertEqual(prog.proc.returncode, 1)
            self.assertTrue(out.decode().startswith(
                "App starting...\nЗапуск приложения: не удалось проинициализировать контекст приложения: "))
            self.assertEqual(prog.log_files(), [])
        finally:
            prog.cleanup()

    def test_port_in_use_ends_with_1(self):
        prog = MainProgram(ARGS.exe, ARGS.source)
        holder = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        try:
            holder.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            holder.bind(("::", prog.port))
            holder.listen()
            prog.start()
            out, err = prog.proc.communicate(timeout=60)
            self.assertEqual(prog.proc.returncode, 1)
            log = prog.log_text()
            self.assertIn("Не удалось запустить сервер", log)
            self.assertNotIn("Сервер запущен", log)
            self.assertIn("Не удалось инициализировать контроллеры при старте приложения", log)
            # The reason reaches the terminal too, as a whole line.
            self.assertRegex(err.decode(), r"не удалось запустить службу: .*(?i:address already in use).*\n$")
        finally:
            holder.close()
            prog.cleanup()

    def test_start_up_failures_are_said_on_stderr(self):
        """Each failure ends the start with its reason on standard error,
        ending with a line feed; the configuration's own failure as well."""
        def no_public(prog):
            shutil.rmtree(os.path.join(prog.dir, "public"))

        def no_plugin(prog):
            os.remove(os.path.join(prog.dir, "qxsdk.bin"))

        def no_settings(prog):
            os.remove(os.path.join(prog.dir, "conf", "conf.ini"))

        cases = [
            (no_public, r"не удалось запустить службу: .*index\.html"),
            (no_plugin, r"qxsdk\.bin"),
            (no_settings, r"не удалось проинициализировать контекст приложения: "),
        ]
        for breakage, reason in cases:
            with self.subTest(breakage.__name__):
                prog = MainProgram(ARGS.exe, ARGS.source)
                try:
                    breakage(prog)
                    prog.start()
                    _, err = prog.proc.communicate(timeout=60)
                    self.assertNotEqual(prog.proc.returncode, 0)
                    err = err.decode()
                    self.assertRegex(err, reason)
                    self.assertTrue(err.endswith("\n"), repr(err))
                finally:
                    prog.cleanup()


class Serving(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prog = MainProgram(ARGS.exe, ARGS.source,
                               settings={"Settings": {"DeviceType": "virtual", "AllowedHosts": "arm.lan"}})
        public = os.path.join(cls.prog.dir, "public")
        dist = os.path.join(public, "dist")
        with open(os.path.join(dist, "app.js"), "w") as f:
            f.write("console.log(1);\n")
        os.makedirs(os.path.join(dist, "assets", "img"))
        with open(os.path.join(dist, "assets", "a<b>&c.txt"), "w") as f:
            f.write("x")
        with open(os.path.join(cls.prog.dir, "secret.txt"), "w") as f:
            f.write("SECRET")
        os.symlink(os.path.join(cls.prog.dir, "secret.txt"), os.path.join(dist, "leak.txt"))
        os.symlink(cls.prog.dir, os.path.join(dist, "up"))
        cls.prog.start()
        if not cls.prog.wait_ready():
            status, out, err = cls.prog.stop()
            raise AssertionError(f"not serving: status {status}\n{out}\n{err}\n{cls.prog.log_text()}")
        cls.port = cls.prog.port

    @classmethod
    def tearDownClass(cls):
        cls.prog.cleanup()

    def get(self, path, **kw):
        return request(self.port, "GET", path, **kw)

    def test_log_file_name_and_header(self):
        files = [os.path.basename(p) for p in self.prog.log_files()]
        self.assertTrue(files)
        for name in files:
            self.assertRegex(name, r"^grc_\d\d-\d\d-\d{4}_\d\d-\d\d-\d\d\.log$")
        with open(self.prog.log_files()[-1], encoding="utf-8") as f:
            lines = f.read().split("\n")
        self.assertRegex(lines[0], r"^Время создания файла логирования: \d\d-\d\d-\d{4}_\d\d-\d\d-\d\d$")
        self.assertEqual(lines[1], "ПО было запущено на машине: " + socket.gethostname())
        self.assertRegex(lines[2], r"^Исполняющий файл: собран на версии \S+ \S+ ядро  \S+/\S+$")
        self.assertIn('"message":"Сервер запущен"', self.prog.log_text())
        self.assertIn(f'"port":"{self.port}"', self.prog.log_text())

    def test_router_table(self):
        index = b"<!doctype html><title>gripton</title><p>main page</p>\n"
        # path, status, Location (None: none expected), body (None: not checked)
        cases = [
            ("/", 200, None, index),
            ("/nothing", 200, None, index),
            ("/session/", 200, None, index),
            ("/blockly/", 200, None, index),
            ("/public", 301, "/public/", None),
            ("/public?x=1", 301, "/public/?x=1", None),
            ("/a//b", 301, "/a/b", None),
            ("/a/./b/../session", 301, "/a/session", None),
            ("/public/dist/../../secret.txt", 301, "/secret.txt", None),
            ("/public/%2e%2e/%2e%2e/secret.txt", 301, "/secret.txt", None),
            ("/secret.txt", 200, None, index),
            # The template file itself, as the static files serve it.
            ("/public/dist/", 200, None, DEFAULT_INDEX.encode()),
            ("/public/dist/index.html", 301, "./", None),
            ("/public/dist", 301, "dist/", None),
            ("/public/dist/app.js/", 301, "../app.js", None),
            ("/public/dist/app.js", 200, None, b"console.log(1);\n"),
            ("/public/dist/missing.js", 404, None, b"404 page not found\n"),
            ("/public/dist/leak.txt", 404, None, b"404 page not found\n"),
            ("/public/dist/up/secret.txt", 404, None, b"404 page not found\n"),
            ("/public/dist/up/", 404, None, b"404 page not found\n"),
        ]
        for path, status, location, body in cases:
            with self.subTest(path=path):
                st, headers, data = self.get(path)
                self.assertEqual(st, status)
                if location is not None:
                    self.assertEqual(headers.get("location"), location)
                if body is not None:
                    self.assertEqual(data, body)

    def test_directory_listing_escapes_names(self):
        st, headers, data = self.get("/public/dist/assets/")
        self.assertEqual(st, 200)
        self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
        self.assertEqual(data.decode(),
                         '<pre>\n<a href="a%3Cb%3E&amp;c.txt">a&lt;b&gt;&amp;c.txt</a>\n<a href="img/">img/</a>\n</pre>\n')

    def test_routes_answer_envelopes(self):
        st, headers, data = self.get("/session")
        # The virtual arm serves every session.
        self.assertEqual(st, 200, data)
        self.assertEqual(headers["content-type"], "application/json")
        self.assertTrue(data.startswith(b'{"protocol_version":"1.0.0","status":1,'), data)
        self.assertTrue(data.endswith(b"\n"))

    def test_body_cap(self):
        st, _, data = request(self.port, "POST", "/session", body=b"x" * 1024)
        self.assertEqual(st, 200, data)
        # The refusal comes before the body is read: send the head alone.
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as s:
            s.sendall(b"POST /session HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (16 * 1024 * 1024 + 1))
            head = s.recv(4096)
        self.assertTrue(head.startswith(b"HTTP/1.1 413 "), head)

    def test_origin_rule(self):
        p = self.port
        upgrade = {"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
                   "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}
        # method, extra headers, expected status
        cases = [
            ("POST", {}, 200),
            ("POST", {"Origin": f"http://127.0.0.1:{p}"}, 200),
            ("POST", {"Origin": f"http://localhost:{p}"}, 200),
            ("POST", {"Origin": f"http://[::1]:{p}"}, 200),
            ("POST", {"Origin": "http://arm.lan:8080", "Host": "arm.lan:8080"}, 200),
            ("POST", {"Origin": "http://ARM.lan:8080", "Host": "arm.lan:8080"}, 200),
            ("POST", {"Origin": "http://evil.example"}, 403),
            ("POST", {"Origin": "http://evil.example", "Host": "arm.lan:8080"}, 403),
            ("POST", {"Origin": f"http://localhost:{p + 1 if p < 65535 else p - 1}"}, 403),
            ("POST", {"Origin": "null"}, 403),
            ("POST", {"Origin": f"https://localhost:{p}.evil.example"}, 403),
            ("DELETE", {"Origin": "http://evil.example"}, 403),
            # /session acts whatever the method.
            ("GET", {"Origin": "http://evil.example"}, 403),
            ("GET", {"Referer": "http://evil.example/page"}, 403),
            ("GET", {"Referer": f"http://127.0.0.1:{p}/"}, 200),
            ("GET", {"Sec-Fetch-Site": "cross-site"}, 403),
            ("GET", {"Sec-Fetch-Site": "same-site", "Origin": f"http://127.0.0.1:{p}"}, 403),
            ("GET", {"Sec-Fetch-Site": "same-origin"}, 200),
            # A typed address or a link from another program is no page of ours.
            ("GET", {"Sec-Fetch-Site": "none"}, 403),
            # A browser that sends no fetch metadata (the device by name or
            # LAN address): another site's image or no-cors fetch, and the
            # device's own page with its header.
            ("GET", {"User-Agent": "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0", "Accept": "image/*"}, 403),
            ("HEAD", {"User-Agent": "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0", "Accept": "*/*"}, 403),
            ("GET", {"User-Agent": "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0", "X-Gripton-Page": "1"}, 200),
            ("GET", {"User-Agent": "curl/7.88.1", "Accept": "*/*"}, 200),
            # A name of another site, even with its own origin.
            ("POST", {"Host": f"attacker.test:{p}", "Origin": f"http://attacker.test:{p}"}, 403),
            ("GET", {"Host": "attacker.test"}, 403),
            ("GET", dict(upgrade, Origin="http://evil.example"), 403),
            ("GET", dict(upgrade, Origin="null"), 403),
        ]
        for method, headers, status in cases:
            with self.subTest(method=method, headers=headers):
                st, _, data = request(p, method, "/session", body=b"{}" if method == "POST" else None,
                                      headers=headers)
                # Past the origin rule the virtual arm serves the session.
                self.assertEqual(st, status, data)

    def test_event_stream_first_frame(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            conn.request("GET", "/connection/check")
            resp = conn.getresponse()
            self.assertEqual(resp.status, 200)
            self.assertEqual(resp.getheader("Content-Type"), "text/event-stream")
            self.assertEqual(resp.getheader("Cache-Control"), "no-cache")
            self.assertEqual(resp.read1(4096) if hasattr(resp, "read1") else resp.read(35),
                             b"retry: 5000\ndata: Server available \n\n")
        finally:
            conn.close()


class Stopping(unittest.TestCase):
    def stop_with_stream_open(self, signo):
        prog = MainProgram(ARGS.exe, ARGS.source)
        try:
            prog.start()
            self.assertTrue(prog.wait_ready())
            conn = http.client.HTTPConnection("127.0.0.1", prog.port, timeout=60)
            conn.request("GET", "/connection/check")
            resp = conn.getresponse()
            self.assertEqual(resp.read1(4096), b"retry: 5000\ndata: Server available \n\n")
            started = time.monotonic()
            status, out, _ = prog.stop(signo, timeout=60)
            # Well inside the 100 s bound: the stream ends with the stop.
            self.assertLess(time.monotonic() - started, 30)
            self.assertEqual(status, 0)
            # Besides the start line, only the plain info log (the program
            # handler's start-up note) writes to standard output.
            lines = out.splitlines()
            self.assertEqual(lines[:1], ["App starting..."])
            self.assertTrue(all(line.startswith("INFO") for line in lines[1:]), out)
            conn.close()
            return prog.log_text()
        finally:
            prog.cleanup()

    def test_sighup_stops_gracefully_with_an_event_stream_open(self):
        log = self.stop_with_stream_open(signal.SIGHUP)
        self.assertNotIn("Не удалось корректно завершить работу программы", log)
        # A machine without a gamepad logs its absence at error level; nothing
        # else may.
        errors = [l for l in log.splitlines() if '"level":"error"' in l and "Геймпад не найден" not in l]
        self.assertEqual(errors, [])

    def test_sigterm_stops_with_status_0(self):
        self.stop_with_stream_open(signal.SIGTERM)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--source", required=True)
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
