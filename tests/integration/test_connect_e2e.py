"""HTTPS through the http port: curl's CONNECT to a local TLS server, the
"Connect ports" list deciding which ports may be reached."""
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
        expected = "Web,lanpc,%d,http,localhost,CONNECT localhost:%d\r\n" % (self.origin.port, self.origin.port)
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
        r = self.curl("-w", "%{http_connect}", "https://localhost:%d/" % dead_port)
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(r.stdout, b"502")

    def test_empty_list_closes_the_session(self):
        self.start("")
        s = socket.create_connection(("127.0.0.1", self.ports["http"]), timeout=10)
        s.sendall(b"CONNECT localhost:%d HTTP/1.1\r\nHost: localhost\r\n\r\n" % self.origin.port)
        self.assertEqual(s.recv(100), b"")
        s.close()


if __name__ == "__main__":
    unittest.main()
