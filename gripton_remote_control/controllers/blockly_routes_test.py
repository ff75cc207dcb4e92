"""The Blockly routes of the real main program: "/handle" runs a program in
the program's JavaScript interpreter and "/blockly/stop" stops it."""

import json
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app"))
from process_fixture import MainProgram, ServingProgramCase, main, request  # noqa: E402

ARGS = None
STOPPED = "javascript error vm.Run: программа остановлена"




class ListedOrigins(unittest.TestCase):
    """An editor on an origin listed in AllowedOrigins calls both routes
    from its own site, preflight first; with nothing listed it is another
    site's page."""

    EDITOR = "http://editor.lan:3000"

    def run_program(self, settings):
        prog = MainProgram(ARGS.exe, ARGS.source, settings=settings)
        self.addCleanup(prog.cleanup)
        prog.start()
        self.assertTrue(prog.wait_ready(), "the program is not serving")
        self.addCleanup(prog.stop)
        return prog.port

    def test_a_listed_origin_calls_and_reads_both_routes(self):
        port = self.run_program({"Settings": {"AllowedOrigins": "https://other.example, http://Editor.lan:3000/"}})
        browser = {"Origin": self.EDITOR, "Sec-Fetch-Site": "cross-site", "User-Agent": "Mozilla/5.0"}
        for path in ("/handle", "/blockly/stop"):
            with self.subTest(path=path):
                st, hdrs, _ = request(port, "OPTIONS", path, headers=dict(
                    browser, **{"Access-Control-Request-Method": "POST",
                                "Access-Control-Request-Headers": "content-type"}))
                self.assertEqual(st, 200)
                self.assertEqual(hdrs.get("access-control-allow-origin"), self.EDITOR)
                self.assertEqual(hdrs.get("access-control-allow-headers"), "Content-Type")
        code = json.dumps({"code": "return JSON.stringify({messages: ['ran']});"}).encode()
        st, hdrs, data = request(port, "POST", "/handle", body=code,
                                 headers=dict(browser, **{"Content-Type": "application/json"}))
        self.assertEqual((st, hdrs.get("access-control-allow-origin")), (200, self.EDITOR))
        self.assertEqual(json.loads(data)["status"], 1, data)
        st, hdrs, data = request(port, "POST", "/blockly/stop", headers=browser)
        self.assertEqual((st, hdrs.get("access-control-allow-origin")), (200, self.EDITOR))
        self.assertEqual(json.loads(data)["data"], {"success": True, "error": ""})
        # Only the listed origin, and only on these two routes.
        st, _, _ = request(port, "POST", "/handle", body=b"{}", headers=dict(browser, Origin="http://editor.lan:3001"))
        self.assertEqual(st, 403)
        st, hdrs, _ = request(port, "GET", "/vexo/stop_cycle", headers=browser)
        self.assertEqual(st, 200)
        self.assertNotIn("access-control-allow-origin", hdrs)

    def test_with_nothing_listed_the_editor_is_another_site(self):
        port = self.run_program(None)
        browser = {"Origin": self.EDITOR, "Sec-Fetch-Site": "cross-site", "User-Agent": "Mozilla/5.0"}
        for method, path in (("OPTIONS", "/handle"), ("POST", "/handle"), ("POST", "/blockly/stop")):
            st, hdrs, _ = request(port, method, path, body=b'{"code": "return 1;"}', headers=browser)
            self.assertEqual(st, 403, (method, path))
            self.assertNotIn("access-control-allow-origin", hdrs)


class BlocklyRoutes(ServingProgramCase):
    def handle(self, body, headers=None):
        st, hdrs, data = request(self.port, "POST", "/handle", body=body, headers=headers)
        self.assertEqual(st, 200)
        self.assertEqual(hdrs.get("access-control-allow-headers"), "Content-Type")
        self.assertTrue(data.endswith(b"\n"))
        return hdrs, json.loads(data)

    def test_result_and_failures(self):
        code = json.dumps({"code": "return JSON.stringify({messages: ['hi']});"}).encode()
        origin = f"http://127.0.0.1:{self.port}"
        hdrs, env = self.handle(code, {"Origin": origin})
        self.assertEqual(env["status"], 1, env)
        self.assertEqual(env["data"]["messages"], ["hi"])
        self.assertEqual(hdrs.get("access-control-allow-origin"), origin)
        hdrs, env = self.handle(b"")
        self.assertEqual((env["status"], env["error_text"]), (0, "Отсутствуют параметры запроса"))
        self.assertNotIn("access-control-allow-origin", hdrs)
        _, env = self.handle(b"{")
        self.assertTrue(env["error_text"].startswith("Handle: Ошибка расшифровки JSON: "), env)

    def test_promises_and_async_functions_run_and_the_program_goes_on(self):
        cases = [
            ("Promise.resolve().then(function(){ late = 'reaction'; }); late = 'script';",
             "reaction"),
            ("(async function(){ late = await Promise.resolve('awaited'); })(); late = 'script';",
             "awaited"),
            ("Promise.reject(new Error('nobody listens')); late = 'unhandled';", "unhandled"),
            ("Promise.resolve().then(function(){ throw new Error('late'); }); late = 'thrown';", "thrown"),
        ]
        for code, want in cases:
            with self.subTest(code=code):
                _, env = self.handle(json.dumps({"code": code + " return JSON.stringify({messages: ['now']});"}).encode())
                self.assertEqual((env["status"], env["data"]["messages"]), (1, ["now"]), env)
                # The reactions ran after the program: the next one sees what they left.
                _, env = self.handle(json.dumps({"code": "return JSON.stringify({messages: [late]});"}).encode())
                self.assertEqual((env["status"], env["data"]["messages"]), (1, [want]), env)
        self.assertIsNone(self.prog.proc.poll())

    def test_stop_ends_a_running_program(self):
        answer = {}

        def run():
            answer["env"] = self.handle(json.dumps({"code": "try{while(1){}}catch(e){while(1){}}"}).encode())[1]

        runner = threading.Thread(target=run)
        runner.start()
        # The stop acts only on a script that has started: ask until it ends.
        deadline = time.monotonic() + 60
        while runner.is_alive() and time.monotonic() < deadline:
            st, hdrs, data = request(self.port, "POST", "/blockly/stop")
            self.assertEqual(st, 200)
            self.assertEqual(hdrs.get("access-control-allow-origin"), "*")
            env = json.loads(data)
            self.assertEqual((env["status"], env["data"]), (1, {"success": True, "error": ""}))
            runner.join(0.2)
        runner.join(5)
        self.assertFalse(runner.is_alive())
        self.assertEqual((answer["env"]["status"], answer["env"]["error_text"]), (0, STOPPED))
        # The next program runs (with a new SDK plugin).
        _, env = self.handle(json.dumps({"code": "return null;"}).encode())
        self.assertEqual(env["status"], 1, env)


if __name__ == "__main__":
    main(globals())
