"""HTTPS through the http port: curl's CONNECT to a local TLS server, the
"Connect ports" list deciding which ports may be reached."""
import fcntl
import http.server
import os
import socket
import ssl
import struct
import subprocess
import sys
import termios
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import vsharness  # noqa: E402
from test_proxy_e2e import wait_for  # noqa: E402

PAGE = b"<html><body>over tls through the proxy</body></html>\n"


class TlsOrigin:
    """python's http.server wrapped in TLS with a self-signed certificate for localhost."""

    def __init__(self, folder):
        self.cert = os.path.join(folder, "cert.pem")
        key = os.path.join(folder, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                        "-out", self.cert, "-days", "2", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=DNS:localhost"], check=True, capture_output=True)

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = PAGE if self.path == "/" else os.urandom(4 * 1024 * 1024)
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert, key)
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class ConnectEndToEnd(unittest.TestCase):
    def start(self, connect_ports):
        self.vs = vsharness.Instance()
        self.vs.start()
        self.vs.stop()
        self.ports = vsharness.move_ports(self.vs)
        text = vsharness.set_reg_value(self.vs.read("registry.reg"), vsharness.ROOT_KEY, "Flags",
                                       vsharness.le_hex(5, 2))
        text = vsharness.set_reg_value(text, vsharness.ROOT_KEY, "Connect ports", '"%s"' % connect_ports)
        self.vs.write(text, "registry.reg")
        r = self.vs.run("admin", "add-user", "--parent", "Corporate", "--name", "lanpc", "--address", "127.0.0.1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.vs.start()
        self.addCleanup(self.vs.cleanup)
        self.addCleanup(self.vs.stop)

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="vs-tls-")
        self.origin = TlsOrigin(self.folder.name)
        self.addCleanup(self.folder.cleanup)
        self.addCleanup(self.origin.stop)

    def curl(self, *extra):
        return subprocess.run(["curl", "-s", "-S", "--max-time", "20", "--cacert", self.origin.cert,
                               "-x", "http://127.0.0.1:%d" % self.ports["http"], *extra],
                              capture_output=True, timeout=30)

    def log(self):
        with open(self.vs.path("Velmar-Share.log"), "rb") as f:
            return f.read().decode("latin-1")

    def test_listed_port_reaches_the_tls_server(self):
        self.start("443, %d" % self.origin.port)
        url = "https://localhost:%d/" % self.origin.port
        r = self.curl(url)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, PAGE)
        r = self.curl("-o", "/dev/null", "-w", "%{size_download}", url + "big")
        self.assertEqual(r.stdout, b"4194304", r.stderr)
        # The record names the server the TLS hello asked for.
        expected = "Web,lanpc,%d,http,localhost,CONNECT localhost:%d sni=localhost\r\n" % (self.origin.port, self.origin.port)
        self.assertTrue(wait_for(lambda: expected in self.log()), self.log()[-2000:])

    def test_unlisted_port_is_forbidden_and_a_dead_one_is_a_bad_gateway(self):
        dead = socket.socket()
        dead.bind(("127.0.0.1", 0))
        dead_port = dead.getsockname()[1]
        dead.close()
        self.start("443,%d" % dead_port)
        r = self.curl("-w", "%{http_connect}", "https://localhost:%d/" % self.origin.port)
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(r.stdout, b"403")
        # Refused for what it asked: a record of its own kind, naming host and port, and no other.
        stop = "Stop,lanpc,%d,http,localhost,SECURITY: CONNECT to this port is not allowed.\r\n" % self.origin.port
        self.assertTrue(wait_for(lambda: stop in self.log()), self.log()[-2000:])
        self.assertNotIn("Web,lanpc,", self.log())
        r = self.curl("-w", "%{http_connect}", "https://localhost:%d/" % dead_port)
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(r.stdout, b"502")

    def test_empty_list_closes_the_session(self):
        self.start("")
        s = socket.create_connection(("127.0.0.1", self.ports["http"]), timeout=10)
        s.sendall(b"CONNECT localhost:%d HTTP/1.1\r\nHost: localhost\r\n\r\n" % self.origin.port)
        self.assertEqual(s.recv(100), b"")
        s.close()


