#!/usr/bin/env python3
"""A scripted SFTP version 3 peer on standard input and output, for the frames a real server
never sends: huge or empty lengths, hostile names, truncated replies, short reads, stalls, and a
relay to the real sftp-server that hides its extensions. The first argument picks the script."""
import os
import signal
import struct
import subprocess
import sys
import threading
import time

MODE = sys.argv[1]
PIDFILE = sys.argv[2] if len(sys.argv) > 2 else None
out = sys.stdout.buffer
inp = sys.stdin.buffer

if PIDFILE:
    with open(PIDFILE, "w") as f:
        f.write(str(os.getpid()))

if MODE == "linger":
    # Deaf to SIGTERM and slow to go once its input ends: a child still running after a close.
    signal.signal(signal.SIGTERM, signal.SIG_IGN)


def u32(v):
    return struct.pack(">I", v)


def string(b):
    if isinstance(b, str):
        b = b.encode()
    return u32(len(b)) + b


def frame(body):
    out.write(u32(len(body)) + body)
    out.flush()


def read_exact(n):
    data = b""
    while len(data) < n:
        chunk = inp.read(n - len(data))
        if not chunk:
            if MODE == "linger":
                time.sleep(1)
            sys.exit(0)
        data += chunk
    return data


def read_packet():
    length = struct.unpack(">I", read_exact(4))[0]
    return read_exact(length)


def status(rid, code, message=""):
    frame(bytes([101]) + u32(rid) + u32(code) + string(message) + string(""))


ATTR_FILE = u32(0x4) + u32(0o100644)

