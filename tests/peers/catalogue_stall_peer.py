#!/usr/bin/python3
"""A PostgreSQL or MySQL server that never answers a catalogue read and ignores every cancel.

Plain protocol on 127.0.0.1, any login taken. PostgreSQL (the default): a simple query that reads
pg_database (the database list) is never answered; every other simple query completes with no
rows; a CancelRequest is read and dropped, as by a server too busy to honour it. MySQL (--mysql):
SHOW DATABASES is never answered; the session's set-up query gets one row; KILL QUERY and every
other statement answer OK and change nothing.

Usage: catalogue_stall_peer.py [--mysql]. Prints the port it listens on, then serves until
killed.
"""
import socketserver
import struct
import sys


def message(kind, body=b""):
    return kind + struct.pack("!I", len(body) + 4) + body


def ready():
    return message(b"Z", b"I")


class Handler(socketserver.BaseRequestHandler):
    def read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.request.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def untyped(self):
        """The code of a message without type byte (startup, SSL or cancel request); None at the end."""
        head = self.read(8)
        if head is None:
            return None
        length, code = struct.unpack("!II", head)
        return None if self.read(length - 8) is None else code

    def handle(self):
        code = self.untyped()
        if code == 80877103:  # SSLRequest: no TLS here
            self.request.sendall(b"N")
            code = self.untyped()
        if code is None or code == 80877102:  # a CancelRequest is dropped
            return
        self.request.sendall(message(b"R", struct.pack("!I", 0)) +
                             message(b"S", b"server_version\x0016.0\x00") +
                             message(b"S", b"standard_conforming_strings\x00on\x00") +
                             message(b"S", b"server_encoding\x00UTF8\x00") +
                             message(b"S", b"client_encoding\x00UTF8\x00") +
                             message(b"K", struct.pack("!ii", 77, 99)) + ready())
        while True:
            head = self.read(5)
            if head is None:
                return
            kind, length = head[:1], struct.unpack("!I", head[1:])[0]
            body = self.read(length - 4)
            if body is None or kind == b"X":
                return
            if kind == b"Q" and b"pg_database" in body:
                # Stalled: nothing more is read or answered until the client goes.
                while self.request.recv(4096):
                    pass
                return
            self.request.sendall(message(b"C", b"SELECT 0\x00") + ready())


def mysql_packet(sequence, body):
    return struct.pack("<I", len(body))[:3] + bytes([sequence & 0xFF]) + body


def lenenc(data):
    return bytes([len(data)]) + data


MYSQL_OK = b"\x00\x00\x00\x02\x00\x00\x00"
MYSQL_EOF = b"\xfe\x00\x00\x02\x00"


class MySQLHandler(Handler):
    def packet(self):
        head = self.read(4)
        if head is None:
            return None
        return self.read(struct.unpack("<I", head[:3] + b"\x00")[0])

    def result(self, row):
        names = [b"sql_mode", b"db", b"packet", b"charset"]
        out = [bytes([len(names)])]
        for name in names:
            out.append(lenenc(b"def") + lenenc(b"") * 3 + lenenc(name) + lenenc(name) + b"\x0c\x2d\x00" +
                       struct.pack("<I", 255) + b"\xfd\x00\x00\x00\x00\x00")
        out.append(MYSQL_EOF)
        out.append(b"".join(lenenc(value) for value in row))
        out.append(MYSQL_EOF)
        return b"".join(mysql_packet(n + 1, body) for n, body in enumerate(out))

    def handle(self):
        # Protocol 41, secure connection, plugin auth; mysql_native_password, any answer taken.
        capabilities = 0x1 | 0x200 | 0x2000 | 0x8000 | 0x80000
        greeting = (b"\x0a" + b"8.0.36-peer\x00" + struct.pack("<I", 7) + b"abcdefgh\x00" +
                    struct.pack("<H", capabilities & 0xFFFF) + b"\x2d" + struct.pack("<H", 2) +
                    struct.pack("<H", capabilities >> 16) + bytes([21]) + b"\x00" * 10 + b"ijklmnopqrst\x00" +
                    b"mysql_native_password\x00")
        self.request.sendall(mysql_packet(0, greeting))
        if self.packet() is None:
            return
        self.request.sendall(mysql_packet(2, MYSQL_OK))
        while True:
            command = self.packet()
            if not command or command[:1] == b"\x01":
                return
            text = command[1:]
            if b"SHOW DATABASES" in text:
                while self.request.recv(4096):
                    pass
                return
            if text.startswith(b"SELECT @@SESSION.sql_mode"):
                self.request.sendall(self.result([b"", b"shop", b"16777216", b"utf8mb4"]))
            else:
                self.request.sendall(mysql_packet(1, MYSQL_OK))


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    server = Server(("127.0.0.1", 0), MySQLHandler if "--mysql" in sys.argv[1:] else Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
