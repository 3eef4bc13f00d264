#!/usr/bin/python3
"""A MongoDB server that misbehaves by database, for the tests of the session and the window.

Plain TCP on 127.0.0.1, the legacy hello (OP_QUERY) and OP_MSG. The databases are calm, checksum,
overrun, endless and deep, each with the one collection "docs". Commands on checksum answer an
OP_MSG that sets the checksum flag; on overrun, an OP_MSG whose document runs past the message's
length; listCollections on endless opens a cursor whose getMore answers an empty batch for ever;
find on deep answers one well-formed document nested 20,000 levels deep. The database store keeps
its documents as raw BSON bytes (names with dots, "$" and repeats, as a server can hold them):
find answers those bytes, update takes only replacements and applies one when its filter's _id
names a document and, where the filter carries {$expr: {$eq: ["$$ROOT", {$literal: D}]}}, only when
D is byte for byte the stored document; "storeTouch" changes the stored "n" as another client
would. On unsure every update answers ok with a writeConcernError. On repeat, find and
listCollections open cursors whose every getMore answers the first batch again; on echo the
listing's batches name "docs", "altra" and "docs" again before the cursor ends. Anything
else answers like a server: hello, buildInfo, ping, listDatabases, listCollections, find (two
documents), count, killCursors and ok for the rest.

Usage: mongo_hostile_peer.py [--trickle]. With --trickle every reply goes out a few bytes at a
time with pauses between, so that a reader sees each message arrive in pieces. Prints the port
it listens on, then serves until killed.
"""
import socketserver
import struct
import sys
import threading
import time

import bson
from bson.codec_options import CodecOptions
from bson.raw_bson import RawBSONDocument

HELLO = {"ismaster": True, "isWritablePrimary": True, "helloOk": True, "maxWireVersion": 13, "minWireVersion": 0,
         "maxBsonObjectSize": 16777216, "maxMessageSizeBytes": 48000000, "maxWriteBatchSize": 100000,
         "logicalSessionTimeoutMinutes": 30, "connectionId": 1, "ok": 1.0}
DATABASES = ["calm", "checksum", "overrun", "endless", "deep", "repeat", "echo"]
DEEP_LEVELS = 20000
RAW = CodecOptions(document_class=RawBSONDocument)
ENDLESS_CURSOR = bson.int64.Int64(77)
TRICKLE = "--trickle" in sys.argv[1:]


def header(length, request_id, response_to, opcode):
    return struct.pack("<iiii", length, request_id, response_to, opcode)


def op_msg(request_id, doc, flags=0, trailer=b""):
    body = struct.pack("<I", flags) + b"\x00" + bson.encode(doc) + trailer
    return header(16 + len(body), request_id + 1, request_id, 2013) + body


def deep_document(levels):
    """{"a": {"a": ... {} ...}} nested `levels` deep, built flat: an encoder would recurse."""
    out = bytearray()
    for level in range(levels, 0, -1):
        out += struct.pack("<i", 5 + 8 * level) + b"\x03a\x00"
    out += b"\x05\x00\x00\x00\x00" + b"\x00" * levels
    return bytes(out)


def raw_document(elements):
    body = b"".join(elements)
    return struct.pack("<i", 4 + len(body) + 1) + body + b"\x00"


def deep_find_reply(request_id):
    batch = raw_document([b"\x030\x00" + deep_document(DEEP_LEVELS)])
    cursor = raw_document([b"\x12id\x00" + struct.pack("<q", 0), b"\x02ns\x00" + struct.pack("<i", 10) + b"deep.docs\x00",
                           b"\x04firstBatch\x00" + batch])
    reply = raw_document([b"\x03cursor\x00" + cursor, b"\x01ok\x00" + struct.pack("<d", 1.0)])
    body = struct.pack("<I", 0) + b"\x00" + reply
    return header(16 + len(body), request_id + 1, request_id, 2013) + body


def element(kind, key, value):
    return bytes([kind]) + key.encode() + b"\x00" + value


def int32(key, value):
    return element(0x10, key, struct.pack("<i", value))


def string(key, text):
    data = text.encode()
    return element(0x02, key, struct.pack("<i", len(data) + 1) + data + b"\x00")


# {_id: 1, a: {b: 1}, "a.b": 1, "$p": 1, k: 1, k: 2, n: 0, s: "x<NBSP>y<LS>z", d: 2.0}
STORE = [raw_document([int32("_id", 1), element(0x03, "a", raw_document([int32("b", 1)])), int32("a.b", 1),
                       int32("$p", 1), int32("k", 1), int32("k", 2), int32("n", 0), string("s", "x\u00a0y\u2028z"),
                       element(0x01, "d", struct.pack("<d", 2.0))])]
STORE_LOCK = threading.Lock()
ECHO_COUNT = [0]


def stored_reply(request_id, docs):
    batch = raw_document([element(0x03, str(i), doc) for i, doc in enumerate(docs)])
    cursor = raw_document([element(0x12, "id", struct.pack("<q", 0)), string("ns", "store.docs"),
                           element(0x04, "firstBatch", batch)])
    reply = raw_document([element(0x03, "cursor", cursor), element(0x01, "ok", struct.pack("<d", 1.0))])
    body = struct.pack("<I", 0) + b"\x00" + reply
    return header(16 + len(body), request_id + 1, request_id, 2013) + body


