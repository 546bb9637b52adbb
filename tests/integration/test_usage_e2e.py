"""Who used how much, through the real program: 10 MB each over HTTP (fetched
twice, the second time from the cache), SOCKS 5, a CONNECT tunnel and FTP,
and 1000 DNS queries to dnsmasq, then `admin usage` and a restart; the
metrics port read with a scraper's parser while the traffic runs; the DNS
relay's wpad answer for intranet clients only."""
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
import vsharness  # noqa: E402
from test_dns_relay import Dnsmasq  # noqa: E402
from test_ftp_proxy import Server as FtpServer  # noqa: E402
from prometheus_client.parser import text_string_to_metric_families  # noqa: E402

SIZE = 10 * 1024 * 1024
QUERIES = 1000


def dns_query(name, qid, qtype=1):
    labels = b"".join(bytes([len(p)]) + p.encode() for p in name.split("."))
    return struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0) + labels + b"\0" + struct.pack(">HH", qtype, 1)


def ask(port, packet, source="127.0.0.1"):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((source, 0))
        s.settimeout(5)
        s.sendto(packet, ("127.0.0.1", port))
        return s.recv(4096)


def tls_server(folder):
    """A TLS origin on loopback with a fresh self-signed certificate, answering every GET with "tls ok"."""
    import http.server
    import ssl
    import threading
    key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "1", "-subj", "/CN=localhost"], check=True, capture_output=True)

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Length", "6")
            self.end_headers()
            self.wfile.write(b"tls ok")

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1], server


def tunnel_hello(proxy_port, tls_port, name, socks=False):
    """A real TLS client through a CONNECT or SOCKS 5 tunnel, asking for name; the page it got."""
    import ssl
    s = socket.create_connection(("127.0.0.2" if socks else "127.0.0.1", proxy_port), timeout=10)
    if socks:
        s.sendall(b"\x05\x01\x00")
        assert s.recv(2) == b"\x05\x00"
        s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", tls_port))
        assert s.recv(10)[:2] == b"\x05\x00"
    else:
        s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % tls_port)
        assert s.recv(4096).startswith(b"HTTP/1.1 200")
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with ctx.wrap_socket(s, server_hostname=name) as t:
        t.sendall(b"GET / HTTP/1.0\r\n\r\n")
        got = b""
        while True:
            try:
                chunk = t.recv(4096)
            except ssl.SSLError:
                break  # a server that ends without close_notify
            if not chunk:
                break
            got += chunk
        return got


