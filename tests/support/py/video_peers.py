"""The peers of a camera broadcast for end-to-end tests of the real program:
cameras the program's GStreamer sees (the grtestcamera plugin), the fake
LiveKit server and the fake cloud service (Node, line protocol), the fake
token service and coturn. Every peer is a child process; close() ends it."""

import json
import os
import queue
import random
import re
import socket
import subprocess
import tempfile
import threading
import time

# GStreamer's system plugin directory (from CMake), Debian's on amd64 without it.
SYSTEM_PLUGINS = os.environ.get("GR_GST_SYSTEM_PLUGINS") or "/usr/lib/x86_64-linux-gnu/gstreamer-1.0"


class LinePeer:
    """A child speaking JSON lines: events on stdout, commands on stdin."""

    def __init__(self, argv, cwd=None, wait=20):
        self.wait = wait
        self.proc = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     bufsize=1)
        self._events = queue.Queue()
        self.backlog = []  # events read and not taken yet, in order
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        listening = self.wait_event(lambda e: e.get("event") == "listening", "listening")
        self.port = listening["port"]

    def _read(self):
        for line in self.proc.stdout:
            try:
                self._events.put(json.loads(line))
            except ValueError:
                pass
        self._events.put(None)

    def command(self, cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()

    def wait_event(self, pred, what, timeout=None):
        """Takes the first event (in order) that satisfies `pred` out of the
        backlog, reading more until `timeout` (default: the peer's wait);
        the others stay for later waits."""
        deadline = time.monotonic() + (timeout or self.wait)
        i = 0
        while True:
            while i < len(self.backlog):
                if pred(self.backlog[i]):
                    return self.backlog.pop(i)
                i += 1
            left = deadline - time.monotonic()
            if left <= 0:
                break
            try:
                e = self._events.get(timeout=left)
            except queue.Empty:
                break
            if e is None:
                raise AssertionError(f"{self.proc.args[1]} ended while waiting for {what}")
            self.backlog.append(e)
        raise AssertionError(f"no {what} within {timeout or self.wait} s; last events: {self.backlog[-8:]}")

    def drop(self, pred):
        """Forgets every read event that satisfies `pred`."""
        while True:
            try:
                e = self._events.get_nowait()
            except queue.Empty:
                break
            if e is not None:
                self.backlog.append(e)
        self.backlog = [e for e in self.backlog if not pred(e)]

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()  # the peers end with their input
                self.proc.wait(timeout=5)
            except (subprocess.TimeoutExpired, OSError):
                self.proc.kill()
                self.proc.wait()
        self._reader.join(timeout=5)
        if not self._reader.is_alive():
            self.proc.stdout.close()


class FakeLivekit(LinePeer):
    def __init__(self, script, key, secret, cwd):
        super().__init__(["node", script, "--key", key, "--secret", secret], cwd=cwd)

    def do(self, cmd):
        self.command(cmd)
        self.wait_event(lambda e: e.get("event") == "done" and e.get("cmd") == cmd["cmd"], "done " + cmd["cmd"])

    def rooms(self):
        """The rooms now: {name: [identity]}."""
        self.drop(lambda e: e.get("event") == "rooms")
        self.do({"cmd": "room_state"})
        return self.wait_event(lambda e: e.get("event") == "rooms", "the rooms")["rooms"]

    def wait_rooms(self, pred, what):
        """Waits for a report of the rooms that satisfies `pred`."""
        return self.wait_event(lambda e: e.get("event") == "rooms" and pred(e["rooms"]), what)["rooms"]

    def wait_frames(self, identity, timeout=40):
        """The first report of VP8 frames received from `identity`."""
        return self.wait_event(lambda e: e.get("event") == "sfu_rtp" and e.get("identity") == identity,
                               f"VP8 frames from {identity}", timeout)

    def wait_twirp(self, method):
        return self.wait_event(lambda e: e.get("event") == "twirp" and e.get("method") == method, method)

    def key_frame_delays(self, identity, count, spacing):
        """Asks for a key frame `count` times, `spacing` seconds apart; the
        answers [(ms, frames until the key frame)]."""
        out = []
        for _ in range(count):
            self.drop(lambda e: e.get("event") == "pli_answered")
            self.do({"cmd": "pli", "identity": identity})
            e = self.wait_event(lambda e: e.get("event") == "pli_answered" and e["identity"] == identity,
                                "a key frame after a picture loss")
            out.append((e["ms"], e["frames"]))
            time.sleep(spacing)
        return out


class FakeCloud(LinePeer):
    def __init__(self, script, cwd):
        super().__init__(["node", script], cwd=cwd)

    def push(self, group, data_type, data="", sender="svc-1", sid=None):
        env = {"header": {"message_type": "business", "sender": sender, "destination": [sid] if sid else [],
                          "date_send": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())},
               "business_message": {"group_message": group, "data_type": data_type, "data": data},
               "acknowledgement_message": None}
        self.command({"cmd": "push", "sid": sid, "envelope": env, "ack": True})

    def next_data(self, pred=lambda m: True, what="a message"):
        """The business message of the next envelope from the device that
        satisfies `pred`."""
        e = self.wait_event(lambda e: e.get("event") == "data" and e["envelope"].get("business_message")
                            and pred(e["envelope"]["business_message"]), what)
        return e["envelope"]["business_message"]