class Scripted:
    """A TCP origin: echo, or send `cut` on the first bytes and end with a reset."""

    def __init__(self, cut=None):
        self.seen = bytearray()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.cut = cut
        self.accepted = 0
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        try:
            c, _ = self.sock.accept()
        except OSError:
            return
        self.accepted += 1
        c.settimeout(20)
        try:
            while True:
                data = c.recv(65536)
                if not data:
                    break
                self.seen += data
                if self.cut is not None:
                    c.sendall(self.cut)
                    # Reset once the proxy's side has taken it all: unsent bytes would go with the reset.
                    for _ in range(400):
                        if struct.unpack("i", fcntl.ioctl(c, termios.TIOCOUTQ, b"\0" * 4))[0] == 0:
                            break
                        time.sleep(0.01)
                    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    break
                c.sendall(data)
        finally:
            c.close()

    def stop(self):
        self.sock.close()


def read_all(s, limit=1 << 22):
    """Everything until the end, and whether the end was a reset."""
    got = bytearray()
    while len(got) < limit:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            return bytes(got), True
        if not chunk:
            return bytes(got), False
        got += chunk
    return bytes(got), False


ESTABLISHED = b"HTTP/1.1 200 Connection established\r\n\r\n"


class ConnectRaw(unittest.TestCase):
    """A raw client that does not wait for the 200 before speaking."""

    start = ConnectEndToEnd.start

    def origin(self, cut=None):
        o = Scripted(cut)
        self.addCleanup(o.stop)
        return o

    def test_bytes_behind_the_head_reach_the_server_first_and_in_order(self):
        o = self.origin()
        self.start("%d" % o.port)
        # Looks like a request, but is the tunnel's: no framer may read it.
        early = b"\x16\x03\x01\x00\x05hello" + b"GET / HTTP/1.1\r\n\r\n" + os.urandom(3000)
        later = os.urandom(100000)
        with socket.create_connection(("127.0.0.1", self.ports["http"]), timeout=20) as s:
            s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % o.port + early)
            s.sendall(later)
            want = ESTABLISHED + early + later
            got = bytearray()
            while len(got) < len(want):
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
        self.assertEqual(bytes(got), want)
        self.assertEqual(bytes(o.seen), early + later)

    def test_refused_connect_drops_the_bytes_and_closes(self):
        o = self.origin()
        dead = socket.socket()
        dead.bind(("127.0.0.1", 0))
        dead_port = dead.getsockname()[1]
        dead.close()
        self.start("%d" % dead_port)
        for port, status in ((o.port, b"403"), (dead_port, b"502")):
            with socket.create_connection(("127.0.0.1", self.ports["http"]), timeout=20) as s:
                s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\nGET http://127.0.0.1:%d/ HTTP/1.1\r\n\r\n"
                          % (port, o.port))
                got, _ = read_all(s)
            self.assertTrue(got.startswith(b"HTTP/1.1 " + status), got)
            self.assertEqual(got.count(b"HTTP/1."), 1, got)
        self.assertEqual(o.accepted, 0)

    def test_server_reset_reaches_the_client_as_a_reset_after_its_bytes(self):
        cut = os.urandom(200000)
        o = self.origin(cut=cut)
        self.start("%d" % o.port)
        with socket.create_connection(("127.0.0.1", self.ports["http"]), timeout=20) as s:
            s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n" % o.port)
            head = b""
            while not head.endswith(b"\r\n\r\n"):
                head += s.recv(1)
            self.assertEqual(head, ESTABLISHED)
            s.sendall(b"go")
            time.sleep(0.5)  # the reset comes while these bytes wait unread
            got, reset = read_all(s)
        self.assertEqual(len(got), len(cut))
        self.assertEqual(got, cut)
        self.assertTrue(reset, "the server's reset ended the tunnel as an orderly close")


if __name__ == "__main__":
    unittest.main()
