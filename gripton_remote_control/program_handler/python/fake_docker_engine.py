"""A fake container engine for tests: the Docker Engine API subset the
container Python runner uses, served over HTTP/1.1 on a Unix socket.

Containers really run: "start" runs the container's command on this machine
(standard output and standard error captured as separate streams, in the
order written), so a test sees the output of the program it sent. Only the
image "libqxsdk_python" exists. Every request is appended to the log file
(one line: method, path without the version prefix, query), and a wait is
logged once it is registered, before its answer's headers go out.

usage: fake_docker_engine.py --socket PATH [--log FILE]
       fake_docker_engine.py --tls-cert CERT --tls-key KEY [--log FILE]
Prints "ready" on standard output once it accepts connections; with TLS it
listens on a free loopback port instead and prints "ready PORT".
"""

import argparse
import json
import os
import re
import select
import signal
import ssl
import socketserver
import subprocess
import sys
import threading
import uuid
from http.server import BaseHTTPRequestHandler
from urllib.parse import parse_qs, urlsplit

API_VERSION = "1.41"
IMAGE = "libqxsdk_python"


class Container:
    def __init__(self, cid, config):
        self.id = cid
        self.config = config
        self.proc = None
        self.frames = []  # (stream, bytes)
        self.exit_code = None
        self.exits = 0  # how many times it has exited
        self.cond = threading.Condition()

    def running(self):
        return self.proc is not None and self.exit_code is None


class Engine:
    def __init__(self, log_path):
        self.containers = {}
        self.lock = threading.Lock()
        self.log_path = log_path
        self.wait_registered = threading.Event()  # for in-process users

    def log(self, line):
        if self.log_path:
            with self.lock, open(self.log_path, "a") as f:
                f.write(line + "\n")

    def start(self, c):
        cmd = c.config.get("Cmd") or []
        c.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  stdin=subprocess.DEVNULL, start_new_session=True)
        threading.Thread(target=self._collect, args=(c,), daemon=True).start()

    def _collect(self, c):
        # One reader for both pipes, standard output first when both have
        # data: what the program wrote (and flushed) first comes first.
        pipes = {c.proc.stdout.fileno(): 1, c.proc.stderr.fileno(): 2}
        poller = select.poll()
        for fd in pipes:
            poller.register(fd, select.POLLIN)
        while pipes:
            ready = sorted((pipes[fd], fd) for fd, _ in poller.poll() if fd in pipes)
            for stream, fd in ready:
                data = os.read(fd, 65536)
                if not data:
                    poller.unregister(fd)
                    del pipes[fd]
                    continue
                with c.cond:
                    c.frames.append((stream, data))
        code = c.proc.wait()
        with c.cond:
            c.exit_code = code if code >= 0 else 128 - code
            c.exits += 1
            c.cond.notify_all()

    def kill(self, c):
        if c.running():
            try:
                os.killpg(c.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


class TLSServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, cert, key):
        super().__init__(("127.0.0.1", 0), Handler)
        self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.tls.load_cert_chain(cert, key)

    def get_request(self):
        sock, addr = self.socket.accept()
        return self.tls.wrap_socket(sock, server_side=True), addr

    def handle_error(self, request, client_address):
        pass  # a client that refuses our certificate ends its connection


