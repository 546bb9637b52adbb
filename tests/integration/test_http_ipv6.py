"""Bracketed IPv6 hosts through the http port, with curl: an absolute URI to
an origin on ::1 from an IPv4 and from an IPv6 client, a CONNECT to a TLS
origin on ::1, and a malformed bracket form refused as a malformed request."""
import http.server
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import vsharness  # noqa: E402
from test_dual_stack_e2e import have_ipv6_loopback  # noqa: E402
from vsharness import wait_for  # noqa: E402


class Origin:
    """An origin on ::1 only, answering with what it was asked: path and Host."""

    def __init__(self, tls_folder=None):
        seen = self.seen = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                seen.append((self.path, self.headers.get("Host")))
                body = ("v6 origin %s %s" % (self.path, self.headers.get("Host"))).encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            address_family = socket.AF_INET6
            daemon_threads = True

            def server_bind(self):
                self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                super().server_bind()

        self.server = Server(("::1", 0), Handler)
        if tls_folder:
            cert = os.path.join(tls_folder, "cert.pem")
            key = os.path.join(tls_folder, "key.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                            "-out", cert, "-days", "2", "-subj", "/CN=v6.test",
                            "-addext", "subjectAltName=IP:::1"], check=True, capture_output=True)
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert, key)
            self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def curl(*args):
    return subprocess.run(["curl", "-sS", "--max-time", "20", *args], capture_output=True, timeout=30)


@unittest.skipUnless(have_ipv6_loopback(), "no IPv6 loopback on this machine")
class BracketedHosts(unittest.TestCase):
    def start(self, connect_ports=None, everyone=False, cache=False):
        self.vs = vsharness.Instance()
        self.addCleanup(self.vs.cleanup)
        self.vs.start()
        self.vs.stop()
        self.ports = vsharness.move_ports(self.vs)
        text = vsharness.set_reg_value(self.vs.read("registry.reg"), vsharness.ROOT_KEY, "Flags",
                                       vsharness.le_hex(5, 2))
        if connect_ports:
            text = vsharness.set_reg_value(text, vsharness.ROOT_KEY, "Connect ports", '"%s"' % connect_ports)
        if cache:
            # Cache on, new pages added: 50 MB.
            text = vsharness.set_reg_value(text, vsharness.ROOT_KEY, "flags cache", vsharness.le_hex(0x03, 2))
            text = vsharness.set_reg_value(text, vsharness.ROOT_KEY, "Kbytes cache", vsharness.le_hex(51200, 4))
        self.vs.write(text, "registry.reg")
        r = self.vs.run("admin", "add-user", "--parent", "Corporate", "--name", "lanpc", "--address", "127.0.0.1")
        self.assertEqual(r.returncode, 0, r.stderr)
        if everyone:
            # The tree has no IPv6 items: an IPv6 client is the entry for everyone else.
            r = self.vs.run("admin", "add-user", "--parent", "Corporate", "--name", "others", "--address", "0.0.0.0")
            self.assertEqual(r.returncode, 0, r.stderr)
        self.vs.start()
        self.addCleanup(self.vs.stop)

    def log(self):
        with open(self.vs.path("Velmar-Share.log"), "rb") as f:
            return f.read().decode("latin-1")

    def origin(self, tls=False):
        folder = None
        if tls:
            tmp = tempfile.TemporaryDirectory(prefix="vs-tls6-")
            self.addCleanup(tmp.cleanup)
            folder = tmp.name
        o = Origin(folder)
        self.addCleanup(o.stop)
        return o

    def test_absolute_uri_to_an_ipv6_origin_from_both_families(self):
        origin = self.origin()
        self.start(everyone=True)
        authority = "[::1]:%d" % origin.port
        for proxy in ("http://127.0.0.1:%d" % self.ports["http"], "http://[::1]:%d" % self.ports["http"]):
            with self.subTest(proxy=proxy):
                r = curl("-x", proxy, "http://%s/x?q=1" % authority)
                self.assertEqual(r.returncode, 0, r.stderr)
                # The origin is asked in origin form, its Host naming it in brackets.
                self.assertEqual(r.stdout, ("v6 origin /x?q=1 %s" % authority).encode())
                self.assertEqual(origin.seen[-1], ("/x?q=1", authority))
        # The audit record names the address without brackets.
        web = ",Web,lanpc,%d,http,::1,GET /x?q=1 " % origin.port
        self.assertTrue(wait_for(lambda: web in self.log()), self.log()[-2000:])

    def test_every_spelling_of_an_ipv6_origin_is_one_cached_page(self):
        origin = self.origin()
        self.start(cache=True)
        proxy = "http://127.0.0.1:%d" % self.ports["http"]
        first = curl("-x", proxy, "http://[::1]:%d/page" % origin.port)
        self.assertEqual(first.returncode, 0, first.stderr)
        again = curl("-x", proxy, "http://[0:0:0::0001]:%d/page" % origin.port)
        self.assertEqual((again.returncode, again.stdout), (0, first.stdout), again.stderr)
        self.assertEqual(len(origin.seen), 1, origin.seen)
        disk = ",Disk,lanpc,%d,http,::1,GET /page " % origin.port
        self.assertTrue(wait_for(lambda: disk in self.log()), self.log()[-2000:])

    def test_connect_to_a_tls_origin_on_ipv6(self):
        origin = self.origin(tls=True)
        self.start(connect_ports="443, %d" % origin.port)
        r = curl("-k", "-x", "http://127.0.0.1:%d" % self.ports["http"], "https://[::1]:%d/tls" % origin.port)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, ("v6 origin /tls [::1]:%d" % origin.port).encode())
        record = "http,::1,CONNECT [::1]:%d" % origin.port
        self.assertTrue(wait_for(lambda: record in self.log()), self.log()[-2000:])

    def test_malformed_bracket_forms_are_refused(self):
        origin = self.origin()
        self.start()
        for head in (b"GET http://[::1/ HTTP/1.1\r\n\r\n",
                     b"GET http://[zz]:%d/ HTTP/1.1\r\n\r\n" % origin.port,
                     b"GET http://[::1]x:%d/ HTTP/1.1\r\n\r\n" % origin.port,
                     b"GET http://[::1]:%d/ HTTP/1.1\r\nHost: [::1\r\n\r\n" % origin.port):
            with self.subTest(head=head):
                with socket.create_connection(("127.0.0.1", self.ports["http"]), timeout=10) as s:
                    s.sendall(head)
                    answer = b""
                    while True:
                        chunk = s.recv(4096)
                        if not chunk:
                            break
                        answer += chunk
                self.assertTrue(answer.startswith(b"HTTP/1.1 400 Bad Request\r\n"), answer[:200])
        self.assertEqual(origin.seen, [])
        refused = "SECURITY: Request refused: malformed request (400)"
        self.assertTrue(wait_for(lambda: self.log().count(refused) == 4), self.log()[-2000:])


if __name__ == "__main__":
    unittest.main()
