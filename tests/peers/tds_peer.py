#!/usr/bin/env python3
"""A SQL Server stand-in speaking TDS 7.4 for the driver's tests.

usage: tds_peer.py [--port N] [--cert CRT --key KEY] [--encryption offer|notsup|required]
                   [--user NAME --password TEXT] [--packet-size N] [--log FILE] [--no-loginack]

Listens on 127.0.0.1 and prints "tds_peer ready PORT" once it accepts connections. Each
connection: PRELOGIN (and, when agreed, a TLS handshake carried inside PRELOGIN packets), LOGIN7
answered with LOGINACK and ENVCHANGE tokens or with error 18456, then SQL batches answered from
the scripted statements below (with --no-loginack the login is answered without its LOGINACK;
"SELECT n FROM endless" streams rows without end until an ATTENTION; "SELECT * FROM generated(N)"
streams N rows of a bigint id from 1, its double and the text "riga <id>", made packet by packet,
for measuring a large read; "SELECT * FROM wide(N)" answers N int columns c1..cN and two rows,
the first of 1..N, the second NULL in every even column). A directive comment at the start of a batch changes the reply:
  /*peer split=3,40*/  cut the reply's payload into packets at these offsets, each written alone
  /*peer drop*/        close the connection instead of answering
  /*peer drop-after*/  answer, then close the connection
  /*peer late*/        ignore an ATTENTION while the reply streams (it is answered afterwards)
  /*peer deaf*/        never acknowledge an ATTENTION during a WAITFOR
With --endless-catalogue the database list streams names without end until an ATTENTION.
  /*peer count=N*/     the row count of an UPDATE, INSERT or DELETE (default 1)
The log file gets one line per login ("login tls=0|1 user=... db=... packet=...") and per batch
("batch txn=<hex> <text>", line feeds written as \\n), so that tests can see what reached the server.
"""
import argparse
import re
import select
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time

COLLATION = bytes([0x09, 0x04, 0xD0, 0x00, 0x34])
DATABASES = ["master", "shop", "tempdb"]
# The rows of [dbo].[orders], whatever a page or count statement of it asks.
ORDERS = [(1, "caffè"), (2, "tè")]


def utf16(text):
    return text.encode("utf-16-le")