def store_update(command):
    n = 0
    with STORE_LOCK:
        for update in command["updates"]:
            q, u = update["q"], update["u"]
            if not isinstance(u, RawBSONDocument) or any(key.startswith("$") for key in list(u.keys())[:1]):
                return {"ok": 0.0, "errmsg": "store takes replacements only", "code": 9}
            for i, doc in enumerate(STORE):
                if bson.decode(doc)["_id"] != q["_id"]:
                    continue
                if "$expr" in q and q["$expr"]["$eq"][1]["$literal"].raw != doc:
                    continue
                STORE[i] = u.raw
                n += 1
    return {"n": n, "nModified": n, "ok": 1.0}


def store_touch():
    with STORE_LOCK:
        at = STORE[0].index(b"\x10n\x00") + 3
        n = struct.unpack_from("<i", STORE[0], at)[0]
        STORE[0] = STORE[0][:at] + struct.pack("<i", n + 1) + STORE[0][at + 4:]
    return {"ok": 1.0}


def answer(command, db):
    name = next(iter(command))
    lowered = name.lower()
    if db == "repeat" and name in ("find", "listCollections", "getMore"):
        batch = [{"_id": 1, "name": "uno"}, {"_id": 2, "name": "due"}] if name != "listCollections" else [{"name": "docs"}]
        if name == "getMore":
            batch = [{"name": "docs"}] if command["collection"] == "$cmd.listCollections" else batch
        key = "nextBatch" if name == "getMore" else "firstBatch"
        return {"cursor": {"id": bson.int64.Int64(91), "ns": db + ".docs", key: batch}, "ok": 1.0}
    if db == "echo" and name in ("listCollections", "getMore"):
        if name == "listCollections":
            return {"cursor": {"id": bson.int64.Int64(92), "ns": "echo.$cmd.listCollections",
                               "firstBatch": [{"name": "docs"}]}, "ok": 1.0}
        ECHO_COUNT[0] += 1
        names = ["altra", "docs"]
        done = ECHO_COUNT[0] >= len(names)
        return {"cursor": {"id": bson.int64.Int64(0 if done else 92), "ns": "echo.$cmd.listCollections",
                           "nextBatch": [{"name": names[(ECHO_COUNT[0] - 1) % len(names)]}]}, "ok": 1.0}
    if lowered in ("ismaster", "hello"):
        return HELLO
    if name == "buildInfo":
        return {"version": "5.0.0-hostile", "ok": 1.0}
    if name == "listDatabases":
        return {"databases": [{"name": n, "sizeOnDisk": 0, "empty": False} for n in DATABASES], "ok": 1.0}
    if name == "listCollections":
        if db == "endless":
            return {"cursor": {"id": ENDLESS_CURSOR, "ns": "endless.$cmd.listCollections", "firstBatch": []}, "ok": 1.0}
        return {"cursor": {"id": bson.int64.Int64(0), "ns": db + ".$cmd.listCollections",
                           "firstBatch": [{"name": "docs", "type": "collection"}]}, "ok": 1.0}
    if name == "getMore":
        return {"cursor": {"id": command["getMore"], "ns": db + ".docs", "nextBatch": []}, "ok": 1.0}
    if name == "find":
        return {"cursor": {"id": bson.int64.Int64(0), "ns": db + ".docs",
                           "firstBatch": [{"_id": 1, "name": "uno"}, {"_id": 2, "name": "due"}]}, "ok": 1.0}
    if name == "count":
        return {"n": 2, "ok": 1.0}
    return {"ok": 1.0}


class Handler(socketserver.BaseRequestHandler):
    def send(self, data):
        if not TRICKLE:
            self.request.sendall(data)
            return
        for at in range(0, len(data), 7):
            self.request.sendall(data[at:at + 7])
            time.sleep(0.002)

    def read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.request.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def handle(self):
        try:
            while True:
                length, request_id, _, opcode = struct.unpack("<iiii", self.read(16))
                body = self.read(length - 16)
                if opcode == 2004:  # the legacy hello: OP_QUERY answered by OP_REPLY
                    reply = bson.encode(HELLO)
                    payload = struct.pack("<iqii", 0, 0, 0, 1) + reply
                    self.send(header(16 + len(payload), request_id + 1, request_id, 1) + payload)
                    continue
                if opcode != 2013:
                    return
                size = struct.unpack("<i", body[5:9])[0]
                command = bson.decode(body[5:5 + size], codec_options=RAW)
                db = command.get("$db", "admin")
                name = next(iter(command))
                if db == "store" and name == "find":
                    with STORE_LOCK:
                        docs = list(STORE)
                    self.send(stored_reply(request_id, docs))
                elif db == "store" and name == "update":
                    self.send(op_msg(request_id, store_update(command)))
                elif db == "store" and name == "storeTouch":
                    self.send(op_msg(request_id, store_touch()))
                elif db == "unsure" and name == "update":
                    self.send(op_msg(request_id, {"n": 1, "nModified": 1, "ok": 1.0, "writeConcernError": {
                        "code": 64, "codeName": "WriteConcernFailed", "errmsg": "waiting for replication timed out"}}))
                elif db == "deep" and name == "find":
                    self.send(deep_find_reply(request_id))
                elif db == "checksum" and name.lower() not in ("ismaster", "hello", "listcollections"):
                    self.send(op_msg(request_id, answer(command, db), flags=1, trailer=b"\x00\x00\x00\x00"))
                elif db == "overrun" and name.lower() not in ("ismaster", "hello", "listcollections"):
                    message = bytearray(op_msg(request_id, answer(command, db)))
                    # The document claims 4,000 bytes more than the message holds.
                    struct.pack_into("<i", message, 21, struct.unpack_from("<i", message, 21)[0] + 4000)
                    self.send(bytes(message))
                else:
                    self.send(op_msg(request_id, answer(command, db)))
        except (EOFError, ConnectionError, OSError):
            return


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
