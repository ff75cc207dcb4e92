"""The demos on the main page in headless Chromium against the running
program on a virtual arm of four servos: after a new servo count is saved from
the page, the cycle demo plays for the arm that is running, and once stopped
it shows its end as the end of the demo, not as an error."""

import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app"))
sys.path.insert(0, HERE)
from process_fixture import main, request  # noqa: E402
from web_page_browser_test import PageTestCase  # noqa: E402

ARGS = None
WAIT = 60  # seconds: a guard against a hung peer, not a measurement
BUSY = "в данный момент выполняется другая программа"
STATUS = "document.getElementById('demo-status')"


class DemosInChromium(PageTestCase):
    def setUp(self):
        self.start_serving(ARGS.exe, ARGS.source, settings={"GTDeviceConfig": {"ServodriveCount": 4}})

    def status(self):
        return self.browser.eval(f"[{STATUS}.textContent, {STATUS}.classList.contains('error')]")

    def start_cycle(self, label):
        """Clicks the cycle's button until the cycle plays; a probe from here
        that is refused shows it playing (a probe that comes first makes the
        page's cycle be refused: it is clicked again)."""
        b = self.browser
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            b.eval(f"{STATUS}.textContent = ''")
            b.click("#demo-cycle")
            b.wait_for(f"{STATUS}.textContent", "the cycle as clicked")
            while time.monotonic() < deadline:
                text, _ = self.status()
                if text != label + ": выполняется…":
                    break
                _, _, data = request(self.prog.port, "GET", "/vexo/demo_easy")
                probe = json.loads(data)
                if (probe["status"], probe["error_text"]) == (0, BUSY):
                    text, _ = self.status()
                    if text == label + ": выполняется…":
                        return
            text, _ = self.status()
            self.assertEqual(text, BUSY, "the cycle ended by itself")
        self.fail("the cycle never played")

    def test_saved_count_and_stopped_cycle(self):
        b = self.browser
        try:
            b.send("Page.navigate", url=f"http://127.0.0.1:{self.prog.port}/")
            b.wait_for("document.readyState === 'complete' && !document.getElementById('settings-fields').disabled",
                       "the current settings")
            # A new count, saved from the page, applies after a restart.
            b.eval("document.getElementById('servodrive-count').value = '6'")
            b.click("#settings-form button[type=submit]")
            shown = b.wait_for("""(() => { const r = document.getElementById('settings-reply');
                return r.textContent && [r.textContent, r.classList.contains('error')]; })()""", "the save's reply")
            self.assertEqual(shown, ["Настройки сохранены", False])

            # The cycle plays for the four servos that are running until stopped.
            label = b.eval("document.getElementById('demo-cycle').textContent")
            self.start_cycle(label)
            # The stop's own reply shows first; the cycle's end then follows.
            stop = b.eval("document.getElementById('demo-stop').textContent")
            b.click("#demo-stop")
            deadline = time.monotonic() + WAIT
            while self.status()[0] in ("", label + ": выполняется…", stop + ": выполняется…", stop + ": готово"):
                self.assertLess(time.monotonic(), deadline, f"the page never showed the cycle's end: {self.status()}")
                time.sleep(0.05)
            self.assertEqual(self.status(), [label + ": выполнение программы остановлено", False])
        finally:
            self.console = b.console


if __name__ == "__main__":
    main(globals())
