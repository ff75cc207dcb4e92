"""Live control on the main page in headless Chromium against the running
program on a virtual arm: the page opens a session and its sockets, a servo's
button held down with the mouse (and then with the keyboard) moves the servo,
and the page shows the angle changing."""

import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app"))
sys.path.insert(0, HERE)
from process_fixture import main  # noqa: E402
from web_page_browser_test import DEVICE_NAME, PageTestCase  # noqa: E402
from web_routes_test import serving_program  # noqa: E402

ARGS = None
WAIT = 20


class LiveControlInChromium(PageTestCase):
    def setUp(self):
        self.prog = serving_program(ARGS.exe, ARGS.source)
        self.addCleanup(self.prog.cleanup)
        shutil.copy(os.path.join(ARGS.source, "public", "dist", "live_control.js"),
                    os.path.join(self.prog.dir, "public", "dist"))
        self.prog.start()
        self.assertTrue(self.prog.wait_ready(), "the program is not serving")
        self.addCleanup(self.prog.stop)
        self.browser = self.new_browser()
        self.addCleanup(self.browser.close)

    def angle(self, key):
        return int(self.browser.eval(f"document.getElementById('angle-{key}').textContent"))

    def hold_until_moved(self, key, press, release):
        """Holds the button with `press`, waits until the shown angle leaves
        its value, then releases it; returns (before, after)."""
        b = self.browser
        before = self.angle(key)
        press()
        try:
            moved = b.wait_for(f"""(() => {{ const a = Number(document.getElementById('angle-{key}').textContent);
                return a !== {before} && String(a); }})()""", f"the angle of {key} changing")
        finally:
            release()
        return before, int(moved)

    def test_holding_a_button_moves_the_servo(self):
        b = self.browser
        try:
            b.send("Page.navigate", url=self.page_url(self.prog.port, "/"))
            b.wait_for("document.getElementById('live-status') && "
                       "document.getElementById('live-status').textContent === 'подключено'", "live control")
            # The feedback writer takes its socket just after the handshake:
            # a stop until one comes back shows it is registered.
            b.wait_for("""(async () => { document.getElementById('claw-plus').dispatchEvent(
                new PointerEvent('pointerdown', {pointerId: 1})); document.getElementById('claw-plus')
                .dispatchEvent(new PointerEvent('pointerup', {pointerId: 1}));
                await new Promise((r) => setTimeout(r, 200));
                return document.getElementById('note-claw').textContent === 'остановлен'; })()""",
                       "the claw's feedback")

            # Mouse: press and hold "+" of the claw, release once it moved.
            box = b.eval("""(() => { const e = document.getElementById('claw-plus'); e.scrollIntoView({block: 'center'});
                const r = e.getBoundingClientRect(); return {x: r.x + r.width / 2, y: r.y + r.height / 2}; })()""")
            mouse = lambda kind: b.send("Input.dispatchMouseEvent", type=kind, x=box["x"], y=box["y"],
                                        button="left", clickCount=1)
            before, after = self.hold_until_moved("claw", lambda: mouse("mousePressed"),
                                                  lambda: mouse("mouseReleased"))
            self.assertNotEqual(before, after)
            b.wait_for("document.getElementById('note-claw').textContent === 'остановлен'", "the claw stopping")

            # Keyboard: Space held on the base's "−".
            b.eval("document.getElementById('base_sd-minus').focus()")
            key = lambda kind: b.send("Input.dispatchKeyEvent", type=kind, key=" ", code="Space",
                                      windowsVirtualKeyCode=32, text=" " if kind == "keyDown" else "")
            before, after = self.hold_until_moved("base_sd", lambda: key("keyDown"), lambda: key("keyUp"))
            self.assertNotEqual(before, after)
            b.wait_for("document.getElementById('note-base_sd').textContent === 'остановлен'", "the base stopping")
            self.assertTrue(b.eval("document.getElementById('current-value') !== null"))
            # Live control is what a newcomer sees first; the servo count
            # says when a change takes effect.
            self.assertEqual(b.eval("document.querySelector('main > section').id"), "live-control")
            self.assertIn("после перезапуска", b.eval("document.getElementById('servodrive-count-note').textContent"))
            print("screenshot:", b.screenshot("gripton-live-control"), file=sys.stderr)
        finally:
            self.console = b.console


class LiveControlByNameInChromium(LiveControlInChromium):
    """The same, with the device reached by its ".local" name, where the
    browser sends no fetch metadata, and a page that sends no referrer."""

    HOST = DEVICE_NAME
    NO_REFERRER = True


if __name__ == "__main__":
    main(globals())
