#!/usr/bin/python3
# A local origin server for the proxy tests: fixed pages, images, an echo for
# POST, a generated bulk download, a page without Content-Length, and a log of
# every request line with its Host header.
#
# usage: origin.py PORTFILE LOGFILE NAME [http1.0]
import hashlib
import http.server
import socketserver
import sys
import threading

port_file, log_file, name = sys.argv[1], sys.argv[2], sys.argv[3]
http10 = len(sys.argv) > 4 and sys.argv[4] == "http1.0"
log_lock = threading.Lock()

# 1x1 PNG
PNG = bytes.fromhex(
    "89504e470d0a1a0a0000000d4948445200000001000000010806000000"
    "1f15c4890000000d49444154789c6360f8cfc0f01f0005000201a5f6"
    "4d8a0000000049454e44ae426082")


def bulk_block(i):
    # 64 KiB, different for every index, cheap to make.
    seed = hashlib.sha256(i.to_bytes(8, "little")).digest()
    return seed * 2048


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0" if http10 else "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def record(self):
        with log_lock:
            with open(log_file, "a") as f:
                f.write("%s|%s\n" % (self.requestline, self.headers.get("Host", "")))

    def send_body(self, body, ctype="text/html", extra=()):
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Last-Modified", "Mon, 01 Jun 2026 10:00:00 GMT")
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        self.record()
        p = self.path
        if p.startswith("/big"):
            # /big?MB
            mb = int(p.split("?")[1]) if "?" in p else 1024
            total = mb * 1024 * 1024
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(total))
            self.end_headers()
            if self.command == "HEAD":
                return
            for i in range(total // 65536):
                self.wfile.write(bulk_block(i))
            return
        if p == "/nolen":
            body = ("no length from %s\n" % name).encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            if self.command != "HEAD":
                self.wfile.write(body)
            return
        if p.startswith("/img/"):
            self.send_body(PNG, "image/png")
            return
        if p == "/gallery.html":
            imgs = "".join('<img src="/img/%d.png" width="10" height="10">' % i for i in range(8))
            self.send_body(("<html><body><h1>gallery</h1>%s</body></html>" % imgs).encode())
            return
        self.send_body(("<html><body>page %s from %s</body></html>\n" % (p, name)).encode())

    def do_POST(self):
        self.record()
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n)
        self.send_body(b"echo:" + body, "text/plain")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


srv = Server(("127.0.0.1", 0), Handler)
with open(port_file + ".tmp", "w") as f:
    f.write(str(srv.server_address[1]))
import os
os.rename(port_file + ".tmp", port_file)
srv.serve_forever()
