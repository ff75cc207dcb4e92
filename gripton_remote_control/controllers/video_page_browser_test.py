"""A camera broadcast started and stopped from the main page in headless
Chromium, against the real program with every peer of a broadcast (see
tests/video_broadcast): the page prepares the video manager, lists and
chooses the camera, starts the broadcast, whose frames reach the media
server's far peer, shows the new state, and stops it again."""

import argparse
import json
import os
import shutil
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "video_broadcast"))
from video_broadcast_test import ROOM, Rig  # noqa: E402
from web_page_browser_test import DEVICE_NAME, Browser, PageTestCase  # noqa: E402

ARGS = None


class BroadcastFromThePage(PageTestCase):
    def setUp(self):
        with open(os.path.join(ARGS.source, "public", "dist", "index.html"), encoding="utf-8") as f:
            self.rig = Rig(ARGS.exe, ARGS.source, ARGS.camera_plugin, index_html=f.read())
        self.addCleanup(self.rig.close)
        shutil.copy(os.path.join(ARGS.source, "public", "dist", "live_control.js"),
                    os.path.join(self.rig.prog.dir, "public", "dist"))
        # The device by its ".local" name, where the browser sends no fetch
        # metadata, and a page that sends no referrer.
        self.browser = Browser(strip_referrer=True)
        self.addCleanup(self.browser.close)

    def reply_after(self, button, what):
        """Clicks `button` and returns the video reply it brings."""
        b = self.browser
        b.eval("document.getElementById('video-reply').textContent = ''")
        b.click(button)
        return b.wait_for("document.getElementById('video-reply').textContent", what)

    def events_named(self, name):
        """The JavaScript count of the page's system events named `name`."""
        return f"""[...document.querySelectorAll('#system-events li')]
            .filter((li) => li.textContent.includes({json.dumps(name)})).length"""

    def test_the_page_starts_and_stops_a_broadcast(self):
        rig, b = self.rig, self.browser
        try:
            rig.cameras.plug(3, "Cam A")
            rig.connect_cloud()
            b.send("Page.navigate", url=f"http://{DEVICE_NAME}:{rig.port}/")
            b.wait_for("document.getElementById('live-status') && "
                       "document.getElementById('live-status').textContent === 'подключено'", "live control")

            self.assertEqual(self.reply_after("#video-init", "the init reply"), "Видеотрансляция готова")
            # The page's system feedback socket joins the fan-out after its
            # handshake: a change while nothing broadcasts announces the
            # state; repeat until the page lists one.
            state_events = self.events_named("VIDEO_STREAM_STATE")
            for _ in range(20):
                self.assertEqual(self.reply_after("#video-change", "the change reply"), "Камеры изменены")
                deadline = time.monotonic() + 1
                while time.monotonic() < deadline and not b.eval(state_events):
                    time.sleep(0.05)
                if b.eval(state_events):
                    break
            before = b.eval(state_events)
            self.assertGreater(before, 0, "the page's system feedback never showed a record")

            self.assertEqual(self.reply_after("#video-state", "the state reply"), "Камеры обновлены")
            self.assertIn("Cam A (320×240)", b.eval("document.getElementById('video-sources').textContent"))
            self.assertFalse(b.eval("document.querySelector('#video-sources input').checked"))
            self.assertEqual(self.reply_after("#video-default", "the default reply"), "Первая камера выбрана")
            self.assertTrue(b.eval("document.querySelector('#video-sources input').checked"))

            self.assertEqual(self.reply_after("#video-start", "the start reply"), "Трансляция начата")
            b.wait_for(f"{state_events} > {before}", "the broadcast's new state")
            rig.livekit.wait_frames(rig.participant(3))
            self.assertEqual(rig.livekit.rooms(), {ROOM: [rig.participant(3)]})

            self.assertEqual(self.reply_after("#video-stop", "the stop reply"), "Трансляция остановлена")
            b.wait_for(f"{state_events} > {before + 1}", "the stopped state")
            self.assertEqual(rig.livekit.rooms(), {})
            print("screenshot:", b.screenshot("gripton-video-page"), file=sys.stderr)
        finally:
            self.console = b.console


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--camera-plugin", required=True)
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
