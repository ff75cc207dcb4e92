"""The local Python routes of the real main program: "/handle_python" runs a
program with the manager's native runner and "/python/stop" stops it."""

import json
import os
import select
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app"))
from process_fixture import ServingProgramCase, main, request  # noqa: E402

ARGS = None




class PythonRoutes(ServingProgramCase):
    def handle(self, body):
        st, _, data = request(self.port, "POST", "/handle_python", body=body)
        self.assertEqual(st, 200)
        self.assertTrue(data.endswith(b"\n"))
        return json.loads(data)

    def test_1_stop_without_a_run_fails(self):
        st, _, data = request(self.port, "POST", "/python/stop")
        self.assertEqual(st, 500)
        env = json.loads(data)
        self.assertEqual((env["status"], env["error_text"]), (0, "Ошибка остановки выполнения программы на Python: "))

    def test_2_result_and_failures(self):
        env = self.handle(json.dumps({"id": "w1", "code": "print('hello')"}).encode())
        self.assertEqual(env["status"], 1, env)
        data = env["data"]
        self.assertEqual((data["program_id"], data["language"]), ("w1", "Python"))
        self.assertEqual((data["messages"], data["error_qx_sdk"]), (["hello", ""], ""))
        env = self.handle(json.dumps({"id": "w2", "code": "raise SystemExit(4)"}).encode())
        self.assertEqual(env["data"]["error_qx_sdk"], "exit status 4")
        env = self.handle(b"not json")
        self.assertEqual((env["status"], env["error_text"]), (0, "Ошибка обработчика программы на Python"))

    def test_3_stop_ends_a_running_program(self):
        with tempfile.TemporaryDirectory() as d:
            fifo = os.path.join(d, "ready")
            os.mkfifo(fifo)
            rd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
            code = "import time\nopen(%r, 'w').write('ready\\n')\nwhile True: time.sleep(0.05)" % fifo
            answer = {}
            runner = threading.Thread(
                target=lambda: answer.update(self.handle(json.dumps({"id": "w3", "code": code}).encode())))
            runner.start()
            ready, _, _ = select.select([rd], [], [], 60)
            self.assertTrue(ready, "the program did not start")
            os.close(rd)
            st, _, _ = request(self.port, "POST", "/python/stop")
            self.assertNotEqual(st, 500)
            runner.join(60)
            self.assertFalse(runner.is_alive())
            self.assertEqual((answer["data"]["messages"], answer["data"]["error_qx_sdk"]), ([""], ""))


if __name__ == "__main__":
    main(globals())
