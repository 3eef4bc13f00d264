#!/usr/bin/python3
"""A CQL native protocol v4 test server for the Cassandra driver's tests.

Speaks the frames of protocol version 4 over TCP (optionally TLS): OPTIONS/SUPPORTED, STARTUP ->
READY or AUTHENTICATE -> AUTH_RESPONSE -> AUTH_SUCCESS/ERROR (or an AUTH_CHALLENGE when asked),
REGISTER -> READY, QUERY -> RESULT (Void, Rows with paging, Set_keyspace, Schema_change) or
ERROR. Tables come from a JSON fixture file; system.local, system.peers and system_schema.* are
derived from it. Statements may carry a comment "/* peer: WORD */" that makes the reply unusual:
event (an EVENT frame on stream -1 first), trace (tracing flag and id), warn (warnings flag),
close (reply, then close the connection), drop (close without a reply), opcode2 (a READY frame
instead of a RESULT), huge (a header announcing a body of 512 MiB), emptypage (an empty first
page that still carries a paging state), badmeta (a column count far beyond the body), shortrows
(a row count far beyond the rows sent), cutcell (a cell announcing 1000 bytes with 2 present),
cuttype (a body that ends inside a column's type), emptyvalues (a row of empty values of every
kind), intof2 and uuidof5 (a cell of the wrong length for its type), samestate (every page
hands back the same paging state), cyclingstates (pages of one row whose paging states go round
forty states without end; cyclingstates_N round N), endlesspages (empty pages with a new state each
time, without end), endlessrows (full pages of int rows with a new state each time, without end), hang (no reply
at all), otherstream (the reply on another stream id), endlessnames (a page of one new name with a
new state each time, without end), widepages (pages of a thousand names of 8 KiB each with a new
state each time, without end), generated_N (N rows of a bigint id from 1, its double and the
text "riga <id>", paged as asked, made page by page, for measuring a large read), wide_N (N int
columns c1..cN and two rows, the first of 1..N, the second NULL in every even column). With --catalogue WORD every statement that reads system_schema
gets that word, as the catalogue reads carry no comment.

Usage: cql_peer.py --fixtures FILE [--port N] [--auth USER:PASSWORD] [--authenticator CLASS]
       [--challenge] [--startup-error CODE] [--cert FILE --key FILE] [--log FILE] [--catalogue WORD]
Prints "port N" on standard output once it listens.
"""

import argparse
import datetime
import decimal
import ipaddress
import json
import os
import re
import signal
import socket
import socketserver
import ssl
import struct
import sys
import threading
import uuid

# ---------- types ----------

SIMPLE = {
    "ascii": 0x01, "bigint": 0x02, "blob": 0x03, "boolean": 0x04, "counter": 0x05, "decimal": 0x06,
    "double": 0x07, "float": 0x08, "int": 0x09, "timestamp": 0x0B, "uuid": 0x0C, "text": 0x0D,
    "varchar": 0x0D, "varint": 0x0E, "timeuuid": 0x0F, "inet": 0x10, "date": 0x11, "time": 0x12,
    "smallint": 0x13, "tinyint": 0x14, "duration": 0x15,
}


def split_top(text):
    parts, depth, start = [], 0, 0
    for i, c in enumerate(text):
        if c == "<":
            depth += 1
        elif c == ">":
            depth -= 1
        elif c == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    parts.append(text[start:].strip())
    return parts


def parse_type(text, keyspace, udts):
    text = text.strip()
    m = re.fullmatch(r"(\w+)\s*<(.*)>", text, re.S)
    if m:
        outer, inner = m.group(1).lower(), m.group(2)
        if outer == "frozen":
            return parse_type(inner, keyspace, udts)
        args = [parse_type(p, keyspace, udts) for p in split_top(inner)]
        if outer in ("list", "set"):
            return (outer, args[0])
        if outer == "map":
            return ("map", args[0], args[1])
        if outer == "tuple":
            return ("tuple", args)
        raise ValueError("unknown type " + text)
    if text.lower() in SIMPLE:
        return ("simple", SIMPLE[text.lower()])
    if text in udts.get(keyspace, {}):
        fields = [(name, parse_type(t, keyspace, udts)) for name, t in udts[keyspace][text]]
        return ("udt", keyspace, text, fields)
    if text.startswith("'") and text.endswith("'"):
        return ("custom", text[1:-1])
    raise ValueError("unknown type " + text)