if MODE == "relay-plain":
    # The real server behind a VERSION without extensions.
    server = subprocess.Popen(["/usr/lib/openssh/sftp-server"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def upstream():
        while True:
            packet = read_packet()
            server.stdin.write(u32(len(packet)) + packet)
            server.stdin.flush()

    threading.Thread(target=upstream, daemon=True).start()
    first = True
    while True:
        header = server.stdout.read(4)
        if len(header) < 4:
            sys.exit(0)
        body = server.stdout.read(struct.unpack(">I", header)[0])
        if first:
            body = bytes([2]) + u32(3)
            first = False
        frame(body)

init = read_packet()
if MODE == "stall-handshake":
    if PIDFILE:
        with open(PIDFILE + ".requests", "a") as f:
            f.write("%d\n" % init[0])
    time.sleep(3600)
if MODE == "version2":
    frame(bytes([2]) + u32(2))
    time.sleep(5)
    sys.exit(0)
if MODE == "stderr-exit":
    sys.stderr.write("subsystem request failed on channel 0\n")
    sys.stderr.flush()
    sys.exit(1)
if MODE == "limits":
    frame(bytes([2]) + u32(3) + string("limits@openssh.com") + string("1") + string("x@openssh.com") + string("a")
          + string("x@openssh.com") + string("b"))
else:
    frame(bytes([2]) + u32(3))

SIZE = 100000


def content(offset, length):
    return bytes((i % 251) for i in range(offset, offset + length))


while True:
    packet = read_packet()
    kind = packet[0]
    rid = struct.unpack(">I", packet[1:5])[0]
    if MODE == "huge":
        out.write(u32(0x7FFFFFF0) + bytes([101]))
        out.flush()
        time.sleep(3600)
    if MODE == "zero":
        out.write(u32(0))
        out.flush()
        time.sleep(3600)
    if MODE == "stall":
        # Each request read is noted next to the pid file, so that a test sees it arrive.
        if PIDFILE:
            with open(PIDFILE + ".requests", "a") as f:
                f.write("%d\n" % kind)
        continue
    if MODE == "stall-data":
        # Opens, stats and lists answer; reads, writes, the STAT of a link and the listing of
        # "stalled-dir" never do. Each unanswered request is noted next to the pid file.
        def stalled():
            if PIDFILE:
                with open(PIDFILE + ".requests", "a") as f:
                    f.write("%d\n" % kind)
        if kind == 3:
            frame(bytes([102]) + u32(rid) + string("file"))
        elif kind == 8:
            frame(bytes([105]) + u32(rid) + u32(0x1) + struct.pack(">Q", 1 << 20))
        elif kind == 7:
            status(rid, 2, "No such file")
        elif kind == 11:
            path = packet[9:9 + struct.unpack(">I", packet[5:9])[0]]
            frame(bytes([102]) + u32(rid) + string("sdir" if path.endswith(b"stalled-dir") else "dir"))
            globals()["listed"] = False
        elif kind == 12:
            handle = packet[9:9 + struct.unpack(">I", packet[5:9])[0]]
            if handle == b"sdir":
                stalled()
            elif not globals().get("listed"):
                globals()["listed"] = True
                body = bytes([104]) + u32(rid) + u32(2)
                body += string("file") + string("-rw-r--r-- 1 a b 0 Jan 1 file") + ATTR_FILE
                body += string("link") + string("lrwxrwxrwx 1 a b 0 Jan 1 link") + u32(0x4) + u32(0o120777)
                frame(body)
            else:
                status(rid, 1, "End of file")
        elif kind in (5, 6, 17):
            stalled()
        elif kind == 16:
            frame(bytes([104]) + u32(rid) + u32(1) + string("/x") + string("") + u32(0))
        else:
            status(rid, 0)
        continue
    if MODE == "stall-close":
        # Opens and writes answer; the CLOSE and the REMOVE of a file never do. Each unanswered
        # request is noted next to the pid file.
        if kind in (4, 13):
            if PIDFILE:
                with open(PIDFILE + ".requests", "a") as f:
                    f.write("%d\n" % kind)
        elif kind == 3:
            frame(bytes([102]) + u32(rid) + string("h"))
        elif kind in (7, 17):
            status(rid, 2, "No such file")
        else:
            status(rid, 0)
        continue
    if MODE == "write-fails":
        # Opens answer; every WRITE fails as sftp-server reports a full disk.
        if kind == 3:
            frame(bytes([102]) + u32(rid) + string("h"))
        elif kind == 6:
            status(rid, 4, "Failure")
        elif kind in (7, 17):
            status(rid, 2, "No such file")
        else:
            status(rid, 0)
        continue
    if MODE == "keeps-nothing":
        # Takes every write and rename, then holds a file of 0 bytes. Each request is noted next
        # to the pid file.
        if PIDFILE:
            with open(PIDFILE + ".requests", "a") as f:
                f.write("%d\n" % kind)
        if kind == 3:
            frame(bytes([102]) + u32(rid) + string("h"))
        elif kind == 7:
            status(rid, 2, "No such file")
        elif kind == 17:
            frame(bytes([105]) + u32(rid) + u32(0x1) + struct.pack(">Q", 0))
        else:
            status(rid, 0)
        continue
    if MODE == "limits":
        if kind == 200:
            frame(bytes([201]) + u32(rid) + struct.pack(">QQQQ", 1 << 20, 0, 1048576, 64))
        else:
            status(rid, 0)
        continue
    if MODE == "noise":
        # An unknown type, a reply to an id nobody asked, a too-short reply: all dropped.
        frame(bytes([77]) + u32(rid))
        frame(bytes([101]) + u32(rid + 1000) + u32(0) + string(""))
        frame(bytes([101]) + b"\x00\x01")
        frame(bytes([102]) + u32(rid) + string("h"))
        continue
    if MODE == "truncated":
        if kind == 17:  # STAT: attributes that overrun the packet
            frame(bytes([105]) + u32(rid) + u32(0x1) + b"\x00\x00")
        elif kind == 16:  # REALPATH: a NAME with no entry
            frame(bytes([104]) + u32(rid) + u32(0))
        elif kind == 13:  # REMOVE: a status with two bytes after the id
            frame(bytes([101]) + u32(rid) + b"\x00\x02")
        elif kind == 14:  # MKDIR: code 4 with a truncated message
            frame(bytes([101]) + u32(rid) + u32(4) + u32(50) + b"abc")
        else:
            status(rid, 8)
        continue
    if MODE == "hostile-names":
        if kind == 11:
            frame(bytes([102]) + u32(rid) + string("dir"))
            hostile_names_sent = False
        elif kind == 12:
            rounds = globals().get("rounds", 0)
            globals()["rounds"] = rounds + 1
            if rounds == 0:
                # An empty NAME moves nothing forward; the listing goes on.
                frame(bytes([104]) + u32(rid) + u32(0))
            elif rounds == 1:
                names = [".", "..", "../evil", "a/b", "", "nul\x00x", "good", "-dash", "caf\xe9"]
                body = bytes([104]) + u32(rid) + u32(len(names))
                for n in names:
                    raw = n.encode("latin-1") if n == "caf\xe9" else n.encode()
                    body += string(raw) + string("-rw-r--r--    1 alice   staff  0 Jan 1 a") + ATTR_FILE
                frame(body)
            else:
                status(rid, 1, "End of file")
        else:
            status(rid, 0)
        continue
    if MODE in ("short-read", "no-size") or MODE.startswith("announce-"):
        # A file of SIZE bytes; "announce-N" tells a size of N instead.
        if kind == 3:
            frame(bytes([102]) + u32(rid) + string("file"))
        elif kind == 8:
            if MODE == "no-size":
                frame(bytes([105]) + u32(rid) + u32(0))
            elif MODE.startswith("announce-"):
                frame(bytes([105]) + u32(rid) + u32(0x1) + struct.pack(">Q", int(MODE[9:])))
            else:
                frame(bytes([105]) + u32(rid) + u32(0x1) + struct.pack(">Q", SIZE))
        elif kind == 5:
            handle_len = struct.unpack(">I", packet[5:9])[0]
            pos = 9 + handle_len
            offset = struct.unpack(">Q", packet[pos:pos + 8])[0]
            length = struct.unpack(">I", packet[pos + 8:pos + 12])[0]
            if offset >= SIZE:
                status(rid, 1, "EOF")
                continue
            give = min(length, SIZE - offset)
            if offset == 32768 and MODE == "short-read":
                give = 1000  # a short read in the middle of the file
            frame(bytes([103]) + u32(rid) + string(content(offset, give)))
        else:
            status(rid, 0)
        continue
    if MODE == "long-data":
        if kind == 3:
            frame(bytes([102]) + u32(rid) + string("file"))
        elif kind == 8:
            frame(bytes([105]) + u32(rid) + u32(0x1) + struct.pack(">Q", 10))
        elif kind == 5:
            # Asked for a chunk, answers with more bytes than asked.
            frame(bytes([103]) + u32(rid) + string(b"x" * 40000))
        else:
            status(rid, 0)
        continue
    if MODE == "empty-data":
        if kind == 3:
            frame(bytes([102]) + u32(rid) + string("file"))
        elif kind == 8:
            frame(bytes([105]) + u32(rid) + u32(0x1) + struct.pack(">Q", 10))
        elif kind == 5:
            # Says the file has 10 bytes, then answers every READ with no bytes at all.
            frame(bytes([103]) + u32(rid) + string(b""))
        else:
            status(rid, 0)
        continue
    if MODE == "endless-listing":
        if kind == 11:
            frame(bytes([102]) + u32(rid) + string("dir"))
        elif kind == 12:
            # A few entries with long names per reply, without end.
            n = globals().get("sent", 0)
            body = bytes([104]) + u32(rid) + u32(4)
            for i in range(4):
                body += string("n%09d-" % (n + i) + "x" * 60000) + string("") + ATTR_FILE
            globals()["sent"] = n + 4
            frame(body)
        else:
            status(rid, 0)
        continue
    status(rid, 8)
