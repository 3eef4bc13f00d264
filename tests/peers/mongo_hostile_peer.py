#!/usr/bin/python3
"""A MongoDB server that misbehaves by database, for the tests of the session and the window.

Plain TCP on 127.0.0.1, the legacy hello (OP_QUERY) and OP_MSG. The databases are calm, checksum,
overrun, endless and deep, each with the one collection "docs". Commands on checksum answer an
OP_MSG that sets the checksum flag; on overrun, an OP_MSG whose document runs past the message's
length; listCollections on endless opens a cursor whose getMore answers an empty batch for ever;
find on deep answers one well-formed document nested 20,000 levels deep. The database store keeps
its documents as raw BSON bytes (names with dots, "$" and repeats, as a server can hold them):
find answers those bytes; update takes a replacement (refused, as a server refuses it, when a
top-level name begins with "$") or a pipeline of $replaceWith stages with $setField and $unsetField,
and applies it when its filter's _id names a document and, where the filter carries {$expr: {$eq:
["$$ROOT", {$literal: D}]}}, only when D is byte for byte the stored document; delete removes the
document whose _id the filter names and counts it; "storeTouch" changes the stored "n" as another
client would; {storePut: 1, document: D} makes D, bytes as given, the store's one document. On unsure every update answers ok with a writeConcernError. On repeat, find and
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
DATABASES = ["calm", "checksum", "overrun", "endless", "deep", "repeat", "echo", "store"]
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


# {_id: 1, a: {b: 1}, "a.b": 1, o: {"$p": 1}, k: 1, k: 2, n: 0, s: "x<NBSP>y<LS>z", d: 2.0}
STORE = [raw_document([int32("_id", 1), element(0x03, "a", raw_document([int32("b", 1)])), int32("a.b", 1),
                       element(0x03, "o", raw_document([int32("$p", 1)])), int32("k", 1), int32("k", 2), int32("n", 0),
                       string("s", "x\u00a0y\u2028z"),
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


FIXED_SIZES = {0x01: 8, 0x06: 0, 0x07: 12, 0x08: 1, 0x09: 8, 0x0A: 0, 0x10: 4, 0x11: 8, 0x12: 8, 0x13: 16,
               0xFF: 0, 0x7F: 0}


def raw_elements(raw):
    """The elements of a raw document as (type, name bytes, value bytes), never decoding a value:
    the store keeps what it was given, names and texts that are not UTF-8 included."""
    out, at, end = [], 4, len(raw) - 1
    while at < end:
        kind = raw[at]
        name_end = raw.index(b"\x00", at + 1)
        name = raw[at + 1:name_end]
        start = name_end + 1
        if kind in FIXED_SIZES:
            size = FIXED_SIZES[kind]
        elif kind in (0x02, 0x0D, 0x0E):
            size = 4 + struct.unpack_from("<i", raw, start)[0]
        elif kind in (0x03, 0x04, 0x0F):
            size = struct.unpack_from("<i", raw, start)[0]
        elif kind == 0x05:
            size = 5 + struct.unpack_from("<i", raw, start)[0]
        elif kind == 0x0B:
            first = raw.index(b"\x00", start)
            size = raw.index(b"\x00", first + 1) + 1 - start
        elif kind == 0x0C:
            size = 4 + struct.unpack_from("<i", raw, start)[0] + 12
        else:
            raise ValueError("unknown BSON type 0x%02x" % kind)
        out.append((kind, name, raw[start:start + size]))
        at = start + size
    return out


def raw_join(elements):
    return raw_document([bytes([kind]) + name + b"\x00" + value for kind, name, value in elements])


def raw_get(raw, name):
    for kind, key, value in raw_elements(raw):
        if key == name:
            return kind, value
    return None, None


def raw_text(value):
    return value[4:-1]


DOLLAR_REFUSAL = ("The dollar ($) prefixed field '%s' in '%s' is not allowed in the context of an update's "
                  "replacement document. Consider using an aggregation pipeline with $replaceWith.")


def apply_pipeline(doc, stages):
    """$replaceWith stages of $setField / $unsetField on $$ROOT with $literal names and values, as
    the server applies them: a set field keeps its place, a new one goes last."""
    fields = raw_elements(doc)
    for kind, _, stage in raw_elements(stages):
        if kind != 0x03:
            return None, "a pipeline stage must be an object"
        (op_kind, op, expression), = raw_elements(stage)
        if op != b"$replaceWith" or op_kind != 0x03:
            return None, "only $replaceWith stages"
        (_, setter, operands), = raw_elements(expression)
        _, field = raw_get(operands, b"field")
        _, root = raw_get(operands, b"input")
        name_kind, name = raw_get(field, b"$literal")
        if name_kind != 0x02 or raw_text(root) != b"$$ROOT":
            return None, "$setField needs a $literal name and $$ROOT"
        name = raw_text(name)
        at = next((i for i, (_, key, _) in enumerate(fields) if key == name), None)
        if setter == b"$unsetField":
            if at is not None:
                del fields[at]
        elif setter == b"$setField":
            _, value = raw_get(operands, b"value")
            value_kind, literal = raw_get(value, b"$literal")
            if at is None:
                fields.append((value_kind, name, literal))
            else:
                fields[at] = (value_kind, name, literal)
        else:
            return None, "only $setField and $unsetField"
    return raw_join(fields), None


def store_update(command):
    n = 0
    with STORE_LOCK:
        for update in command["updates"]:
            q_raw = dict((key, (kind, value)) for kind, key, value in raw_elements(update.raw))[b"q"][1]
            u_kind, u_raw = raw_get(update.raw, b"u")
            if u_kind == 0x03:
                for _, key, _ in raw_elements(u_raw):
                    if key.startswith(b"$"):
                        name = key.decode("utf-8", "replace")
                        return {"ok": 0.0, "errmsg": DOLLAR_REFUSAL % (name, name), "code": 52,
                                "codeName": "DollarPrefixedFieldName"}
            q_id = raw_get(q_raw, b"_id")
            expr_kind, expr = raw_get(q_raw, b"$expr")
            guard = None
            if expr_kind == 0x03:
                _, eq = raw_get(expr, b"$eq")
                _, second = raw_get(eq, b"1")
                guard = raw_get(second, b"$literal")[1]
            for i, doc in enumerate(STORE):
                if raw_get(doc, b"_id") != q_id:
                    continue
                if guard is not None and guard != doc:
                    continue
                if u_kind == 0x04:
                    changed, refusal = apply_pipeline(doc, u_raw)
                    if refusal:
                        return {"ok": 0.0, "errmsg": refusal, "code": 9}
                    STORE[i] = changed
                else:
                    STORE[i] = u_raw
                n += 1
    return {"n": n, "nModified": n, "ok": 1.0}


def store_put(command):
    """Puts the one document the command carries in place of the whole store, its bytes as given."""
    with STORE_LOCK:
        STORE[:] = [raw_get(command.raw, b"document")[1]]
    return {"ok": 1.0}


def store_delete(command):
    n = 0
    with STORE_LOCK:
        for entry in command["deletes"]:
            q_raw = raw_get(entry.raw, b"q")[1]
            q_id = raw_get(q_raw, b"_id")
            for i, doc in enumerate(STORE):
                if raw_get(doc, b"_id") == q_id:
                    del STORE[i]
                    n += 1
                    break
    return {"n": n, "ok": 1.0}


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
                elif db == "store" and name == "storePut":
                    self.send(op_msg(request_id, store_put(command)))
                elif db == "store" and name == "delete":
                    self.send(op_msg(request_id, store_delete(command)))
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