def b_varchar(text):
    data = utf16(text)
    return bytes([len(data) // 2]) + data


def us_varchar(text):
    data = utf16(text)
    return struct.pack("<H", len(data) // 2) + data


class Tokens:
    """The token stream of one reply."""

    def __init__(self):
        self.data = bytearray()

    def columns(self, columns):
        self.data += b"\x81" + struct.pack("<H", len(columns))
        for type_info, name in columns:
            self.data += struct.pack("<IH", 0, 0x0001) + type_info + b_varchar(name)

    def row(self, values):
        self.data += b"\xD1" + b"".join(values)

    def done(self, status=0, count=0, token=0xFD):
        self.data += struct.pack("<BHHQ", token, status, 0xC1, count)

    def message(self, token, number, severity, text, line=1):
        body = struct.pack("<iBB", number, 1, severity) + us_varchar(text) + b_varchar("tds_peer") \
            + b_varchar("") + struct.pack("<i", line)
        self.data += bytes([token]) + struct.pack("<H", len(body)) + body

    def envchange(self, kind, new, old):
        body = bytes([kind]) + new + old
        self.data += b"\xE3" + struct.pack("<H", len(body)) + body

    def loginack(self):
        body = b"\x01" + struct.pack(">I", 0x74000004) + b_varchar("Microsoft SQL Server") + bytes([16, 0, 0x03, 0xE8])
        self.data += b"\xAD" + struct.pack("<H", len(body)) + body


INT = (bytes([0x26, 4]), lambda v: b"\x00" if v is None else b"\x04" + struct.pack("<i", v))


def nvarchar_type(size=100):
    return bytes([0xE7]) + struct.pack("<H", size) + COLLATION


def nvarchar_value(text):
    if text is None:
        return b"\xFF\xFF"
    data = utf16(text)
    return struct.pack("<H", len(data)) + data


def plp_value(text, chunk=7):
    data = utf16(text)
    out = struct.pack("<Q", 0xFFFFFFFFFFFFFFFE)
    for at in range(0, len(data), chunk):
        part = data[at:at + chunk]
        out += struct.pack("<I", len(part)) + part
    return out + struct.pack("<I", 0)


class Transport:
    """Packets over the socket, through TLS once it is in place."""

    def __init__(self, sock):
        self.sock = sock
        self.tls = None
        self.incoming = None
        self.outgoing = None
        self.pending = bytearray()

    def _recv_raw(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("closed")
        return data

    def _fill(self, count):
        while len(self.pending) < count:
            if self.tls is None:
                self.pending += self._recv_raw()
                continue
            try:
                self.pending += self.tls.read(65536)
            except ssl.SSLWantReadError:
                self.incoming.write(self._recv_raw())

    def readable(self, timeout):
        if self.pending:
            return True
        if self.tls is not None and self.tls.pending():
            return True
        ready, _, _ = select.select([self.sock], [], [], timeout)
        return bool(ready)

    def read_packet(self):
        self._fill(8)
        kind, status, length = self.pending[0], self.pending[1], struct.unpack(">H", self.pending[2:4])[0]
        if length < 8:
            raise ConnectionError("short packet")
        self._fill(length)
        payload = bytes(self.pending[8:length])
        del self.pending[:length]
        return kind, status & 1, payload

    def read_message(self):
        kind, last, payload = self.read_packet()
        while not last:
            _, last, more = self.read_packet()
            payload += more
        return kind, payload

    def write(self, data):
        if self.tls is None:
            self.sock.sendall(data)
            return
        self.tls.write(data)
        self.sock.sendall(self.outgoing.read())

    def start_tls(self, context):
        """The handshake inside PRELOGIN packets, then TLS records bare on the socket."""
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = context.wrap_bio(self.incoming, self.outgoing, server_side=True)
        while True:
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                flight = self.outgoing.read()
                if flight:
                    self.sock.sendall(packets(flight, 0x12, 4096))
                _, last, payload = self.read_packet()
                self.incoming.write(payload)
        flight = self.outgoing.read()
        if flight:
            self.sock.sendall(packets(flight, 0x12, 4096))
        self.tls = tls
        # Whatever the client sent after its last handshake packet is a TLS record already.
        if self.pending:
            self.incoming.write(bytes(self.pending))
            self.pending.clear()


def packets(payload, kind, size, cuts=None):
    chunks = []
    if cuts:
        edges = [0] + [c for c in cuts if 0 < c < len(payload)] + [len(payload)]
        for a, b in zip(edges, edges[1:]):
            for at in range(a, b, size - 8):
                chunks.append(payload[at:min(b, at + size - 8)])
    else:
        chunks = [payload[at:at + size - 8] for at in range(0, len(payload), size - 8)] or [b""]
    out = []
    for index, chunk in enumerate(chunks):
        status = 1 if index == len(chunks) - 1 else 0
        out.append(struct.pack(">BBHHBB", kind, status, len(chunk) + 8, 0, (index + 1) % 256, 0) + chunk)
    return out if cuts else b"".join(out)


class Session:
    def __init__(self, server, sock):
        self.server = server
        self.transport = Transport(sock)
        self.database = "master"
        self.transaction = 0
        self.begun = 0
        self.packet_size = server.options.packet_size
        self.attention_seen = False

    def log(self, line):
        if self.server.options.log:
            with self.server.log_lock, open(self.server.options.log, "a", encoding="utf-8") as out:
                out.write(line + "\n")

    # PRELOGIN and TLS.
    def prelogin(self):
        kind, payload = self.transport.read_message()
        if kind != 0x12:
            raise ConnectionError("expected PRELOGIN")
        client = 0x02
        at = 0
        while at + 5 <= len(payload) and payload[at] != 0xFF:
            token, offset, length = payload[at], *struct.unpack(">HH", payload[at + 1:at + 5])
            if token == 0x01 and length >= 1:
                client = payload[offset]
            at += 5
        mode = self.server.options.encryption
        if mode == "notsup" or self.server.context is None:
            answer = 0x02
        elif mode == "required":
            answer = 0x03
        else:
            answer = 0x01 if client in (0x01, 0x03) else 0x02
        options = [(0x00, bytes([16, 0, 0x03, 0xE8, 0, 0])), (0x01, bytes([answer])), (0x02, b"\x00"),
                   (0x03, b""), (0x04, b"\x00")]
        table = bytearray()
        data = bytearray()
        start = len(options) * 5 + 1
        for token, value in options:
            table += struct.pack(">BHH", token, start + len(data), len(value))
            data += value
        self.transport.write(packets(bytes(table + b"\xFF" + data), 0x04, 4096))
        if answer in (0x01, 0x03):
            self.transport.start_tls(self.server.context)

    # LOGIN7.
    def login(self):
        kind, payload = self.transport.read_message()
        if kind != 0x10:
            raise ConnectionError("expected LOGIN7")

        def field(slot, scrambled=False):
            offset, length = struct.unpack("<HH", payload[slot:slot + 4])
            data = bytearray(payload[offset:offset + 2 * length])
            if scrambled:
                for i, b in enumerate(data):
                    b ^= 0xA5
                    data[i] = ((b << 4) & 0xF0) | (b >> 4)
            return data.decode("utf-16-le", "replace")

        user, password, app, database = field(40), field(44, True), field(48), field(68)
        requested = struct.unpack("<I", payload[8:12])[0]
        self.log(f"login tls={int(self.transport.tls is not None)} user={user} db={database} app={app} "
                 f"packet={requested}")
        tokens = Tokens()
        options = self.server.options
        if user != options.user or password != options.password:
            tokens.message(0xAA, 18456, 14, f"Login failed for user '{user}'.")
            tokens.done(0x0002)
            self.send(tokens)
            return False
        if database and database not in DATABASES + ["other"]:
            tokens.message(0xAA, 4060, 11, f'Cannot open database "{database}" requested by the login. '
                                           "The login failed.")
            tokens.done(0x0002)
            self.send(tokens)
            return False
        if database:
            self.database = database
        if not options.no_loginack:
            tokens.loginack()
        tokens.envchange(1, b_varchar(self.database), b_varchar("master"))
        tokens.message(0xAB, 5701, 0, f"Changed database context to '{self.database}'.")
        tokens.envchange(2, b_varchar("us_english"), b_varchar(""))
        tokens.envchange(7, bytes([5]) + COLLATION, b"\x00")
        tokens.envchange(4, b_varchar(str(self.packet_size)), b_varchar(str(requested)))
        tokens.done()
        self.send(tokens)
        return True

    def send(self, tokens, cuts=None):
        data = bytes(tokens.data)
        if not cuts:
            self.transport.write(packets(data, 0x04, self.packet_size))
            return
        for packet in packets(data, 0x04, self.packet_size, cuts):
            self.transport.write(packet)
            time.sleep(0.01)

    # One batch.
    def attention_waiting(self, timeout=0.0):
        """Whether an ATTENTION arrived; it is consumed."""
        if not self.transport.readable(timeout):
            return False
        kind, _ = self.transport.read_message()
        return kind == 0x06

    def batch(self, payload):
        total = struct.unpack("<I", payload[:4])[0]
        transaction = payload[10:18].hex() if total >= 18 else ""
        text = payload[total:].decode("utf-16-le", "replace")
        self.log(f"batch txn={transaction} " + text.replace("\\", "\\\\").replace("\n", "\\n"))
        directives = {}
        match = re.match(r"\s*/\*peer ([^*]*)\*/", text)
        if match:
            text = text[match.end():]
            for word in match.group(1).split():
                key, _, value = word.partition("=")
                directives[key] = value
        if "drop" in directives:
            raise ConnectionAbortedError()
        tokens = Tokens()
        statements = [s for s in split_statements(text)]
        cancelled = False
        for index, (line, statement) in enumerate(statements):
            last = index == len(statements) - 1
            cancelled = self.statement(tokens, statement.strip(), line, directives, last)
            if cancelled:
                break
        if not statements:
            tokens.done()
        cuts = [int(c) for c in directives.get("split", "").split(",") if c]
        self.send(tokens, cuts)
        if "drop-after" in directives:
            raise ConnectionAbortedError()

    def statement(self, tokens, sql, line, directives, last):
        more = 0 if last else 0x0001
        upper = sql.upper()
        count = int(directives.get("count", "1"))
        if self.server.options.endless_catalogue and sql.startswith("SELECT name FROM sys.databases"):
            return self.endless_rows(tokens, "name")
        if self.server.options.wide_catalogue and sql.startswith("SELECT name FROM sys.databases"):
            return self.endless_rows(tokens, "name", 3990)
        m = re.fullmatch(r"SELECT (-?\d+)", sql, re.I)
        if m:
            tokens.columns([(INT[0], "")])
            tokens.row([INT[1](int(m.group(1)))])
            tokens.done(0x0010 | more, 1)
            return False
        m = re.fullmatch(r"SELECT n FROM numbers\((\d+)\)", sql, re.I)
        if m:
            tokens.columns([(INT[0], "n")])
            for n in range(1, int(m.group(1)) + 1):
                tokens.row([INT[1](n)])
            tokens.done(0x0010 | more, int(m.group(1)))
            return False
        m = re.fullmatch(r"SELECT \* FROM wide\((\d+)\)", sql, re.I)
        if m:
            width = min(int(m.group(1)), 0xFFFE)
            tokens.columns([(INT[0], f"c{i}") for i in range(1, width + 1)])
            tokens.row([INT[1](i) for i in range(1, width + 1)])
            tokens.row([INT[1](None if i % 2 == 0 else i) for i in range(1, width + 1)])
            tokens.done(0x0010 | more, 2)
            return False
        m = re.fullmatch(r"SELECT \* FROM generated\((\d+)\)", sql, re.I)
        if m:
            return self.generated_rows(tokens, int(m.group(1)), more)
        if re.fullmatch(r"SELECT n FROM endless", sql, re.I):
            return self.endless_rows(tokens)
        m = re.fullmatch(r"SELECT n FROM slow\((\d+)\)", sql, re.I)
        if m:
            return self.slow_rows(tokens, int(m.group(1)), "late" in directives, more)
        if re.fullmatch(r"WAITFOR DELAY '00:00:(\d+)'", sql, re.I):
            seconds = int(re.search(r"(\d+)'", sql).group(1))
            if "deaf" in directives:
                # An ATTENTION is never acknowledged: the wait runs on, then the batch's end.
                time.sleep(seconds)
                tokens.done(more)
                return False
            if self.attention_waiting(seconds):
                tokens.done(0x0020)
                return True
            tokens.done(more)
            return False
        if upper == "SELECT * FROM TYPED":
            tokens.columns([(INT[0], "id"), (nvarchar_type(100), "name"), (bytes([0x6A, 9, 18, 2]), "price"),
                            (bytes([0x2A, 7]), "at"), (nvarchar_type(0xFFFF), "note"), (bytes([0x6E, 8]), "cash"),
                            (bytes([0x24, 16]), "uid")])
            price = b"\x09\x01" + struct.pack("<Q", 123456)
            at = b"\x08" + (45296 * 10**7 + 1234567).to_bytes(5, "little") + (738885).to_bytes(3, "little")
            cash = b"\x08" + struct.pack("<iI", 0, 15000)
            uid = b"\x10" + bytes(range(0xA0, 0xB0))
            tokens.row([INT[1](7), nvarchar_value("caffè"), price, at, plp_value("lungo " * 50), cash, uid])
            tokens.done(0x0010 | more, 1)
            return False
        if re.fullmatch(r"SELECT \* FROM \[dbo\]\.\[orders\]( WHERE .*)? ORDER BY .* ROWS ONLY", sql, re.I):
            tokens.columns([(INT[0], "id"), (nvarchar_type(100), "name")])
            for order_id, name in ORDERS:
                tokens.row([INT[1](order_id), nvarchar_value(name)])
            tokens.done(0x0010 | more, len(ORDERS))
            return False
        if re.fullmatch(r"SELECT COUNT\(\*\) FROM \[dbo\]\.\[orders\]( WHERE .*)?", sql, re.I):
            tokens.columns([(INT[0], "")])
            tokens.row([INT[1](len(ORDERS))])
            tokens.done(0x0010 | more, 1)
            return False
        if upper == "SELECT 1/0":
            tokens.message(0xAA, 8134, 16, "Divide by zero error encountered.", line)
            tokens.done(0x0002 | more)
            return False
        if upper.startswith("PRINT "):
            tokens.message(0xAB, 0, 0, sql[6:].strip().strip("'"), line)
            tokens.done(more)
            return False
        m = re.fullmatch(r"USE \[((?:[^\]]|\]\])+)\]|USE (\w+)", sql, re.I)
        if m:
            name = (m.group(1) or m.group(2)).replace("]]", "]")
            if name not in DATABASES and name != "other" and "]" not in name:
                tokens.message(0xAA, 911, 16, f"Database '{name}' does not exist.", line)
                tokens.done(0x0002 | more)
                return False
            old, self.database = self.database, name
            tokens.envchange(1, b_varchar(name), b_varchar(old))
            tokens.message(0xAB, 5701, 0, f"Changed database context to '{name}'.", line)
            tokens.done(more)
            return False
        if upper == "BEGIN TRANSACTION":
            self.begun += 1
            self.transaction = 0x1000 + self.begun
            descriptor = struct.pack("<Q", self.transaction)
            tokens.envchange(8, b"\x08" + descriptor, b"\x00")
            tokens.done(more)
            return False
        if upper in ("COMMIT TRANSACTION", "COMMIT"):
            if not self.transaction:
                tokens.message(0xAA, 3902, 16, "The COMMIT TRANSACTION request has no corresponding BEGIN "
                                               "TRANSACTION.", line)
                tokens.done(0x0002 | more)
                return False
            tokens.envchange(9, b"\x00", b"\x08" + struct.pack("<Q", self.transaction))
            self.transaction = 0
            tokens.done(more)
            return False
        if upper in ("ROLLBACK TRANSACTION", "ROLLBACK", "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION"):
            if self.transaction:
                tokens.envchange(10, b"\x00", b"\x08" + struct.pack("<Q", self.transaction))
                self.transaction = 0
            tokens.done(more)
            return False
        if re.match(r"(UPDATE|INSERT|DELETE)\b", upper):
            if "FAIL" in upper:
                tokens.message(0xAA, 547, 16, "The statement conflicted with a constraint.", line)
                tokens.done(0x0002 | more)
                return False
            tokens.done(0x0010 | more, count)
            return False
        if upper.startswith("CREATE ") or upper.startswith("SET "):
            tokens.done(more)
            return False
        rows = catalogue(sql)
        if rows is not None:
            names, values = rows
            tokens.columns([(nvarchar_type(256), name) for name in names])
            for row in values:
                tokens.row([nvarchar_value(v) for v in row])
            tokens.done(0x0010 | more, len(values))
            return False
        word = sql.split()[0] if sql.split() else sql
        tokens.message(0xAA, 102, 15, f"Incorrect syntax near '{word}'.", line)
        tokens.done(0x0002 | more)
        return False

    def slow_rows(self, tokens, total, late, more):
        tokens.columns([(INT[0], "n")])
        for n in range(1, total + 1):
            if not late and self.attention_waiting():
                tokens.done(0x0020)
                return True
            tokens.row([INT[1](n)])
            # Each row leaves at once, so that the client sees the set stream in.
            self.send_partial(tokens)
            time.sleep(0.02)
        tokens.done(0x0010 | more, total)
        return False

    def generated_rows(self, tokens, total, more):
        """`total` rows (id bigint, doppio bigint, testo nvarchar) in packets of a thousand; an
        ATTENTION ends them."""
        bigint = bytes([0x26, 8])
        tokens.columns([(bigint, "id"), (bigint, "doppio"), (nvarchar_type(100), "testo")])
        pack = struct.Struct("<BBqBqH").pack
        n = 0
        while n < total:
            if self.attention_waiting():
                tokens.done(0x0020)
                return True
            parts = []
            for n in range(n + 1, min(total, n + 1000) + 1):
                text = ("riga %d" % n).encode("utf-16-le")
                parts.append(pack(0xD1, 8, n, 8, 2 * n, len(text)))
                parts.append(text)
            tokens.data += b"".join(parts)
            self.send_partial(tokens)
        tokens.done(0x0010 | more, total)
        return False

    def endless_rows(self, tokens, name_column=None, padding=0):
        """Rows in packets of a thousand (of four when padded) until an ATTENTION arrives, then its acknowledgement:
        numbers, or database names ("db1", "db2"...) in `name_column`, each followed by `padding`
        letters x."""
        tokens.columns([(nvarchar_type(8000 if padding else 100), name_column)] if name_column else [(INT[0], "n")])
        n = 0
        # A packet's length fits in 16 bits: wide rows go a few at a time.
        per_packet = 4 if padding else 1000
        while not self.attention_waiting():
            for _ in range(per_packet):
                n += 1
                tokens.row([nvarchar_value(f"db{n}" + "x" * padding)] if name_column else [INT[1](n % 2**31)])
            self.send_partial(tokens)
        tokens.done(0x0020)
        return True

    def send_partial(self, tokens):
        data = bytes(tokens.data)
        tokens.data.clear()
        header = struct.pack(">BBHHBB", 0x04, 0, len(data) + 8, 0, 1, 0)
        self.transport.write(header + data)

    def run(self):
        self.prelogin()
        if not self.login():
            return
        while True:
            kind, payload = self.transport.read_message()
            if kind == 0x06:
                # An ATTENTION that came after its batch had been answered.
                tokens = Tokens()
                tokens.done(0x0020)
                self.send(tokens)
            elif kind == 0x01:
                self.batch(payload)
            else:
                return


def split_statements(text):
    """Statements separated by semicolons or lines, with the line each starts on."""
    out = []
    line = 1
    for raw_line in text.split("\n"):
        for part in raw_line.split(";"):
            if part.strip():
                out.append((line, part))
        line += 1
    return out


def catalogue(sql):
    """Rows for the statements of the catalogue and administration pages."""
    if sql.startswith("SELECT name FROM sys.databases"):
        return ["name"], [[d] for d in DATABASES]
    if sql.startswith("SELECT schema_name FROM information_schema.schemata"):
        return ["schema_name"], [[s] for s in ["db_owner", "dbo", "guest", "INFORMATION_SCHEMA", "sales", "sys"]]
    if sql.startswith("SELECT table_name, table_type FROM information_schema.tables"):
        return ["table_name", "table_type"], [["orders", "BASE TABLE"], ["v_orders", "VIEW"]]
    if sql.startswith("SELECT OBJECT_DEFINITION(OBJECT_ID(N'[dbo].[v_orders]'))"):
        return [""], [["CREATE VIEW v_orders AS SELECT id FROM orders"]]
    return None


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            Session(self.server, self.request).run()
        except (ConnectionError, OSError, ssl.SSLError, struct.error):
            pass
        finally:
            try:
                self.request.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--encryption", default="offer", choices=["offer", "notsup", "required"])
    parser.add_argument("--user", default="sa")
    parser.add_argument("--password", default="Segreto-1")
    parser.add_argument("--packet-size", type=int, default=4096)
    parser.add_argument("--log")
    parser.add_argument("--no-loginack", action="store_true")
    parser.add_argument("--endless-catalogue", action="store_true")
    parser.add_argument("--wide-catalogue", action="store_true")
    options = parser.parse_args()
    server = Server(("127.0.0.1", options.port), Handler)
    server.options = options
    server.log_lock = threading.Lock()
    server.context = None
    if options.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        # TDS 7.x runs TLS 1.2 inside PRELOGIN packets (TLS 1.3 belongs to TDS 8's own handshake).
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.maximum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(options.cert, options.key)
        # Session tickets would follow the handshake as bare records that a client still framing
        # its handshake cannot tell from PRELOGIN packets.
        context.num_tickets = 0
        server.context = context
    print(f"tds_peer ready {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
