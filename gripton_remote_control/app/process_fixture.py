"""Runs the real gripton_remote_control for end-to-end tests. The program
looks for its files beside its executable first, so each run gets a
temporary directory holding links to the executable and qxsdk.bin, conf/ (a
copy of the repository's settings on a free loopback port), public/ and the
log directory; nothing in the build tree can shadow them. Other tests of the
main program's routes can reuse it."""

import argparse
import configparser
import fcntl
import http.client
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest


# The main page's template file when a test gives none: it renders as
# "<!doctype html><title>gripton</title><p>main page</p>\n".
DEFAULT_INDEX = '{{define "index"}}<!doctype html><title>gripton</title><p>main page</p>\n{{end}}'


_held_ports = []  # lock files held for the life of this test process


def free_port():
    """A loopback port no other test process of this machine is given.

    A port from the kernel (bind to 0) is freed again before the program binds
    it, and in that gap another test's program, or any outgoing connection,
    can take it. So ports come from below the kernel's ephemeral range, where
    outgoing connections never land, and each is reserved by a lock file that
    this process holds until it ends."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        ephemeral_low = int(f.read().split()[0])
    low, high = 20000, min(32000, ephemeral_low)
    lock_dir = os.path.join(tempfile.gettempdir(), "grc-test-ports")
    os.makedirs(lock_dir, exist_ok=True)
    rng = random.SystemRandom()
    for _ in range(1000):
        port = rng.randrange(low, high)
        lock = open(os.path.join(lock_dir, str(port)), "w")
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            lock.close()
            continue
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                lock.close()
                continue
        _held_ports.append(lock)
        return port
    raise RuntimeError("no free loopback port in %d-%d" % (low, high))


class MainProgram:
    """One run of the main program. `settings` overrides keys of conf.ini:
    {"Settings": {"DeviceType": "virtual"}, ...}."""

    def __init__(self, exe, source_root, settings=None, index_html=None):
        self.dir = tempfile.mkdtemp(prefix="grc-")
        build_dir = os.path.dirname(os.path.abspath(exe))
        for name in (os.path.basename(exe), "qxsdk.bin"):
            src = os.path.join(build_dir, name)
            try:
                os.link(src, os.path.join(self.dir, name))
            except OSError:
                shutil.copy2(src, os.path.join(self.dir, name))
        self.exe = os.path.join(self.dir, os.path.basename(exe))
        self.port = free_port()
        conf_dir = os.path.join(self.dir, "conf")
        os.makedirs(conf_dir)
        shutil.copy(os.path.join(source_root, "conf", "gamepad_aliases.json"), conf_dir)
        self.log_dir = os.path.join(self.dir, "log")
        os.makedirs(self.log_dir)
        parser = configparser.ConfigParser(interpolation=None, comment_prefixes=(";", "#"))
        parser.optionxform = str
        parser.read(os.path.join(source_root, "conf", "conf.ini"), encoding="utf-8")
        parser["Settings"]["Port"] = str(self.port)
        # The log directory is the executable's directory with PathLog appended.
        parser["LogConfig"]["PathLog"] = "/log"
        parser["LogConfig"]["PrefixLog"] = "grc"
        for section, values in (settings or {}).items():
            for k, v in values.items():
                parser[section][k] = str(v)
        with open(os.path.join(conf_dir, "conf.ini"), "w", encoding="utf-8") as f:
            parser.write(f)
        dist = os.path.join(self.dir, "public", "dist")
        os.makedirs(dist)
        with open(os.path.join(dist, "index.html"), "w", encoding="utf-8") as f:
            f.write(index_html or DEFAULT_INDEX)
        self.proc = None

    def run_as(self, uid):
        """Lets the program run as the unprivileged `uid` (with group
        `uid`): its directory becomes readable and the log directory
        writable. Pass the result to start()."""
        os.chmod(self.dir, 0o755)
        os.chown(self.log_dir, uid, uid)
        return {"user": uid, "group": uid, "extra_groups": []}

    def start(self, *args, env=None, output_file=False, new_session=False, **popen):
        """`env`: variables added to this process's environment for the
        program (the simulated hardware's, for one). `output_file`: the
        program's output goes to a file in its directory rather than to pipes
        that are read only at the stop, for a program that writes much.
        `new_session`: the program leads a process group of its own, which a
        test can signal as a whole (as a service manager does). `popen`: further
        arguments of subprocess.Popen (run_as's)."""
        out = subprocess.PIPE
        if output_file:
            out = open(os.path.join(self.dir, "output.txt"), "wb")
        self.proc = subprocess.Popen([self.exe, *args], cwd=self.dir, stdout=out,
                                     stderr=subprocess.STDOUT if output_file else subprocess.PIPE,
                                     env={**os.environ, **(env or {})}, start_new_session=new_session,
                                     **popen)
        if output_file:
            out.close()
        return self.proc

    def wait_ready(self, timeout=60):
        """True once the server answers a request; False when the program
        ended first. The port is bound before the device starts, so a
        connection alone does not mean the program serves yet."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                    s.settimeout(max(0.1, min(5.0, deadline - time.monotonic())))
                    s.sendall(b"GET /get/gamepad_settings HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                    if s.recv(16).startswith(b"HTTP/"):
                        return True
            except OSError:
                pass
            time.sleep(0.05)
        return False

    def stop(self, signo=signal.SIGTERM, timeout=30):
        """Sends `signo` and returns (status, stdout, stderr)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signo)
        out, err = self.proc.communicate(timeout=timeout)
        if out is None:
            with open(os.path.join(self.dir, "output.txt"), "rb") as f:
                out, err = f.read(), b""
        return self.proc.returncode, out.decode(errors="replace"), err.decode(errors="replace")

    def log_files(self):
        return sorted(os.path.join(self.log_dir, n) for n in os.listdir(self.log_dir))

    def log_text(self):
        text = ""
        for p in self.log_files():
            with open(p, encoding="utf-8", errors="replace") as f:
                text += f.read()
        return text

    def cleanup(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()
        shutil.rmtree(self.dir, ignore_errors=True)


def unused_uid():
    """A user id no process of this machine runs as, so that a task limit
    set for it counts only the program's own tasks."""
    taken = set()
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                taken.add(os.stat("/proc/" + pid).st_uid)
            except OSError:
                pass
    rng = random.SystemRandom()
    while True:
        uid = rng.randrange(200000, 2000000)
        if uid not in taken:
            return uid


def request(port, method, path, body=None, headers=None, timeout=90):
    """One HTTP request on loopback: (status, lower-cased headers, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, dict((k.lower(), v) for k, v in resp.getheaders()), resp.read()
    finally:
        conn.close()


class WebSession:
    """One "/session" of the running program with the WebSockets opened for
    it (Debian's python3-websocket); `timeout` bounds every read."""

    def __init__(self, port, timeout):
        self.port = port
        self.timeout = timeout
        st, _, data = request(port, "GET", "/session")
        env = json.loads(data)
        if st != 200 or env["status"] != 1:
            raise AssertionError(f"/session: {st} {data!r}")
        self.config = env["data"]
        self.token = self.config["session_token"]
        self.sockets = []

    def url(self, path, servo=None):
        q = f"session={self.token}"
        if servo is not None:
            q += "&wstoken=" + self.config["config"][servo]["token"]
        return f"ws://127.0.0.1:{self.port}{path}?{q}"

    def open(self, path, servo=None):
        import websocket  # only the tests that open sockets need the package
        ws = websocket.create_connection(self.url(path, servo), timeout=self.timeout, suppress_origin=True)
        self.sockets.append(ws)
        return ws

    def close(self):
        for ws in self.sockets:
            try:
                ws.close(timeout=1)
            except Exception:
                pass


class ServingProgramCase(unittest.TestCase):
    """Test cases sharing one running main program on its default settings."""
    args = None

    @classmethod
    def setUpClass(cls):
        cls.prog = MainProgram(cls.args.exe, cls.args.source)
        cls.prog.start()
        if not cls.prog.wait_ready():
            status, out, err = cls.prog.stop()
            raise AssertionError(f"not serving: status {status}\n{out}\n{err}")
        cls.port = cls.prog.port

    @classmethod
    def tearDownClass(cls):
        cls.prog.stop()
        cls.prog.cleanup()


def main(module_globals):
    """Reads --exe and --source, hands them to the calling test module as ARGS
    and to ServingProgramCase, and runs the module's tests."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--source", required=True)
    args, rest = ap.parse_known_args()
    module_globals["ARGS"] = args
    ServingProgramCase.args = args
    unittest.main(argv=[sys.argv[0]] + rest)
