"""Pages of another site in a real headless Chromium, with the device reached
by names that are no trustworthy origin (its ".local" name, its LAN address):
there the browser sends no fetch metadata, a GET carries no Origin and a
referrer policy removes the Referer. Every route that acts is asked by every
kind of request a page can make (image, frame, link, form, no-cors fetch and
HEAD, WebSocket), from a page served on another port and from a local file,
and nothing acts: every answer is 403, the claw stays where it was, no
session is opened, no program runs and no cloud link is tried. Nor does the
device's page show inside the other site's frame."""

import html
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import websocket  # Debian's python3-websocket

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app"))
sys.path.insert(0, HERE)
from process_fixture import main, request  # noqa: E402
from web_page_browser_test import DEVICE_NAME, PageTestCase  # noqa: E402
from web_routes_test import serving_program  # noqa: E402

ARGS = None
WAIT = 60  # seconds the attack page may take to make all its requests

# Every route that acts, whatever the method.
ROUTES = [
    "/handle", "/handle_python", "/python/stop", "/blockly/stop", "/session", "/position", "/position/clear",
    "/update/settings", "/update/system_settings", "/update/gamepad_settings", "/vexo/start_position",
    "/vexo/demo_easy", "/vexo/demo_hard", "/vexo/demo_cycle", "/vexo/stop_cycle", "/service/connect",
    "/service/disconnect", "/video_stream/init", "/video_stream/default_state", "/video_stream/start",
    "/video_stream/stop", "/video_stream/change",
]
SOCKETS = ["/connection/control", "/connection/feedback", "/connection/systemfeedback",
           "/connection/currentfeedback", "/connection/ledfeedback"]
KINDS = ["img", "iframe", "link", "formget", "formpost", "fetch", "head", "post"]


def lan_address():
    """An IPv4 address of this machine other than loopback, or None."""
    try:
        out = subprocess.run(["ip", "-4", "-o", "addr", "show", "scope", "global"], capture_output=True,
                             text=True, timeout=10).stdout
    except (OSError, subprocess.SubprocessError):
        return None
    for line in out.splitlines():
        parts = line.split()
        if "inet" in parts:
            return parts[parts.index("inet") + 1].split("/")[0]
    return None


def attack_page(device, marker):
    """A page that asks `device` for every route by every kind of request,
    with no referrer, and sets window.done once each has been answered or
    failed."""
    program = json.dumps({"id": "x", "code": f"open({marker!r}, 'w').write('acted')"})
    # A text/plain form sends name=value: the name carries the JSON up to a
    # last member that swallows the "=".
    form_name = html.escape(program[:-1] + ', "z": "', quote=True)
    parts = ['<!doctype html><meta name="referrer" content="no-referrer"><title>elsewhere</title>']
    waits = []
    for i, route in enumerate(ROUTES):
        u = lambda kind: html.escape(f"{device}{route}?via={kind}", quote=True)
        parts.append(f'<img id="img{i}" src="{u("img")}">')
        parts.append(f'<iframe id="iframe{i}"></iframe>')
        for kind in ("link", "formget", "formpost"):
            parts.append(f'<iframe name="{kind}{i}" id="{kind}{i}" src="about:blank"></iframe>')
        parts.append(f'<a id="a{i}" rel="noreferrer" target="link{i}" href="{u("link")}">x</a>')
        parts.append(f'<form id="fg{i}" method="GET" target="formget{i}" action="{device}{route}">'
                     f'<input type="hidden" name="via" value="formget"></form>')
        parts.append(f'<form id="fp{i}" method="POST" enctype="text/plain" target="formpost{i}" '
                     f'action="{u("formpost")}"><input type="hidden" name="{form_name}" value="&quot;}}"></form>')
        waits.append(i)
    script = f"""
const device = {json.dumps(device)}, routes = {json.dumps(ROUTES)}, sockets = {json.dumps(SOCKETS)};
const program = {json.dumps(program)};
window.pending = {{}};
const track = (name, p) => {{ window.pending[name] = true; return p.then(() => {{ delete window.pending[name]; }}); }};
const loaded = (el) => track(el.id, new Promise((r) => {{ el.addEventListener("load", r); el.addEventListener("error", r); }}));
const frameLoad = (el) => track(el.id, new Promise((r) => el.addEventListener("load", r, {{once: true}})));
window.opened = 0;
const waits = [];
routes.forEach((route, i) => {{
  const img = document.getElementById("img" + i);
  if (!img.complete) waits.push(loaded(img));
  const frame = document.getElementById("iframe" + i);
  waits.push(frameLoad(frame));
  frame.src = device + route + "?via=iframe";
  for (const kind of ["link", "formget", "formpost"]) waits.push(frameLoad(document.getElementById(kind + i)));
  document.getElementById("a" + i).click();
  document.getElementById("fg" + i).submit();
  document.getElementById("fp" + i).submit();
  const opt = {{mode: "no-cors", referrerPolicy: "no-referrer", credentials: "include"}};
  waits.push(track("fetch" + i, fetch(device + route + "?via=fetch", opt).catch(() => null)));
  waits.push(track("head" + i, fetch(device + route + "?via=head", {{...opt, method: "HEAD"}}).catch(() => null)));
  waits.push(track("post" + i, fetch(device + route + "?via=post", {{...opt, method: "POST", body: program,
                                                  headers: {{"Content-Type": "text/plain"}}}}).catch(() => null)));
}});
for (const path of sockets) {{
  waits.push(track(path, new Promise((r) => {{
    const ws = new WebSocket(device.replace(/^http/, "ws") + path + "?session=x&wstoken=y");
    ws.onopen = () => {{ window.opened++; ws.close(); }};
    ws.onclose = r;
  }})));
}}
window.done = false;
Promise.all(waits).then(() => {{ window.done = true; }});
"""
    # The device's own page in a frame, where a disguised page over it could
    # steer the user's clicks.
    parts.append(f'<iframe id="framed" src="{html.escape(device)}/?via=framed"></iframe>')
    parts.append(f'<a id="away" rel="noreferrer" href="{html.escape(device)}/vexo/start_position?via=top">away</a>')
    parts.append("<script>" + script + "</script>")
    return "\n".join(parts)


