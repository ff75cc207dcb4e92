"""The main page in a real headless Chromium against the running program on a
virtual arm: the page shows the settings and the model list, and a click on
a demo button shows the route's reply. Driven over the DevTools protocol; a
screenshot goes to the temporary directory, and a failure prints the page's
console."""

import base64
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

import websocket  # Debian's python3-websocket

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app"))
sys.path.insert(0, HERE)
from process_fixture import free_port, main, request  # noqa: E402
from web_routes_test import serving_program  # noqa: E402

ARGS = None
WAIT = 20  # seconds any one page condition may take
# A name of this device other than localhost, as a browser on the network
# reaches it: the machine's own ".local" name, which the program answers to
# by default. The browser resolves it to loopback. Not being a trustworthy
# origin, it gets no fetch metadata from the browser.
DEVICE_NAME = socket.gethostname().lower().rstrip(".") + ".local"


class Browser:
    """One headless Chromium with one page, driven over the DevTools protocol."""

    def __init__(self, strip_referrer=False):
        """`strip_referrer`: every page is served with the referrer policy
        "no-referrer", so its requests leave without a "Referer", as from a
        browser set to send none."""
        self.strip_referrer = strip_referrer
        self.profile = tempfile.mkdtemp(prefix="grc-chromium-")
        # Chromium's messages go to a file: a pipe nobody reads could fill
        # and stop it.
        self.log = os.path.join(self.profile, "stderr.txt")
        with open(self.log, "w") as log:
            self.proc = subprocess.Popen(
                ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                 "--disable-extensions", "--no-first-run", "--no-default-browser-check",
                 "--user-data-dir=" + self.profile, "--remote-debugging-port=0", "--window-size=1200,2400",
                 f"--host-resolver-rules=MAP {DEVICE_NAME} 127.0.0.1",
                 "about:blank"],
                stdout=subprocess.DEVNULL, stderr=log)
        self.console = []
        # The status of every response by URL, once Network is enabled; taken
        # from the raw response too, which the browser reports even when it
        # keeps the body from the page.
        self._responses = {}
        self._request_urls = {}
        self._raw_status = {}
        self.sockets = {}  # WebSocket request id -> URL
        self.open_sockets = set()  # URLs whose handshake completed
        self.next_id = 0
        self.ws = None
        try:
            port = self._devtools_port()
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=WAIT) as resp:
                pages = [t for t in json.load(resp) if t["type"] == "page"]
            self.ws = websocket.create_connection(pages[0]["webSocketDebuggerUrl"], timeout=WAIT,
                                                  suppress_origin=True)
        except BaseException:
            self.close()
            raise
        for domain in ("Runtime", "Log", "Page"):
            self.send(domain + ".enable")
        if strip_referrer:
            self.send("Fetch.enable", patterns=[{"urlPattern": "*", "resourceType": "Document",
                                                 "requestStage": "Response"}])

    def _devtools_port(self):
        """The port from Chromium's "DevTools listening on" line; the file is
        read again every 50 ms for at most WAIT seconds."""
        deadline = time.monotonic() + WAIT
        text = ""
        while time.monotonic() < deadline and self.proc.poll() is None:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                text = f.read()
            m = re.search(r"DevTools listening on ws://[^:]+:(\d+)/", text)
            if m:
                return int(m.group(1))
            time.sleep(0.05)
        raise AssertionError("chromium gave no DevTools address:\n" + text)

    def send(self, method, **params):
        self.next_id += 1
        my_id = self.next_id
        self.ws.send(json.dumps({"id": my_id, "method": method, "params": params}))
        while True:
            msg = json.loads(self.ws.recv())
            if msg.get("id") == my_id:
                if "error" in msg:
                    raise AssertionError(f"{method}: {msg['error']}")
                return msg.get("result", {})
            self._event(msg)

    def _event(self, msg):
        method, params = msg.get("method"), msg.get("params", {})
        if method == "Runtime.consoleAPICalled":
            self.console.append(params["type"] + ": " + " ".join(str(a.get("value", a.get("description")))
                                                                  for a in params.get("args", [])))
        elif method == "Runtime.exceptionThrown":
            details = params["exceptionDetails"]
            self.console.append("exception: " + details.get("exception", {}).get("description", details["text"]))
        elif method == "Network.requestWillBeSent":
            self._request_urls[params["requestId"]] = params["request"]["url"]
        elif method == "Network.responseReceived":
            self._responses[params["response"]["url"]] = params["response"]["status"]
        elif method == "Network.responseReceivedExtraInfo":
            # May come before the request's own event.
            self._raw_status[params["requestId"]] = params["statusCode"]
        elif method == "Network.webSocketCreated":
            self.sockets[params["requestId"]] = params["url"]
        elif method == "Network.webSocketHandshakeResponseReceived":
            self.open_sockets.add(self.sockets.get(params["requestId"], ""))
        elif method == "Fetch.requestPaused":
            # The page goes on at once with the policy added; the answer to
            # this command is not waited for (it comes among the events).
            headers = [h for h in params.get("responseHeaders", []) if h["name"].lower() != "referrer-policy"]
            headers.append({"name": "Referrer-Policy", "value": "no-referrer"})
            self.next_id += 1
            self.ws.send(json.dumps({"id": self.next_id, "method": "Fetch.continueResponse",
                                     "params": {"requestId": params["requestId"],
                                                "responseCode": params.get("responseStatusCode", 200),
                                                "responseHeaders": headers}}))
        elif method == "Log.entryAdded":
            entry = params["entry"]
            self.console.append(f"{entry['level']}: {entry['text']} {entry.get('url', '')}")

    def responses(self):
        """{url: status} of the responses seen so far."""
        out = dict(self._responses)
        for request_id, status in self._raw_status.items():
            if request_id in self._request_urls:
                out[self._request_urls[request_id]] = status
        return out

    def eval(self, expression):
        result = self.send("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in result:
            raise AssertionError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def wait_for(self, expression, what):
        """The expression's value once it is truthy; checked every 50 ms for at most WAIT seconds."""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            value = self.eval(expression)
            if value:
                return value
            time.sleep(0.05)
        raise AssertionError(f"the page never showed {what} ({expression})")

    def click(self, selector):
        """A real mouse click in the middle of the element."""
        box = self.eval(f"""(() => {{ const e = document.querySelector({json.dumps(selector)});
            e.scrollIntoView({{block: "center"}}); const r = e.getBoundingClientRect();
            return {{x: r.x + r.width / 2, y: r.y + r.height / 2}}; }})()""")
        for kind in ("mousePressed", "mouseReleased"):
            self.send("Input.dispatchMouseEvent", type=kind, x=box["x"], y=box["y"], button="left", clickCount=1)

    def screenshot(self, name):
        data = self.send("Page.captureScreenshot", format="png")["data"]
        path = os.path.join(tempfile.gettempdir(), f"{name}-{os.getpid()}.png")
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
        return path

    def close(self):
        try:
            if self.ws is not None:
                self.ws.close()
        finally:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            shutil.rmtree(self.profile, ignore_errors=True)


class PageTestCase(unittest.TestCase):
    """A page test whose failure report ends with the page's console (set
    `self.console` to the browser's console before the test ends). `HOST` is
    the name the browser reaches the device by; `NO_REFERRER` serves the
    pages with the referrer policy "no-referrer" (see Browser)."""

    HOST = "127.0.0.1"
    NO_REFERRER = False

    def page_url(self, port, path):
        return f"http://{self.HOST}:{port}{path}"

    def new_browser(self):
        return Browser(strip_referrer=self.NO_REFERRER)

    def start_serving(self, exe, source, **kwargs):
        """Starts the program (stopped at the test's end) and a browser."""
        self.prog = serving_program(exe, source, **kwargs)
        self.addCleanup(self.prog.cleanup)
        self.prog.start()
        self.assertTrue(self.prog.wait_ready(), "the program is not serving")
        self.addCleanup(self.prog.stop)
        self.browser = self.new_browser()
        self.addCleanup(self.browser.close)

    def serve_site(self, directory):
        """Serves `directory` on a free loopback port for the test's length,
        as another site would; returns the port once it answers."""
        port = free_port()
        site = subprocess.Popen([sys.executable, "-m", "http.server", str(port), "--bind", "127.0.0.1",
                                 "--directory", directory], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(site.wait)
        self.addCleanup(site.terminate)
        deadline = time.monotonic() + 60  # a guard against a server that never starts
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return port
            except OSError:
                self.assertLess(time.monotonic(), deadline, "the other site never served")
                time.sleep(0.05)

    def run(self, result=None):
        failures = len(result.failures) + len(result.errors) if result else 0
        outcome = super().run(result)
        if result and len(result.failures) + len(result.errors) > failures:
            print("\n--- page console ---\n" + "\n".join(getattr(self, "console", [])), file=sys.stderr)
        return outcome


class MainPageInChromium(PageTestCase):
    def setUp(self):
        self.start_serving(ARGS.exe, ARGS.source)

    def test_settings_models_and_a_demo_button(self):
        b = self.browser
        try:
            b.send("Page.navigate", url=self.page_url(self.prog.port, "/"))
            b.wait_for("document.readyState === 'complete' && !!document.getElementById('settings-form')",
                       "the settings form")
            # The model list and the servo models it offers in the settings.
            models = b.wait_for("""(() => { const items = [...document.querySelectorAll('#model-list li')];
                return items.length >= 6 && items.map((li) => li.textContent); })()""", "the model list")
            self.assertTrue(models[0].startswith("i2c_adapter: "), models)
            self.assertTrue(any(m.startswith("servodrive: ") and "mg996" in m for m in models), models)
            options = b.eval("[...document.querySelectorAll('#servo-model option')].map((o) => o.value)")
            self.assertIn("mg90s", options)
            # The gamepad settings come from their route.
            b.wait_for("document.querySelectorAll('#gamepad-device option').length > 0", "the gamepad list")
            b.wait_for("document.getElementById('server-status').textContent === 'доступен'", "the server as available")
            # The session's reply puts the live control above the demo buttons
            # and moves them down: a click aimed before that lands elsewhere.
            b.wait_for("!!gripton.session && !!document.getElementById('servos')", "the live control")

            # A demo button: the page shows what the route answered.
            _, _, data = request(self.prog.port, "GET", "/vexo/start_position")
            env = json.loads(data)
            ok = env["status"] == 1 and not (isinstance(env["data"], dict) and env["data"].get("success") is False)
            label = b.eval("document.getElementById('demo-start-position').textContent")
            if ok:
                expected = label + ": готово"
            elif env["status"] != 1:
                expected = env["error_text"]
            else:
                expected = env["data"]["error"]
            self.assertEqual(b.eval("document.getElementById('demo-status').textContent"), "")
            b.click("#demo-start-position")
            shown = b.wait_for("""(() => { const t = document.getElementById('demo-status').textContent;
                return t && !t.endsWith('выполняется…') && t; })()""", "the demo's reply")
            self.assertEqual(shown, expected)
            self.assertEqual(b.eval("document.getElementById('demo-status').classList.contains('error')"), not ok)
            print("screenshot:", b.screenshot("gripton-main-page"), file=sys.stderr)
        finally:
            self.console = b.console

    def test_blockly_page_runs_a_script(self):
        b = self.browser
        try:
            b.send("Page.navigate", url=self.page_url(self.prog.port, "/blockly"))
            b.wait_for("document.readyState === 'complete' && !!document.getElementById('program-form')",
                       "the program form")
            self.assertEqual(b.eval("document.getElementById('client-address').textContent"),
                             f"localhost:{self.prog.port}")
            b.eval("document.getElementById('code').value = 'var answer = 6 * 7;'")
            b.click("#run")
            shown = b.wait_for("""(() => { const t = document.getElementById('run-status').textContent;
                return t && t !== 'выполняется…' && t; })()""", "the run's reply")
            self.assertEqual(shown, "Программа выполнена")
            result = json.loads(b.eval("document.getElementById('result').textContent"))
            self.assertEqual(result["error_js"], "")
        finally:
            self.console = b.console


class CloudSwitchInChromium(PageTestCase):
    """The cloud switch against a service that cannot be reached: the route
    answers success and the failure comes as a system event."""

    def setUp(self):
        self.start_serving(ARGS.exe, ARGS.source, settings={
            "ServiceConnectorSettings": {"Host": "127.0.0.1", "Port": free_port()}})

    def test_a_failed_connect_turns_the_switch_off(self):
        b = self.browser
        try:
            b.send("Network.enable")
            b.send("Page.navigate", url=self.page_url(self.prog.port, "/"))
            b.wait_for("document.readyState === 'complete' && !!document.getElementById('service-switch')",
                       "the cloud switch")
            deadline = time.monotonic() + WAIT
            while not any("/connection/systemfeedback" in u for u in b.open_sockets):
                self.assertLess(time.monotonic(), deadline, "the system events socket never opened")
                b.eval("0")  # lets the DevTools events in
                time.sleep(0.05)
            self.assertFalse(b.eval("document.getElementById('service-switch').checked"))
            # Counts the route's replies once the page has acted on them.
            b.eval("""(() => { const original = call; window.replies = 0;
                window.call = async (...args) => { const r = await original(...args);
                    setTimeout(() => { window.replies++; }, 0); return r; }; })()""")
            b.click("#service-switch")
            b.wait_for("window.replies === 1", "the route's reply")
            shown = b.wait_for("""(() => { const r = document.getElementById('service-reply');
                return r.classList.contains('error') && r.textContent; })()""", "the link's error")
            self.assertTrue(shown.startswith("не удалось подключить устройство к сервису удаленного доступа: "), shown)
            self.assertFalse(b.eval("document.getElementById('service-switch').checked"),
                             "the switch does not say the link is on")
            self.assertEqual(b.eval("document.getElementById('service-reply').textContent"), shown)
        finally:
            self.console = b.console


class MainPageByNameInChromium(MainPageInChromium):
    """The same, with the device reached by its ".local" name, where the
    browser sends no fetch metadata, and pages that send no referrer."""

    HOST = DEVICE_NAME
    NO_REFERRER = True


class CloudSwitchByNameInChromium(CloudSwitchInChromium):
    HOST = DEVICE_NAME
    NO_REFERRER = True


class CrossSitePageInChromium(PageTestCase):
    """A page of another site, open in the same browser, reaches none of
    the routes that act: neither as an image, nor by fetch, nor by form."""

    def setUp(self):
        self.start_serving(ARGS.exe, ARGS.source)

    def test_other_site_cannot_act(self):
        device = f"http://127.0.0.1:{self.prog.port}"
        page = f"""<!doctype html><title>elsewhere</title>
<img src="{device}/vexo/start_position">
<img src="{device}/position">
<script>
window.done = Promise.allSettled([
  fetch("{device}/vexo/demo_easy", {{mode: "no-cors"}}),
  fetch("{device}/session", {{mode: "no-cors", method: "POST", body: "{{}}"}}),
  fetch("{device}/service/disconnect", {{mode: "no-cors", credentials: "include"}}),
]).then(() => "settled");
</script>"""
        site_dir = tempfile.mkdtemp(prefix="grc-elsewhere-")
        self.addCleanup(shutil.rmtree, site_dir, True)
        with open(os.path.join(site_dir, "index.html"), "w") as f:
            f.write(page)
        # The other site: a plain static server under another name and port.
        other_port = self.serve_site(site_dir)
        b = self.browser
        try:
            b.send("Network.enable")
            b.send("Page.navigate", url=f"http://localhost:{other_port}/")
            b.wait_for("document.readyState === 'complete' && window.done", "the other page")
            self.assertEqual(b.eval("window.done"), "settled")
            # Images may still be loading after the fetches settled.
            b.wait_for(f"""performance.getEntriesByType('resource')
                .filter((e) => e.name.startsWith({json.dumps(device)})).length >= 5""", "all five requests")
            b.wait_for(f"""(async () => {{ await new Promise((r) => setTimeout(r, 100)); return true; }})()""",
                       "a pause for the network events")
            reached = {url[len(device):]: status for url, status in b.responses().items() if url.startswith(device)}
            self.assertEqual(reached, {path: 403 for path in (
                "/vexo/start_position", "/position", "/vexo/demo_easy", "/session", "/service/disconnect")})
        finally:
            self.console = b.console


if __name__ == "__main__":
    main(globals())
