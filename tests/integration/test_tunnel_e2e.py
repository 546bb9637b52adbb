"""The enciphered tunnel between two running programs on one machine (two
homes, one key): a client inside the first one's intranet reaches an echo
server through both, byte-exact, a large write included; what travels
between them is no plain text; a tunnel port without a key refuses."""
import os
import socket
import socketserver
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import vsharness  # noqa: E402
from test_proxy_e2e import wait_for  # noqa: E402
from test_relays_e2e import audit_log, set_record  # noqa: E402

KEY_HEX = "00112233445566778899aabbccddeeff\n"
LOOPBACK = vsharness.le_hex(0x7F000001, 4)


class Echo(socketserver.BaseRequestHandler):
    def handle(self):
        while True:
            data = self.request.recv(65536)
            if not data:
                return
            self.server.seen.append(data)
            self.request.sendall(data)


class Tap(socketserver.BaseRequestHandler):
    """Between the two programs: records what the first one sends and passes it on."""

    def handle(self):
        up = socket.create_connection(("127.0.0.1", self.server.target))
        stop = threading.Event()

        def back():
            while not stop.is_set():
                data = up.recv(65536)
                if not data:
                    break
                self.request.sendall(data)
            self.request.shutdown(socket.SHUT_WR)

        t = threading.Thread(target=back, daemon=True)
        t.start()
        while True:
            data = self.request.recv(65536)
            if not data:
                break
            self.server.wire.append(data)
            up.sendall(data)
        up.shutdown(socket.SHUT_WR)
        t.join(10)
        up.close()


def server(handler, **attrs):
    s = socketserver.ThreadingTCPServer(("127.0.0.1", 0), handler)
    s.daemon_threads = True
    for k, v in attrs.items():
        setattr(s, k, v)
    threading.Thread(target=s.serve_forever, daemon=True).start()
    return s


def tunnel_instance(testcase, target_port, intranet, key=True, sign="irc", root=()):
    """target_port None: the port takes its server from each request."""
    vs = vsharness.Instance()
    vs.start()
    vs.stop()
    ports = vsharness.move_ports(vs)
    text = vsharness.set_reg_value(vs.read("registry.reg"), vsharness.ROOT_KEY, "Flags", vsharness.le_hex(5, 2))
    if intranet:
        text = vsharness.set_reg_value(text, vsharness.ROOT_KEY, "intranet_first", LOOPBACK)
        text = vsharness.set_reg_value(text, vsharness.ROOT_KEY, "intranet_last", LOOPBACK)
    for name, rhs in root:
        text = vsharness.set_reg_value(text, vsharness.ROOT_KEY, name, rhs)
    if target_port is not None:
        text = set_record(text, sign, "to_srv_name", '"127.0.0.1"')
        text = set_record(text, sign, "to_srv", vsharness.le_hex(target_port, 4))
    text = set_record(text, sign, "flags", vsharness.le_hex(1, 2))
    vs.write(text, "registry.reg")
    if key:
        vs.write(KEY_HEX, "tunnel.key")
        os.chmod(vs.path("tunnel.key"), 0o600)
    r = vs.run("admin", "add-user", "--parent", "Corporate", "--name", "lanpc", "--address", "127.0.0.1")
    testcase.assertEqual(r.returncode, 0, r.stderr)
    vs.start()
    testcase.addCleanup(vs.cleanup)
    testcase.addCleanup(vs.stop)
    return vs, ports[sign]


def receive(s, size, timeout=30):
    s.settimeout(timeout)
    got = bytearray()
    while len(got) < size:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        got += chunk
    return bytes(got)


