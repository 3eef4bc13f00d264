#!/usr/bin/env python3
"""An SFTP relay to the real sftp-server that makes one request fail, for fault-injection runs.

Arguments: the number N of the request to fail (counted from 1 after INIT), the fault, and a
notes path. The faults: "eacces" (a permission refusal), "enospc" (sftp-server's bare failure,
its answer to a full disk), "eio" (a failure with the system's text), "drop" (the connection
ends at that request) and "stall" (that request and every later one is never answered). When the
fault happens, "fired" is written to the notes path; a relay started when that file exists
(a later connection of the same run) makes no fault."""
import os
import struct
import subprocess
import sys
import threading

N = int(sys.argv[1])
FAULT = sys.argv[2]
NOTES = sys.argv[3]
out = sys.stdout.buffer
inp = sys.stdin.buffer
lock = threading.Lock()
server = subprocess.Popen(["/usr/lib/openssh/sftp-server"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)


def u32(v):
    return struct.pack(">I", v)


def string(b):
    return u32(len(b)) + b


def to_client(data):
    with lock:
        out.write(data)
        out.flush()


def read_exact(stream, n):
    data = b""
    while len(data) < n:
        chunk = stream.read(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def downstream():
    while True:
        header = read_exact(server.stdout, 4)
        if header is None:
            os._exit(0)
        body = read_exact(server.stdout, struct.unpack(">I", header)[0])
        if body is None:
            os._exit(0)
        if not stalled:
            to_client(header + body)


def fired():
    with open(NOTES, "w") as f:
        f.write("fired")


stalled = False
already = os.path.exists(NOTES)
threading.Thread(target=downstream, daemon=True).start()
count = -1  # INIT is not counted
while True:
    header = read_exact(inp, 4)
    if header is None:
        server.kill()
        os._exit(0)
    body = read_exact(inp, struct.unpack(">I", header)[0])
    if body is None:
        server.kill()
        os._exit(0)
    count += 1
    if stalled:
        continue
    # A fault happens once: a connection made after it (the client's next try) gets none.
    if count == N and not already:
        fired()
        rid = body[1:5]
        if FAULT == "drop":
            server.kill()
            os._exit(0)
        if FAULT == "stall":
            stalled = True
            continue
        code, message = {"eacces": (3, b"Permission denied"), "enospc": (4, b"Failure"),
                         "eio": (4, b"Input/output error")}[FAULT]
        reply = bytes([101]) + rid + u32(code) + string(message) + string(b"")
        to_client(u32(len(reply)) + reply)
        continue
    server.stdin.write(header + body)
    server.stdin.flush()
