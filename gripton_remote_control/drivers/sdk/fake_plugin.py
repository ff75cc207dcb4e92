#!/usr/bin/python3
"""A stand-in for qxsdk.bin, built on Python's grpcio, for the SDK client's
end-to-end tests. Speaks the plugin framework's protocol: checks the handshake
cookie, serves VexoSdk on a Unix socket in a fresh private directory, announces
"1|<version>|unix|<socket>|grpc" on standard output and serves until standard
input ends. Every call it receives is appended as one JSON line
{"method": ..., "request": {field: value}} to calls-<pid>.jsonl in the
directory FAKE_PLUGIN_LOG names.

Answers: the creation rpcs hand out descriptors 0, 1, 2, ... in order; every
other rpc succeeds with zero results. Misbehaviour on request (environment):
  FAKE_PLUGIN_FAIL_LINK_MODEL=ch341  LinkPWMToController fails (211001) when
                                     the controller was made as that model
  FAKE_PLUGIN_HANG=<rpc name>        that rpc never answers

usage: fake_plugin.py --python-dir DIR --handshake handshake.h
"""

import argparse
import json
import os
import shutil
import sys
import tempfile
import threading
from concurrent import futures

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, os.pardir, "tests", "support", "py"))
from plugin_peer import read_handshake  # noqa: E402


def plain(value):
    return list(value) if isinstance(value, bytes) else value


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--python-dir", required=True)
    parser.add_argument("--handshake", required=True)
    args = parser.parse_args()
    sys.path.insert(0, args.python_dir)
    import grpc
    import VexoSdk_pb2 as pb

    version, key, value = read_handshake(args.handshake)
    if os.environ.get(key) != value:
        sys.stderr.write("This binary is a plugin. These are not meant to be executed directly.\n")
        return 1

    log_dir = os.environ["FAKE_PLUGIN_LOG"]
    log = open(os.path.join(log_dir, "calls-%d.jsonl" % os.getpid()), "a", encoding="utf-8")
    log_lock = threading.Lock()
    fail_model = os.environ.get("FAKE_PLUGIN_FAIL_LINK_MODEL", "")
    hang = os.environ.get("FAKE_PLUGIN_HANG", "")
    forever = threading.Event()
    state = {"next": 0, "models": {}}

    def handler(name, reply_type):
        def handle(request, context):
            fields = {f.name: plain(getattr(request, f.name)) for f in request.DESCRIPTOR.fields}
            with log_lock:
                log.write(json.dumps({"method": name, "request": fields}) + "\n")
                log.flush()
                if name.startswith("QX_SDK_Create"):
                    d = state["next"]
                    state["next"] += 1
                    state["models"][d] = fields.get("model", "")
            if name == hang:
                forever.wait()
            reply = reply_type()
            if name.startswith("QX_SDK_Create"):
                reply.descriptor = d
            if (name == "QX_SDK_LinkPWMToController" and fail_model
                    and state["models"].get(fields["controllerDescriptor"]) == fail_model):
                reply.errorCode = 211001
                reply.errorText = "no %s adapter" % fail_model
            return reply
        return handle

    service = pb.DESCRIPTOR.services_by_name["VexoSdk"]
    handlers = {}
    for method in service.methods:
        req, rep = getattr(pb, method.input_type.name), getattr(pb, method.output_type.name)
        handlers[method.name] = grpc.unary_unary_rpc_method_handler(
            handler(method.name, rep), request_deserializer=req.FromString,
            response_serializer=rep.SerializeToString)

    sock_dir = tempfile.mkdtemp(prefix="plugin-")
    sock = os.path.join(sock_dir, "plugin.sock")
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=16))
    server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(service.full_name, handlers),))
    server.add_insecure_port("unix:" + sock)
    server.start()
    sys.stdout.write("1|%d|unix|%s|grpc\n" % (version, sock))
    sys.stdout.flush()
    try:
        sys.stdin.read()  # until the host closes it or goes
    finally:
        forever.set()
        server.stop(0)
        shutil.rmtree(sock_dir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