def short(n):
    return struct.pack(">H", n)


def int32(n):
    return struct.pack(">i", n)


def string(text):
    data = text.encode("utf-8")
    return short(len(data)) + data


def long_string(text):
    data = text.encode("utf-8")
    return int32(len(data)) + data


def bytes_value(data):
    return int32(-1) if data is None else int32(len(data)) + data


def string_list(items):
    return short(len(items)) + b"".join(string(i) for i in items)


def option(t):
    kind = t[0]
    if kind == "simple":
        return short(t[1])
    if kind == "custom":
        return short(0) + string(t[1])
    if kind == "list":
        return short(0x20) + option(t[1])
    if kind == "set":
        return short(0x22) + option(t[1])
    if kind == "map":
        return short(0x21) + option(t[1]) + option(t[2])
    if kind == "tuple":
        return short(0x31) + short(len(t[1])) + b"".join(option(c) for c in t[1])
    if kind == "udt":
        return (short(0x30) + string(t[1]) + string(t[2]) + short(len(t[3])) +
                b"".join(string(n) + option(f) for n, f in t[3]))
    raise ValueError(kind)


def varint(n):
    length = max(1, (n + (n < 0)).bit_length() // 8 + 1)
    return n.to_bytes(length, "big", signed=True)


def vint(n):
    """Cassandra's unsigned variable-length integer: the count of leading one bits of the first
    byte is the number of bytes that follow."""
    bits = max(1, n.bit_length())
    extra = 0
    while extra < 8 and 7 * (extra + 1) < bits:
        extra += 1
    if extra == 8:
        return b"\xff" + n.to_bytes(8, "big")
    data = bytearray(n.to_bytes(extra + 1, "big"))
    data[0] |= (0xFF << (8 - extra)) & 0xFF
    return bytes(data)


def zigzag(n):
    return (n << 1) ^ (n >> 63)


EPOCH = datetime.date(1970, 1, 1)


def encode(t, value):
    """A fixture value as the cell bytes of type t; None is null."""
    if value is None:
        return None
    kind = t[0]
    if kind == "custom":
        return bytes.fromhex(value[2:])
    if kind in ("list", "set"):
        return int32(len(value)) + b"".join(bytes_value(encode(t[1], v)) for v in value)
    if kind == "map":
        pairs = value if isinstance(value, list) else [[k, v] for k, v in value.items()]
        return int32(len(pairs)) + b"".join(
            bytes_value(encode(t[1], k)) + bytes_value(encode(t[2], v)) for k, v in pairs)
    if kind == "tuple":
        return b"".join(bytes_value(encode(c, v)) for c, v in zip(t[1], value))
    if kind == "udt":
        return b"".join(bytes_value(encode(f, value.get(n))) for n, f in t[3])
    tid = t[1]
    if tid in (0x01, 0x0D):
        return str(value).encode("utf-8")
    if tid in (0x02, 0x05):
        return struct.pack(">q", int(value))
    if tid == 0x09:
        return struct.pack(">i", int(value))
    if tid == 0x13:
        return struct.pack(">h", int(value))
    if tid == 0x14:
        return struct.pack(">b", int(value))
    if tid == 0x0E:
        return varint(int(value))
    if tid == 0x06:
        d = decimal.Decimal(str(value))
        sign, digits, exponent = d.as_tuple()
        unscaled = int("".join(map(str, digits)) or "0") * (-1 if sign else 1)
        return int32(-exponent) + varint(unscaled)
    if tid == 0x07:
        return struct.pack(">d", float(value))
    if tid == 0x08:
        return struct.pack(">f", float(value))
    if tid == 0x04:
        return b"\x01" if value else b"\x00"
    if tid == 0x03:
        return bytes.fromhex(value[2:] if value.startswith("0x") else value)
    if tid == 0x0B:
        if isinstance(value, int):
            return struct.pack(">q", value)
        moment = datetime.datetime.fromisoformat(value).replace(tzinfo=datetime.timezone.utc)
        return struct.pack(">q", round(moment.timestamp() * 1000))
    if tid in (0x0C, 0x0F):
        return uuid.UUID(value).bytes
    if tid == 0x10:
        return ipaddress.ip_address(value).packed
    if tid == 0x11:
        days = (datetime.date.fromisoformat(value) - EPOCH).days
        return struct.pack(">I", days + 2 ** 31)
    if tid == 0x12:
        clock, _, fraction = value.partition(".")
        h, m, s = (int(x) for x in clock.split(":"))
        return struct.pack(">q", ((h * 60 + m) * 60 + s) * 10 ** 9 + int((fraction + "000000000")[:9]))
    if tid == 0x15:
        months, days, nanos = value
        return vint(zigzag(months)) + vint(zigzag(days)) + vint(zigzag(nanos))
    raise ValueError("cannot encode type %r" % (t,))


# ---------- the data ----------

HIDDEN = ["system", "system_auth", "system_schema", "system_distributed", "system_traces",
          "system_virtual_schema", "system_views"]


class Table:
    def __init__(self, keyspace, name, columns, rows, comment="", view_of=None):
        self.keyspace, self.name, self.comment, self.view_of = keyspace, name, comment, view_of
        self.columns = columns  # [(name, type text, parsed type, kind, position)]
        self.rows = rows


class Data:
    def __init__(self, fixture):
        self.release_version = fixture.get("release_version", "4.1.3")
        self.tables = {}
        self.keyspaces = list(fixture.get("keyspaces", {}).keys())
        udts = {ks: spec.get("types", {}) for ks, spec in fixture.get("keyspaces", {}).items()}
        for ks, spec in fixture.get("keyspaces", {}).items():
            for name, table in spec.get("tables", {}).items():
                self.tables[(ks, name)] = self.load(ks, name, table, udts)
            for name, view in spec.get("views", {}).items():
                self.tables[(ks, name)] = self.load(ks, name, view, udts, view_of=view.get("base", ""))
        for ks in HIDDEN:
            if ks not in self.keyspaces:
                self.keyspaces.append(ks)

    @staticmethod
    def load(ks, name, spec, udts, view_of=None):
        columns = []
        for column in spec["columns"]:
            cname, ctype = column[0], column[1]
            kind = column[2] if len(column) > 2 else "regular"
            position = column[3] if len(column) > 3 else -1
            columns.append((cname, ctype, parse_type(ctype, ks, udts), kind, position))
        rows = [list(r) for r in spec.get("rows", [])]
        generate = spec.get("generate")
        if generate:
            rows = [[i, "row %d" % i] for i in range(generate)]
        return Table(ks, name, columns, rows, spec.get("comment", ""), view_of)

    def system_table(self, ks, name):
        """The virtual tables of the system keyspaces: (columns [(name, type)], rows)."""
        text = ("simple", 0x0D)
        if (ks, name) == ("system", "local"):
            columns = [("key", text), ("bootstrapped", text), ("broadcast_address", ("simple", 0x10)),
                       ("cluster_name", text), ("cql_version", text), ("data_center", text),
                       ("host_id", ("simple", 0x0C)), ("listen_address", ("simple", 0x10)),
                       ("partitioner", text), ("rack", text), ("release_version", text),
                       ("rpc_address", ("simple", 0x10)), ("schema_version", ("simple", 0x0C)),
                       ("tokens", ("set", text))]
            rows = [["local", "COMPLETED", "127.0.0.1", "Pelmar Test Cluster", "3.4.5", "datacenter1",
                     "8d2f1a62-0f3c-4f5e-9a53-2a1d0c8e7b11", "127.0.0.1",
                     "org.apache.cassandra.dht.Murmur3Partitioner", "rack1", self.release_version,
                     "127.0.0.1", "4a1a2b3c-0000-4000-8000-000000000001", ["0"]]]
            return columns, rows
        if (ks, name) == ("system", "peers"):
            return [("peer", ("simple", 0x10)), ("data_center", text), ("host_id", ("simple", 0x0C)),
                    ("preferred_ip", ("simple", 0x10)), ("rack", text), ("release_version", text),
                    ("rpc_address", ("simple", 0x10)), ("schema_version", ("simple", 0x0C)),
                    ("tokens", ("set", text))], []
        if ks != "system_schema":
            return None
        if name == "keyspaces":
            return ([("keyspace_name", text), ("durable_writes", ("simple", 0x04)),
                     ("replication", ("map", text, text))],
                    [[k, True, {"class": "org.apache.cassandra.locator.SimpleStrategy",
                                "replication_factor": "1"}] for k in self.keyspaces])
        if name == "tables":
            return ([("keyspace_name", text), ("table_name", text), ("comment", text)],
                    [[t.keyspace, t.name, t.comment] for t in self.tables.values() if t.view_of is None])
        if name == "views":
            return ([("keyspace_name", text), ("view_name", text), ("base_table_name", text)],
                    [[t.keyspace, t.name, t.view_of] for t in self.tables.values() if t.view_of is not None])
        if name == "columns":
            rows = []
            for t in self.tables.values():
                for cname, ctype, _, kind, position in t.columns:
                    order = "asc" if kind == "clustering" else "none"
                    rows.append([t.keyspace, t.name, cname, order, kind, position, ctype])
            return ([("keyspace_name", text), ("table_name", text), ("column_name", text),
                     ("clustering_order", text), ("kind", text), ("position", ("simple", 0x09)),
                     ("type", text)], rows)
        return None


# ---------- statements ----------

class CQLError(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code, self.message = code, message


IDENT = r'(?:"(?:[^"]|"")+"|\w+)'


def ident(text):
    if text.startswith('"'):
        return text[1:-1].replace('""', '"')
    return text.lower()


def literal(text):
    text = text.strip()
    if text.startswith("'"):
        return text[1:-1].replace("''", "'")
    if text.lower() in ("true", "false"):
        return text.lower() == "true"
    try:
        return int(text)
    except ValueError:
        return float(text)


SELECT = re.compile(r"\s*SELECT\s+(?P<cols>.+?)\s+FROM\s+(?:(?P<ks>" + IDENT + r")\.)?(?P<table>" + IDENT +
                    r")(?:\s+WHERE\s+(?P<where>.+?))?(?:\s+LIMIT\s+(?P<limit>\d+))?\s*;?\s*$", re.S | re.I)
CONDITION = re.compile(r"\s*(" + IDENT + r")\s*=\s*('(?:[^']|'')*'|[\w.+-]+)\s*", re.S)


def conditions(text):
    found, rest = [], text
    while rest:
        m = CONDITION.match(rest)
        if not m:
            raise CQLError(0x2000, "line 1:0 no viable alternative at input '%s'" % rest[:20])
        found.append((ident(m.group(1)), literal(m.group(2))))
        rest = rest[m.end():]
        and_match = re.match(r"AND\s+", rest, re.I)
        if and_match:
            rest = rest[and_match.end():]
        elif rest:
            raise CQLError(0x2000, "line 1:0 mismatched input '%s'" % rest[:20])
    return found


class Outcome:
    """What one QUERY answers: a RESULT body, or an error."""

    def __init__(self, body=None, keyspace=None, event=None):
        self.body, self.keyspace, self.event = body, keyspace, event


def rows_body(columns, rows, table_spec, page_size, paging_state):
    """A Rows result. columns: [(name, parsed type)]; table_spec: (ks, table) for a global table
    spec, or None for a spec per column."""
    offset = 0
    if paging_state:
        offset = int(paging_state.decode().split(":")[1])
    end = len(rows) if not page_size or page_size <= 0 else min(len(rows), offset + page_size)
    page = rows[offset:end]
    flags = 0
    if table_spec:
        flags |= 0x0001
    more = end < len(rows)
    if more:
        flags |= 0x0002
    body = int32(0x0002) + int32(flags) + int32(len(columns))
    if more:
        body += bytes_value(("page:%d" % end).encode())
    if table_spec:
        body += string(table_spec[0]) + string(table_spec[1])
    for name, t in columns:
        if not table_spec:
            body += string("system") + string("columns")
        body += string(name) + option(t)
    body += int32(len(page))
    for row in page:
        body += b"".join(bytes_value(encode(t, v)) for (_, t), v in zip(columns, row))
    return body


GENERATED_ROW = struct.Struct(">iqiqi")


def generated_page(total, page_size, paging_state):
    """One page of the generated rows: (id bigint, doppio bigint, testo text)."""
    offset = int(paging_state.split(b":")[1]) if paging_state else 0
    end = total if not page_size or page_size <= 0 else min(total, offset + page_size)
    more = end < total
    body = int32(0x0002) + int32(0x0003 if more else 0x0001) + int32(3)
    if more:
        body += bytes_value(b"page:%d" % end)
    body += string("app") + string("generated")
    body += string("id") + short(0x02) + string("doppio") + short(0x02) + string("testo") + short(0x0D)
    parts = [int32(end - offset)]
    pack = GENERATED_ROW.pack
    for n in range(offset + 1, end + 1):
        text = b"riga %d" % n
        parts.append(pack(8, n, 8, 2 * n, len(text)))
        parts.append(text)
    return body + b"".join(parts)


def run_statement(data, state, statement, page_size, paging_state):
    text = re.sub(r"/\*.*?\*/", " ", statement, flags=re.S).strip()
    m = re.match(r"USE\s+(" + IDENT + r")\s*;?\s*$", text, re.I)
    if m:
        ks = ident(m.group(1))
        if ks not in data.keyspaces:
            raise CQLError(0x2200, "Keyspace '%s' does not exist" % ks)
        return Outcome(int32(0x0003) + string(ks), keyspace=ks)
    m = re.match(r"(CREATE|ALTER|DROP)\s+TABLE\s+(?:IF\s+(?:NOT\s+)?EXISTS\s+)?(?:(" + IDENT + r")\.)?(" +
                 IDENT + r")", text, re.I)
    if m:
        change = {"CREATE": "CREATED", "ALTER": "UPDATED", "DROP": "DROPPED"}[m.group(1).upper()]
        ks = ident(m.group(2)) if m.group(2) else state.keyspace
        if not ks:
            raise CQLError(0x2200, "No keyspace has been specified. USE a keyspace, or explicitly specify keyspace.tablename")
        tail = string(change) + string("TABLE") + string(ks) + string(ident(m.group(3)))
        return Outcome(int32(0x0005) + tail, event=string("SCHEMA_CHANGE") + tail)
    if re.match(r"(INSERT|UPDATE|DELETE|TRUNCATE|BEGIN)\b", text, re.I):
        return Outcome(int32(0x0001))
    m = SELECT.match(text)
    if not m:
        raise CQLError(0x2000, "line 1:0 no viable alternative at input '%s'" % text.split(" ")[0])
    ks = ident(m.group("ks")) if m.group("ks") else state.keyspace
    name = ident(m.group("table"))
    if not ks:
        raise CQLError(0x2200, "No keyspace has been specified. USE a keyspace, or explicitly specify keyspace.tablename")
    virtual = data.system_table(ks, name)
    if virtual is not None:
        all_columns, rows, spec = virtual[0], virtual[1], None
    elif (ks, name) in data.tables:
        table = data.tables[(ks, name)]
        all_columns = [(c[0], c[2]) for c in table.columns]
        rows, spec = table.rows, (ks, name)
    else:
        raise CQLError(0x2200, "table %s does not exist" % name)
    names = [c[0] for c in all_columns]
    if m.group("where"):
        for column, value in conditions(m.group("where")):
            if column not in names:
                raise CQLError(0x2200, "Undefined column name %s" % column)
            index = names.index(column)
            rows = [r for r in rows if r[index] == value]
    if m.group("cols").strip() == "*":
        picked = list(range(len(all_columns)))
    else:
        picked = []
        for part in split_top(m.group("cols")):
            column = ident(part.strip())
            if column not in names:
                raise CQLError(0x2200, "Undefined column name %s" % column)
            picked.append(names.index(column))
    columns = [all_columns[i] for i in picked]
    rows = [[r[i] for i in picked] for r in rows]
    if m.group("limit"):
        rows = rows[:int(m.group("limit"))]
    return Outcome(rows_body(columns, rows, spec, page_size, paging_state))


# ---------- connections ----------

class Settings:
    data = None
    auth = None
    authenticator = "org.apache.cassandra.auth.PasswordAuthenticator"
    challenge = False
    startup_error = None
    log = None
    catalogue = None
    log_lock = threading.Lock()
    registered = []
    registered_lock = threading.Lock()


def log(entry):
    if not Settings.log:
        return
    with Settings.log_lock, open(Settings.log, "a") as out:
        out.write(json.dumps(entry) + "\n")


class ConnectionState:
    def __init__(self):
        self.keyspace = ""
        self.ready = False


class Reader:
    def __init__(self, body):
        self.body, self.pos = body, 0

    def take(self, n):
        piece = self.body[self.pos:self.pos + n]
        if len(piece) < n:
            raise CQLError(0x000A, "frame body too short")
        self.pos += n
        return piece

    def short(self):
        return struct.unpack(">H", self.take(2))[0]

    def int(self):
        return struct.unpack(">i", self.take(4))[0]

    def string(self):
        return self.take(self.short()).decode("utf-8")

    def long_string(self):
        return self.take(self.int()).decode("utf-8")

    def bytes(self):
        n = self.int()
        return None if n < 0 else self.take(n)


class Handler(socketserver.BaseRequestHandler):
    def setup(self):
        self.lock = threading.Lock()
        self.state = ConnectionState()
        self.closed = False

    def send(self, flags, stream, opcode, body):
        header = struct.pack(">BBhBI", 0x84, flags, stream, opcode, len(body))
        with self.lock:
            self.request.sendall(header + body)

    def recv_exactly(self, n):
        data = b""
        while len(data) < n:
            chunk = self.request.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def handle(self):
        try:
            while True:
                header = self.recv_exactly(9)
                if header is None:
                    return
                version, flags, stream, opcode, length = struct.unpack(">BBhBI", header)
                if version != 0x04:
                    # Not a v4 frame (another version, or not CQL at all, such as a TLS hello):
                    # refused without waiting for a body, then the connection ends.
                    err = int32(0x000A) + string(
                        "Invalid or unsupported protocol version (%d); supported versions are (4/v4)" % version)
                    self.send(0, stream, 0x00, err)
                    return
                body = self.recv_exactly(length) if length else b""
                if body is None:
                    return
                if not self.frame(flags, stream, opcode, body):
                    return
        except (ConnectionError, ssl.SSLError, OSError):
            return
        finally:
            with Settings.registered_lock:
                if self in Settings.registered:
                    Settings.registered.remove(self)

    def frame(self, flags, stream, opcode, body):
        reader = Reader(body)
        try:
            if opcode == 0x05:  # OPTIONS
                log({"op": "OPTIONS"})
                supported = short(2) + string("CQL_VERSION") + string_list(["3.4.5"]) + \
                    string("COMPRESSION") + string_list([])
                self.send(0, stream, 0x06, supported)
            elif opcode == 0x01:  # STARTUP
                count = reader.short()
                options = dict((reader.string(), reader.string()) for _ in range(count))
                log({"op": "STARTUP", "options": options})
                if "CQL_VERSION" not in options:
                    raise CQLError(0x000A, "Missing value CQL_VERSION in STARTUP message")
                if Settings.startup_error is not None:
                    raise CQLError(Settings.startup_error, "startup refused")
                if Settings.auth:
                    self.send(0, stream, 0x03, string(Settings.authenticator))
                else:
                    self.state.ready = True
                    self.send(0, stream, 0x02, b"")
            elif opcode == 0x0F:  # AUTH_RESPONSE
                token = reader.bytes() or b""
                log({"op": "AUTH_RESPONSE", "token": token.hex()})
                parts = token.split(b"\x00")
                user, password = Settings.auth
                if len(parts) != 3 or parts[1].decode() != user or parts[2].decode() != password:
                    raise CQLError(0x0100, "Provided username %s and/or password are incorrect" %
                                   (parts[1].decode("utf-8", "replace") if len(parts) > 1 else ""))
                if Settings.challenge:
                    self.send(0, stream, 0x0E, bytes_value(b"more"))
                else:
                    self.state.ready = True
                    self.send(0, stream, 0x10, bytes_value(None))
            elif opcode == 0x0B:  # REGISTER
                events = [reader.string() for _ in range(reader.short())]
                log({"op": "REGISTER", "events": events})
                with Settings.registered_lock:
                    Settings.registered.append(self)
                self.send(0, stream, 0x02, b"")
            elif opcode == 0x07:  # QUERY
                return self.query(flags, stream, reader)
            else:
                raise CQLError(0x000A, "unsupported opcode 0x%02X" % opcode)
        except CQLError as error:
            self.send(0, stream, 0x00, int32(error.code) + string(error.message))
        return True

    def query(self, frame_flags, stream, reader):
        statement = reader.long_string()
        consistency = reader.short()
        flags = reader.take(1)[0]
        if flags & 0x01:
            for _ in range(reader.short()):
                reader.bytes()
        page_size = reader.int() if flags & 0x04 else None
        paging_state = reader.bytes() if flags & 0x08 else None
        log({"op": "QUERY", "stream": stream, "query": statement, "consistency": consistency, "flags": flags,
             "page_size": page_size, "paging_state": paging_state.hex() if paging_state else None})
        if not self.state.ready:
            raise CQLError(0x000A, "Unexpected message QUERY, expecting STARTUP")
        words = set(re.findall(r"/\*\s*peer:\s*(\w+)\s*\*/", statement))
        if Settings.catalogue and "system_schema." in statement:
            words.add(Settings.catalogue)
        if "drop" in words:
            self.request.shutdown(socket.SHUT_RDWR)
            return False
        if "huge" in words:
            with self.lock:
                self.request.sendall(struct.pack(">BBhBI", 0x84, 0, stream, 0x08, 512 * 1024 * 1024))
            return True
        if "event" in words:
            self.send(0, -1, 0x0C, string("STATUS_CHANGE") + string("UP") + b"\x04\x7f\x00\x00\x02" + int32(9042))
        if "opcode2" in words:
            self.send(0, stream, 0x02, b"")
            return True
        if "hang" in words:
            return True
        if "otherstream" in words:
            stream = stream + 1
        one_int = int32(0x0002) + int32(0x0001) + int32(1) + string("app") + string("t") + string("n") + short(0x09)
        try:
            if "cutcell" in words:
                outcome = Outcome(one_int + int32(1) + int32(1000) + b"\x00\x01")
            elif "cuttype" in words:
                outcome = Outcome(int32(0x0002) + int32(0x0001) + int32(1) + string("app") + string("t") +
                                  string("m") + short(0x21) + short(0x09))
            elif "intof2" in words:
                outcome = Outcome(one_int + int32(1) + bytes_value(b"\x00\x01"))
            elif "uuidof5" in words:
                outcome = Outcome(int32(0x0002) + int32(0x0001) + int32(1) + string("app") + string("t") +
                                  string("u") + short(0x0C) + int32(1) + bytes_value(b"\x01\x02\x03\x04\x05"))
            elif "emptyvalues" in words:
                kinds = [("i", 0x09), ("b", 0x02), ("f", 0x04), ("ts", 0x0B), ("d", 0x11), ("u", 0x0C), ("x", 0x03),
                         ("s", 0x0D), ("v", 0x0E)]
                body = int32(0x0002) + int32(0x0001) + int32(len(kinds)) + string("app") + string("t")
                body += b"".join(string(name) + short(kind) for name, kind in kinds)
                outcome = Outcome(body + int32(1) + b"".join(bytes_value(b"") for _ in kinds))
            elif "samestate" in words:
                outcome = Outcome(int32(0x0002) + int32(0x0003) + int32(1) + bytes_value(b"page:same") +
                                  string("app") + string("t") + string("n") + short(0x09) + int32(1) +
                                  bytes_value(int32(7)))
            elif any(word.startswith("cyclingstates") for word in words):
                word = next(word for word in words if word.startswith("cyclingstates"))
                length = int(word.split("_")[1]) if "_" in word else 40
                number = int((paging_state or b"cycle:0").split(b":")[1])
                outcome = Outcome(int32(0x0002) + int32(0x0003) + int32(1) +
                                  bytes_value(b"cycle:%d" % ((number + 1) % length)) + string("app") + string("t") +
                                  string("n") + short(0x09) + int32(1) + bytes_value(int32(number)))
            elif "endlesspages" in words:
                state = b"page:%d" % (int((paging_state or b"page:0").split(b":")[1]) + 1)
                outcome = Outcome(int32(0x0002) + int32(0x0003) + int32(1) + bytes_value(state) +
                                  string("app") + string("t") + string("n") + short(0x09) + int32(0))
            elif "endlessnames" in words or "widepages" in words:
                number = int((paging_state or b"page:0").split(b":")[1]) + 1
                count, size = (1, 0) if "endlessnames" in words else (1000, 8192)
                names = [("ks%d_%d" % (number, i)).encode().ljust(size, b"x") for i in range(count)]
                outcome = Outcome(int32(0x0002) + int32(0x0003) + int32(1) + bytes_value(b"page:%d" % number) +
                                  string("system_schema") + string("keyspaces") + string("keyspace_name") +
                                  short(0x0D) + int32(count) + b"".join(bytes_value(name) for name in names))
            elif any(word.startswith("generated_") for word in words):
                total = int(next(word for word in words if word.startswith("generated_"))[len("generated_"):])
                outcome = Outcome(generated_page(total, page_size, paging_state))
            elif "endlessrows" in words:
                page = int((paging_state or b"page:0").split(b":")[1])
                count = page_size if page_size and 0 < page_size <= 5000 else 5000
                state = b"page:%d" % (page + 1)
                outcome = Outcome(int32(0x0002) + int32(0x0003) + int32(1) + bytes_value(state) +
                                  string("app") + string("t") + string("n") + short(0x09) + int32(count) +
                                  b"".join(bytes_value(int32((page * count + i) & 0x7FFFFFFF)) for i in range(count)))
            elif any(word.startswith("wide_") for word in words):
                width = int(next(word for word in words if word.startswith("wide_"))[len("wide_"):])
                body = int32(0x0002) + int32(0x0001) + int32(width) + string("app") + string("t")
                body += b"".join(string("c%d" % i) + short(0x09) for i in range(1, width + 1))
                body += int32(2) + b"".join(bytes_value(int32(i)) for i in range(1, width + 1))
                body += b"".join(int32(-1) if i % 2 == 0 else bytes_value(int32(i)) for i in range(1, width + 1))
                outcome = Outcome(body)
            elif "badmeta" in words:
                outcome = Outcome(int32(0x0002) + int32(0) + int32(0x7FFFFFFF) + int32(0))
            elif "shortrows" in words:
                body = int32(0x0002) + int32(0x0001) + int32(1) + string("app") + string("t") + \
                    string("n") + short(0x09) + int32(1000) + bytes_value(int32(1)) + bytes_value(int32(2))
                outcome = Outcome(body)
            elif "emptypage" in words and paging_state is None:
                body = int32(0x0002) + int32(0x0003) + int32(1) + bytes_value(b"page:0") + \
                    string("app") + string("empty") + string("n") + short(0x09) + int32(0)
                outcome = Outcome(body)
            else:
                outcome = run_statement(Settings.data, self.state, statement, page_size, paging_state)
        except CQLError as error:
            self.send(0, stream, 0x00, int32(error.code) + string(error.message))
            return True
        prefix, reply_flags = b"", 0
        if "trace" in words or frame_flags & 0x02:
            reply_flags |= 0x02
            prefix += uuid.uuid4().bytes
        if "warn" in words:
            reply_flags |= 0x08
            prefix += string_list(["Aggregation query used without partition key", "second warning"])
        if outcome.keyspace is not None:
            self.state.keyspace = outcome.keyspace
        self.send(reply_flags, stream, 0x08, prefix + outcome.body)
        if outcome.event is not None:
            with Settings.registered_lock:
                listeners = list(Settings.registered)
            for listener in listeners:
                try:
                    listener.send(0, -1, 0x0C, outcome.event)
                except OSError:
                    pass
        if "close" in words:
            self.request.shutdown(socket.SHUT_RDWR)
            return False
        return True


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, context):
        self.context = context
        super().__init__(address, Handler)

    def get_request(self):
        sock, address = super().get_request()
        if self.context:
            sock = self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, address


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--auth")
    parser.add_argument("--authenticator")
    parser.add_argument("--challenge", action="store_true")
    parser.add_argument("--startup-error", type=lambda text: int(text, 0))
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--log")
    parser.add_argument("--catalogue")
    args = parser.parse_args()

    with open(args.fixtures) as f:
        Settings.data = Data(json.load(f))
    if args.auth:
        Settings.auth = tuple(args.auth.split(":", 1))
    if args.authenticator:
        Settings.authenticator = args.authenticator
    Settings.challenge = args.challenge
    Settings.startup_error = args.startup_error
    Settings.log = args.log
    Settings.catalogue = args.catalogue

    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)

    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    server = Server(("127.0.0.1", args.port), context)
    print("port %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
