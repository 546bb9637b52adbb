"""Client sessions through the real program under hostile and unusual
clients: aborted downloads leave no descriptor behind, slow readers and slow
servers get every byte, a descriptor-starved program stays quiet, idle
clients are closed."""
import hashlib
import http.server
import os
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import vsharness  # noqa: E402

MB = 1024 * 1024
# How long a closed session keeps reading what its client still sends.
LINGER = 10


def pattern(size):
    block = hashlib.sha256(b"velmar").digest() * (65536 // 32)
    return (block * (size // len(block) + 1))[:size]


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        if self.path.startswith("/chunked"):
            # An endless chunked answer, one small chunk every 10 ms.
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            try:
                for _ in range(3000):
                    self.wfile.write(b"400\r\n" + b"x" * 1024 + b"\r\n")
                    self.wfile.flush()
                    time.sleep(0.01)
            except OSError:
                pass
            self.close_connection = True
            return
        super().do_GET()

    def do_POST(self):
        # A slow server: reads the body in small pieces with pauses.
        left = int(self.headers["Content-Length"])
        digest = hashlib.sha256()
        while left > 0:
            piece = self.rfile.read(min(left, 256 * 1024))
            if not piece:
                break
            digest.update(piece)
            left -= len(piece)
            time.sleep(0.01)
        body = digest.hexdigest().encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Origin:
    def __init__(self, folder):
        handler = lambda *a, **k: Handler(*a, directory=folder, **k)  # noqa: E731
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.server.daemon_threads = True
        self.server.handle_error = lambda request, address: None  # clients that go are the point
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def request(proxy, url, method="GET", extra=""):
    return ("%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n" % (method, url, extra)).encode()


def connect(port, timeout=20):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return s


def read_answer(s, pace=None):
    """One answer: (status line, body), the body by its Content-Length or up
    to the close; pace: bytes per second the reader takes at most."""
    data = bytearray()
    start = time.monotonic()
    want = None
    while want is None or len(data) < want:
        piece = s.recv(64 * 1024)
        if not piece:
            break
        data += piece
        if want is None and b"\r\n\r\n" in data:
            head = bytes(data).split(b"\r\n\r\n", 1)[0]
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    want = len(head) + 4 + int(value)
        if pace:
            ahead = len(data) / pace - (time.monotonic() - start)
            if ahead > 0:
                time.sleep(ahead)
    head, _, body = bytes(data).partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0], body


def fetch(proxy, url, timeout=60):
    """A whole answer through the proxy on a fresh connection."""
    with connect(proxy, timeout) as s:
        s.sendall(request(proxy, url, extra="Connection: close\r\n"))
        return read_answer(s)


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_until(predicate, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.2)
    return predicate()


class Program:
    """The program on a fresh home with its ports moved, the LAN reaching the
    Internet directly, 127.0.0.1 admitted, and the given extra settings."""

    def __init__(self, cache=True, sessions=None):
        hexv = vsharness.le_hex
        values = {"Flags": hexv(5, 2), "flags cache": hexv(0x3a | (1 if cache else 0), 2),
                  # Pages up to a tenth of the cache are stored: room for the 100 MB page.
                  "Kbytes cache": hexv(2048 * 1024, 4)}
        keys = {r"\Sessions": {name: hexv(value, 4) for name, value in (sessions or {}).items()}}
        self.vs = vsharness.Instance(values=values, keys=keys)
        self.ports = self.vs.ports
        r = self.vs.run("admin", "add-user", "--parent", "Corporate", "--name", "lanpc", "--address", "127.0.0.1")
        assert r.returncode == 0, r.stderr
        self.vs.start()
        self.http = self.ports["http"]
        self.pid = self.vs.proc.pid

    def limit_files(self, n):
        resource.prlimit(self.pid, resource.RLIMIT_NOFILE, (n, n))

    def stop(self):
        code, err = self.vs.stop()
        self.vs.cleanup()
        return code, err


class SessionsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = tempfile.TemporaryDirectory(prefix="vs-site-")
        cls.big = pattern(10 * MB)
        cls.huge = pattern(100 * MB)
        for name, data in (("big.bin", cls.big), ("huge.bin", cls.huge), ("page.html", b"<p>small</p>\n")):
            with open(os.path.join(cls.site.name, name), "wb") as f:
                f.write(data)
        cls.origin = Origin(cls.site.name)

    @classmethod
    def tearDownClass(cls):
        cls.origin.stop()
        cls.site.cleanup()

    def start(self, **kw):
        p = Program(**kw)
        self.addCleanup(p.stop)
        return p

    def abort_round(self, proxy, count):
        big = self.origin.url("/big.bin")
        for _ in range(count):
            with connect(proxy) as s:  # asks for 10 MB and goes at once
                s.sendall(request(proxy, big))
        for _ in range(count):
            with connect(proxy) as s:  # 50 ms of an endless chunked answer
                s.sendall(request(proxy, self.origin.url("/chunked")))
                time.sleep(0.05)
        for _ in range(count):
            with connect(proxy) as s:  # half a head
                s.sendall(request(proxy, big)[:20])

    def check_aborts_leave_no_descriptor(self, cache):
        p = self.start(cache=cache)
        status, body = fetch(p.http, self.origin.url("/page.html"))
        self.assertEqual(body, b"<p>small</p>\n", status)
        time.sleep(1)
        before = open_fds(p.pid)
        self.abort_round(p.http, 100)
        self.assertTrue(wait_until(lambda: open_fds(p.pid) <= before, LINGER + 15),
                        "descriptors: %d before, %d after" % (before, open_fds(p.pid)))
        status, body = fetch(p.http, self.origin.url("/big.bin"))
        self.assertEqual(hashlib.sha256(body).digest(), hashlib.sha256(self.big).digest())

    def test_aborted_clients_leave_no_descriptor_cache_on(self):
        self.check_aborts_leave_no_descriptor(cache=True)

    def test_aborted_clients_leave_no_descriptor_cache_off(self):
        self.check_aborts_leave_no_descriptor(cache=False)

    def test_a_thousand_aborts_under_256_descriptors(self):
        p = self.start(cache=True)
        p.limit_files(256)
        big = self.origin.url("/big.bin")
        for _ in range(1000):
            with connect(p.http) as s:
                s.sendall(request(p.http, big))

        def served():
            try:
                return fetch(p.http, self.origin.url("/page.html"))[1] == b"<p>small</p>\n"
            except OSError:
                return False  # refused at the session cap while the aborted ones wind down
        self.assertTrue(wait_until(served, LINGER + 15))
        self.assertEqual(p.vs.proc.poll(), None)

    def test_a_slow_reader_gets_the_whole_cached_page(self):
        p = self.start(cache=True)
        url = self.origin.url("/huge.bin")
        status, body = fetch(p.http, url)  # into the cache
        self.assertEqual(len(body), len(self.huge), status)
        want = hashlib.sha256(self.huge).hexdigest()
        runs = int(os.environ.get("VS_SLOW_READER_RUNS", "10"))
        rate = 5 * MB
        for run in range(runs):
            with connect(p.http, timeout=60) as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 256 * 1024)
                s.sendall(request(p.http, url, extra="Connection: close\r\n"))
                status, body = read_answer(s, pace=rate)
            self.assertEqual(hashlib.sha256(body).hexdigest(), want, "run %d: %s, %d bytes" % (run, status, len(body)))
        log = p.vs.read("Velmar-Share.log")
        self.assertIn(",Disk,lanpc,%d,http," % self.origin.port, log)

    def test_an_upload_through_a_slow_server_arrives_whole(self):
        p = self.start(cache=True)
        with connect(p.http, timeout=120) as s:
            s.sendall(request(p.http, self.origin.url("/upload"), "POST",
                              "Content-Length: %d\r\nConnection: close\r\n" % len(self.huge)))
            s.sendall(self.huge)
            status, body = read_answer(s)
        self.assertEqual(body, hashlib.sha256(self.huge).hexdigest().encode(), status)

    @vsharness.loopback_only
    def test_chromium_loads_a_page_from_the_cache(self):
        chromium = "/usr/bin/chromium"
        if not os.access(chromium, os.X_OK):
            self.skipTest("chromium is not installed")
        p = self.start(cache=True)
        folder = tempfile.mkdtemp(prefix="gallery-", dir=self.site.name)
        name = os.path.basename(folder)
        images = "".join('<img src="img%d.png">' % i for i in range(6))
        with open(os.path.join(folder, "index.html"), "w") as f:
            f.write("<html><body><h1>cached gallery</h1>%s<script src='app.js'></script></body></html>" % images)
        with open(os.path.join(folder, "app.js"), "w") as f:
            f.write("document.body.setAttribute('data-ran', 'yes');\n" + "// filler\n" * 20000)
        png = bytes.fromhex("89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c489"
                            "0000000d49444154789c6360f8cfc0f01f0005000201a5f64d8a0000000049454e44ae426082")
        for i in range(6):
            with open(os.path.join(folder, "img%d.png" % i), "wb") as f:
                f.write(png + bytes(200000))
        page = self.origin.url("/%s/index.html" % name)

        def load():
            with tempfile.TemporaryDirectory(prefix="chromium-") as profile:
                cmd = [chromium, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                       "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
                       "--proxy-server=http://127.0.0.1:%d" % p.http, "--proxy-bypass-list=<-loopback>",
                       "--virtual-time-budget=5000", "--dump-dom", page]
                if os.geteuid() == 0:
                    cmd.insert(1, "--no-sandbox")
                return subprocess.run(cmd, capture_output=True, timeout=90).stdout.decode(errors="replace")

        load()  # fills the cache
        dom = load()
        self.assertIn("<h1>cached gallery</h1>", dom)
        self.assertIn('data-ran="yes"', dom)
        log = p.vs.read("Velmar-Share.log")
        for resource_name in ["app.js"] + ["img%d.png" % i for i in range(6)]:
            self.assertIn(",Disk,lanpc,%d,http,127.0.0.1,GET /%s/%s" % (self.origin.port, name, resource_name), log)

    def test_descriptor_starved_program_stays_quiet_and_recovers(self):
        p = self.start(cache=True, sessions={"idle_first": 3})
        p.limit_files(64)
        idle = []
        for _ in range(100):
            try:
                idle.append(connect(p.http, timeout=5))
            except OSError:
                pass
        time.sleep(0.5)
        used = cpu_seconds(p.pid)
        time.sleep(2)
        self.assertLess(cpu_seconds(p.pid) - used, 0.1, "more than 5% of a core while starved")
        for s in idle:
            s.close()
        def served():
            try:
                return fetch(p.http, self.origin.url("/page.html"))[1] == b"<p>small</p>\n"
            except OSError:
                return False
        self.assertTrue(wait_until(served, 20))

    def test_idle_clients_are_closed_after_their_time_out(self):
        p = self.start(cache=True, sessions={"idle_first": 2, "idle_http": 4})
        server = socket.socket()  # completes the handshake, never answers
        server.bind(("127.0.0.1", 0))
        server.listen(4)
        self.addCleanup(server.close)
        silent = connect(p.http)
        asking = connect(p.http)
        asking.sendall(request(p.http, "http://127.0.0.1:%d/" % server.getsockname()[1]))
        start = time.monotonic()
        for s in (silent, asking):
            s.settimeout(20)
            self.assertEqual(s.recv(100), b"")
        self.assertLess(time.monotonic() - start, 12)
        silent.close()
        asking.close()


if __name__ == "__main__":
    unittest.main()