def truthy(query, key):
    return query.get(key, [""])[0].lower() in ("1", "true")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    engine = None

    def log_message(self, *args):
        pass

    def address_string(self):
        return "unix"

    def reply(self, status, body=None, content_type="application/json", headers=None):
        data = b"" if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode() + b"\n")
        self.send_response(status)
        self.send_header("Api-Version", API_VERSION)
        self.send_header("Server", "Docker/20.10.24 (linux)")
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if body is not None:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def error(self, status, message):
        self.reply(status, {"message": message})

    def route(self):
        url = urlsplit(self.path)
        path = re.sub(r"^/v[0-9.]+", "", url.path)
        query = parse_qs(url.query)
        self.engine.log("%s %s%s" % (self.command, path, "?" + url.query if url.query else ""))
        return path, query

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def container(self, cid):
        c = self.engine.containers.get(cid)
        if c is None:
            self.error(404, "No such container: %s" % cid)
        return c

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        path, query = self.route()
        if path == "/_ping":
            return self.reply(200, b"OK", "text/plain; charset=utf-8", {"Docker-Experimental": "false", "OSType": "linux"})
        if path == "/version":
            return self.reply(200, {"Version": "20.10.24", "ApiVersion": API_VERSION, "MinAPIVersion": "1.12",
                                    "Os": "linux", "Arch": "amd64"})
        m = re.fullmatch(r"/containers/([^/]+)/json", path)
        if m:
            c = self.container(m.group(1))
            if c:
                with c.cond:
                    state = {"Running": c.running(), "ExitCode": c.exit_code or 0,
                             "Status": "running" if c.running() else ("exited" if c.exits else "created")}
                self.reply(200, {"Id": c.id, "Config": {"Image": c.config.get("Image"), "Cmd": c.config.get("Cmd"),
                                                        "Tty": bool(c.config.get("Tty"))},
                                 "HostConfig": c.config.get("HostConfig") or {}, "State": state})
            return
        m = re.fullmatch(r"/containers/([^/]+)/logs", path)
        if m:
            c = self.container(m.group(1))
            if not c:
                return
            want = {1: truthy(query, "stdout"), 2: truthy(query, "stderr")}
            with c.cond:
                frames = [(s, d) for s, d in c.frames if want[s]]
            # Sent in small chunks, so frames arrive split across reads.
            self.send_response(200)
            self.send_header("Api-Version", API_VERSION)
            self.send_header("Content-Type", "application/vnd.docker.raw-stream")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            raw = b"".join(bytes([s, 0, 0, 0]) + len(d).to_bytes(4, "big") + d for s, d in frames)
            for i in range(0, len(raw), 4093):
                part = raw[i:i + 4093]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
                self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n")
            return
        self.error(404, "page not found")

    def do_POST(self):
        path, query = self.route()
        body = self.body()
        if path == "/containers/create":
            try:
                config = json.loads(body or b"{}")
            except ValueError as e:
                return self.error(400, "invalid JSON: %s" % e)
            if config.get("Image") != IMAGE:
                return self.error(404, "No such image: %s:latest" % config.get("Image"))
            cid = uuid.uuid4().hex + uuid.uuid4().hex
            self.engine.containers[cid] = Container(cid, config)
            return self.reply(201, {"Id": cid, "Warnings": []})
        m = re.fullmatch(r"/containers/([^/]+)/(start|wait)", path)
        if not m:
            return self.error(404, "page not found")
        c = self.container(m.group(1))
        if not c:
            return
        if m.group(2) == "start":
            if c.proc is not None:
                return self.reply(304)
            try:
                self.engine.start(c)
            except OSError as e:
                return self.error(400, "failed to create task for container: %s" % e)
            return self.reply(204)
        condition = query.get("condition", ["not-running"])[0]
        with c.cond:
            seen = c.exits
        self.engine.log("WAIT-REGISTERED %s %s" % (c.id, condition))
        self.engine.wait_registered.set()
        self.send_response(200)
        self.send_header("Api-Version", API_VERSION)
        self.send_header("Content-Type", "application/json")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.wfile.flush()
        with c.cond:
            if condition == "next-exit":
                c.cond.wait_for(lambda: c.exits > seen)
            else:
                c.cond.wait_for(lambda: not c.running())
            code = c.exit_code or 0
        data = json.dumps({"StatusCode": code, "Error": None}).encode() + b"\n"
        try:
            self.wfile.write(b"%x\r\n%s\r\n0\r\n\r\n" % (len(data), data))
        except OSError:
            pass

    def do_DELETE(self):
        path, query = self.route()
        m = re.fullmatch(r"/containers/([^/]+)", path)
        if not m:
            return self.error(404, "page not found")
        c = self.container(m.group(1))
        if not c:
            return
        if c.running():
            if not truthy(query, "force"):
                return self.error(409, "You cannot remove a running container %s. Stop the container before "
                                       "attempting removal or force remove" % c.id)
            self.engine.kill(c)
        del self.engine.containers[c.id]
        self.reply(204)


def serve(socket_path, log_path):
    """Starts the engine on a thread; returns the server (shutdown() ends it)."""
    if os.path.exists(socket_path):
        os.unlink(socket_path)
    Handler.engine = Engine(log_path)
    server = Server(socket_path, Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--socket")
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    ap.add_argument("--log")
    args = ap.parse_args()
    if args.tls_cert:
        Handler.engine = Engine(args.log)
        server = TLSServer(args.tls_cert, args.tls_key)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        print("ready %d" % server.server_address[1], flush=True)
    else:
        server = serve(args.socket, args.log)
        print("ready", flush=True)
    try:
        # Ends when the test closes our standard input or kills us.
        sys.stdin.read()
    finally:
        for c in list(Handler.engine.containers.values()):
            Handler.engine.kill(c)
        server.shutdown()


if __name__ == "__main__":
    main()
