"""The HTTP proxy against hostile and unusual clients, through the real
program: requests framed one by one on a connection, the page cache that no
client can fill with another site's page, responses in request order, the
size bound of the cache, and loopback services kept from LAN clients."""
import hashlib
import http.server
import os
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import vsharness  # noqa: E402

BIG = 1024 * 1024 * 1024


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, body, extra=()):
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT")
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        origin = self.server.origin
        origin.seen.append((self.command, self.path, self.headers.get("Host"), b""))
        if self.path.startswith("/slow"):
            time.sleep(1.0)
        if self.path.startswith("/r") and self.headers.get("If-Modified-Since"):
            self.send_response(304)
            self.end_headers()
            return
        if self.path == "/big":
            self.send_response(200)
            self.send_header("Content-Length", str(BIG))
            self.end_headers()
            chunk = b"\0" * (1024 * 1024)
            for _ in range(BIG // len(chunk)):
                self.wfile.write(chunk)
            return
        extra = [("Connection", "keep-alive"), ("Keep-Alive", "timeout=60")] if self.path.startswith("/ka") else []
        # The page of the site the Host header names, as a virtual host would.
        self.answer(("site=%s page=%s" % (self.headers.get("Host"), self.path)).encode() + b"x" * 2000, extra)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.server.origin.seen.append((self.command, self.path, self.headers.get("Host"), body))
        self.answer(b"got " + hashlib.sha256(body).hexdigest().encode())


class Origin:
    def __init__(self):
        self.seen = []
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.origin = self
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def read_response(sock, buf):
    """One response with a Content-Length body; returns (head, body, rest)."""
    deadline = time.monotonic() + 20
    while b"\r\n\r\n" not in buf:
        if time.monotonic() > deadline:
            raise TimeoutError("no response head")
        data = sock.recv(65536)
        if not data:
            raise ConnectionError("closed before a head: %r" % buf)
        buf += data
    head, _, buf = buf.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(buf) < length:
        data = sock.recv(65536)
        if not data:
            raise ConnectionError("closed in a body")
        buf += data
    return head.decode("latin-1"), buf[:length], buf[length:]


def local_address():
    """The machine's own non-loopback IPv4 address, or None. No packet is sent."""
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.connect(("192.0.2.1", 9))
            addr = s.getsockname()[0]
    except OSError:
        return None
    return None if addr.startswith("127.") or addr == "0.0.0.0" else addr


class HttpProxy(unittest.TestCase):
    def setUp(self):
        self.origin = Origin()
        self.vs = vsharness.Instance()
        self.vs.start(timeout=30)
        self.vs.stop()
        self.ports = vsharness.move_ports(self.vs)
        text = self.vs.read("registry.reg")
        text = vsharness.set_reg_value(text, vsharness.ROOT_KEY, "Flags", vsharness.le_hex(5, 2))
        # Cache on, new pages added, erase all when full: 50 MB.
        text = vsharness.set_reg_value(text, vsharness.ROOT_KEY, "flags cache", vsharness.le_hex(0x0b, 2))
        text = vsharness.set_reg_value(text, vsharness.ROOT_KEY, "Kbytes cache", vsharness.le_hex(51200, 4))
        self.vs.write(text, "registry.reg")
        r = self.vs.run("admin", "add-user", "--parent", "Corporate", "--name", "lanpc", "--address", "127.0.0.1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.lan = local_address()
        if self.lan:
            r = self.vs.run("admin", "add-user", "--parent", "Corporate", "--name", "lanhost", "--address", self.lan)
            self.assertEqual(r.returncode, 0, r.stderr)
        self.vs.start(timeout=30)
        self.http = self.ports["http"]
        self.base = "http://127.0.0.1:%d" % self.origin.port

    def tearDown(self):
        self.vs.stop()
        self.vs.cleanup()
        self.origin.stop()

    def log(self):
        with open(self.vs.path("Velmar-Share.log"), "rb") as f:
            return f.read().decode("latin-1")

    def records(self, command):
        return [line for line in self.log().split("\r\n") if line.endswith(",%s " % command) or
                line.endswith(",%s" % command)]

    def wait_records(self, command, n, timeout=5):
        end = time.monotonic() + timeout
        while time.monotonic() < end and len(self.records(command)) < n:
            time.sleep(0.05)
        return self.records(command)

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.http), timeout=20)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s

    def get(self, path, host_header=None):
        with self.connect() as s:
            host = host_header or "127.0.0.1:%d" % self.origin.port
            s.sendall(("GET %s%s HTTP/1.1\r\nHost: %s\r\n\r\n" % (self.base, path, host)).encode())
            head, body, _ = read_response(s, b"")
            return head, body

    def test_host_header_naming_another_site_never_fills_the_uri_key(self):
        head, body = self.get("/v", host_header="evil.example")
        self.assertIn(b"site=127.0.0.1:%d " % self.origin.port, body)
        self.assertEqual(self.origin.seen[-1][2], "127.0.0.1:%d" % self.origin.port)
        # Whoever asks next, from the cache or not, gets the URI's own page.
        head, body = self.get("/v")
        self.assertTrue(body.startswith(b"site=127.0.0.1:%d page=/v" % self.origin.port), body[:80])
        self.assertEqual(len(self.wait_records("GET /v", 2)), 2)
        self.assertIn(",Disk,", self.records("GET /v")[1])

    def test_pipelined_requests_each_get_their_page_and_one_record(self):
        with self.connect() as s:
            s.sendall(("GET %s/a HTTP/1.1\r\nHost: x\r\n\r\nGET %s/b?x HTTP/1.1\r\nHost: x\r\n\r\n"
                       % (self.base, self.base)).encode())
            _, a, rest = read_response(s, b"")
            _, b, rest = read_response(s, rest)
            s.sendall(("GET %s/c HTTP/1.1\r\nHost: x\r\n\r\n" % self.base).encode())
            _, c, rest = read_response(s, rest)
        self.assertIn(b"page=/a", a)
        self.assertIn(b"page=/b?x", b)
        self.assertIn(b"page=/c", c)
        for cmd in ("GET /a", "GET /b?x", "GET /c"):
            self.assertEqual(len(self.wait_records(cmd, 1)), 1, cmd)
        time.sleep(0.3)
        for cmd in ("GET /a", "GET /b?x", "GET /c"):
            self.assertEqual(len(self.records(cmd)), 1, cmd)

    def test_post_body_that_looks_like_a_request_is_passed_byte_exact_and_not_audited(self):
        payload = ("GET http://127.0.0.1:%d/evil HTTP/1.0\r\n\r\n" % self.origin.port).encode() + os.urandom(5000)
        with self.connect() as s:
            s.sendall(("POST %s/form HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
                       % (self.base, len(payload))).encode())
            time.sleep(0.2)  # the body comes in reads of its own
            s.sendall(payload)
            _, body, _ = read_response(s, b"")
        self.assertEqual(body, b"got " + hashlib.sha256(payload).hexdigest().encode())
        self.assertEqual(self.origin.seen[-1][3], payload)
        self.assertEqual(len(self.wait_records("POST /form", 1)), 1)
        self.assertNotIn("/evil", self.log())
        self.assertNotIn("/evil", [p for _, p, _, _ in self.origin.seen])

    def test_malformed_framing_is_answered_and_closed(self):
        cases = [
            (b"POST %s/x HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", b"HTTP/1.1 400 "),
            (b"POST %s/x HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", b"HTTP/1.1 400 "),
            (b"GET %s/x HTTP/1.1\r\nX: " + b"a" * 70000 + b"\r\n\r\n", b"HTTP/1.1 431 "),
        ]
        for request, status in cases:
            with self.connect() as s:
                s.sendall(request.replace(b"%s", self.base.encode(), 1))
                got = b""
                while True:
                    data = s.recv(65536)
                    if not data:
                        break
                    got += data
            self.assertTrue(got.startswith(status), got[:100])
        self.assertEqual([p for _, p, _, _ in self.origin.seen if p == "/x"], [])
        # One "Stop" record for each refusal, saying why.
        stops = lambda: [l for l in self.log().split("\r\n") if ",Stop,lanpc,%d,http, ,SECURITY: Request refused" % self.http in l]
        vsharness.wait_for(lambda: len(stops()) >= 3)
        self.assertEqual([l[l.index("SECURITY"):] for l in stops()],
                         ["SECURITY: Request refused: malformed request (400)"] * 2 +
                         ["SECURITY: Request refused: header fields too large (431)"])

    def closed_soon(self, s, buf=b""):
        """Whether the proxy closes within a few seconds (its idle time-out is minutes), with nothing more sent."""
        s.settimeout(5)
        try:
            while True:
                data = s.recv(65536)
                if not data:
                    return buf == b""
                buf += data
        except socket.timeout:
            return False

    def test_cached_answer_to_a_closing_request_closes_the_connection(self):
        self.get("/ka1")  # now in the cache; the origin's head says keep-alive
        url = "%s/ka1" % self.base
        later = "Sun, 06 Nov 1994 09:00:00 GMT"
        # request, status expected; a request after a closing one is never answered.
        cases = [
            ("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % url, "200"),
            ("GET %s HTTP/1.1\r\nHost: x\r\nConnection: TE, Close\r\n\r\nGET %s HTTP/1.1\r\nHost: x\r\n\r\n"
             % (url, url), "200"),
            ("GET %s HTTP/1.1\r\nHost: x\r\nProxy-Connection: close\r\n\r\n" % url, "200"),
            ("GET %s HTTP/1.0\r\nHost: x\r\n\r\n" % url, "200"),
            ("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\nIf-Modified-Since: %s\r\n\r\n" % (url, later),
             "304"),
        ]
        for n, (request, status) in enumerate(cases, start=2):
            with self.connect() as s:
                s.sendall(request.encode())
                head, body, rest = read_response(s, b"")
                self.assertRegex(head, r"^HTTP/1\.[01] %s " % status, request)
                lines = [h.lower() for h in head.split("\r\n")[1:]]
                self.assertIn("connection: close", lines, request)
                self.assertFalse([h for h in lines if h.startswith("keep-alive:")], head)
                if status == "200":
                    self.assertTrue(body.startswith(b"site=127.0.0.1:%d page=/ka1" % self.origin.port), body[:60])
                self.assertTrue(self.closed_soon(s, rest), request)
            self.assertIn(",Disk,", self.wait_records("GET /ka1", n)[-1], request)
        self.assertEqual(len(self.records("GET /ka1")), len(cases) + 1)
        self.assertEqual([p for _, p, _, _ in self.origin.seen], ["/ka1"])

        # Keep-alive requests on the cached page keep their connection.
        for version, header in (("1.1", ""), ("1.0", "Connection: keep-alive\r\n")):
            with self.connect() as s:
                rest = b""
                for _ in range(2):
                    s.sendall(("GET %s HTTP/%s\r\nHost: x\r\n%s\r\n" % (url, version, header)).encode())
                    head, body, rest = read_response(s, rest)
                    self.assertTrue(head.startswith("HTTP/1.1 200"), head)
                    self.assertNotIn("connection: close", head.lower())
                    self.assertIn(b"page=/ka1", body)
        self.assertTrue(all(",Disk," in r for r in self.wait_records("GET /ka1", len(cases) + 5)[1:]))
        self.assertEqual(len(self.origin.seen), 1)

    def test_request_line_split_in_the_host_is_completed_first(self):
        with self.connect() as s:
            s.sendall(b"GET http://127.0.")
            time.sleep(0.3)
            s.sendall(("0.1:%d/split HTTP/1.1\r\nHost: x\r\n\r\n" % self.origin.port).encode())
            _, body, _ = read_response(s, b"")
        self.assertIn(b"page=/split", body)

    def test_cached_answer_waits_for_the_slow_answer_before_it(self):
        self.get("/d")  # now in the cache
        with self.connect() as s:
            s.sendall(("GET %s/slow HTTP/1.1\r\nHost: x\r\n\r\nGET %s/d HTTP/1.1\r\nHost: x\r\n\r\n"
                       % (self.base, self.base)).encode())
            _, first, rest = read_response(s, b"")
            _, second, _ = read_response(s, rest)
        self.assertIn(b"page=/slow", first)
        self.assertIn(b"page=/d", second)
        self.assertIn(",Disk,", self.wait_records("GET /d", 2)[1])
        # Cached answers back to back, around one from the origin.
        with self.connect() as s:
            s.sendall(b"".join(("GET %s%s HTTP/1.1\r\nHost: x\r\n\r\n" % (self.base, p)).encode()
                               for p in ("/d", "/d", "/f", "/d")))
            rest = b""
            for path in ("/d", "/d", "/f", "/d"):
                _, body, rest = read_response(s, rest)
                self.assertIn(b"page=%s" % path.encode(), body)

    def test_revalidated_page_comes_from_disk_in_its_turn(self):
        # Every cached page is revalidated: the origin answers 304 and the
        # client gets the stored page in place of it, before what follows.
        self.vs.stop()
        text = vsharness.set_reg_value(self.vs.read("registry.reg"), vsharness.ROOT_KEY, "flags cache",
                                       vsharness.le_hex(0x0f, 2))
        self.vs.write(text, "registry.reg")
        self.vs.start(timeout=30)
        self.get("/r1")
        with self.connect() as s:
            s.sendall(b"".join(("GET %s%s HTTP/1.1\r\nHost: x\r\n\r\n" % (self.base, p)).encode()
                               for p in ("/r1", "/c1", "/r1")))
            rest = b""
            for path in ("/r1", "/c1", "/r1"):
                head, body, rest = read_response(s, rest)
                self.assertTrue(head.startswith("HTTP/1.1 200"), head)
                self.assertIn(b"page=%s" % path.encode(), body)
        self.assertEqual(len(self.wait_records("GET /r1", 3)), 3)
        self.assertIn(",Update,", self.records("GET /r1")[-1])

    def cache_files(self):
        with open(self.vs.path("cache", "database.db"), "rb") as f:
            data = f.read()
        out = {}
        for off in range(0, len(data) - 579, 580):
            req = data[off + 61:off + 262].split(b"\0")[0].decode()
            out[req] = data[off + 262:off + 522].split(b"\0")[0].decode()
        return out

    def index_after_save(self):
        # The index is written at the five-minute save and at the end: stop to see it.
        self.vs.stop()
        files = self.cache_files()
        self.vs.start(timeout=30)
        return files

    def test_big_download_leaves_the_other_pages_and_short_files_are_refetched(self):
        self.get("/d")
        self.get("/e")
        with self.connect() as s:
            s.sendall(("GET %s/big HTTP/1.1\r\nHost: x\r\n\r\n" % self.base).encode())
            buf = b""
            while b"\r\n\r\n" not in buf:
                buf += s.recv(65536)
            got = len(buf.partition(b"\r\n\r\n")[2])
            while got < BIG:
                data = s.recv(1 << 20)
                self.assertTrue(data, "closed after %d bytes" % got)
                got += len(data)
        self.assertEqual(got, BIG)
        files = self.index_after_save()
        self.assertIn("GET /d", files)
        self.assertIn("GET /e", files)
        self.assertNotIn("GET /big", files)
        self.get("/d")
        self.assertIn(",Disk,", self.wait_records("GET /d", 2)[-1])
        size = sum(os.path.getsize(os.path.join(self.vs.path("cache"), f))
                   for f in os.listdir(self.vs.path("cache")))
        self.assertLess(size, 51200 * 1024)

        # A page cut short on disk is fetched again, whole.
        os.truncate(files["GET /e"], 100)
        head, body = self.get("/e")
        self.assertIn(b"page=/e", body)
        self.assertEqual(len(body), len(b"site=127.0.0.1:%d page=/e" % self.origin.port) + 2000)
        self.assertIn(",Web,", self.wait_records("GET /e", 3)[-1])

    def test_request_targets_reach_the_origin_in_origin_form(self):
        """The raw request line the origin gets: a missing path is "/", a
        fragment stays with the client; a port out of range goes nowhere."""
        lines = []
        srv = socket.create_server(("127.0.0.1", 0))
        srv.settimeout(10)
        port = srv.getsockname()[1]

        def serve(n):
            for _ in range(n):
                try:
                    c, _ = srv.accept()
                except OSError:
                    return
                with c:
                    c.settimeout(10)
                    buf = b""
                    while b"\r\n\r\n" not in buf:
                        chunk = c.recv(4096)
                        if not chunk:
                            break
                        buf += chunk
                    lines.append(buf.split(b"\r\n", 1)[0])
                    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")

        t = threading.Thread(target=serve, args=(2,), daemon=True)
        t.start()
        self.addCleanup(srv.close)
        for target in ("http://127.0.0.1:%d" % port, "http://127.0.0.1:%d/a?b#frag" % port):
            with self.connect() as s:
                s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % target).encode())
                head, body, _ = read_response(s, b"")
                self.assertEqual(body, b"ok", head)
        t.join(10)
        self.assertEqual(lines, [b"GET / HTTP/1.1", b"GET /a?b HTTP/1.1"])
        # 4294967376 is 80 in 32 bits: refused, not sent to port 80.
        with self.connect() as s:
            s.sendall(b"GET http://127.0.0.1:4294967376/ HTTP/1.1\r\nHost: x\r\n\r\n")
            got = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
        self.assertTrue(got.startswith(b"HTTP/1.1 400 Bad Request\r\n"), got)

    def test_loopback_target_refused_for_a_lan_client(self):
        if not self.lan:
            self.skipTest("this machine has no non-loopback IPv4 address")
        url = "http://127.0.0.1:%d/local" % self.origin.port
        r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                            "--interface", self.lan, "-x", "http://%s:%d" % (self.lan, self.http), url],
                           capture_output=True, text=True, timeout=20)
        self.assertEqual(r.stdout, "403", r.stderr)
        self.assertNotIn("/local", [p for _, p, _, _ in self.origin.seen])
        end = time.monotonic() + 5
        while time.monotonic() < end and "SECURITY: Loop on network card broken" not in self.log():
            time.sleep(0.05)
        self.assertIn("Stop,127.0.0.1,%d,http, ,SECURITY: Loop on network card broken" % self.origin.port,
                      self.log())
        r = subprocess.run(["curl", "-s", "--max-time", "10", "--interface", "127.0.0.1",
                            "-x", "http://127.0.0.1:%d" % self.http, url], capture_output=True, timeout=20)
        self.assertIn(b"page=/local", r.stdout)


if __name__ == "__main__":
    unittest.main()
