"""The pages, settings, gamepad, calibration, model-list and video routes of
the real main program on a virtual arm: envelopes, status codes, headers and
texts."""

import configparser
import json
import os
import select
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app"))
from process_fixture import MainProgram, main, request  # noqa: E402

ARGS = None

# The user settings of the shipped conf.ini, as "/update/settings" takes them.
CURRENT_USER = {"gui_theme": "2e7d32", "gui_type": "default", "servo_drive_constaint": 2,
                "sound_effect": True, "program_execute_timeout": 60}


def serving_program(exe, source, **kwargs):
    """The main program with the repository's page templates."""
    dist = os.path.join(source, "public", "dist")
    with open(os.path.join(dist, "index.html"), encoding="utf-8") as f:
        prog = MainProgram(exe, source, index_html=f.read(), **kwargs)
    for name in ("blockly.html", "live_control.js"):
        shutil.copy(os.path.join(dist, name), os.path.join(prog.dir, "public", "dist"))
    return prog


class WebRoutes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prog = serving_program(ARGS.exe, ARGS.source)
        cls.prog.start()
        if not cls.prog.wait_ready():
            status, out, err = cls.prog.stop()
            raise AssertionError(f"not serving: status {status}\n{out}\n{err}")
        cls.port = cls.prog.port

    @classmethod
    def tearDownClass(cls):
        cls.prog.stop()
        cls.prog.cleanup()

    def call(self, method, path, body=None):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        return request(self.port, method, path, body=body)

    def envelope(self, method, path, body=None, status=200):
        st, headers, data = self.call(method, path, body)
        self.assertEqual(st, status, (path, data))
        self.assertEqual(headers.get("content-type"), "application/json", path)
        self.assertTrue(data.endswith(b"}\n"), (path, data))
        env = json.loads(data)
        self.assertEqual(list(env), ["protocol_version", "status", "error_text", "data"])
        self.assertEqual(env["protocol_version"], "1.0.0")
        return env

    def conf(self):
        parser = configparser.ConfigParser(interpolation=None, comment_prefixes=(";", "#"))
        parser.optionxform = str
        parser.read(os.path.join(self.prog.dir, "conf", "conf.ini"), encoding="utf-8")
        return parser

    def test_pages(self):
        for path in ("/", "/nothing", "/session/"):
            st, headers, page = self.call("GET", path)
            self.assertEqual((st, headers.get("content-type")), (200, "text/html; charset=utf-8"), path)
            text = page.decode()
            for marker in ('id="settings-form"', 'id="model-list"', 'data-demo="/vexo/demo_easy"',
                           'id="service-switch"', 'id="video-start"', 'id="live-control"'):
                self.assertIn(marker, text)
            self.assertNotIn("{{", text)
            self.assertTrue(text.startswith("<!doctype html>"), text[:40])
        st, headers, page = self.call("GET", "/blockly")
        self.assertEqual((st, headers.get("content-type")), (200, "text/html; charset=utf-8"))
        text = page.decode()
        self.assertIn(f'<dd id="client-address">localhost:{self.port}</dd>', text)
        self.assertIn('<dd id="client-mode">2</dd>', text)
        # In the script the parameters are JSON: numbers as numbers.
        start = text.index("const params = ") + len("const params = ")
        params = json.JSONDecoder().raw_decode(text[start:].lstrip())[0]
        self.assertEqual(params["Basic"]["ClientPort"], self.port)
        self.assertEqual((params["Basic"]["ClientHost"], params["Basic"]["Mode"]), ("localhost", 2))
        self.assertEqual(list(params), ["Basic", "Stream", "ExclusiveAccess", "StartPositions"])

    def test_event_stream_first_frame(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as s:
            s.sendall(b"GET /connection/check HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            data = b""
            while b"Server available \n\n" not in data:
                chunk = s.recv(4096)
                self.assertTrue(chunk, data)
                data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        self.assertIn(b"content-type: text/event-stream", head.lower())
        self.assertIn(b"cache-control: no-cache", head.lower())
        self.assertIn(b"retry: 5000\ndata: Server available \n\n", body)

    def test_model_list_is_bare(self):
        st, _, data = self.call("GET", "/blockly/models")
        self.assertEqual(st, 200)
        self.assertTrue(data.endswith(b"]}\n"), data)
        models = json.loads(data)
        self.assertEqual(list(models), ["model_list"])
        self.assertEqual([m.split(" ")[0] for m in models["model_list"]],
                         ["i2c_adapter", "pwm", "servodrive", "servodrive_rotate", "voltage_sensor", "led"])

    def test_gamepad_settings(self):
        env = self.envelope("GET", "/get/gamepad_settings")
        self.assertEqual((env["status"], env["error_text"]), (1, ""))
        self.assertEqual(list(env["data"]), ["autodetect", "selected_device_name", "device_names_list",
                                             "selected_alias", "default", "aliases"])
        self.assertEqual(list(env["data"]["selected_alias"]), ["Buttons", "Axes"])
        current = env["data"]
        chosen = current["device_names_list"][0]
        env = self.envelope("POST", "/update/gamepad_settings",
                            dict(current, autodetect=False, selected_device_name=chosen))
        self.assertEqual((env["status"], env["data"]), (1, {"success": True, "error": ""}))
        data = self.envelope("GET", "/get/gamepad_settings")["data"]
        self.assertEqual((data["autodetect"], data["selected_device_name"]), (False, chosen))
        self.assertEqual(self.conf()["GamePadConfig"]["SelectedDeviceName"], chosen)
        # A body that is not JSON changes nothing and is answered with nothing.
        for path in ("/update/gamepad_settings", "/update/system_settings"):
            st, _, data = self.call("POST", path, b"{not json")
            self.assertEqual((st, data), (200, b""), path)

    def test_settings_body_that_is_no_object_changes_nothing(self):
        """JSON that is not an object names no member: it is a body that
        does not decode, so nothing changes and nothing is answered."""
        def state():
            with open(os.path.join(self.prog.dir, "conf", "conf.ini"), "rb") as f:
                conf = f.read()
            gamepad = self.envelope("GET", "/get/gamepad_settings")["data"]
            st, _, data = self.call("GET", "/session")
            self.assertEqual(st, 200, data)
            speed = json.loads(data)["data"]["system_settings"]["servo_drive_speed"]
            return conf, gamepad, speed

        before = state()
        self.assertNotEqual(before[2], 0)
        for path in ("/update/gamepad_settings", "/update/system_settings"):
            for body in (b'"abc"', b"123", b"[]", b"true", b"null", b'[{"servo_drive_speed": 0}]'):
                with self.subTest(path=path, body=body):
                    st, _, data = self.call("POST", path, body)
                    self.assertEqual((st, data), (200, b""))
        after = state()
        self.assertEqual(after[0], before[0], "conf.ini changed")
        self.assertEqual(after[1:], before[1:])

    def test_system_settings(self):
        before = self.conf()["SystemSettings"]["ServoDriveSpeed"]
        env = self.envelope("POST", "/update/system_settings", {"servo_drive_speed": 80})
        self.assertEqual((env["status"], env["data"]), (1, {"success": True, "error": ""}))
        # Only the running program's speed changes, not the file.
        self.assertEqual(self.conf()["SystemSettings"]["ServoDriveSpeed"], before)

    def test_settings(self):
        """In order: each case starts from what the one before left."""
        reject = "Ошибка валидации настроек при обновлении настроек: "

        def settings(**changes):
            body = dict(CURRENT_USER, servodrive_count=4, servo_model="mg996")
            body.update(changes)
            return body

        def file_state():
            c = self.conf()
            return (dict(c["UserSettings"]), c["GTDeviceConfig"]["ServodriveCount"],
                    c["GTDeviceConfig"]["ServodriveModel"])

        cases = [
            # (body, error text or its start, what the file then holds)
            (b"{not json", "Ошибка расшифровки JSON при обновлении настроек", None),
            (settings(servo_drive_constaint=-1), reject + "недопустимое ограничение", None),
            # The rotation limit is not taken when another value is wrong.
            (settings(servo_drive_constaint=3, gui_theme="zzzzzz"), reject + "недопустимое значение gui_theme", None),
            (settings(gui_type="joystick"), reject + "недопустимое значение gui_type", None),
            (settings(program_execute_timeout=0), reject + "недопустимое значение program_execute_timeout", None),
            (settings(servo_model="no_such_servo"), reject + "модель сервопривода \"no_such_servo\" не поддерживается",
             None),
            # A count outside 4..6 is no change.
            (settings(servodrive_count=7), "", None),
            (settings(servo_model="mg90s"), "", ("4", "mg90s")),
            # An empty model is no change; the user settings are written.
            (settings(servo_model="", servo_drive_constaint=3, gui_type="Gamepad"), "", ("4", "mg90s")),
        ]
        for body, error, device in cases:
            with self.subTest(body=body):
                before = file_state()
                env = self.envelope("POST", "/update/settings", body)
                if error:
                    self.assertEqual(env["status"], 0)
                    self.assertTrue(env["error_text"].startswith(error), env["error_text"])
                    self.assertIsNone(env["data"])
                    self.assertEqual(file_state(), before)
                    continue
                self.assertEqual((env["status"], env["data"]), (1, {"success": True, "error": ""}), env)
                after = file_state()
                self.assertEqual(after[1:], device or before[1:])
        user = self.conf()["UserSettings"]
        self.assertEqual((user["ServoDriveConstaint"], user["GuiType"]), ("3", "gamepad"))

    def test_calibration_answers_inside_the_data(self):
        # The virtual arm has no PCA9685 to put in calibration position.
        texts = {"/position": "Ошибка инициализации менеджера сервоприводов при запросе на калибровку сервоприводов.",
                 "/position/clear": "Ошибка инициализации менеджера сервоприводов при запросе на отмену калибровки "
                                    "сервоприводов."}
        for path, text in texts.items():
            env = self.envelope("GET", path)
            self.assertEqual((env["status"], env["data"]), (1, {"success": False, "error": text}), path)

    def test_video_routes(self):
        plain = "text/plain; charset=utf-8"
        no_manager = "менеджер видеотрансляции не инициализирован"
        # (method, path, body, status, allow, plain text or envelope error text)
        cases = [
            ("GET", "/video_stream/start", None, 405, "POST", "Метод запрещен!"),
            ("GET", "/video_stream/change", None, 405, "POST", "Метод запрещен!"),
            ("POST", "/video_stream/init", None, 405, "GET", "Метод запрещен!"),
            ("POST", "/video_stream/state", None, 405, "GET", "Метод запрещен!"),
            ("PUT", "/video_stream/stop", None, 405, "GET", "Метод запрещен!"),
            ("POST", "/video_stream/default_state", None, 405, "GET", "Метод запрещен!"),
            ("POST", "/video_stream/start", b"not json", 200, None,
             "Не удалось считать тело запроса на старт видеотрансляции"),
            ("POST", "/video_stream/change", b"[1]", 200, None,
             "Не удалось считать тело запроса на изменения камер видеотрансляции"),
            ("GET", "/video_stream/state", None, 200, None, "Не удалось получить состояние видеотрансляции: " + no_manager),
            ("GET", "/video_stream/default_state", None, 200, None,
             "Не удалось установить первую камеру как выбранную: " + no_manager),
            ("POST", "/video_stream/start", {"sources": [], "main_source_id": -1}, 200, None,
             "Не удалось запустить видеотрансляцию: " + no_manager),
            ("POST", "/video_stream/change", {"sources": [], "main_source_id": -1}, 200, None,
             "Не удалось изменить источники видеотрансляции: " + no_manager),
            ("GET", "/video_stream/stop", None, 200, None, "Не удалось остановить видеотрансляцию: " + no_manager),
        ]
        for method, path, body, status, allow, text in cases:
            with self.subTest(method=method, path=path):
                if status == 405:
                    st, headers, data = self.call(method, path, body)
                    self.assertEqual((st, headers.get("allow"), headers.get("content-type")), (405, allow, plain))
                    self.assertEqual(headers.get("x-content-type-options"), "nosniff")
                    self.assertEqual(data.decode(), text + "\n")
                else:
                    env = self.envelope(method, path, body, status)
                    self.assertEqual((env["status"], env["error_text"], env["data"]), (0, text, None))
        # Without the cloud link there is no pin: the video manager cannot be made.
        st, headers, data = self.call("GET", "/video_stream/init")
        self.assertEqual((st, headers.get("content-type")), (500, plain))
        self.assertTrue(data.decode().startswith("не удалось инициализировать менеджера видеотрансляций: "), data)
        self.assertTrue(data.endswith(b"\n"))


class FakeCloud:
    """The npm socket.io stand-in for the cloud service (tests/support/fake_cloud)."""

    def __init__(self, source, *args):
        source = os.path.abspath(source)
        script = os.path.join(source, "tests", "support", "fake_cloud", "fake_cloud.js")
        env = dict(os.environ, NODE_PATH=os.path.join(source, "tests", "node_modules"))
        self.proc = subprocess.Popen(["/usr/bin/node", script, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env, cwd=os.path.join(source, "tests"))
        self.buf = b""
        self.port = self.next_event("listening")["port"]

    def next_event(self, name, timeout=60):
        """The next event named `name`; others before it are skipped."""
        deadline = time.monotonic() + timeout
        while True:
            while b"\n" not in self.buf:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                    raise AssertionError(f"no {name} from the fake cloud within {timeout} s")
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk:
                    raise AssertionError(f"the fake cloud ended before {name}")
                self.buf += chunk
            line, self.buf = self.buf.split(b"\n", 1)
            event = json.loads(line)
            if event.get("event") == name:
                return event

    def command(self, cmd):
        self.proc.stdin.write((json.dumps(cmd) + "\n").encode())
        self.proc.stdin.flush()

    def close(self):
        self.proc.stdin.close()
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


class CloudLink(unittest.TestCase):
    """"/service/connect" and "/service/disconnect" against the fake cloud
    service, and against a port where nothing listens."""

    def start(self, cloud_port, **settings):
        settings["ServiceConnectorSettings"] = {"Host": "127.0.0.1", "Port": cloud_port}
        prog = serving_program(ARGS.exe, ARGS.source, settings=settings)
        self.addCleanup(prog.cleanup)
        prog.start()
        self.assertTrue(prog.wait_ready())
        self.addCleanup(prog.stop)
        return prog

    def assert_success(self, prog, path):
        st, headers, data = request(prog.port, "GET", path)
        self.assertEqual((st, headers.get("content-type")), (200, "application/json"))
        self.assertEqual(json.loads(data), {"protocol_version": "1.0.0", "status": 1, "error_text": "", "data": ""})

    def test_connect_and_disconnect(self):
        cloud = FakeCloud(ARGS.source)
        self.addCleanup(cloud.close)
        prog = self.start(cloud.port)
        self.assert_success(prog, "/service/connect")
        self.assertIn("sid", cloud.next_event("connection"))
        self.assert_success(prog, "/service/disconnect")
        cloud.next_event("disconnect")

    def test_a_disconnect_while_the_service_is_slow_to_answer_is_kept(self):
        # The service takes the connection and answers only later. The
        # disconnect asked meanwhile counts: the link that opens once the
        # service answers is closed at once.
        cloud = FakeCloud(ARGS.source, "--held")
        self.addCleanup(cloud.close)
        prog = self.start(cloud.port)
        connect = threading.Thread(target=self.assert_success, args=(prog, "/service/connect"))
        connect.start()
        try:
            cloud.next_event("held")
            self.assert_success(prog, "/service/disconnect")
            cloud.command({"cmd": "release"})
        finally:
            connect.join(120)
        sid = cloud.next_event("connection")["sid"]
        self.assertEqual(cloud.next_event("disconnect")["sid"], sid)
        self.assertIn("подключение отменено запросом на отключение", prog.log_text())

    def test_failures_are_announced_not_answered(self):
        # A bound socket that does not listen: connections to it are refused.
        blocker = socket.socket()
        self.addCleanup(blocker.close)
        blocker.bind(("127.0.0.1", 0))
        prog = self.start(blocker.getsockname()[1])
        self.assert_success(prog, "/service/connect")
        self.assert_success(prog, "/service/disconnect")
        log = prog.log_text()
        for text in ("Не удалось подключить устройство к сервису удаленного доступа при запросе на открытие "
                     "удаленного подключения",
                     "Не удалось отключить устройство от сервиса удаленного доступа при запросе на закрытие "
                     "удаленного подключения",
                     "не удалось отключить устройство от сервиса удаленного доступа: подключение не существует"):
            self.assertIn(text, log)


    def test_connect_stops_a_playing_demo(self):
        blocker = socket.socket()
        self.addCleanup(blocker.close)
        blocker.bind(("127.0.0.1", 0))
        # The cycle opens the claw wider than the shipped limit allows.
        prog = self.start(blocker.getsockname()[1], **{"GTDeviceConfig.Claw": {"MaxAngle": 180}})
        answer = {}
        cycle = threading.Thread(target=lambda: answer.update(
            zip(("status", "headers", "body"), request(prog.port, "GET", "/vexo/demo_cycle"))))
        cycle.start()
        # A connect that comes before the cycle has started cannot stop it:
        # ask again until the cycle's request ends (bounded).
        for _ in range(150):
            self.assert_success(prog, "/service/connect")
            cycle.join(0.2)
            if not cycle.is_alive():
                break
        self.assertFalse(cycle.is_alive(), "the demo cycle did not stop")
        env = json.loads(answer["body"])
        self.assertEqual((env["status"], env["data"]), (1, {"success": False, "error": "выполнение программы остановлено"}))


class PageFailures(unittest.TestCase):
    """Page templates that cannot be served, and a port that is no number."""

    def run_with(self, index_html, port=None):
        prog = serving_program(ARGS.exe, ARGS.source)
        self.addCleanup(prog.cleanup)
        with open(os.path.join(prog.dir, "public", "dist", "index.html"), "w", encoding="utf-8") as f:
            f.write(index_html)
        prog.start()
        self.assertTrue(prog.wait_ready())
        self.addCleanup(prog.stop)
        return prog

    def test_page_without_its_template(self):
        prog = self.run_with('{{define "other"}}x{{end}}')
        st, headers, data = request(prog.port, "GET", "/")
        self.assertEqual((st, headers.get("content-type")), (500, "application/json"))
        env = json.loads(data)
        self.assertEqual(env["status"], 0)
        self.assertTrue(env["error_text"].startswith(
            "Ошибка рендеринга графического интерфейса при запросе на получение GUI приложения: "), env)

    def test_failure_after_part_of_the_page(self):
        prog = self.run_with('{{define "index"}}<p>start {{.Missing}}</p>{{end}}')
        st, _, data = request(prog.port, "GET", "/")
        self.assertEqual(st, 200)
        page, _, rest = data.partition(b"{")
        self.assertEqual(page, b"<p>start ")
        self.assertEqual(json.loads(b"{" + rest)["status"], 0)

    def test_blockly_page_that_cannot_be_read(self):
        prog = self.run_with("{{define \"index\"}}ok{{end}}")
        page = os.path.join(prog.dir, "public", "dist", "blockly.html")
        # Found but unreadable (a directory): status 500 and the envelope.
        os.remove(page)
        os.mkdir(page)
        st, _, data = request(prog.port, "GET", "/blockly")
        self.assertEqual(st, 500)
        self.assertEqual(json.loads(data)["error_text"], "Ошибка получения файла gui при запросе на получение GUI Blockly")
        # Not found in either directory: only the log tells.
        os.rmdir(page)
        self.assertEqual(request(prog.port, "GET", "/blockly")[::2], (200, b""))


if __name__ == "__main__":
    main(globals())
