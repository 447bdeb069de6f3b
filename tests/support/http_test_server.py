#!/usr/bin/env python3
"""A small HTTP server for the URL transfer tests and benchmarks.

Usage: http_test_server.py LOGFILE

Listens on 127.0.0.1 on a port the system picks and prints that port as the first line of
standard output once the socket listens, so that a client can connect as soon as it has read it.
Each request is appended to LOGFILE as one line of tab-separated fields, the request target as
it arrived on the wire (not decoded):

    GET <target>
    POST <target> <body length> <body SHA-256 in hex>

Routes:
    GET, POST /bytes/N N bytes, byte i being (7 * i + (i >> 8)) & 0xFF, zero bytes included
                       (a POST body is ignored)
    GET  /echo...      the request target itself as the body
    POST /echo...      the request body as the body
    GET, POST /tmp-downloads
                       the names of the files in /tmp whose names begin with "KovURLDownload.",
                       one a line: those of the transfer that asks, among others
    POST /check?sha256=HEX
                       "match" with 200 when the body's SHA-256 is HEX, else 422
    anything else      404
Stops on SIGTERM.
"""
import functools
import hashlib
import http.server
import os
import sys
import threading
import urllib.parse


@functools.lru_cache(maxsize=8)
def pattern(length):
    return bytes(((7 * i + (i >> 8)) & 0xFF) for i in range(length))


def download_files():
    names = sorted(n for n in os.listdir("/tmp") if n.startswith("KovURLDownload."))
    return "".join(n + "\n" for n in names).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    log_lock = threading.Lock()
    log_path = None

    def record(self, *fields):
        with self.log_lock, open(self.log_path, "a", encoding="latin-1", newline="\n") as log:
            log.write("\t".join((self.command, self.path) + fields) + "\n")

    def reply(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.record()
        route = urllib.parse.urlsplit(self.path).path
        if route.startswith("/bytes/") and route[len("/bytes/"):].isdigit():
            self.reply(200, pattern(int(route[len("/bytes/"):])))
        elif route.startswith("/echo"):
            self.reply(200, self.path.encode("latin-1"))
        elif route == "/tmp-downloads":
            self.reply(200, download_files())
        else:
            self.reply(404, b"not found\n")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        digest = hashlib.sha256(body).hexdigest()
        self.record(str(len(body)), digest)
        target = urllib.parse.urlsplit(self.path)
        if target.path.startswith("/bytes/") and target.path[len("/bytes/"):].isdigit():
            self.reply(200, pattern(int(target.path[len("/bytes/"):])))
        elif target.path.startswith("/echo"):
            self.reply(200, body)
        elif target.path == "/tmp-downloads":
            self.reply(200, download_files())
        elif target.path == "/check":
            expected = urllib.parse.parse_qs(target.query).get("sha256", [""])[0]
            if expected.lower() == digest:
                self.reply(200, b"match")
            else:
                self.reply(422, b"mismatch\n")
        else:
            self.reply(404, b"not found\n")

    def log_message(self, format, *args):
        pass


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: http_test_server.py LOGFILE")
    Handler.log_path = sys.argv[1]
    open(Handler.log_path, "w").close()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
