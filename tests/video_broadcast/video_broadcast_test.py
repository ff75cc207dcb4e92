"""Camera broadcasts of the real program end to end: its cameras come from
the grtestcamera GStreamer plugin (files the test plugs and unplugs), its
cloud link from the fake cloud service, its publisher tokens from the fake
token service, and its room from the fake LiveKit server, whose werift peer
receives the VP8 frames over coturn. The page's routes start, change and stop
the broadcast; the system events arrive on the system feedback socket."""

import argparse
import contextlib
import json
import os
import signal
import sys
import threading
import time
import unittest

import websocket  # Debian's python3-websocket

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "gripton_remote_control", "app"))
sys.path.insert(0, os.path.join(HERE, "..", "support", "py"))
from process_fixture import MainProgram, request  # noqa: E402
from video_peers import Cameras, FakeCloud, FakeLivekit, TokenService, Turn  # noqa: E402

ARGS = None
WAIT = 20  # seconds any one expected event may take
KEY = "APIkeyE2E"
SECRET = "a-secret-long-enough-for-hs256-signing"
PIN = "1234"
ROOM = "room-" + PIN
DEVICE_TURN_USER = "deviceuser"  # the program's relay user (the join response's)


class Rig:
    """The program with every peer of a broadcast; close() ends them all."""

    def __init__(self, exe, source, camera_plugin, index_html=None, env=None):
        """`env`: further variables for the program's environment."""
        self._stack = contextlib.ExitStack()
        try:
            self._start(exe, source, camera_plugin, index_html, env or {})
        except BaseException:
            self._stack.close()
            raise

    def _start(self, exe, source, camera_plugin, index_html, env):
        push = self._stack.callback
        source = os.path.abspath(source)
        self.cameras = Cameras(camera_plugin)
        push(self.cameras.close)
        # The media server's own peer and the program relay as different
        # users, so the relay's log tells the program's allocations apart.
        self.turn = Turn("turnuser", "turn+pass/=", more={DEVICE_TURN_USER: "device+pass/="})
        push(self.turn.close)
        support = os.path.join(source, "tests", "support")
        self.livekit = FakeLivekit(os.path.join(support, "fake_livekit", "fake_livekit.js"), KEY, SECRET,
                                   cwd=os.path.join(source, "tests"))
        push(self.livekit.close)
        self.livekit.do({"cmd": "sfu", "iceServers": self.turn.ice})
        self.livekit.do({"cmd": "rooms", "iceServers": self.turn.ice_for(DEVICE_TURN_USER, "device+pass/=")})
        self.tokens = TokenService(os.path.join(source, "gripton_remote_control", "video_translator", "auth_service",
                                                "fake_token_service.py"), KEY, SECRET)
        push(self.tokens.close)
        self.cloud = FakeCloud(os.path.join(support, "fake_cloud", "fake_cloud.js"), cwd=os.path.join(source, "tests"))
        push(self.cloud.close)
        self.prog = MainProgram(exe, source, index_html=index_html, settings={
            "ServiceConnectorSettings": {"Host": "127.0.0.1", "Port": self.cloud.port},
            "VideoConfig": {"LivekitUrl": f"ws://127.0.0.1:{self.livekit.port}",
                            "AuthUrl": f"http://127.0.0.1:{self.tokens.port}/publisher",
                            "LivekitApiKey": KEY, "LivekitApiSecret": SECRET},
        })
        push(self.prog.cleanup)
        self.prog.start(env={**self.cameras.env, **env}, output_file=True)
        push(self.prog.stop)
        if not self.prog.wait_ready():
            raise AssertionError("the program is not serving:\n" + self.prog.stop()[1][-3000:])
        self.port = self.prog.port
        self.sid = None

    def close(self):
        self._stack.close()

    def connect_cloud(self):
        """Opens the cloud link and hands the device its pin, as the service
        does after the handshake."""
        st, _, data = request(self.port, "GET", "/service/connect")
        assert st == 200 and json.loads(data)["status"] == 1, data
        self.sid = self.cloud.wait_event(lambda e: e.get("event") == "connection", "the device's connection")["sid"]
        self.cloud.push("ROUTING_GROUP", "CONNECTION_DETAILS",
                        json.dumps({"token": PIN, "is_available_new_version": False, "new_version": "",
                                    "new_version_download_link": ""}), sid=self.sid)
        self.cloud.next_data(lambda m: m["data_type"] == "PROGRAMMING_ENABLE", "PROGRAMMING_ENABLE")

    def participant(self, number):
        return f"publisher_{self.sid}_{number}"

    def call(self, method, path, body=None):
        """The envelope of a video route."""
        data = json.dumps(body).encode() if body is not None else None
        st, headers, reply = request(self.port, method, path, data)
        assert st == 200, (path, st, reply)
        return json.loads(reply)

    def ok(self, method, path, body=None):
        """The data of a video route's successful envelope."""
        env = self.call(method, path, body)
        assert (env["status"], env["error_text"]) == (1, ""), (path, env)
        return env["data"]