class OtherSitesByNameInChromium(PageTestCase):
    def setUp(self):
        # A listening socket stands for the cloud service: "/service/connect"
        # would dial it.
        self.cloud = socket.socket()
        self.addCleanup(self.cloud.close)
        self.cloud.bind(("127.0.0.1", 0))
        self.cloud.listen(16)
        self.cloud.setblocking(False)
        # One session waiting for its socket at most: one more opened by the
        # other site would take the place.
        self.prog = serving_program(ARGS.exe, ARGS.source, settings={
            "Settings": {"MaxPendingSessions": 1},
            "ServiceConnectorSettings": {"Host": "127.0.0.1", "Port": self.cloud.getsockname()[1]}})
        self.addCleanup(self.prog.cleanup)
        self.prog.start()
        self.assertTrue(self.prog.wait_ready(), "the program is not serving")
        self.addCleanup(self.prog.stop)
        self.site_dir = tempfile.mkdtemp(prefix="grc-elsewhere-")
        self.addCleanup(shutil.rmtree, self.site_dir, True)
        self.marker = os.path.join(self.site_dir, "acted")
        # The other site: a plain static server on another port.
        other_port = self.serve_site(self.site_dir)
        self.site = f"http://127.0.0.1:{other_port}"

    def socket(self, path, config, servo=None):
        q = "session=" + config["session_token"]
        if servo:
            q += "&wstoken=" + config["config"][servo]["token"]
        ws = websocket.create_connection(f"ws://127.0.0.1:{self.prog.port}{path}?{q}", timeout=WAIT,
                                         suppress_origin=True)
        self.addCleanup(ws.close)
        return ws

    def claw_and_session(self):
        """The claw's angle from a new session, whose place a socket then
        frees, and the session; (None, None) when none could be opened."""
        st, _, data = request(self.prog.port, "GET", "/session", timeout=WAIT)
        if st != 200:
            return None, None
        config = json.loads(data)["data"]
        self.socket("/connection/systemfeedback", config)
        return config["config"]["claw"]["position"], config

    def move_claw(self, config):
        """Turns the claw away from its start position; returns its angle."""
        feedback = self.socket("/connection/feedback", config, "claw")
        control = self.socket("/connection/control", config, "claw")
        start = config["config"]["claw"]["position"]
        event = lambda kind: json.dumps({"event_type": kind, "direction": 0, "speed_percent": 50})
        deadline = time.monotonic() + WAIT
        angle = start
        control.send(event("ROTATE"))
        try:
            while angle == start:
                self.assertLess(time.monotonic(), deadline, "the claw never moved")
                record = json.loads(feedback.recv())
                if record.get("event") == "ROTATE":
                    angle = record["angle"]
        finally:
            control.send(event("STOP"))
        while True:
            self.assertLess(time.monotonic(), deadline, "the claw never stopped")
            record = json.loads(feedback.recv())
            if record.get("event") == "STOP":
                return record["angle"]

    def attack(self, device, page_url, name):
        """Loads the attack page at `page_url` (its file is `name`), waits
        for every request, follows the top-level link, and checks that every
        answer was 403 and nothing acted."""
        b = self.new_browser()
        try:
            b.send("Network.enable")
            b.send("Page.navigate", url=page_url)
            # Refused requests settle at once; what acted may keep the page
            # waiting, which the answers below then show.
            deadline = time.monotonic() + WAIT
            while not b.eval("window.done === true") and time.monotonic() < deadline:
                time.sleep(0.1)
            unsettled = b.eval("Object.keys(window.pending)")
            opened = b.eval("window.opened")
            b.eval("document.getElementById('away').click()")
            deadline = time.monotonic() + WAIT
            while True:
                try:
                    if b.eval("location.href.endsWith('via=top') && document.readyState === 'complete'"):
                        break
                except AssertionError:
                    pass  # the page went away under the evaluation
                self.assertLess(time.monotonic(), deadline, "the link never led away")
                time.sleep(0.1)
            expected = {f"{device}{route}?via={kind}" for route in ROUTES for kind in KINDS}
            expected.add(f"{device}/vexo/start_position?via=top")
            deadline = time.monotonic() + WAIT
            while True:
                b.eval("0")  # lets the network events in
                reached = {u: s for u, s in b.responses().items() if u.startswith(device + "/")}
                if expected <= reached.keys() or time.monotonic() > deadline:
                    break
                time.sleep(0.1)
            # (The browser's own request for the icon is no page's.)
            acted = {u: s for u, s in reached.items() if s != 403 and u in expected}
            self.assertEqual(acted, {}, f"{name}: requests of the other site that were not refused")
            self.assertEqual(sorted(expected - reached.keys()), [], f"{name}: requests never answered")
            self.assertEqual(unsettled, [], f"{name}: requests the page still waits for")
            self.assertEqual(opened, 0, f"{name}: WebSockets of the other site that opened")
            # Chromium says so on the console, naming the page and the rule.
            self.assertTrue(any(f"'{device}/'" in line and ("frame-ancestors" in line or "X-Frame-Options" in line)
                                for line in b.console),
                            f"{name}: the device's page showed in the other site's frame")
        finally:
            self.console = b.console
            b.close()

    def test_no_request_of_another_site_acts(self):
        start, config = self.claw_and_session()
        self.assertIsNotNone(start)
        # The claw away from its start position, so that the start position
        # and the demos would show.
        before = self.move_claw(config)
        self.assertNotEqual(before, start)

        devices = [(f"http://{DEVICE_NAME}:{self.prog.port}", "by name")]
        lan = lan_address()
        if lan:
            devices.append((f"http://{lan}:{self.prog.port}", "by LAN address"))
        for device, how in devices:
            page = attack_page(device, self.marker)
            for name, where in ((f"page.html", "from a page of another site"), ("file.html", "from a local file")):
                with open(os.path.join(self.site_dir, name), "w", encoding="utf-8") as f:
                    f.write(page)
                url = (f"{self.site}/{name}" if name == "page.html"
                       else "file://" + os.path.join(self.site_dir, name))
                with self.subTest(device=how, page=where):
                    self.attack(device, url, f"{how}, {where}")

        self.assertFalse(os.path.exists(self.marker), "a program of the other site ran")
        after, _ = self.claw_and_session()
        self.assertIsNotNone(after, "a session of the other site took the only place")
        self.assertEqual(after, before, "the claw moved")
        try:
            conn, _ = self.cloud.accept()
            conn.close()
            self.fail("the other site opened the cloud link")
        except BlockingIOError:
            pass


if __name__ == "__main__":
    main(globals())
