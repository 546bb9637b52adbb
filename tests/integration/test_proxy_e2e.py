"""The real program as a LAN proxy: admission through the access tree, HTTP
through the proxy to a real origin, the audit records, the page cache."""
import hashlib
import http.server
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import vsharness  # noqa: E402
from vsharness import wait_for  # noqa: E402


class Origin:
    """python's http.server on a free loopback port, serving a folder."""

    def __init__(self, folder):
        handler = lambda *a, **k: http.server.SimpleHTTPRequestHandler(*a, directory=folder, **k)  # noqa: E731
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def curl(proxy_port, url, *extra, source="127.0.0.1"):
    return subprocess.run(["curl", "-s", "-S", "--max-time", "20", "--interface", source,
                           "-x", "http://127.0.0.1:%d" % proxy_port, *extra, url],
                          capture_output=True, timeout=30)




class ProxyEndToEnd(unittest.TestCase):
    def setUp(self):
        self.site = tempfile.TemporaryDirectory(prefix="vs-site-")
        with open(os.path.join(self.site.name, "page.html"), "wb") as f:
            f.write(b"<html><body>hello through the proxy</body></html>\n")
        self.blob = os.urandom(3 * 1024 * 1024)
        with open(os.path.join(self.site.name, "blob.bin"), "wb") as f:
            f.write(self.blob)
        self.origin = Origin(self.site.name)
        # The Internet through the LAN: nothing to dial.
        self.vs = vsharness.Instance(values={"Flags": vsharness.le_hex(5, 2)})
        self.ports = self.vs.ports
        r = self.vs.run("admin", "add-user", "--parent", "Corporate", "--name", "lanpc",
                        "--address", "127.0.0.1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.vs.start()
        self.http = self.ports["http"]

    def tearDown(self):
        self.vs.stop()
        self.vs.cleanup()
        self.origin.stop()
        self.site.cleanup()

    def log(self):
        with open(self.vs.path("Velmar-Share.log"), "rb") as f:
            return f.read().decode("latin-1")

    def test_admitted_client_gets_pages_and_is_audited(self):
        url = "http://127.0.0.1:%d/page.html" % self.origin.port
        r = curl(self.http, url)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"<html><body>hello through the proxy</body></html>\n")
        r = curl(self.http, "http://127.0.0.1:%d/blob.bin" % self.origin.port)
        self.assertEqual(hashlib.sha256(r.stdout).hexdigest(), hashlib.sha256(self.blob).hexdigest())
        # The request is audited as it goes to the server, in origin form.
        expected = ",Web,lanpc,%d,http,127.0.0.1,GET /page.html \r\n" % self.origin.port
        self.assertTrue(wait_for(lambda: expected in self.log()), self.log()[-2000:])

    def test_client_outside_the_tree_is_refused_with_a_stop_record(self):
        r = curl(self.http, "http://127.0.0.1:%d/page.html" % self.origin.port, source="127.0.0.2")
        self.assertNotEqual(r.stdout, b"<html><body>hello through the proxy</body></html>\n")
        expected = "Stop,127.0.0.2,%d,http, ,SECURITY: Unknow user or without rights" % self.http
        self.assertTrue(wait_for(lambda: expected in self.log()), self.log()[-2000:])

    def test_admin_change_reaches_the_running_program(self):
        url = "http://127.0.0.1:%d/page.html" % self.origin.port
        self.assertEqual(curl(self.http, url).returncode, 0)
        r = self.vs.run("admin", "set", "Corporate/lanpc", "--protocols", "ftp,pop3")
        self.assertEqual(r.returncode, 0, r.stderr)
        expected = "Stop,127.0.0.1,%d,http, ,SECURITY: Unknow user or without rights" % self.http
        # The running program reloads the database when told; poll until the right is gone.
        self.assertTrue(wait_for(lambda: curl(self.http, url).stdout.startswith(b"Access denied") and expected in self.log()),
                        self.log()[-2000:])


if __name__ == "__main__":
    unittest.main()