class Usage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory(prefix="vs-usage-")
        cls.root = os.path.join(cls.work.name, "root")
        os.mkdir(cls.root)
        cls.big = os.path.join(cls.root, "big.bin")
        with open(cls.big, "wb") as f:
            f.write(os.urandom(SIZE))
        with open(cls.big, "rb") as f:
            cls.origin = vsharness.serve_page(f.read())
        cls.origin_port = cls.origin.server_address[1]
        cls.ftp = FtpServer(cls.root)
        cls.tls_port, cls.tls_server = tls_server(cls.work.name)
        cls.dnsmasq = Dnsmasq(cls.work.name)

    @classmethod
    def tearDownClass(cls):
        cls.origin.shutdown()
        cls.origin.server_close()
        cls.tls_server.shutdown()
        cls.tls_server.server_close()
        cls.ftp.stop()
        cls.dnsmasq.stop()
        cls.work.cleanup()

    def setUp(self):
        self.metrics_port = vsharness.free_port()
        self.vs = vsharness.Instance()
        self.vs.start()
        self.vs.stop()
        self.ports = vsharness.move_ports(self.vs)
        text = self.vs.read("registry.reg")
        root = vsharness.ROOT_KEY
        text = vsharness.set_reg_value(text, root, "Flags", vsharness.le_hex(5, 2))
        text = vsharness.set_reg_value(text, root + r"\Protocols\Port_3", "to_srv",
                                       vsharness.le_hex(self.ftp.port, 4))
        self.vs.write(text, "registry.reg")
        for args in (["Primary DNS Server", "127.0.0.1", "Use cache", "on", "Limit the amount of cache data in", "200", "Connect ports", "%d, %d" % (self.origin_port, self.tls_port),
                      "metrics_port", str(self.metrics_port), "wpad_domain", "lan.test",
                      "Primary address", "127.0.0.1", "Final Address", "127.0.0.1"],):
            r = self.vs.run("admin", "config", "set", *args)
            self.assertEqual(r.returncode, 0, r.stderr)
        r = self.vs.run("admin", "config", "ports", "modify", str(self.dns_row()), "--server-port",
                        str(self.dnsmasq.port))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        for args in (["add-group", "--parent", "Corporate", "--name", "Lab", "--range", "127.0.0.2-127.0.0.9"],
                     ["set", "Corporate/Lab", "--protocols", "all"],
                     ["add-user", "--parent", "Corporate", "--name", "lanpc", "--address", "127.0.0.1"],
                     ["set", "Corporate/lanpc", "--protocols", "all", "--audit", "all"]):
            r = self.vs.run("admin", *args)
            self.assertEqual(r.returncode, 0, r.stderr)
        self.vs.start()

    def dns_row(self):
        r = self.vs.run("admin", "config", "ports")
        for line in r.stdout.splitlines():
            if " dns " in " " + line + " ":
                return int(line.split()[0])
        self.fail("no dns row in:\n" + r.stdout)

    def tearDown(self):
        self.vs.stop()
        self.vs.cleanup()

    def curl(self, *args):
        out = os.path.join(self.vs.home, "got")
        r = subprocess.run(["curl", "-s", "-S", "--max-time", "60", "-o", out, *args], capture_output=True,
                           text=True, timeout=90)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(os.path.getsize(out), SIZE)
        os.remove(out)

    def usage(self, *args):
        r = self.vs.run("admin", "usage", "--csv", *args)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        head = lines[0].split(",")
        return {tuple(row[:len(head) - 4]): [int(x) for x in row[len(head) - 4:]]
                for row in (line.split(",") for line in lines[1:])}

    def metrics(self):
        text = urllib.request.urlopen("http://127.0.0.1:%d/metrics" % self.metrics_port, timeout=5).read()
        samples = {}
        for family in text_string_to_metric_families(text.decode()):
            for s in family.samples:
                samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
        return samples

    def test_every_protocol_counts_its_bytes_for_the_right_item_and_a_restart_keeps_them(self):
        http = "http://127.0.0.1:%d" % self.ports["http"]
        url = "http://127.0.0.1:%d/big.bin" % self.origin_port
        before = self.metrics()
        self.curl("-x", http, url)
        self.curl("-x", http, url)
        # The proxy at another loopback address: its own address is no SOCKS target.
        self.curl("--socks5", "127.0.0.2:%d" % self.ports["socks"], url)
        self.curl("-p", "-x", http, url)
        self.curl("-u", "user@127.0.0.1:secret", "ftp://127.0.0.1:%d/big.bin" % self.ports["ftp"])
        sent = answered = 0
        for i in range(QUERIES):
            q = dns_query("host%d.test" % (i % 20), i + 1)
            a = ask(self.ports["dns"], q)
            self.assertEqual(a[:2], q[:2])
            sent += len(q)
            answered += len(a)
        after = self.metrics()
        key = ("velmar_client_bytes_total", (("direction", "to_client"), ("protocol", "http")))
        self.assertGreaterEqual(after[key] - before.get(key, 0), 2 * SIZE)
        self.assertGreaterEqual(after[("velmar_dns_queries_total", ())], QUERIES)
        self.assertEqual(after[("velmar_cache_requests_total", (("result", "hit"),))], 1)  # the second fetch

        self.vs.stop()
        by = self.usage("--by", "protocol")
        for protocol, to_client in (("http", 2 * SIZE), ("socks", SIZE), ("connect", SIZE), ("ftp", SIZE)):
            sessions, _, got, _ = by[(protocol,)]
            self.assertGreaterEqual(got, to_client, protocol)
            self.assertLess(got, to_client * 1.01, protocol)  # headers and replies: well under 1 %
            self.assertGreaterEqual(sessions, 1, protocol)
        self.assertEqual(by[("dns",)][:3], [QUERIES, sent, answered])
        users = self.usage("--by", "user")
        self.assertIn(("lanpc", "Corporate"), users)
        self.assertGreater(users[("lanpc", "Corporate")][2], 5 * SIZE)

        self.vs.start()
        ask(self.ports["dns"], dns_query("known.test", 7))
        self.vs.stop()
        self.assertEqual(self.usage("--by", "protocol")[("dns",)][0], QUERIES + 1)

    def test_the_http_port_serves_a_configuration_script_that_a_pac_evaluator_follows(self):
        http = self.ports["http"]
        for path in ("/proxy.pac", "/wpad.dat"):
            with urllib.request.urlopen("http://127.0.0.1:%d%s" % (http, path), timeout=5) as r:
                self.assertEqual(r.headers["Content-Type"], "application/x-ns-proxy-autoconfig")
                script = r.read().decode()
        # The evaluator's own helpers, as browsers define them.
        runner = ("function isPlainHostName(h) { return h.indexOf('.') < 0; }\n" + script +
                  "\nfor (const [u, h] of JSON.parse(process.argv[1]))"
                  " console.log(FindProxyForURL(u, h));\n")
        cases = [("http://example.org/a", "example.org", "PROXY 127.0.0.1:%d" % http),
                 ("http://127.0.0.1:8000/", "127.0.0.1", "DIRECT"),  # the intranet range
                 ("http://intranet/", "intranet", "DIRECT"),
                 # CONNECT does not allow 443 here: TLS goes to the SOCKS port.
                 ("https://example.org/", "example.org",
                  "SOCKS5 127.0.0.1:%d; SOCKS 127.0.0.1:%d" % (self.ports["socks"], self.ports["socks"]))]
        r = subprocess.run(["node", "-e", runner, json.dumps([[u, h] for u, h, _ in cases])],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines(), [want for _, _, want in cases])
        self.vs.stop()
        self.assertNotIn("proxy.pac", self.vs.read("Velmar-Share.log"))  # never audited

    def test_tls_tunnels_name_their_server_in_the_audit(self):
        r = subprocess.run(["curl", "-s", "-S", "-k", "--max-time", "20", "-x", "http://127.0.0.1:%d" % self.ports["http"],
                            "https://localhost:%d/" % self.tls_port], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.endswith("tls ok"), r.stdout)
        self.assertTrue(tunnel_hello(self.ports["http"], self.tls_port, "Named.Example.test").endswith(b"tls ok"))
        self.assertTrue(tunnel_hello(self.ports["socks"], self.tls_port, "socks.example.test", socks=True)
                        .endswith(b"tls ok"))
        # Not TLS: recorded without a name, the bytes unchanged.
        s = socket.create_connection(("127.0.0.1", self.ports["http"]), timeout=10)
        s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n" % self.origin_port)
        self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 200"))
        s.sendall(b"GET /big.bin HTTP/1.0\r\n\r\n")
        self.assertTrue(s.recv(4096).startswith(b"HTTP/1.0 200"))
        s.close()
        self.vs.stop()
        log = self.vs.read("Velmar-Share.log")
        tls = self.tls_port
        for line in ("CONNECT localhost:%d sni=localhost" % tls, "CONNECT 127.0.0.1:%d sni=named.example.test" % tls,
                     ",socks,127.0.0.1,CONNECT 127.0.0.1:%d sni=socks.example.test" % tls):
            self.assertEqual(log.count(line), 1, line + "\n" + log)
        self.assertIn("CONNECT 127.0.0.1:%d\r\n" % self.origin_port, log)

    def test_wpad_is_answered_with_the_gateway_for_intranet_clients_only(self):
        mine = ask(self.ports["dns"], dns_query("WPAD.lan.test", 9))
        self.assertEqual(mine[3] & 0x0F, 0)
        self.assertEqual(struct.unpack(">H", mine[6:8])[0], 1)
        self.assertEqual(mine[-4:], socket.inet_aton("127.0.0.1"))
        # Outside the intranet range: the provider's server answers (it has no such name).
        other = ask(self.ports["dns"], dns_query("wpad.lan.test", 10), source="127.0.0.2")
        self.assertNotEqual(other[-4:], socket.inet_aton("127.0.0.1"))
        self.assertEqual(struct.unpack(">H", other[6:8])[0], 0)
        self.vs.stop()
        log = self.vs.read("Velmar-Share.log")
        self.assertIn("wpad.lan.test", log.lower())


if __name__ == "__main__":
    unittest.main()
