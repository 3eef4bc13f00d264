#!/usr/bin/python3
"""A Redis server that no healthy server would be, for the tests of the Redis window.

Plain RESP2 on 127.0.0.1. It says it has 2,147,483,647 databases (CONFIG GET databases), and its
SCAN never ends: every page answers cursor 7 and no keys. Everything else answers like a server
with no keys: PING, AUTH, CLIENT, SELECT and the rest +OK, INFO a version and an empty keyspace,
TYPE none, TTL -2, DBSIZE 0; QUIT answers +OK and closes.

With --stall-scan it never answers a SCAN (nor anything sent after it on that connection). With
--moved every SCAN answers a cluster's MOVED redirection; with --moved-later the first SCAN lists
the keys "uno" and "due" (strings, without expiry) and ends, and every later one answers MOVED.

Usage: redis_hostile_peer.py [--stall-scan | --moved | --moved-later]. Prints the port it listens
on, then serves until killed.
"""
import socketserver
import sys
import threading

STALL_SCAN = "--stall-scan" in sys.argv[1:]
MOVED = "--moved" in sys.argv[1:]
MOVED_LATER = "--moved-later" in sys.argv[1:]
SCANS = [0]


def bulk(text):
    data = text.encode()
    return b"$%d\r\n%s\r\n" % (len(data), data)


def answer(words):
    name = words[0].upper() if words else b""
    if name == b"PING":
        return b"+PONG\r\n"
    if name == b"INFO":
        if len(words) > 1 and words[1].lower() == b"keyspace":
            return bulk("# Keyspace\r\n")
        return bulk("# Server\r\nredis_version:7.0.0\r\n")
    if name == b"CONFIG":
        return b"*2\r\n" + bulk("databases") + bulk("2147483647")
    if name == b"SCAN":
        SCANS[0] += 1
        if MOVED or (MOVED_LATER and SCANS[0] > 1):
            return b"-MOVED 3999 127.0.0.1:6381\r\n"
        if MOVED_LATER:
            return b"*2\r\n" + bulk("0") + b"*2\r\n" + bulk("uno") + bulk("due")
        return b"*2\r\n" + bulk("7") + b"*0\r\n"
    if name == b"TYPE":
        return b"+string\r\n" if MOVED_LATER and words[1:2] in ([b"uno"], [b"due"]) else b"+none\r\n"
    if name == b"TTL":
        return b":-1\r\n" if MOVED_LATER and words[1:2] in ([b"uno"], [b"due"]) else b":-2\r\n"
    if name == b"DBSIZE":
        return b":0\r\n"
    return b"+OK\r\n"


class Handler(socketserver.StreamRequestHandler):
    def command(self):
        line = self.rfile.readline()
        if not line:
            raise EOFError
        if not line.startswith(b"*"):
            return line.split()
        words = []
        for _ in range(int(line[1:])):
            size = int(self.rfile.readline()[1:])
            words.append(self.rfile.read(size + 2)[:size])
        return words

    def handle(self):
        try:
            while True:
                words = self.command()
                if STALL_SCAN and words and words[0].upper() == b"SCAN":
                    threading.Event().wait()
                self.wfile.write(answer(words))
                self.wfile.flush()
                if words and words[0].upper() == b"QUIT":
                    return
        except (EOFError, ConnectionError, OSError, ValueError):
            return


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
