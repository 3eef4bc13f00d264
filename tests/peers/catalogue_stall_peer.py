#!/usr/bin/python3
"""A PostgreSQL server that never answers a catalogue read and ignores every cancel.

Plain protocol 3 on 127.0.0.1, trust login. A simple query that reads pg_database (the database
list) is never answered; every other simple query completes with no rows. A CancelRequest is read
and dropped, as by a server too busy to honour it.

Usage: catalogue_stall_peer.py. Prints the port it listens on, then serves until killed.
"""
import socketserver
import struct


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


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