class TunnelEndToEnd(unittest.TestCase):
    def setUp(self):
        self.echo = server(Echo, seen=[])
        self.addCleanup(self.echo.server_close)
        self.addCleanup(self.echo.shutdown)

    def test_bytes_cross_both_installations_exactly(self):
        far, far_port = tunnel_instance(self, self.echo.server_address[1], intranet=False)
        tap = server(Tap, target=far_port, wire=[])
        self.addCleanup(tap.server_close)
        self.addCleanup(tap.shutdown)
        near, near_port = tunnel_instance(self, tap.server_address[1], intranet=True)
        with socket.create_connection(("127.0.0.1", near_port), timeout=10) as s:
            s.sendall(b"hello, far side\r\n")
            self.assertEqual(receive(s, 17), b"hello, far side\r\n")
            big = os.urandom(1024 * 1024)
            s.sendall(big)  # one write: frames split across the far side's reads
            self.assertEqual(receive(s, len(big)), big)
        wire = b"".join(tap.wire)
        self.assertNotIn(b"hello, far side", wire)
        self.assertGreater(len(wire), 17 + len(big))

    def test_plain_bytes_from_outside_are_refused(self):
        far, far_port = tunnel_instance(self, self.echo.server_address[1], intranet=False)
        with socket.create_connection(("127.0.0.1", far_port), timeout=10) as s:
            s.sendall(b"plain text from outside\r\n")
            self.assertEqual(receive(s, 1, timeout=10), b"")
        self.assertEqual(self.echo.seen, [])

    def test_port_without_key_refuses_with_its_record(self):
        vs, port = tunnel_instance(self, self.echo.server_address[1], intranet=True, key=False)
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(b"hello\r\n")
            self.assertEqual(receive(s, 1, timeout=10), b"")
        expected = "Sys,127.0.0.1,%d,irc, ,SYSTEM: Tunnel refused: no tunnel key file %s" % (
            port, vs.path("tunnel.key"))
        self.assertTrue(wait_for(lambda: expected in audit_log(vs)), audit_log(vs)[-2000:])
        self.assertEqual(self.echo.seen, [])


class Upload(socketserver.BaseRequestHandler):
    """An HTTP origin that records each request's head and body as they came."""

    def handle(self):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.request.recv(65536)
            if not chunk:
                return
            data += chunk
        head, body = data.split(b"\r\n\r\n", 1)
        length = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0].split(b":")[1])
        while len(body) < length:
            chunk = self.request.recv(65536)
            if not chunk:
                break
            body += chunk
        self.server.seen.append((head, body))
        self.request.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")


class HttpThroughTunnel(unittest.TestCase):
    """An http port pair: the near one's server is the far one, which takes the origin from each request."""

    def pair(self, connect_port=0):
        far, far_port = tunnel_instance(self, None, intranet=False, sign="http",
                                        root=(("Connect ports", '"%d"' % connect_port),))
        self.tap = server(Tap, target=far_port, wire=[])
        self.addCleanup(self.tap.server_close)
        self.addCleanup(self.tap.shutdown)
        near, near_port = tunnel_instance(self, self.tap.server_address[1], intranet=True, sign="http")
        return near_port

    def test_upload_body_reaches_the_origin_exactly(self):
        origin = server(Upload, seen=[])
        self.addCleanup(origin.server_close)
        self.addCleanup(origin.shutdown)
        near_port = self.pair()
        body = b"upload in plain sight " + os.urandom(300000)
        with socket.create_connection(("127.0.0.1", near_port), timeout=10) as s:
            s.sendall(b"POST http://127.0.0.1:%d/up HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
                      % (origin.server_address[1], len(body)) + body[:1000])
            s.sendall(body[1000:])
            s.settimeout(30)
            got = b""
            while not got.endswith(b"\r\n\r\nok"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
        self.assertTrue(got.startswith(b"HTTP/1.1 200 OK") and got.endswith(b"ok"), got)
        self.assertEqual(len(origin.seen), 1)
        head, seen = origin.seen[0]
        self.assertTrue(head.startswith(b"POST /up HTTP/1.1"), head)
        self.assertEqual(seen, body)
        self.assertNotIn(b"upload in plain sight", b"".join(self.tap.wire))

    def test_connect_with_early_bytes_crosses_both(self):
        echo_server = server(Echo, seen=[])
        self.addCleanup(echo_server.server_close)
        self.addCleanup(echo_server.shutdown)
        echo = echo_server.server_address[1]
        near_port = self.pair(connect_port=echo)
        early = b"early bytes, sent before the 200 " + os.urandom(2000)
        later = os.urandom(200000)
        with socket.create_connection(("127.0.0.1", near_port), timeout=10) as s:
            s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % echo + early)
            want = b"HTTP/1.1 200 Connection established\r\n\r\n" + early
            self.assertEqual(receive(s, len(want)), want)
            s.sendall(later)
            self.assertEqual(receive(s, len(later)), later)
        self.assertEqual(b"".join(echo_server.seen), early + later)
        self.assertNotIn(b"early bytes", b"".join(self.tap.wire))


if __name__ == "__main__":
    unittest.main()
