"""Helpers for the Python peers that talk to the plugin: the handshake the C++
side declares, and line reads from a child's pipe with a time-out."""

import os
import re
import select
import time


def read_handshake(path):
    """(protocol version, cookie key, cookie value) as the C++ header declares them."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    version = int(re.search(r"\.protocol_version\s*=\s*(\d+)", text).group(1))
    key = re.search(r'\.cookie_key\s*=\s*"([^"]*)"', text).group(1)
    value = re.search(r'\.cookie_value\s*=\s*"([^"]*)"', text).group(1)
    return version, key, value


def read_line(stream, timeout):
    """One line from a pipe, or None at its end or when none comes within `timeout`."""
    deadline = time.monotonic() + timeout
    buf = b""
    fd = stream.fileno()
    while not buf.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            return None
        chunk = os.read(fd, 1)
        if not chunk:
            return None
        buf += chunk
    return buf[:-1].decode()
