#!/usr/bin/python3
"""A ClickHouse HTTP interface that misbehaves on request, for the executor's tests.

Plain HTTP (HTTPS with --tls) on 127.0.0.1. The statement picks the reply with a comment "/* peer: WORD */":
endless (JSONCompact rows without end, whatever max_result_rows says), deep (a cell nested
100,000 arrays deep), wide (a row of three values for two columns), narrow (a row of one value),
redirect (302 to another address, empty body), hang (no reply at all until the client leaves),
echo (an error that repeats the X-ClickHouse-Key header), garbage (a 200 body that is not JSON
and has no error code), cut (JSONCompact that stops in the middle of a row), huge (a row whose
text never ends), bighead (a status line, then one header of 10 MB), manyheads (headers of a
line each without end). In TabSeparatedWithNamesAndTypes, the format the executor asks for:
tsvcut (rows that stop in the middle of one), tsvwide (a row of three values for two columns),
tsverror (rows, then the server's error text as an error after the first block reads),
tsvcolumns_N (N UInt32 columns c1..cN and one row of 1..N; jsoncolumns_N the same in
JSONCompact), tsvendless (rows without end), tsvstall (500 rows, then nothing until the client leaves). KILL QUERY answers 200 with an empty body; anything else answers
one row.

Usage: clickhouse_hostile_peer.py [--catalogue=WORD] [--tls] [certificate key]. With --tls it
serves HTTPS with that certificate instead of plain HTTP. With --catalogue every
statement that reads the system tables gets that word, as the catalogue reads carry no comment;
a statement with the word catalogue_hang makes every later read of them hang, as from a server that
answered the first catalogue load and stalls on the next.
Prints the port it listens on, then serves until killed.
"""
import http.server
import re
import ssl
import sys

CATALOGUE = next((a.split("=", 1)[1] for a in sys.argv[1:] if a.startswith("--catalogue=")), None)

TSV_HEAD = b"n\ts\nUInt64\tString\n"

HEAD = b'{\n\t"meta":\n\t[\n\t\t{"name": "n", "type": "UInt64"},\n\t\t{"name": "s", "type": "String"}\n\t],\n\n\t"data":\n\t[\n'


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def start(self, status, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Connection", "close")
        self.end_headers()

    def whole(self, status, body, headers=()):
        self.start(status, list(headers) + [("Content-Length", str(len(body)))])
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        statement = self.rfile.read(length).decode("utf-8", "replace")
        global CATALOGUE
        words = set(re.findall(r"/\*\s*peer:\s*(\w+)\s*\*/", statement))
        if "catalogue_hang" in words:
            CATALOGUE = "hang"
        elif CATALOGUE and re.search(r"FROM system\.", statement):
            words.add(CATALOGUE)
        try:
            self.answer(statement, words)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def answer(self, statement, words):
        if statement.startswith("KILL QUERY"):
            self.whole(200, b"")
        elif "endless" in words:
            self.start(200)
            row = b'\t\t[%d, "row of the endless reply, long enough to weigh something in memory"],\n'
            block = b"".join(row % n for n in range(1000))
            self.wfile.write(HEAD)
            while True:
                self.wfile.write(block)
        elif "bighead" in words:
            self.wfile.write(b"HTTP/1.0 200 OK\r\nX-Big: " + b"h" * (10 << 20) + b"\r\n\r\n")
        elif "manyheads" in words:
            self.wfile.write(b"HTTP/1.0 200 OK\r\n")
            n = 0
            while True:
                n += 1
                self.wfile.write(b"X-Line-%d: %s\r\n" % (n, b"v" * 64))
        elif "huge" in words:
            self.start(200)
            self.wfile.write(HEAD + b'\t\t[1, "')
            block = b"x" * 65536
            while True:
                self.wfile.write(block)
        elif "deep" in words:
            self.whole(200, HEAD + b"\t\t[1, " + b"[" * 100000 + b"]" * 100000 + b"]\n\t]\n}\n")
        elif "wide" in words:
            self.whole(200, HEAD + b'\t\t[1, "a"],\n\t\t[2, "b", 3]\n\t]\n}\n')
        elif "narrow" in words:
            self.whole(200, HEAD + b'\t\t[1]\n\t]\n}\n')
        elif "redirect" in words:
            self.whole(302, b"", [("Location", "http://127.0.0.2:1/")])
        elif "hang" in words:
            self.connection.settimeout(None)
            while self.connection.recv(1):
                pass
        elif "echo" in words:
            key = self.headers.get("X-ClickHouse-Key", "")
            self.whole(500, ("Code: 516. DB::Exception: wrong key %s for user %s (version 23.8.1)"
                             % (key, key)).encode())
        elif "garbage" in words:
            self.whole(200, b"<html>a proxy's page</html>\n")
        elif "tsvcut" in words:
            self.whole(200, TSV_HEAD + b"1\ta\\tb\n2\tbyt\xff")
        elif "tsvwide" in words:
            self.whole(200, TSV_HEAD + b"1\ta\n2\tb\t3\n")
        elif "tsverror" in words:
            self.whole(200, TSV_HEAD + b"1\ta\n2\tb\nCode: 241, e.displayText() = DB::Exception: Memory limit "
                            b"(for query) exceeded, e.what() = DB::Exception\n")
        elif "tsvendless" in words:
            self.start(200)
            block = b"".join(b"%d\trow of the endless reply, long enough to weigh something\n" % n
                             for n in range(1000))
            self.wfile.write(TSV_HEAD)
            while True:
                self.wfile.write(block)
        elif "tsvstall" in words:
            self.start(200)
            self.wfile.write(TSV_HEAD + b"".join(b"%d\tstalled\n" % n for n in range(500)))
            self.wfile.flush()
            self.connection.settimeout(None)
            while self.connection.recv(1):
                pass
        elif any(word.startswith("tsvcolumns_") for word in words):
            width = int(next(word for word in words if word.startswith("tsvcolumns_"))[len("tsvcolumns_"):])
            self.whole(200, b"\t".join(b"c%d" % i for i in range(1, width + 1)) + b"\n" +
                       b"\t".join(b"UInt32" for _ in range(width)) + b"\n" +
                       b"\t".join(b"%d" % i for i in range(1, width + 1)) + b"\n")
        elif any(word.startswith("jsoncolumns_") for word in words):
            width = int(next(word for word in words if word.startswith("jsoncolumns_"))[len("jsoncolumns_"):])
            meta = b",".join(b'{"name": "c%d", "type": "UInt32"}' % i for i in range(1, width + 1))
            data = b",".join(b"%d" % i for i in range(1, width + 1))
            self.whole(200, b'{"meta": [' + meta + b'], "data": [[' + data + b']]}\n')
        elif "cut" in words:
            self.whole(200, HEAD + b'\t\t[1, "a"],\n\t\t[2, "b')
        else:
            self.whole(200, HEAD + b'\t\t[1, "a"]\n\t]\n}\n')


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if "--tls" in sys.argv[1:]:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[-2], sys.argv[-1])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
