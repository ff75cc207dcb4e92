"""A simulated-hardware host (sim_i2c_host, sim_joystick_host) driven over its
line protocol: it prints the environment under which programs see the
simulated devices, then answers one JSON line per command line."""

import json
import os
import subprocess


class LineHost:
    def __init__(self, argv, wait=60):
        self.wait = wait
        # The host owns the testbed; it must not run under a preload itself.
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        self.env = json.loads(self.proc.stdout.readline())["env"]

    def ask(self, command):
        """The host's answer to `command`; a refusal ("ok": false) raises."""
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline())
        if answer.get("ok") is False:
            raise AssertionError("%s %r: %s" % (os.path.basename(self.proc.args[0]), command, answer))
        return answer

    def chip(self, address):
        """The state of the first bus's chip at `address` (sim_i2c_host)."""
        for chip in self.ask("state")["buses"][0]["chips"]:
            if chip["address"] == address:
                return chip
        raise KeyError(address)

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            try:
                self.proc.wait(timeout=self.wait)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()
