"""Hostile heads through the real program: clients that trickle their first
request, one address opening connection after connection, an origin that
sends bytes nobody asked for or an answer head that is not HTTP."""
import os
import socket
import sys
import threading
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
import vsharness  # noqa: E402

PAGE = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
INJECTED = b"HTTP/1.1 200 OK\r\nContent-Length: 8\r\nCache-Control: max-age=600\r\n\r\nINJECTED"
REAL = b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nREAL"


class ScriptedOrigin:
    """A loopback origin answering each request head by its path from a script
    of raw answers; keeps every connection alive unless the request says close."""

    def __init__(self, script):
        self.script = script
        self.seen = {}
        self.lock = threading.Lock()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def requests(self, path):
        with self.lock:
            return self.seen.get(path, 0)

    def accept_loop(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        conn.settimeout(30)
        data = b""
        try:
            while True:
                while b"\r\n\r\n" not in data:
                    piece = conn.recv(4096)
                    if not piece:
                        return
                    data += piece
                head, data = data.split(b"\r\n\r\n", 1)
                path = head.split(b" ")[1].decode()
                with self.lock:
                    self.seen[path] = self.seen.get(path, 0) + 1
                conn.sendall(self.script.get(path, b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"))
                if b"\r\nconnection: close" in head.lower():
                    return
        except OSError:
            pass
        finally:
            conn.close()

    def stop(self):
        self.sock.close()


def read_until_close(s):
    data = b""
    while True:
        piece = s.recv(65536)
        if not piece:
            return data
        data += piece


class HeadsTest(unittest.TestCase):
    def start(self, sessions=None, cache=False):
        hexv = vsharness.le_hex
        values = {"Flags": hexv(5, 2), "flags cache": hexv(0x3a | (1 if cache else 0), 2)}
        keys = {r"\Sessions": {name: hexv(value, 4) for name, value in (sessions or {}).items()}}
        vs = vsharness.Instance(values=values, keys=keys)
        self.addCleanup(vs.cleanup)
        for name, address in (("lanpc", "127.0.0.1"), ("otherpc", "127.0.0.2")):
            r = vs.run("admin", "add-user", "--parent", "Corporate", "--name", name, "--address", address)
            self.assertEqual(r.returncode, 0, r.stderr)
        vs.start()
        self.addCleanup(vs.stop)
        return vs

    def proxy_get(self, vs, url):
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({"http": "http://127.0.0.1:%d" % vs.ports["http"]}))
        with opener.open(url, timeout=10) as r:
            return r.status, r.read()

    def trickle(self, vs, count, source, target):
        """count connections from source, each sending the first byte of a request head."""
        head = ("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % target).encode()
        conns = []
        for _ in range(count):
            s = socket.socket()
            s.bind((source, 0))
            s.settimeout(10)
            s.connect(("127.0.0.1", vs.ports["http"]))
            s.sendall(head[:1])
            conns.append(s)
        return conns, head

    def test_trickled_first_requests_are_closed_at_their_deadline(self):
        vs = self.start(sessions={"idle_first": 3, "max_sessions": 2000})
        origin = ScriptedOrigin({"/": PAGE})
        self.addCleanup(origin.stop)
        start = time.monotonic()
        conns, head = self.trickle(vs, 200, "127.0.0.1", origin.url("/"))
        open_ = set(range(len(conns)))
        sent = 1
        while open_ and time.monotonic() - start < 8:
            time.sleep(1)
            for i in list(open_):
                try:
                    conns[i].sendall(head[sent:sent + 1])
                    conns[i].setblocking(False)
                    if conns[i].recv(1) == b"":
                        open_.discard(i)
                except BlockingIOError:
                    pass
                except OSError:
                    open_.discard(i)
                finally:
                    conns[i].setblocking(True)
            sent += 1
        elapsed = time.monotonic() - start
        for s in conns:
            s.close()
        self.assertEqual(len(open_), 0, "%d connections still open after %.1f s" % (len(open_), elapsed))
        self.assertLess(elapsed, 5.5)
        # The program serves as before.
        self.assertEqual(self.proxy_get(vs, origin.url("/")), (200, b"ok"))

    def test_one_address_cannot_lock_out_the_others(self):
        vs = self.start(sessions={"max_sessions": 100})
        origin = ScriptedOrigin({"/": PAGE})
        self.addCleanup(origin.stop)
        conns, _ = self.trickle(vs, 100, "127.0.0.2", origin.url("/"))
        self.addCleanup(lambda: [s.close() for s in conns])
        start = time.monotonic()
        self.assertEqual(self.proxy_get(vs, origin.url("/")), (200, b"ok"))
        self.assertLess(time.monotonic() - start, 2)
        log = vs.read("Velmar-Share.log")
        self.assertEqual(log.count("Sys,127.0.0.2,%d,http, ,SYSTEM: Too many sessions from this client (25)"
                                   % vs.ports["http"]), 1, log)

    def test_stray_origin_bytes_never_reach_a_client_or_the_cache(self):
        vs = self.start(cache=True)
        origin = ScriptedOrigin({"/ok": PAGE + INJECTED, "/ok/next": REAL})
        self.addCleanup(origin.stop)
        with socket.create_connection(("127.0.0.1", vs.ports["http"]), timeout=10) as s:
            s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % origin.url("/ok")).encode())
            got = b""
            while len(got) < len(PAGE):
                got += s.recv(4096)
            self.assertEqual(got, PAGE)
            s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % origin.url("/ok/next")).encode())
            self.assertEqual(read_until_close(s), REAL)
        # A clean client gets the origin's own page, from the cache or not.
        self.assertEqual(self.proxy_get(vs, origin.url("/ok/next")), (200, b"REAL"))
        for folder, _, files in os.walk(vs.path("cache")):
            for name in files:
                with open(os.path.join(folder, name), "rb") as f:
                    self.assertNotIn(b"INJECTED", f.read(), name)

    def test_origin_head_faults_get_a_502(self):
        vs = self.start()
        origin = ScriptedOrigin({
            "/bad-status": b"HTTP/1.1 2OO OK\r\nContent-Length: 2\r\n\r\nok",
            "/huge-head": b"HTTP/1.1 200 OK\r\nX-Fill: " + b"f" * (256 * 1024) + b"\r\nContent-Length: 2\r\n\r\nok",
            "/unasked-101": b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nraw",
        })
        self.addCleanup(origin.stop)
        for path in ("/bad-status", "/huge-head", "/unasked-101"):
            with self.subTest(path=path):
                with socket.create_connection(("127.0.0.1", vs.ports["http"]), timeout=10) as s:
                    s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % origin.url(path)).encode())
                    answer = read_until_close(s)
                self.assertTrue(answer.startswith(b"HTTP/1.1 502 Bad Gateway\r\n"), answer[:200])
                self.assertNotIn(b"raw", answer)


if __name__ == "__main__":
    unittest.main()
