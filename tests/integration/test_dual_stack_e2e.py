"""LAN clients of both families on one listener: an IPv6 client on ::1 reaches
the HTTP and SOCKS ports (to an IPv4 origin) and is audited under its own
address; IPv4 clients of the same sockets stay as they were."""
import http.server
import os
import socket
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import vsharness  # noqa: E402
from vsharness import wait_for  # noqa: E402

PAGE = b"<html><body>both families</body></html>\n"


def have_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


class Origin:
    """An IPv4-only origin: the IPv6 client reaches it only through the proxy."""

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", str(len(PAGE)))
                self.end_headers()
                self.wfile.write(PAGE)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def curl(*args):
    return subprocess.run(["curl", "-s", "-S", "--max-time", "20", *args], capture_output=True, timeout=30)


def tcp_listeners(port):
    """(family, address) of every socket listening on port, from /proc."""
    found = []
    for name, family in (("tcp", "ipv4"), ("tcp6", "ipv6")):
        with open("/proc/net/" + name) as f:
            next(f)
            for line in f:
                fields = line.split()
                addr, hexport = fields[1].rsplit(":", 1)
                if fields[3] == "0A" and int(hexport, 16) == port:
                    found.append((family, addr))
    return found


@unittest.skipUnless(have_ipv6_loopback(), "no IPv6 loopback on this machine")
class DualStackClients(unittest.TestCase):
    def setUp(self):
        self.origin = Origin()
        self.vs = vsharness.Instance(values={"Flags": vsharness.le_hex(5, 2)})
        self.ports = self.vs.ports
        r = self.vs.run("admin", "add-user", "--parent", "Corporate", "--name", "lanpc", "--address", "127.0.0.1")
        self.assertEqual(r.returncode, 0, r.stderr)

    def tearDown(self):
        self.vs.stop()
        self.vs.cleanup()
        self.origin.stop()

    def log(self):
        with open(self.vs.path("Velmar-Share.log"), "rb") as f:
            return f.read().decode("latin-1")

    def add_everyone_else(self):
        r = self.vs.run("admin", "add-user", "--parent", "Corporate", "--name", "others", "--address", "0.0.0.0")
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_one_socket_serves_both_families(self):
        self.vs.start()
        for port in (self.ports["http"], self.ports["socks"]):
            self.assertEqual(tcp_listeners(port), [("ipv6", "00000000000000000000000000000000")])
        url = "http://127.0.0.1:%d/" % self.origin.port
        # The IPv4 client of the dual-stack socket is audited as before, as a.b.c.d.
        r = curl("-4", "-x", "http://127.0.0.1:%d" % self.ports["http"], url)
        self.assertEqual((r.returncode, r.stdout), (0, PAGE), r.stderr)
        expected = ",Web,lanpc,%d,http,127.0.0.1,GET / \r\n" % self.origin.port
        self.assertTrue(wait_for(lambda: expected in self.log()), self.log()[-2000:])
        self.assertNotIn("::ffff:", self.log())

    def test_ipv6_client_reaches_http_and_socks_ports(self):
        # The tree holds IPv4 items only: an IPv6 client is admitted by the
        # entry for everyone else, as an unknown IPv4 client is.
        self.add_everyone_else()
        self.vs.start()
        url = "http://127.0.0.1:%d/" % self.origin.port
        r = curl("-6", "-x", "http://[::1]:%d" % self.ports["http"], url)
        self.assertEqual((r.returncode, r.stdout), (0, PAGE), r.stderr)
        r = curl("--socks5", "[::1]:%d" % self.ports["socks"], url)
        self.assertEqual((r.returncode, r.stdout), (0, PAGE), r.stderr)
        web = ",Web,others,%d,http,127.0.0.1,GET / \r\n" % self.origin.port
        self.assertTrue(wait_for(lambda: web in self.log()), self.log()[-2000:])

    def test_unknown_ipv6_client_is_refused_under_its_own_address(self):
        self.vs.start()
        url = "http://127.0.0.1:%d/" % self.origin.port
        r = curl("-6", "-x", "http://[::1]:%d" % self.ports["http"], url)
        self.assertTrue(r.stdout.startswith(b"Access denied"), r.stdout[:200])
        r = curl("--socks5", "[::1]:%d" % self.ports["socks"], url)
        self.assertNotEqual(r.stdout, PAGE)
        for port, name in ((self.ports["http"], "http"), (self.ports["socks"], "socks")):
            expected = "Stop,::1,%d,%s, ,SECURITY: Unknow user or without rights" % (port, name)
            self.assertTrue(wait_for(lambda: expected in self.log()), self.log()[-2000:])

    def test_metrics_port_on_an_ipv6_address(self):
        port = vsharness.free_port()
        r = self.vs.run("admin", "config", "set", "metrics_port", str(port), "metrics_address", "::1")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        r = self.vs.run("admin", "config", "set", "metrics_address", "[::1]:80")
        self.assertNotEqual(r.returncode, 0, "an address with a port is no address")
        self.vs.start()
        self.assertTrue(wait_for(lambda: tcp_listeners(port) != []))
        self.assertEqual(tcp_listeners(port), [("ipv6", "00000000000000000000000001000000")])
        r = curl("-6", "http://[::1]:%d/metrics" % port)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"velmar_sessions_total", r.stdout)


if __name__ == "__main__":
    unittest.main()
