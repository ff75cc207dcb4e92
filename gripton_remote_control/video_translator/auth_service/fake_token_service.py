"""A token service for tests: answers POSTs on a free loopback port, each
path with one kind of reply.

  /echo          200, "data"."token" = the request body, "error_text" = its
                 Content-Type, "protocol_version" = the method
  /empty-token   200 with an empty token
  /huge          200 with a valid reply whose token is 8 MiB long
  /status-zero   200 with "status" 0, an "error_text" and a token
  /created       201 with an "error"
  /refuse        403 with an "error"
  /refuse-text   500 with a body that is not JSON
  /not-json      200 with a body that is not JSON
  /array         200 with a JSON array
  /truncated     200 with JSON cut off inside the token
  /short-body    200 that promises more body than it sends, then closes
  /slow-body     200 that sends part of its body and then waits
  /hang          reads the request and never answers
  /redirect      307 to /echo
  /publisher     200 with a LiveKit access token (HS256 with --key and
                 --secret) for the body's room, as "publisher_<channel_id>_
                 <source_id>" that may join and publish; 403 for a refused
                 source id
  /publisher/refuse  the body "N,M" (comma-separated source ids, empty for
                 none) becomes the refused ids; 200
  /publisher/hold    the body "1": later /publisher requests wait until the
                 body "0" comes (60 s at most); 200
  /publisher/can-subscribe  the body "1": later tokens may also subscribe
                 (as a real service's usually may), "0": publish only; 200

usage: fake_token_service.py [--tls-cert CERT --tls-key KEY] [--key K --secret S]
Prints "ready PORT" once it accepts connections. Waits end when the client
goes away, or after 60 s.
"""

import argparse
import base64
import hashlib
import hmac
import json
import select
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LONGEST_WAIT = 60
API_KEY = ""
API_SECRET = ""
REFUSED = set()  # source ids /publisher refuses, as text
RELEASED = threading.Event()  # /publisher answers while set
RELEASED.set()
CAN_SUBSCRIBE = [False]


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def access_token(room, identity):
    """A LiveKit access token: HS256, issued by the API key."""
    now = int(time.time())
    header = {"alg": "HS256", "typ": "JWT"}
    claims = {"iss": API_KEY, "sub": identity, "nbf": now - 60, "exp": now + 3600,
              "video": {"room": room, "roomJoin": True, "canPublish": True, "canSubscribe": CAN_SUBSCRIBE[0]}}
    signing = b64url(json.dumps(header).encode()) + "." + b64url(json.dumps(claims).encode())
    sig = hmac.new(API_SECRET.encode(), signing.encode(), hashlib.sha256).digest()
    return signing + "." + b64url(sig)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, length=None):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data) if length is None else length))
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()

    def wait_for_client(self):
        select.select([self.connection], [], [], LONGEST_WAIT)
        self.close_connection = True

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        path = self.path
        token = {"protocol_version": "1.0.0", "status": 1, "error_text": ""}
        if path == "/echo":
            self.reply(200, json.dumps({"protocol_version": self.command, "status": 1,
                                        "error_text": self.headers.get("Content-Type", ""),
                                        "data": {"token": body.decode()}}))
        elif path == "/huge":
            self.reply(200, json.dumps(dict(token, data={"token": "x" * (8 << 20)})))
        elif path == "/empty-token":
            self.reply(200, json.dumps(dict(token, data={"token": ""})))
        elif path == "/status-zero":
            self.reply(200, json.dumps({"protocol_version": "1.0.0", "status": 0, "error_text": "not ready",
                                        "data": {"token": "still-a-token"}, "unknown": [1, 2]}))
        elif path == "/created":
            self.reply(201, json.dumps({"error": "created is not issued"}))
        elif path == "/refuse":
            self.reply(403, json.dumps({"error": "доступ запрещён"}))
        elif path == "/refuse-text":
            self.reply(500, "internal error")
        elif path == "/not-json":
            self.reply(200, "<html>token</html>")
        elif path == "/array":
            self.reply(200, "[1, 2]")
        elif path == "/truncated":
            self.reply(200, '{"data": {"token": "secret-token-value')
        elif path == "/short-body":
            self.reply(200, '{"data": {"tok', length=100)
            self.close_connection = True
        elif path == "/slow-body":
            self.reply(200, '{"data": {"tok', length=100)
            self.wait_for_client()
        elif path == "/hang":
            self.wait_for_client()
        elif path == "/redirect":
            self.send_response(307)
            self.send_header("Location", "/echo")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif path == "/publisher":
            req = json.loads(body)
            RELEASED.wait(LONGEST_WAIT)
            if str(req["source_id"]) in REFUSED:
                self.reply(403, json.dumps({"error": "источник %s не допущен" % req["source_id"]}))
                return
            identity = "publisher_%s_%d" % (req["channel_id"], req["source_id"])
            self.reply(200, json.dumps(dict(token, data={"token": access_token(req["room_name"], identity)})))
        elif path == "/publisher/hold":
            if body == b"1":
                RELEASED.clear()
            else:
                RELEASED.set()
            self.reply(200, "{}")
        elif path == "/publisher/can-subscribe":
            CAN_SUBSCRIBE[0] = body == b"1"
            self.reply(200, "{}")
        elif path == "/publisher/refuse":
            REFUSED.clear()
            REFUSED.update(n for n in body.decode().split(",") if n)
            self.reply(200, "{}")
        else:
            self.reply(404, json.dumps({"error": "no such path"}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--key", default="")
    parser.add_argument("--secret", default="")
    args = parser.parse_args()
    global API_KEY, API_SECRET
    API_KEY, API_SECRET = args.key, args.secret
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("ready", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
