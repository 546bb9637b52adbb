"""SOCKS 4, 4a and 5 through the real program: curl downloads byte-exact,
refusals answered with the protocol's own codes before anything reaches the
server, a headless browser loading a page through it."""
import hashlib
import os
import queue
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import vsharness  # noqa: E402
from test_connect_ipv6 import have_ipv6_loopback, hosts_prefix, http_origin  # noqa: E402
from test_ftp_proxy import listens_on_ipv6  # noqa: E402
from test_proxy_e2e import Origin, wait_for  # noqa: E402
from test_realaudio_e2e import recv_exact  # noqa: E402

# The proxy is reached on 127.0.0.2: its own address is never a SOCKS
# target, and the test servers live on 127.0.0.1.
PROXY = "127.0.0.2"


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def read_to_end(s):
    got = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return got
        got += chunk


def exchange(port, messages, source="127.0.0.1", timeout=10):
    """Sends each message and reads the reply of the given size; returns the replies."""
    s = socket.create_connection((PROXY, port), timeout=timeout, source_address=(source, 0))
    replies = []
    try:
        for msg, size in messages:
            s.sendall(msg)
            got = recv_exact(s, size)
            replies.append(got)
            if len(got) < size:
                break
        # Whatever follows a refusal is the end of the connection.
        replies.append(s.recv(100))
    finally:
        s.close()
    return replies


class Sink:
    """A server on 127.0.0.1 that hands each accepted connection to the test."""

    def __init__(self):
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self.accepted = queue.Queue()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                c, _ = self.server.accept()
            except OSError:
                return
            self.accepted.put(c)

    def stop(self):
        self.server.close()


def client_hello(name):
    """The bytes of a real TLS client's first flight, asking for name."""
    into, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    tls = ctx.wrap_bio(into, out, server_hostname=name)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return out.read()


class SocksEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = tempfile.TemporaryDirectory(prefix="vs-site-")
        digest = hashlib.sha256()
        with open(os.path.join(cls.site.name, "big.bin"), "wb") as f:
            for _ in range(100):
                block = os.urandom(1024 * 1024)
                digest.update(block)
                f.write(block)
        cls.digest = digest.hexdigest()
        with open(os.path.join(cls.site.name, "page.html"), "wb") as f:
            f.write(b"<html><body><p id=x>through socks five</p></body></html>\n")
        cls.origin = Origin(cls.site.name)
        cls.vs = vsharness.Instance()
        cls.vs.start()
        cls.vs.stop()
        cls.ports = vsharness.move_ports(cls.vs)
        cls.vs.write(vsharness.set_reg_value(cls.vs.read("registry.reg"), vsharness.ROOT_KEY, "Flags",
                                             vsharness.le_hex(5, 2)), "registry.reg")
        # The sink's port is a TLS port: its records wait for the hello's name.
        cls.sink = Sink()
        r = cls.vs.run("admin", "config", "set", "Connect ports", str(cls.sink.port))
        assert r.returncode == 0, r.stderr
        for args in (["--name", "lanpc", "--address", "127.0.0.1"],
                     ["--name", "carol", "--address", "127.0.0.3", "--login", "carol"]):
            r = cls.vs.run("admin", "add-user", "--parent", "Corporate", *args)
            assert r.returncode == 0, r.stderr
        cls.vs.start()
        cls.socks = cls.ports["socks"]

    @classmethod
    def tearDownClass(cls):
        cls.vs.stop()
        cls.vs.cleanup()
        cls.sink.stop()
        cls.origin.stop()
        cls.site.cleanup()

    def log(self):
        with open(self.vs.path("Velmar-Share.log"), "rb") as f:
            return f.read().decode("latin-1")

    def test_curl_downloads_through_every_version(self):
        for option, host in (("--socks4", "127.0.0.1"), ("--socks4a", "localhost"),
                             ("--socks5", "127.0.0.1"), ("--socks5-hostname", "localhost")):
            with self.subTest(option=option):
                r = subprocess.run(["curl", "-s", "-S", "--max-time", "60", option,
                                    "%s:%d" % (PROXY, self.socks),
                                    "http://%s:%d/big.bin" % (host, self.origin.port)],
                                   capture_output=True, timeout=90)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(hashlib.sha256(r.stdout).hexdigest(), self.digest)
        expected = "Web,lanpc,%d,socks,127.0.0.1,CONNECT 127.0.0.1:%d" % (self.origin.port, self.origin.port)
        self.assertTrue(wait_for(lambda: expected in self.log()), self.log()[-2000:])

    def test_refusals_get_their_codes_and_reach_no_server(self):
        counter = vsharness.CountingListener()
        try:
            p = counter.port
            v4 = bytes([4, 1, p >> 8, p & 255, 127, 0, 0, 1])
            # A user id that is not the login name.
            r = exchange(self.socks, [(v4 + b"mallory\0", 8)], source="127.0.0.3")
            self.assertEqual(r[0][:2], b"\x00\x5b")
            self.assertEqual(r[1], b"")
            r = exchange(self.socks, [(b"\x05\x01\x02", 2), (b"\x01\x07mallory\x01x", 2)], source="127.0.0.3")
            self.assertEqual(r[:2], [b"\x05\x02", b"\x01\x02"])
            self.assertEqual(r[2], b"")
            # Without user name/password on offer a login name cannot be checked.
            r = exchange(self.socks, [(b"\x05\x01\x00", 2)], source="127.0.0.3")
            self.assertEqual(r[0], b"\x05\xff")
            # A greeting offering no method at all is answered the same way.
            r = exchange(self.socks, [(b"\x05\x00", 2)])
            self.assertEqual(r, [b"\x05\xff", b""])
            # The right user id (ignoring case) is let through.
            r = exchange(self.socks, [(v4 + b"CAROL\0", 8)], source="127.0.0.3")
            self.assertEqual(r[0][:2], b"\x00\x5a")
            self.assertTrue(wait_for(lambda: counter.accepted == 1))
            # BIND and UDP ASSOCIATE are not offered.
            r = exchange(self.socks, [(b"\x05\x01\x00", 2), (b"\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50", 10)])
            self.assertEqual(r[1][:2], b"\x05\x07")
            self.assertEqual(counter.accepted, 1)
        finally:
            counter.stop()
        # A target that refuses: told so, never "granted".
        q = closed_port()
        r = exchange(self.socks, [(bytes([4, 1, q >> 8, q & 255, 127, 0, 0, 1]) + b"\0", 8)])
        self.assertEqual(r[0][:2], b"\x00\x5b")
        r = exchange(self.socks, [(b"\x05\x01\x00", 2),
                                  (b"\x05\x01\x00\x01\x7f\x00\x00\x01" + bytes([q >> 8, q & 255]), 10)])
        self.assertEqual(r[1][:2], b"\x05\x05")
        # A name that does not resolve, in both versions.
        r = exchange(self.socks, [(b"\x05\x01\x00", 2), (b"\x05\x01\x00\x03\x0cno-such.host\x00\x50", 10)])
        self.assertEqual(r[1][:2], b"\x05\x04")
        r = exchange(self.socks, [(b"\x04\x01\x00\x50\x00\x00\x00\x01\x00no-such.host\x00", 8)])
        self.assertEqual(r[0][:2], b"\x00\x5b")
        # An address type without a meaning; the proxy's own end is no target.
        r = exchange(self.socks, [(b"\x05\x01\x00", 2), (b"\x05\x01\x00\x02" + b"\x00" * 6, 10)])
        self.assertEqual(r[1][:2], b"\x05\x08")
        own = bytes([self.socks >> 8, self.socks & 255])
        r = exchange(self.socks, [(b"\x05\x01\x00", 2), (b"\x05\x01\x00\x01\x7f\x00\x00\x02" + own, 10)])
        self.assertEqual(r[1][:2], b"\x05\x02")

    def test_split_request_and_data_in_the_request_block(self):
        p = self.origin.port
        s = socket.create_connection((PROXY, self.socks), timeout=10)
        try:
            # The greeting and the request arrive a byte at a time.
            for b in b"\x05\x01\x00":
                s.send(bytes([b]))
            self.assertEqual(s.recv(2), b"\x05\x00")
            for b in b"\x05\x01\x00\x01\x7f\x00\x00\x01" + bytes([p >> 8, p & 255]):
                s.send(bytes([b]))
            reply = b""
            while len(reply) < 10:
                reply += s.recv(10 - len(reply))
            self.assertEqual(reply[:2], b"\x05\x00")
            s.sendall(b"GET /page.html HTTP/1.0\r\n\r\n")
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            self.assertIn(b"through socks five", data)
        finally:
            s.close()

    def test_messages_sent_ahead_of_their_replies(self):
        # Clients that send the request (and even the data) without waiting
        # for the method reply get the same replies, in order, and the page.
        p = self.origin.port
        connect = b"\x05\x01\x00\x01\x7f\x00\x00\x01" + bytes([p >> 8, p & 255])
        get = b"GET /page.html HTTP/1.0\r\n\r\n"
        auth = b"\x01\x05carol\x02pw"
        cases = [
            ("greeting and request together", "127.0.0.1", [b"\x05\x01\x00" + connect, get], b"\x05\x00"),
            ("greeting, request and data together", "127.0.0.1", [b"\x05\x01\x00" + connect + get], b"\x05\x00"),
            ("greeting, login, request and data together", "127.0.0.3",
             [b"\x05\x02\x00\x02" + auth + connect + get], b"\x05\x02\x01\x00"),
        ]
        for name, source, sends, before in cases:
            with self.subTest(name):
                s = socket.create_connection((PROXY, self.socks), timeout=10, source_address=(source, 0))
                try:
                    s.sendall(sends[0])
                    got = recv_exact(s, len(before) + 10)
                    self.assertEqual(got[:len(before) + 8], before + b"\x05\x00\x00\x01\x7f\x00\x00\x01")
                    for more in sends[1:]:
                        s.sendall(more)
                    page = read_to_end(s)
                finally:
                    s.close()
                self.assertTrue(page.startswith(b"HTTP/1.0 200"), page[:200])
                self.assertIn(b"through socks five", page)

    def test_tls_records_name_the_server_however_the_hello_is_cut(self):
        port = self.sink.port
        cases = [("whole", None, "whole.test"), ("one byte first", 1, "byte.test"),
                 ("the record head first", 5, "head.test"), ("in halves", -2, "halves.test")]
        for label, cut, name in cases:
            with self.subTest(label):
                hello = client_hello(name)
                at = len(hello) // 2 if cut == -2 else cut
                pieces = [hello] if at is None else [hello[:at], hello[at:]]
                s = socket.create_connection((PROXY, self.socks), timeout=10)
                try:
                    s.sendall(b"\x05\x01\x00")
                    self.assertEqual(recv_exact(s, 2), b"\x05\x00")
                    s.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + bytes([port >> 8, port & 255]))
                    self.assertEqual(recv_exact(s, 10)[:2], b"\x05\x00")
                    server = self.sink.accepted.get(timeout=10)
                    # Each piece reaches the server before the next is sent.
                    for piece in pieces:
                        s.sendall(piece)
                        self.assertEqual(recv_exact(server, len(piece)), piece)
                    server.close()
                finally:
                    s.close()
                expected = ",socks,127.0.0.1,CONNECT 127.0.0.1:%d sni=%s\r\n" % (port, name)
                self.assertTrue(wait_for(lambda: expected in self.log()), self.log()[-2000:])
        # Not a hello: recorded without a name, the bytes passed on unchanged.
        s = socket.create_connection((PROXY, self.socks), timeout=10)
        try:
            s.sendall(b"\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01" + bytes([port >> 8, port & 255]))
            self.assertEqual(recv_exact(s, 12)[:4], b"\x05\x00\x05\x00")
            server = self.sink.accepted.get(timeout=10)
            s.sendall(b"GET / HTTP/1.0\r\n\r\n")
            self.assertEqual(recv_exact(server, 18), b"GET / HTTP/1.0\r\n\r\n")
            server.close()
        finally:
            s.close()
        expected = ",socks,127.0.0.1,CONNECT 127.0.0.1:%d\r\n" % port
        self.assertTrue(wait_for(lambda: self.log().count(expected) == 1), self.log()[-2000:])

    def socks5_reply(self, target):
        """The SOCKS 5 reply to CONNECT target (address type and address
        bytes, then the port), read whole, and the open socket."""
        s = socket.create_connection((PROXY, self.socks), timeout=10)
        self.addCleanup(s.close)
        s.sendall(b"\x05\x01\x00")
        self.assertEqual(s.recv(2), b"\x05\x00")
        s.sendall(b"\x05\x01\x00" + target)
        reply = recv_exact(s, 4)
        size = {1: 10, 4: 22}.get(reply[3] if len(reply) == 4 else 0, 4)
        return reply + recv_exact(s, size - len(reply)), s

    def test_ipv6_targets(self):
        if not have_ipv6_loopback():
            self.skipTest("no IPv6 loopback on this machine")
        origin = http_origin(self, socket.AF_INET6, "::1")
        port = origin.server_address[1]
        r = subprocess.run(["curl", "-sS", "--max-time", "30", "--socks5", "%s:%d" % (PROXY, self.socks),
                            "http://[::1]:%d/six" % port], capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"origin over IPv6 /six")
        expected = "Web,lanpc,%d,socks,::1,CONNECT [::1]:%d" % (port, port)
        self.assertTrue(wait_for(lambda: expected in self.log()), self.log()[-2000:])

        # The reply names the server connection's own end, an IPv6 one, and
        # the relay runs behind it.
        loopback6 = socket.inet_pton(socket.AF_INET6, "::1")
        reply, s = self.socks5_reply(b"\x04" + loopback6 + bytes([port >> 8, port & 255]))
        self.assertEqual(len(reply), 22, reply)
        self.assertEqual(reply[:4], b"\x05\x00\x00\x04")
        self.assertEqual(reply[4:20], loopback6)
        self.assertNotEqual(reply[20:22], b"\x00\x00")
        s.sendall(b"GET /raw HTTP/1.0\r\n\r\n")
        got = read_to_end(s)
        self.assertTrue(got.endswith(b"origin over IPv6 /raw"), got)

        # A v4-mapped address is an IPv4 target: the IPv4 origin, an IPv4 reply.
        p = self.origin.port
        reply, s = self.socks5_reply(b"\x04" + socket.inet_pton(socket.AF_INET6, "::ffff:127.0.0.1") +
                                     bytes([p >> 8, p & 255]))
        self.assertEqual(reply[:4], b"\x05\x00\x00\x01")
        self.assertEqual(reply[4:8], bytes([127, 0, 0, 1]))

        # Nothing listening there: refused, in the short IPv4-shaped reply.
        q = closed_port()
        reply, s = self.socks5_reply(b"\x04" + loopback6 + bytes([q >> 8, q & 255]))
        self.assertEqual(reply, b"\x05\x05\x00\x01" + b"\x00" * 6)

    def test_client_on_ipv6(self):
        # curl on ::1 to an origin on ::1; admitted by the entry for everyone
        # else, since the tree has no IPv6 items.
        if not have_ipv6_loopback():
            self.skipTest("no IPv6 loopback on this machine")
        origin = http_origin(self, socket.AF_INET6, "::1")
        vs = vsharness.Instance(values={"Flags": vsharness.le_hex(5, 2)})
        self.addCleanup(vs.cleanup)
        r = vs.run("admin", "add-user", "--parent", "Corporate", "--name", "others", "--address", "0.0.0.0")
        self.assertEqual(r.returncode, 0, r.stderr)
        vs.start()
        self.addCleanup(vs.stop)
        socks = vs.ports["socks"]
        if not listens_on_ipv6(socks):
            self.skipTest("the program's listeners take IPv4 clients only")
        for option, host in (("--socks5", "[::1]"), ("--socks5-hostname", "[::1]"), ("--socks4a", "[::1]")):
            with self.subTest(option=option):
                r = subprocess.run(["curl", "-sS", "--max-time", "30", option, "[::1]:%d" % socks,
                                    "http://%s:%d/v6" % (host, origin.server_address[1])],
                                   capture_output=True, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, b"origin over IPv6 /v6")

    def test_socks4a_name_reached_over_ipv6(self):
        # SOCKS 4 has no room for an IPv6 address: the reply says 0.0.0.0
        # with the bound port, and the session relays as usual.
        if not have_ipv6_loopback():
            self.skipTest("no IPv6 loopback on this machine")
        origin = http_origin(self, socket.AF_INET6, "::1")
        port = origin.server_address[1]
        vs = vsharness.Instance()
        self.addCleanup(vs.cleanup)
        vs.start()
        vs.stop()
        socks = vsharness.move_ports(vs)["socks"]
        vs.write(vsharness.set_reg_value(vs.read("registry.reg"), vsharness.ROOT_KEY, "Flags",
                                         vsharness.le_hex(5, 2)), "registry.reg")
        r = vs.run("admin", "add-user", "--parent", "Corporate", "--name", "lanpc", "--address", "127.0.0.1")
        self.assertEqual(r.returncode, 0, r.stderr)
        vs.start(prefix=hosts_prefix(self, ["::1 six-only.test"]))
        self.addCleanup(vs.stop)
        with socket.create_connection(("127.0.0.1", socks), timeout=10) as s:
            s.sendall(bytes([4, 1, port >> 8, port & 255, 0, 0, 0, 1]) + b"\0six-only.test\0")
            reply = recv_exact(s, 8)
            self.assertEqual(reply[:2], b"\x00\x5a")
            self.assertEqual(reply[4:], b"\x00" * 4)
            self.assertNotEqual(reply[2:4], b"\x00\x00")
            s.sendall(b"GET /four HTTP/1.0\r\n\r\n")
            got = read_to_end(s)
        self.assertTrue(got.endswith(b"origin over IPv6 /four"), got)

    @unittest.skipUnless(shutil.which("chromium"), "chromium not installed")
    @vsharness.loopback_only
    def test_headless_browser_loads_a_page(self):
        with tempfile.TemporaryDirectory(prefix="vs-chromium-") as profile:
            r = subprocess.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                "--disable-background-networking", "--disable-component-update",
                                "--user-data-dir=" + profile,
                                "--proxy-server=socks5://%s:%d" % (PROXY, self.socks),
                                "--proxy-bypass-list=<-loopback>", "--dump-dom",
                                "http://127.0.0.1:%d/page.html" % self.origin.port],
                               capture_output=True, timeout=90)
        self.assertIn(b"through socks five", r.stdout, r.stderr[-2000:])


if __name__ == "__main__":
    unittest.main()