class TokenService:
    def __init__(self, script, key, secret):
        self.proc = subprocess.Popen(["setpriv", "--pdeathsig", "KILL", "/usr/bin/python3", script,
                                      "--key", key, "--secret", secret],
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        if len(line) != 2 or line[0] != "ready":
            self.close()
            raise AssertionError(f"token service did not start: {line}")
        self.port = int(line[1])

    def _post(self, path, body):
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.request("POST", path, body=body)
            assert conn.getresponse().status == 200
        finally:
            conn.close()

    def refuse(self, *source_ids):
        """Tokens for these sources are refused from now on (none: all issued)."""
        self._post("/publisher/refuse", ",".join(str(n) for n in source_ids))

    def hold(self, on):
        """While on, token requests wait (60 s at most)."""
        self._post("/publisher/hold", "1" if on else "0")

    def can_subscribe(self, on):
        """Later tokens may subscribe too, so the media server makes the
        subscriber connection primary."""
        self._post("/publisher/can-subscribe", "1" if on else "0")

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


def _stun_answers(port, wait):
    req = bytes([0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42]) + random.randbytes(12)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(wait)
        s.sendto(req, ("127.0.0.1", port))
        try:
            s.recvfrom(2048)
            return True
        except OSError:
            return False


# coturn's log lines for an allocation made and one deleted.
_ALLOCATION = re.compile(r"session (?P<session>\d+): (?P<what>new,|delete:) realm=<[^>]*>, username=<(?P<user>[^>]*)>")


class Turn:
    """coturn on a loopback UDP port with one long-term user (and `more`
    users: {user: password}). Its log, which names every allocation made and
    deleted with its user, goes to a file (allocations())."""

    def __init__(self, user, password, more=None):
        self.dir = tempfile.mkdtemp(prefix="grc-turn-")
        self.log = os.path.join(self.dir, "turn.log")
        users = [f"--user={u}:{p}" for u, p in {user: password, **(more or {})}.items()]
        self.proc = None
        for _ in range(3):
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.bind(("127.0.0.1", 0))
                self.port = s.getsockname()[1]
            # Killed with the test, also when the test is killed by its time-out.
            proc = subprocess.Popen(
                ["setpriv", "--pdeathsig", "KILL", "turnserver", "-n", "-v", "--no-cli", "--no-tls", "--no-dtls",
                 "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1", f"--listening-port={self.port}", "--lt-cred-mech",
                 *users, "--realm=test", "--allow-loopback-peers", f"--log-file={self.log}",
                 "--simple-log", "--no-software-attribute", "--relay-threads=1", f"--pidfile={self.dir}/pid"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(50):  # bounded: 50 probes of 200 ms
                if _stun_answers(self.port, 0.2):
                    self.proc = proc
                    break
                if proc.poll() is not None:
                    break  # the port was taken: another
            if self.proc:
                break
            proc.kill()
            proc.wait()
        if not self.proc:
            raise AssertionError("coturn did not start")
        self.ice = self.ice_for(user, password)

    def ice_for(self, user, password):
        return [{"urls": [f"turn:127.0.0.1:{self.port}?transport=udp"], "username": user, "credential": password}]

    def allocations(self, user):
        """The sessions of `user` that hold an allocation now, from the log:
        made ("new") and not yet deleted ("delete")."""
        live = set()
        try:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                for line in f:
                    m = _ALLOCATION.search(line)
                    if m and m["user"] == user:
                        (live.add if m["what"] == "new," else live.discard)(m["session"])
        except FileNotFoundError:
            pass
        return live

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        import shutil
        shutil.rmtree(self.dir, ignore_errors=True)


class Cameras:
    """The cameras of a program under test: its environment loads the
    grtestcamera plugin from `plugin_dir` in place of the video4linux2
    plugin (a private plugin path and registry), and plug/unplug put camera
    files into the directory the plugin follows."""

    def __init__(self, plugin_dir):
        plugin_dir = os.path.abspath(plugin_dir)  # the program runs elsewhere
        self.dir = tempfile.mkdtemp(prefix="grc-cameras-")
        self.devices = os.path.join(self.dir, "devices")
        system = os.path.join(self.dir, "system-plugins")
        os.makedirs(self.devices)
        os.makedirs(system)
        for name in os.listdir(SYSTEM_PLUGINS):
            if name.endswith(".so") and name != "libgstvideo4linux2.so":
                os.symlink(os.path.join(SYSTEM_PLUGINS, name), os.path.join(system, name))
        self.env = {
            "GR_TEST_CAMERA_DIR": self.devices,
            "GST_PLUGIN_SYSTEM_PATH": system, "GST_PLUGIN_SYSTEM_PATH_1_0": system,
            "GST_PLUGIN_PATH": plugin_dir, "GST_PLUGIN_PATH_1_0": plugin_dir,
            "GST_REGISTRY": os.path.join(self.dir, "registry.bin"),
            "GST_REGISTRY_1_0": os.path.join(self.dir, "registry.bin"),
        }
        self.plugged = {}  # number: name

    def plug(self, number, name, width=320, height=240, busy=False):
        tmp = os.path.join(self.devices, f".video{number}")
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(f"[camera]\nname={name}\nwidth={width}\nheight={height}\nbusy={'true' if busy else 'false'}\n")
        os.rename(tmp, os.path.join(self.devices, f"video{number}"))
        self.plugged[number] = name

    def unplug(self, number):
        os.unlink(os.path.join(self.devices, f"video{number}"))
        del self.plugged[number]

    def close(self):
        import shutil
        shutil.rmtree(self.dir, ignore_errors=True)
