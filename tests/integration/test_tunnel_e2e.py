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


def tunnel_instance(testcase, target_port, intranet, key=True):
    vs = vsharness.Instance()
    vs.start()
    vs.stop()
    ports = vsharness.move_ports(vs)
    text = vsharness.set_reg_value(vs.read("registry.reg"), vsharness.ROOT_KEY, "Flags", vsharness.le_hex(5, 2))
    if intranet:
        text = vsharness.set_reg_value(text, vsharness.ROOT_KEY, "intranet_first", LOOPBACK)
        text = vsharness.set_reg_value(text, vsharness.ROOT_KEY, "intranet_last", LOOPBACK)
    text = set_record(text, "irc", "to_srv_name", '"127.0.0.1"')
    text = set_record(text, "irc", "to_srv", vsharness.le_hex(target_port, 4))
    text = set_record(text, "irc", "flags", vsharness.le_hex(1, 2))
    vs.write(text, "registry.reg")
    if key:
        vs.write(KEY_HEX, "tunnel.key")
        os.chmod(vs.path("tunnel.key"), 0o600)
    r = vs.run("admin", "add-user", "--parent", "Corporate", "--name", "lanpc", "--address", "127.0.0.1")
    testcase.assertEqual(r.returncode, 0, r.stderr)
    vs.start()
    testcase.addCleanup(vs.cleanup)
    testcase.addCleanup(vs.stop)
    return vs, ports["irc"]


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


if __name__ == "__main__":
    unittest.main()
