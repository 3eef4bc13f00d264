#!/usr/bin/python3
"""A libSQL pipeline and a Cloudflare D1 raw query endpoint that misbehave on request, for the
executors' tests.

Plain HTTP on 127.0.0.1. A POST to /v2/pipeline answers as libSQL, any other POST as D1. The
statement picks the reply with a comment "/* peer: WORD */": endless (rows without end, whatever
the client asked), cut (a reply that stops in the middle of a row), deep (a cell nested 100,000
arrays deep), garbage (a 200 body that is not JSON), trailing (a whole reply followed by more
text), failed (two rows, then the statement's failure), quietfail (D1: two rows, then the entry's
failure under a reply that says it succeeded), rowsfirst (the rows before the column names),
notalist (a row that is an object, then one that is a number), emptysets (statements' entries
without end, each with its columns and no rows), stall (3,000 rows, then nothing for ten minutes). Anything else answers two rows.

Usage: json_rows_hostile_peer.py. Prints the port it listens on, then serves until killed.
"""
import http.server
import json
import re
import sys
import time

FILLER = "row of the endless reply, long enough to weigh something in memory"

LIBSQL_HEAD = (b'{"baton":null,"base_url":null,"results":[{"type":"ok","response":{"type":"execute","result":'
               b'{"cols":[{"name":"n","decltype":"INTEGER"},{"name":"s","decltype":"TEXT"}],"rows":[')
LIBSQL_TAIL = (b'],"affected_row_count":0,"last_insert_rowid":null}}},'
               b'{"type":"ok","response":{"type":"close"}}]}')
D1_HEAD = b'{"result":[{"results":{"columns":["n","s"],"rows":['
D1_TAIL = b']},"success":true,"meta":{"changes":0}}],"errors":[],"messages":[],"success":true}'
LIBSQL_EMPTY_HEAD = b'{"baton":null,"base_url":null,"results":['
LIBSQL_EMPTY_ENTRY = b'{"type":"ok","response":{"type":"execute","result":{"cols":[{"name":"n"}],"rows":[]}}},'
D1_EMPTY_HEAD = b'{"result":['
D1_EMPTY_ENTRY = b'{"results":{"columns":["n"],"rows":[]},"success":true,"meta":{"changes":0}},'


LIBSQL_FAILED = (b'{"baton":null,"results":[{"response":{"type":"execute","result":{"cols":[{"name":"n"},'
                 b'{"name":"s"}],"rows":[%s]}},"type":"error","error":{"message":"boom libSQL","code":"X"}},'
                 b'{"type":"ok","response":{"type":"close"}}]}')
LIBSQL_ROWS_FIRST = (b'{"baton":null,"results":[{"type":"ok","response":{"type":"execute","result":{"rows":[%s],'
                     b'"cols":[{"name":"n"},{"name":"s"}]}}},{"type":"ok","response":{"type":"close"}}]}')
D1_FAILED = (b'{"result":[{"results":{"columns":["n","s"],"rows":[%s]},"success":false,"meta":{}}],'
             b'"errors":[{"message":"boom D1"}],"messages":[],"success":false}')
D1_QUIET_FAIL = (b'{"result":[{"results":{"columns":["n","s"],"rows":[%s]},"success":false,"meta":{}}],'
                 b'"errors":[],"messages":[],"success":true}')
D1_ROWS_FIRST = (b'{"result":[{"results":{"rows":[%s],"columns":["n","s"]},"success":true}],'
                 b'"errors":[],"messages":[],"success":true}')


def libsql_row(n):
    return b'[{"type":"integer","value":"%d"},{"type":"text","value":"%s"}]' % (n, FILLER.encode())


def d1_row(n):
    return b'[%d,"%s"]' % (n, FILLER.encode())


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def start(self, status, length=None):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        if length is not None:
            self.send_header("Content-Length", str(length))
        self.send_header("Connection", "close")
        self.end_headers()

    def whole(self, body):
        self.start(200, len(body))
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        request = json.loads(self.rfile.read(length) or b"{}")
        libsql = self.path == "/v2/pipeline"
        if libsql:
            statement = request["requests"][0]["stmt"]["sql"]
            head, tail, row = LIBSQL_HEAD, LIBSQL_TAIL, libsql_row
            empty = (LIBSQL_EMPTY_HEAD, LIBSQL_EMPTY_ENTRY)
            shapes = {"failed": LIBSQL_FAILED, "rowsfirst": LIBSQL_ROWS_FIRST}
        else:
            statement = request["sql"]
            head, tail, row = D1_HEAD, D1_TAIL, d1_row
            empty = (D1_EMPTY_HEAD, D1_EMPTY_ENTRY)
            shapes = {"failed": D1_FAILED, "quietfail": D1_QUIET_FAIL, "rowsfirst": D1_ROWS_FIRST}
        words = set(re.findall(r"/\*\s*peer:\s*(\w+)\s*\*/", statement))
        try:
            for word, shape in shapes.items():
                if word in words:
                    self.whole(shape % (row(0) + b"," + row(1)))
                    return
            self.answer(words, head, tail, row, empty)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def answer(self, words, head, tail, row, empty):
        if "emptysets" in words:
            self.start(200)
            block = empty[1] * 1000
            self.wfile.write(empty[0])
            while True:
                self.wfile.write(block)
        elif "endless" in words:
            self.start(200)
            block = b"".join(row(n) + b"," for n in range(1000))
            self.wfile.write(head)
            while True:
                self.wfile.write(block)
        elif "stall" in words:
            self.start(200)
            self.wfile.write(head + b",".join(row(n) for n in range(3000)))
            self.wfile.flush()
            time.sleep(600)
        elif "cut" in words:
            self.whole(head + row(0) + b"," + row(1)[:20])
        elif "deep" in words:
            self.whole(head + b"[" * 100000 + b"]" * 100000 + tail)
        elif "garbage" in words:
            self.whole(b"<html>a proxy's page</html>\n")
        elif "notalist" in words:
            self.whole(head + b'{"n":0},7' + tail)
        elif "trailing" in words:
            self.whole(head + row(0) + tail + b"<html>")
        else:
            self.whole(head + row(0) + b"," + row(1) + tail)


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
