"""Origins over both families: a fixed target on ::1, a SOCKS 5 name that
resolves only to ::1, and a name whose IPv6 address never answers while its
IPv4 one does. Names come from an /etc/hosts of the test's own, bound over
the real one in a mount namespace the program runs in (needs root)."""
import http.server
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import vsharness  # noqa: E402
from test_relays_e2e import set_record  # noqa: E402


def have_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"origin over " + self.server.tag + b" " + self.path.encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def http_origin(testcase, family, host, port=0):
    class Server(http.server.ThreadingHTTPServer):
        address_family = family
        daemon_threads = True
    server = Server((host, port), Handler)
    server.tag = b"IPv6" if family == socket.AF_INET6 else b"IPv4"
    threading.Thread(target=server.serve_forever, daemon=True).start()
    testcase.addCleanup(server.server_close)
    testcase.addCleanup(server.shutdown)
    return server


class EchoServer:
    """An IPv6-only TCP server on ::1 that greets and echoes each line."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        self.sock.bind(("::1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.peers = []
        threading.Thread(target=self.loop, daemon=True).start()

    def loop(self):
        while True:
            try:
                c, peer = self.sock.accept()
            except OSError:
                return
            self.peers.append(peer[0])
            threading.Thread(target=self.serve, args=(c,), daemon=True).start()

    def serve(self, c):
        with c:
            c.settimeout(10)
            try:
                c.sendall(b"hello from ::1\r\n")
                f = c.makefile("rb")
                for line in f:
                    c.sendall(b"echo " + line)
            except OSError:
                pass

    def stop(self):
        self.sock.close()


def silent_ipv6_listener(port):
    """A listener on [::1]:port whose one-place accept queue is filled, so the
    kernel drops every further SYN: a connect there neither succeeds nor fails."""
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    s.bind(("::1", port))
    s.listen(0)
    filler = socket.create_connection(("::1", port), timeout=5)
    return s, filler


def hosts_prefix(testcase, lines):
    """argv that runs a program with lines as its /etc/hosts."""
    if os.geteuid() != 0:
        testcase.skipTest("needs root for a mount namespace with its own /etc/hosts")
    f = tempfile.NamedTemporaryFile("w", prefix="vs-hosts-", delete=False)
    f.write("127.0.0.1 localhost\n" + "".join(l + "\n" for l in lines))
    f.close()
    testcase.addCleanup(os.unlink, f.name)
    script = 'mount --bind "$0" /etc/hosts && exec "$@"'
    probe = subprocess.run(["unshare", "--mount", "--", "sh", "-c", script, f.name, "true"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        testcase.skipTest("cannot bind a hosts file in a mount namespace: " + probe.stderr.strip())
    return ("unshare", "--mount", "--", "sh", "-c", script, f.name)


class OriginsOverBothFamilies(unittest.TestCase):
    def setUp(self):
        if not have_ipv6_loopback():
            self.skipTest("no IPv6 loopback on this machine")

    def instance(self, prefix=(), forward=None):
        """A started program admitting 127.0.0.1; forward: (listen port,
        server, server port) of a generic record added before the start."""
        vs = vsharness.Instance()
        self.addCleanup(vs.cleanup)
        vs.start()
        vs.stop()
        ports = vsharness.move_ports(vs)
        text = vsharness.set_reg_value(vs.read("registry.reg"), vsharness.ROOT_KEY, "Flags", vsharness.le_hex(5, 2))
        vs.write(text, "registry.reg")
        r = vs.run("admin", "add-user", "--parent", "Corporate", "--name", "lanpc", "--address", "127.0.0.1")
        self.assertEqual(r.returncode, 0, r.stderr)
        if forward:
            r = vs.run("admin", "config", "ports", "add", "generic", "--port", str(forward[0]),
                       "--server", forward[1], "--server-port", str(forward[2]))
            self.assertEqual(r.returncode, 0, r.stderr)
        vs.start(prefix=prefix)
        self.addCleanup(vs.stop)
        return vs, ports

    def curl(self, *args, timeout=30):
        return subprocess.run(["curl", "-sS", "--max-time", "20", *args], capture_output=True, timeout=timeout)

    def test_fixed_target_on_ipv6_loopback(self):
        echo = EchoServer()
        self.addCleanup(echo.stop)
        listen = vsharness.free_port()
        vs, _ = self.instance(forward=(listen, "::1", echo.port))
        with socket.create_connection(("127.0.0.1", listen), timeout=10) as s:
            f = s.makefile("rb")
            self.assertEqual(f.readline(), b"hello from ::1\r\n")
            s.sendall(b"one\r\ntwo\r\n")
            self.assertEqual(f.readline(), b"echo one\r\n")
            self.assertEqual(f.readline(), b"echo two\r\n")
        self.assertEqual(echo.peers, ["::1"], "the origin was reached over IPv6")

    def test_socks5_name_that_only_has_an_ipv6_address(self):
        origin = http_origin(self, socket.AF_INET6, "::1")
        vs, ports = self.instance(prefix=hosts_prefix(self, ["::1 six-only.test"]))
        url = "http://six-only.test:%d/page" % origin.server_address[1]
        r = self.curl("--socks5-hostname", "127.0.0.1:%d" % ports["socks"], url)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"origin over IPv6 /page")

    def test_ftp_keeps_to_ipv4_for_a_name_with_both_families(self):
        # PORT and PASV name IPv4 ends only: a server with both addresses is
        # reached over IPv4, where the data connections work.
        try:
            from pyftpdlib.authorizers import DummyAuthorizer
            from pyftpdlib.handlers import FTPHandler
            from pyftpdlib.ioloop import IOLoop
            from pyftpdlib.servers import ThreadedFTPServer
        except ImportError:
            self.skipTest("no pyftpdlib")
        root = tempfile.TemporaryDirectory(prefix="vs-ftp6-")
        self.addCleanup(root.cleanup)
        with open(os.path.join(root.name, "file.txt"), "w") as f:
            f.write("over ftp\n")
        auth = DummyAuthorizer()
        auth.add_user("user", "secret", root.name, perm="elr")
        peers = []

        class Handler(FTPHandler):
            def on_connect(self):
                peers.append(self.remote_ip)
        Handler.authorizer = auth
        sock = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)  # both loopbacks
        sock.bind(("::", 0))
        sock.listen(8)
        server = ThreadedFTPServer(sock, Handler, ioloop=IOLoop())
        server._exit = threading.Event()
        server._lock = threading.Lock()
        threading.Thread(target=server.serve_forever, kwargs={"timeout": 0.2}, daemon=True).start()
        self.addCleanup(server.close_all)
        vs = vsharness.Instance()
        self.addCleanup(vs.cleanup)
        vs.start()
        vs.stop()
        ports = vsharness.move_ports(vs)
        text = vsharness.set_reg_value(vs.read("registry.reg"), vsharness.ROOT_KEY, "Flags", vsharness.le_hex(5, 2))
        vs.write(set_record(text, "ftp", "to_srv", vsharness.le_hex(sock.getsockname()[1], 4)), "registry.reg")
        r = vs.run("admin", "add-user", "--parent", "Corporate", "--name", "lanpc", "--address", "127.0.0.1")
        self.assertEqual(r.returncode, 0, r.stderr)
        vs.start(prefix=hosts_prefix(self, ["::1 dual-ftp.test", "127.0.0.1 dual-ftp.test"]))
        self.addCleanup(vs.stop)
        r = self.curl("-u", "user@dual-ftp.test:secret", "ftp://127.0.0.1:%d/file.txt" % ports["ftp"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"over ftp\n")
        self.assertIn(peers, (["127.0.0.1"], ["::ffff:127.0.0.1"]), "reached over IPv4")

    def test_ipv4_answers_when_the_ipv6_address_stays_silent(self):
        # One port on both loopbacks: silent on ::1, an origin on 127.0.0.1;
        # and another port with an origin on each, where IPv6 comes first.
        for _ in range(50):
            origin = http_origin(self, socket.AF_INET, "127.0.0.1")
            port = origin.server_address[1]
            try:
                silent, filler = silent_ipv6_listener(port)
                break
            except OSError:
                continue
        else:
            self.fail("no port free on both loopbacks")
        self.addCleanup(silent.close)
        self.addCleanup(filler.close)
        for _ in range(50):
            both4 = http_origin(self, socket.AF_INET, "127.0.0.1")
            try:
                http_origin(self, socket.AF_INET6, "::1", both4.server_address[1])
                break
            except OSError:
                continue
        else:
            self.fail("no port free on both loopbacks")
        # The program's own lookup gets both addresses, IPv4 listed first.
        vs, ports = self.instance(prefix=hosts_prefix(self, ["127.0.0.1 dual.test", "::1 dual.test"]))
        proxy = "http://127.0.0.1:%d" % ports["http"]
        r = self.curl("-x", proxy, "http://dual.test:%d/both" % both4.server_address[1])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"origin over IPv6 /both", "IPv6 is tried first")
        for i in range(3):
            begun = time.monotonic()
            r = self.curl("-x", proxy, "http://dual.test:%d/try%d" % (port, i))
            took = time.monotonic() - begun
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout, b"origin over IPv4 /try%d" % i)
            # Without the 250 ms fallback this waits for the connect time-out
            # (many seconds): a second is far from both.
            self.assertLess(took, 1.0, "fetch %d" % i)


if __name__ == "__main__":
    unittest.main()