class SystemEvents:
    """The system feedback socket of one "/session"."""

    def __init__(self, port):
        st, _, data = request(port, "GET", "/session")
        token = json.loads(data)["data"]["session_token"]
        self.ws = websocket.create_connection(f"ws://127.0.0.1:{port}/connection/systemfeedback?session={token}",
                                              timeout=1, suppress_origin=True)
        self.seen = []

    def next(self, pred, what, wait=WAIT):
        """The next record that satisfies `pred`; those before it are skipped."""
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            try:
                frame = json.loads(self.ws.recv())
            except websocket.WebSocketTimeoutException:
                continue
            self.seen.append(frame)
            if pred(frame):
                return frame
        raise AssertionError(f"no system event {what}; saw {[f.get('event') for f in self.seen[-10:]]}")

    def event(self, name, pred=lambda f: True, wait=WAIT):
        return self.next(lambda f: f.get("event") == name and pred(f), name, wait)

    def close(self):
        self.ws.close(timeout=1)


def source(number, name, selected=False):
    return {"id": number, "name": name, "width": 320, "height": 240, "selected": selected}


class Broadcast(unittest.TestCase):
    def setUp(self):
        self.rig = Rig(ARGS.exe, ARGS.source, ARGS.camera_plugin)
        self.addCleanup(self.rig.close)
        self.addCleanup(self.keep_log)

    def keep_log(self):
        rig = self.rig
        rig.livekit.drop(lambda e: False)
        seen = [json.dumps({k: v for k, v in e.items() if k in ("event", "method", "identity", "rooms", "request",
                                                                "query")}, ensure_ascii=False)
                for e in rig.livekit.backlog if e.get("event") in ("rooms", "rtc_connect", "rtc_close", "twirp")]
        self.log = rig.prog.log_text()[-6000:] + "\n--- media server ---\n" + "\n".join(seen[-30:])

    def run(self, result=None):
        failures = len(result.failures) + len(result.errors) if result else 0
        outcome = super().run(result)
        if result and len(result.failures) + len(result.errors) > failures:
            print("\n--- program log ---\n" + getattr(self, "log", ""), file=sys.stderr)
        return outcome

    def ready(self, cameras):
        """Plugs `cameras` ({number: name}), opens the cloud link, makes the
        video manager and a system feedback socket that gets its records, and
        lists the cameras once."""
        rig = self.rig
        for number, name in cameras.items():
            rig.cameras.plug(number, name)
        rig.connect_cloud()
        self.assertEqual(rig.ok("GET", "/video_stream/init"), {"success": True, "error": ""})
        events = SystemEvents(rig.port)
        self.addCleanup(events.close)
        # The socket joins the fan-out after its handshake: a change while
        # nothing broadcasts announces the state; repeat until one arrives.
        for _ in range(WAIT):
            rig.call("POST", "/video_stream/change", {"sources": [], "main_source_id": -1})
            try:
                events.event("VIDEO_STREAM_STATE", wait=1)
                break
            except AssertionError:
                continue
        else:
            self.fail("the system feedback socket never got a record")
        # The first listing starts the device monitor, which announces every
        # camera already there, as a plug; those come first.
        rig.ok("GET", "/video_stream/state")
        announced = set()
        for _ in rig.cameras.plugged:
            announced.add(events.event("SOURCES_LIST")["message"])
        self.assertEqual(announced, {"Была подключена камера: " + n for n in rig.cameras.plugged.values()})
        return events

    def test_the_pages_start_change_and_stop_with_viewers(self):
        rig = self.rig
        # The media server as a real one behaves: tokens that may subscribe
        # make the subscriber connection primary, host candidates come too.
        rig.tokens.can_subscribe(True)
        rig.livekit.do({"cmd": "host_candidates", "on": True})
        events = self.ready({2: "Cam A", 5: "Cam B"})
        # A second init keeps the manager.
        self.assertEqual(rig.call("GET", "/video_stream/init")["status"], 1)

        state = rig.call("GET", "/video_stream/state")
        self.assertEqual(state["status"], 1, state)
        self.assertEqual(state["data"]["state"], 0)
        self.assertEqual(state["data"]["main_source_id"], -1)
        self.assertEqual(sorted((s["id"], s["name"], s["width"], s["height"], s["selected"])
                                for s in state["data"]["sources"]),
                         [(2, "Cam A", 320, 240, False), (5, "Cam B", 320, 240, False)])
        chosen = rig.call("GET", "/video_stream/default_state")["data"]
        self.assertTrue(chosen["sources"][0]["selected"])
        self.assertFalse(chosen["sources"][1]["selected"])
        first = chosen["sources"][0]
        second = chosen["sources"][1]
        sources = [dict(first), dict(second, selected=False)]

        # Start: one participant for the chosen camera, its frames at the far peer.
        reply = rig.call("POST", "/video_stream/start", {"sources": sources, "main_source_id": first["id"]})
        self.assertEqual(reply["status"], 1, reply)
        self.assertEqual(reply["data"], {"RoomName": ROOM, "Users": [rig.participant(first["id"])]})
        on = events.event("VIDEO_STREAM_STATE")
        self.assertEqual(on["type_message"], "Device")
        self.assertEqual(on["video_stream_state"]["state"], 1)
        self.assertEqual(on["video_stream_state"]["main_source_id"], first["id"])
        self.assertEqual(rig.cloud.next_data(lambda m: m["group_message"] == "MODE_GROUP")["data_type"],
                         "VIDEO_STREAM_ENABLE")
        self.assertEqual(rig.livekit.wait_twirp("CreateRoom")["request"]["name"], ROOM)
        self.assertEqual(rig.livekit.rooms(), {ROOM: [rig.participant(first["id"])]})
        frames = rig.livekit.wait_frames(rig.participant(first["id"]))
        self.assertGreaterEqual(frames["keyFrames"], 1)
        self.assertTrue(frames["timestampStepsOk"])
        self.assertTrue(any(e.get("event") == "sub_ice" and e.get("state") == "connected"
                            for e in rig.livekit.backlog), "the subscriber connection (primary) connected")

        # A viewer's picture loss is answered with a key frame within a frame
        # or two (counted at the far end, with the frames already on their
        # way), not at the encoder's next scheduled one (every 10 frames).
        answers = rig.livekit.key_frame_delays(rig.participant(first["id"]), 8, 0.4)
        print(f"\nkey frame after a picture loss (ms, frames): {answers}", file=sys.stderr)
        self.assertTrue(all(frames <= 4 for _, frames in answers), answers)
        # A viewer that floods requests does not make every frame a key frame.
        who = rig.participant(first["id"])
        rig.livekit.drop(lambda e: e.get("event") == "sfu_rtp")
        before = rig.livekit.wait_frames(who)
        for _ in range(60):
            rig.livekit.command({"cmd": "pli", "identity": who})
            time.sleep(0.02)
        rig.livekit.drop(lambda e: e.get("event") == "sfu_rtp")
        after = rig.livekit.wait_frames(who)
        keys, count = after["keyFrames"] - before["keyFrames"], after["frames"] - before["frames"]
        self.assertLess(keys * 2, count, (keys, count))

        # A second start while broadcasting: the camera streams already, so
        # its probe fails; the broadcast goes on untouched.
        again = rig.call("POST", "/video_stream/start", {"sources": sources, "main_source_id": first["id"]})
        self.assertEqual((again["status"], again["error_text"]), (0, "Не удалось запустить видеотрансляцию"))
        self.assertTrue(events.event("VIDEO_STREAM_ERROR")["error"]["text"].endswith("Код ошибки: 0104-002"))
        self.assertEqual(rig.livekit.rooms(), {ROOM: [rig.participant(first["id"])]})
        rig.livekit.drop(lambda e: e.get("event") == "sfu_rtp")
        rig.livekit.wait_frames(rig.participant(first["id"]))

        # Change to both cameras: the second joins and publishes too.
        both = [dict(first), dict(second, selected=True)]
        reply = rig.call("POST", "/video_stream/change", {"sources": both, "main_source_id": second["id"]})
        self.assertEqual(reply["status"], 1, reply)
        self.assertEqual(reply["data"], {"Users": [rig.participant(first["id"]), rig.participant(second["id"])]})
        announced = events.event("VIDEO_STREAM_STATE")["video_stream_state"]
        self.assertEqual([s["selected"] for s in announced["sources"]], [True, True])
        update = rig.cloud.next_data(lambda m: m["data_type"] == "VIDEO_STREAM_UPDATE")
        self.assertEqual(json.loads(update["data"]), {
            "room_name": ROOM, "cameras": [{"participant_name": rig.participant(first["id"])},
                                           {"participant_name": rig.participant(second["id"])}],
            "main_camera_name": rig.participant(second["id"])})
        rig.livekit.wait_frames(rig.participant(second["id"]))
        self.assertEqual(sorted(rig.livekit.rooms()[ROOM]),
                         sorted([rig.participant(first["id"]), rig.participant(second["id"])]))

        # Viewers admitted and refused by the cloud service.
        rig.cloud.push("VIDEO_GROUP", "CONNECTION_REQUEST", sid=rig.sid)
        accepted = rig.cloud.next_data(lambda m: m["data_type"] == "CONNECTION_ACCEPTED")
        self.assertEqual(accepted["group_message"], "MODE_GROUP")
        self.assertEqual(json.loads(accepted["data"]), {
            "room_name": ROOM, "cameras": [{"participant_name": rig.participant(first["id"])},
                                           {"participant_name": rig.participant(second["id"])}],
            "main_camera_name": rig.participant(second["id"])})
        rig.cloud.push("VIDEO_GROUP", "CONNECTION_DENIED", sid=rig.sid)
        denied = rig.cloud.next_data(lambda m: m["data_type"] == "CONNECTION_DENIED")
        self.assertEqual(json.loads(denied["data"]), {"message": "Отказано в доступе"})

        # Change to the second camera only: the first leaves the room.
        only = [dict(first, selected=False), dict(second, selected=True)]
        reply = rig.call("POST", "/video_stream/change", {"sources": only, "main_source_id": second["id"]})
        self.assertEqual(reply["data"], {"Users": [rig.participant(second["id"])]})
        announced = events.event("VIDEO_STREAM_STATE")["video_stream_state"]
        self.assertEqual((announced["state"], [s["selected"] for s in announced["sources"]]), (1, [False, True]))
        self.assertEqual(rig.livekit.rooms(), {ROOM: [rig.participant(second["id"])]})

        # Stop: the room goes, the state and the mode say so.
        self.assertEqual(rig.ok("GET", "/video_stream/stop"), {"success": True, "error": ""})
        off = events.event("VIDEO_STREAM_STATE")
        self.assertEqual(off["video_stream_state"]["state"], 0)
        rig.livekit.wait_twirp("DeleteRoom")
        self.assertEqual(rig.livekit.rooms(), {})
        self.assertEqual(rig.cloud.next_data(lambda m: m["data_type"] == "VIDEO_STREAM_DISABLE")["group_message"],
                         "MODE_GROUP")
        self.assertEqual(rig.call("GET", "/video_stream/state")["data"]["state"], 0)
        # The device's own removals are no lost server.
        with self.assertRaises(AssertionError):
            events.event("VIDEO_STREAM_ERROR", wait=1)


    def test_cameras_plugged_and_unplugged_during_a_broadcast(self):
        rig = self.rig
        events = self.ready({1: "Cam A", 3: "Cam B"})
        listed = rig.ok("GET", "/video_stream/state")["sources"]
        both = sorted((dict(s, selected=True) for s in listed), key=lambda s: s["id"])

        # A camera plugged while a start waits for its tokens: the listing
        # does not wait for the start, so the camera is announced at once,
        # not selected; the start then completes as it was asked.
        rig.tokens.hold(True)
        started = {}
        starting = threading.Thread(target=lambda: started.update(
            reply=rig.call("POST", "/video_stream/start", {"sources": both, "main_source_id": 3})))
        starting.start()
        try:
            rig.livekit.wait_twirp("CreateRoom")
            rig.cameras.plug(6, "Cam C")
            plugged = events.event("SOURCES_LIST")
            self.assertTrue(starting.is_alive(), "announced while the start waits")
        finally:
            rig.tokens.hold(False)
            starting.join(60)
        self.assertEqual(plugged["message"], "Была подключена камера: Cam C")
        self.assertEqual(plugged["type_message"], "Device")
        state = plugged["video_stream_state"]
        self.assertEqual(state["state"], 0)
        self.assertEqual([(s["id"], s["selected"]) for s in state["sources"]], [(1, True), (3, True), (6, False)])
        self.assertEqual(started["reply"]["status"], 1, started)
        self.assertEqual(sorted(started["reply"]["data"]["Users"]), sorted([rig.participant(1), rig.participant(3)]))
        on = events.event("VIDEO_STREAM_STATE", lambda f: f["video_stream_state"]["state"] == 1)
        self.assertEqual([(s["id"], s["selected"]) for s in on["video_stream_state"]["sources"]],
                         [(1, True), (3, True), (6, False)])
        rig.livekit.wait_frames(rig.participant(1))
        self.assertEqual(sorted(rig.livekit.rooms()[ROOM]), sorted([rig.participant(1), rig.participant(3)]))

        # The main camera goes: its participant leaves, the other publishes on
        # and the cloud service hears of the remaining camera.
        rig.cameras.unplug(3)
        unplugged = events.event("SOURCES_LIST")
        self.assertEqual(unplugged["message"], "Была отключена камера: Cam B")
        state = unplugged["video_stream_state"]
        self.assertEqual((state["state"], state["main_source_id"]), (1, -1))
        self.assertEqual([s["id"] for s in state["sources"]], [1, 6])
        self.assertEqual(rig.livekit.rooms(), {ROOM: [rig.participant(1)]})
        update = rig.cloud.next_data(lambda m: m["data_type"] == "VIDEO_STREAM_UPDATE")
        self.assertEqual(json.loads(update["data"]), {"room_name": ROOM,
                                                      "cameras": [{"participant_name": rig.participant(1)}],
                                                      "main_camera_name": "none"})
        rig.livekit.drop(lambda e: e.get("event") == "sfu_rtp")
        rig.livekit.wait_frames(rig.participant(1))

        # The media server restarts: the device's resume meets a server that
        # no longer knows it (a fresh join), so it joins anew and publishes
        # again instead of sending into nothing.
        rig.livekit.do({"cmd": "restart", "downMs": 1000})
        rig.livekit.drop(lambda e: e.get("event") == "sfu_rtp")
        rig.livekit.wait_frames(rig.participant(1))
        self.assertEqual(rig.livekit.rooms(), {ROOM: [rig.participant(1)]})

        # The last selected camera goes: the broadcast stops by itself.
        rig.cameras.unplug(1)
        stopped = events.event("VIDEO_STREAM_STATE")
        self.assertEqual(stopped["video_stream_state"]["state"], 0)
        self.assertEqual(events.event("SOURCES_LIST")["message"], "Была отключена камера: Cam A")
        rig.livekit.wait_twirp("DeleteRoom")
        self.assertEqual(rig.livekit.rooms(), {})
        rig.cloud.next_data(lambda m: m["data_type"] == "VIDEO_STREAM_DISABLE", "VIDEO_STREAM_DISABLE")
        state = rig.ok("GET", "/video_stream/state")
        self.assertEqual((state["state"], [s["name"] for s in state["sources"]]), (0, ["Cam C"]))

        # The program ends cleanly in the middle of a broadcast.
        cam_c = {"sources": [dict(state["sources"][0], selected=True)], "main_source_id": 6}
        rig.ok("POST", "/video_stream/start", cam_c)
        rig.livekit.wait_frames(rig.participant(6))

        # The server sends the only camera away (an administrator removed it):
        # its broadcast ends, the page and the cloud service hear of it, and a
        # later stop succeeds.
        rig.livekit.do({"cmd": "remove", "room": ROOM, "identity": rig.participant(6)})
        lost = events.event("VIDEO_STREAM_ERROR")
        self.assertIn("камера 6", lost["error"]["text"])
        self.assertEqual(events.event("VIDEO_STREAM_STATE")["video_stream_state"]["state"], 0)
        rig.cloud.next_data(lambda m: m["data_type"] == "VIDEO_STREAM_DISABLE", "VIDEO_STREAM_DISABLE")
        self.assertEqual(rig.ok("GET", "/video_stream/state")["state"], 0)
        self.assertEqual(rig.ok("GET", "/video_stream/stop"), {"success": True, "error": ""})

        rig.ok("POST", "/video_stream/start", cam_c)
        rig.livekit.drop(lambda e: e.get("event") == "sfu_rtp")
        rig.livekit.wait_frames(rig.participant(6))
        status, out, _ = rig.prog.stop(timeout=WAIT)
        self.assertEqual(status, 0, out[-3000:])

    def test_failed_starts_leave_nobody_in_the_room_and_are_announced(self):
        rig = self.rig
        rig.cameras.plug(7, "Busy Cam", busy=True)
        events = self.ready({2: "Cam A", 4: "Cam B"})
        listed = {s["id"]: s for s in rig.ok("GET", "/video_stream/state")["sources"]}

        # Only a camera that cannot be opened is chosen: no room is made.
        reply = rig.call("POST", "/video_stream/start",
                         {"sources": [dict(listed[7], selected=True)], "main_source_id": 7})
        self.assertEqual((reply["status"], reply["error_text"]), (0, "Не удалось запустить видеотрансляцию"))
        error = events.event("VIDEO_STREAM_ERROR")
        self.assertEqual(error["type_message"], "Device")
        self.assertTrue(error["error"]["text"].endswith("Код ошибки: 0104-002"), error)
        self.assertEqual(rig.livekit.rooms(), {})

        # The token service refuses the second camera: the first one, already
        # publishing, leaves the room again and the start fails.
        rig.tokens.refuse(4)
        two = [dict(listed[2], selected=True), dict(listed[4], selected=True)]
        reply = rig.call("POST", "/video_stream/start", {"sources": two, "main_source_id": 2})
        self.assertEqual((reply["status"], reply["error_text"]), (0, "Не удалось запустить видеотрансляцию"))
        self.assertIn("источник 4 не допущен", events.event("VIDEO_STREAM_ERROR")["error"]["text"])
        self.assertEqual(rig.livekit.rooms(), {ROOM: []})
        self.assertEqual(rig.ok("GET", "/video_stream/state")["state"], 0)

        # Once the service admits it, the same start succeeds.
        rig.tokens.refuse()
        started = rig.ok("POST", "/video_stream/start", {"sources": two, "main_source_id": 2})
        self.assertEqual(started["Users"], [rig.participant(2), rig.participant(4)])
        rig.livekit.wait_frames(rig.participant(4))

        # A camera added back while the room cannot be found: the change
        # fails with the room error and nobody joins.
        one = [dict(listed[2], selected=True), dict(listed[4], selected=False)]
        self.assertEqual(rig.ok("POST", "/video_stream/change", {"sources": one, "main_source_id": 2}),
                         {"Users": [rig.participant(2)]})
        rig.livekit.do({"cmd": "twirp_reply", "method": "ListRooms", "json": {"rooms": []}})
        reply = rig.call("POST", "/video_stream/change", {"sources": two, "main_source_id": 2})
        self.assertEqual((reply["status"], reply["error_text"]), (0, "Не удалось изменить источники видеотрансляции"))
        self.assertTrue(events.event("VIDEO_STREAM_ERROR")["error"]["text"].endswith("Код ошибки: 0105-006"))
        self.assertEqual(rig.livekit.rooms(), {ROOM: [rig.participant(2)]})
        rig.livekit.do({"cmd": "twirp_reply", "method": "ListRooms"})
        rig.ok("GET", "/video_stream/stop")
        self.assertEqual(rig.livekit.rooms(), {})

        # A media server that takes the signalling socket and never answers:
        # the start fails at its bound and the state answers meanwhile.
        rig.livekit.do({"cmd": "stall_join", "on": True})
        started = {}
        starting = threading.Thread(target=lambda: started.update(
            reply=rig.call("POST", "/video_stream/start", {"sources": one, "main_source_id": 2})))
        starting.start()
        try:
            rig.livekit.wait_event(lambda e: e.get("event") == "rtc_stalled", "a stalled join")
            state = rig.call("GET", "/video_stream/state")
            self.assertTrue(starting.is_alive(), "the state answered while the start waits")
            self.assertEqual((state["status"], state["data"]["state"]), (1, 0))
        finally:
            starting.join(60)
        self.assertEqual((started["reply"]["status"], started["reply"]["error_text"]),
                         (0, "Не удалось запустить видеотрансляцию"))
        self.assertIn("could not connect after timeout", events.event("VIDEO_STREAM_ERROR")["error"]["text"])
        self.assertEqual(rig.livekit.rooms(), {ROOM: []})
        rig.livekit.do({"cmd": "stall_join", "on": False})

        # No camera left: the state fails with an envelope and the event.
        for number in (2, 4, 7):
            rig.cameras.unplug(number)
        for _ in range(3):
            events.event("SOURCES_LIST", lambda f: f["message"].startswith("Была отключена камера: "))
        state = rig.call("GET", "/video_stream/state")
        self.assertEqual((state["status"], state["error_text"]), (0, "Не удалось получить состояние видеотрансляции"))
        self.assertEqual(events.event("VIDEO_STREAM_ERROR")["error"]["text"],
                         "камеры не подключены к этому ПК: Код ошибки: 0103-001")

    def relayed_allocations_gone(self, wait):
        """Whether the relay holds no allocation of the program's within
        `wait` seconds (asked every 50 ms)."""
        deadline = time.monotonic() + wait
        while self.rig.turn.allocations(DEVICE_TURN_USER):
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)
        return True

    def test_a_stop_leaves_no_allocation_on_the_relay(self):
        rig = self.rig
        rig.tokens.can_subscribe(True)  # the subscriber connection relays too
        self.ready({2: "Cam A", 4: "Cam B"})
        listed = rig.ok("GET", "/video_stream/state")["sources"]
        chosen = {"sources": [dict(s, selected=True) for s in listed], "main_source_id": 2}
        for cycle in range(2):
            rig.ok("POST", "/video_stream/start", chosen)
            for number in (2, 4):
                rig.livekit.wait_frames(rig.participant(number))
            # At least one allocation per camera while it broadcasts.
            self.assertGreaterEqual(len(rig.turn.allocations(DEVICE_TURN_USER)), 2, cycle)
            rig.ok("GET", "/video_stream/stop")
            # The relay deletes an allocation on its next tick (about a second)
            # after the refresh with lifetime 0; kept, one would last minutes.
            self.assertTrue(self.relayed_allocations_gone(5), (cycle, rig.turn.allocations(DEVICE_TURN_USER)))

        # A relay that stops answering does not hold the stop: its wait for
        # the relay is bounded.
        one = {"sources": [dict(listed[0], selected=True)], "main_source_id": listed[0]["id"]}
        rig.ok("POST", "/video_stream/start", one)
        rig.livekit.wait_frames(rig.participant(listed[0]["id"]))
        os.kill(rig.turn.proc.pid, signal.SIGSTOP)
        try:
            self.assertEqual(rig.ok("GET", "/video_stream/stop"), {"success": True, "error": ""})
        finally:
            os.kill(rig.turn.proc.pid, signal.SIGCONT)

    def forgotten(self, rig):
        """The state route's answer once the video manager is gone (asked
        every 50 ms, WAIT seconds at most), or the last one."""
        deadline = time.monotonic() + WAIT
        while True:
            env = rig.call("GET", "/video_stream/state")
            answer = (env["status"], env["error_text"])
            if "не инициализирован" in answer[1] or time.monotonic() > deadline:
                return answer
            time.sleep(0.05)

    def test_the_end_of_the_cloud_link_stops_the_broadcast_and_forgets_the_pin(self):
        rig = self.rig
        events = self.ready({2: "Cam A"})
        listed = rig.ok("GET", "/video_stream/state")["sources"]
        chosen = {"sources": [dict(listed[0], selected=True)], "main_source_id": 2}
        self.assertEqual(rig.ok("POST", "/video_stream/start", chosen)["RoomName"], ROOM)
        rig.livekit.wait_frames(rig.participant(2))

        # The service ends the session: the broadcast stops, the room goes and
        # the video manager with the old pin is forgotten.
        rig.cloud.push("ROUTING_GROUP", "DISCONNECTION_DETAILS", "", sid=rig.sid)
        events.event("VIDEO_STREAM_STATE", lambda f: f["video_stream_state"]["state"] == 0)
        rig.livekit.wait_twirp("DeleteRoom")
        self.assertEqual(rig.livekit.rooms(), {})
        # The manager is forgotten once the message's handling ends, after the
        # stop that the events above show: asked again until it is gone.
        forgotten = (0, "Не удалось получить состояние видеотрансляции: менеджер видеотрансляции не инициализирован")
        self.assertEqual(self.forgotten(rig), forgotten)

        # The service's disconnection closes the link too.
        old_sid = rig.sid
        rig.cloud.wait_event(lambda e: e.get("event") == "disconnect" and e.get("sid") == old_sid,
                             "the end of the link")

        # A new link with a new pin: a new manager, a new room.
        st, _, data = request(rig.port, "GET", "/service/connect")
        self.assertEqual((st, json.loads(data)["status"]), (200, 1), data)
        rig.sid = rig.cloud.wait_event(lambda e: e.get("event") == "connection" and e.get("sid") != old_sid,
                                       "the device's new connection")["sid"]
        rig.cloud.push("ROUTING_GROUP", "CONNECTION_DETAILS", json.dumps({"token": "5678"}), sid=rig.sid)
        rig.cloud.next_data(lambda m: m["data_type"] == "PROGRAMMING_ENABLE", "PROGRAMMING_ENABLE")
        rig.ok("GET", "/video_stream/init")
        listed = rig.ok("GET", "/video_stream/state")["sources"]
        chosen = {"sources": [dict(listed[0], selected=True)], "main_source_id": 2}
        self.assertEqual(rig.ok("POST", "/video_stream/start", chosen),
                         {"RoomName": "room-5678", "Users": [rig.participant(2)]})
        self.assertEqual(rig.livekit.rooms(), {"room-5678": [rig.participant(2)]})

        # The link itself drops and the room cannot be deleted: the publishers
        # still leave, and the manager with the old pin is forgotten all the same.
        rig.livekit.do({"cmd": "twirp_error", "method": "DeleteRoom", "status": 500, "code": "internal",
                        "msg": "room store down"})
        rig.cloud.command({"cmd": "drop", "sid": rig.sid})
        rig.livekit.wait_twirp("DeleteRoom")
        self.assertEqual(rig.livekit.rooms(), {"room-5678": []})
        self.assertEqual(self.forgotten(rig), forgotten)


def parse_args():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--camera-plugin", required=True, help="the directory holding the grtestcamera plugin")
    return ap.parse_known_args()


if __name__ == "__main__":
    ARGS, rest = parse_args()
    unittest.main(argv=[sys.argv[0]] + rest)
