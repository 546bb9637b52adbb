"""The SMTP and NNTP ports through the real program: swaks reaches aiosmtpd
configured as the provider's SMTP server and sees its own greeting; a news
server behind the nntp port answers GROUP and ARTICLE."""
import os
import re
import socket
import socketserver
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import vsharness  # noqa: E402
from test_proxy_e2e import wait_for  # noqa: E402


def set_record(text, sign, name, rhs):
    """Sets a value of the protocol record whose "sign" is sign."""
    for i in range(20):
        key = vsharness.ROOT_KEY + r"\Protocols\Port_%d" % i
        m = re.search(re.escape("[" + key + "]") + r'\r\n(?:.*\r\n)*?"sign"="([^"]*)"', text)
        if m and m.group(1) == sign:
            return vsharness.set_reg_value(text, key, name, rhs)
    raise KeyError(sign)


def configured_instance(testcase, root_values=(), servers=(), records=()):
    """A started program whose client 127.0.0.1 is admitted; root_values:
    (name, rhs) of the root key; servers: (sign, port) for "to_srv"; records:
    (sign, name, rhs) for any other value of a protocol record."""
    vs = vsharness.Instance()
    vs.start()
    vs.stop()
    ports = vsharness.move_ports(vs)
    text = vsharness.set_reg_value(vs.read("registry.reg"), vsharness.ROOT_KEY, "Flags", vsharness.le_hex(5, 2))
    for name, rhs in root_values:
        text = vsharness.set_reg_value(text, vsharness.ROOT_KEY, name, rhs)
    for sign, port in servers:
        text = set_record(text, sign, "to_srv", vsharness.le_hex(port, 4))
    for sign, name, rhs in records:
        text = set_record(text, sign, name, rhs)
    vs.write(text, "registry.reg")
    r = vs.run("admin", "add-user", "--parent", "Corporate", "--name", "lanpc", "--address", "127.0.0.1")
    testcase.assertEqual(r.returncode, 0, r.stderr)
    vs.start()
    testcase.addCleanup(vs.cleanup)
    testcase.addCleanup(vs.stop)
    return vs, ports


def audit_log(vs):
    with open(vs.path("Velmar-Share.log"), "rb") as f:
        return f.read().decode("latin-1")


ARTICLE = b"Path: test\r\nFrom: a@b\r\nNewsgroups: local.test\r\nSubject: hello\r\n\r\nbody line\r\n"


class NewsHandler(socketserver.StreamRequestHandler):
    def handle(self):
        self.wfile.write(b"200 test news server ready\r\n")
        for line in self.rfile:
            cmd = line.strip().upper()
            if cmd.startswith(b"GROUP"):
                self.wfile.write(b"211 1 1 1 local.test\r\n")
            elif cmd.startswith(b"ARTICLE"):
                self.wfile.write(b"220 1 <1@test> article\r\n" + ARTICLE + b".\r\n")
            elif cmd == b"QUIT":
                self.wfile.write(b"205 bye\r\n")
                return
            else:
                self.wfile.write(b"500 what\r\n")


class LineSmtpHandler(socketserver.StreamRequestHandler):
    """An SMTP server that only answers and remembers the lines it got."""

    def handle(self):
        self.wfile.write(b"220 line-smtp ready\r\n")
        for line in self.rfile:
            self.server.lines.append(line)
            cmd = line.strip().upper()
            if cmd.startswith(b"HELO"):
                self.wfile.write(b"250 hello\r\n")
            elif cmd == b"QUIT":
                self.wfile.write(b"221 bye\r\n")
                return
            elif cmd:
                self.wfile.write(b"500 what\r\n")


def line_smtp_server(testcase):
    server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), LineSmtpHandler)
    server.daemon_threads = True
    server.lines = []
    threading.Thread(target=server.serve_forever, daemon=True).start()
    testcase.addCleanup(server.server_close)
    testcase.addCleanup(server.shutdown)
    return server


class RelaysEndToEnd(unittest.TestCase):
    def test_smtp_server_with_its_own_port_and_a_session_that_keeps_it(self):
        server = line_smtp_server(self)
        recorder = vsharness.CountingListener(b"HTTP/1.0 200 OK\r\nContent-Length: 7\r\n\r\nreached")
        self.addCleanup(recorder.stop)
        # The record's own server port leads nowhere: "SMTP server" names the port.
        vs, ports = configured_instance(self, [("SMTP server", '"127.0.0.1:%d"' % server.server_address[1])],
                                        [("smtp", vsharness.free_port())])
        get = b"GET http://127.0.0.1:%d/x HTTP/1.0\r\n\r\n" % recorder.port
        with socket.create_connection(("127.0.0.1", ports["smtp"]), timeout=10) as s:
            f = s.makefile("rb")
            self.assertEqual(f.readline(), b"220 line-smtp ready\r\n")
            s.sendall(b"HELO x\r\n")
            self.assertEqual(f.readline(), b"250 hello\r\n")
            # A later line naming another host goes to the same server, as text.
            s.sendall(get)
            self.assertEqual(f.readline(), b"500 what\r\n")
            s.sendall(b"GET http://127.0.0.1:%d/y HTTP/1.0\r\nQUIT\r\n" % recorder.port)
            self.assertEqual(f.readline(), b"500 what\r\n")
            self.assertEqual(f.readline(), b"221 bye\r\n")
            self.assertEqual(f.readline(), b"")
        self.assertEqual(recorder.accepted, 0)
        self.assertEqual(server.lines[:2], [b"HELO x\r\n", get.split(b"\r\n")[0] + b"\r\n"])
        self.assertIn(b"QUIT\r\n", server.lines)


    def test_swaks_reaches_the_providers_smtp_server(self):
        from aiosmtpd.controller import Controller

        received = []

        class Handler:
            async def handle_DATA(self, server, session, envelope):
                received.append(envelope.content)
                return "250 OK stored"

        port = vsharness.free_port()
        ctl = Controller(Handler(), hostname="127.0.0.1", port=port, ident="provider-smtp-xyz")
        ctl.start()
        self.addCleanup(ctl.stop)
        vs, ports = configured_instance(self, [("SMTP server", '"127.0.0.1"')], [("smtp", port)])
        r = subprocess.run(["swaks", "--server", "127.0.0.1", "--port", str(ports["smtp"]),
                            "--from", "a@lan.test", "--to", "b@example.org", "--body", "through the relay",
                            "--timeout", "15"], capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stdout.decode()[-2000:])
        self.assertIn(b"provider-smtp-xyz", r.stdout)  # the server's own greeting
        self.assertTrue(wait_for(lambda: received))
        self.assertIn(b"through the relay", received[0])
        expected = "Web,lanpc,%d,smtp,127.0.0.1,MAIL FROM:<a@lan.test>" % port
        self.assertTrue(wait_for(lambda: expected in audit_log(vs)), audit_log(vs)[-2000:])

    def test_news_server_answers_group_and_article(self):
        server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), NewsHandler)
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        vs, ports = configured_instance(self, [("NEWS server", '"127.0.0.1"')],
                                        [("nntp", server.server_address[1])])
        with socket.create_connection(("127.0.0.1", ports["nntp"]), timeout=10) as s:
            f = s.makefile("rb")
            self.assertEqual(f.readline(), b"200 test news server ready\r\n")
            s.sendall(b"GROUP local.test\r\n")
            self.assertEqual(f.readline(), b"211 1 1 1 local.test\r\n")
            s.sendall(b"ARTICLE 1\r\n")
            self.assertEqual(f.readline(), b"220 1 <1@test> article\r\n")
            body = b""
            while not body.endswith(b"\r\n.\r\n"):
                line = f.readline()
                self.assertTrue(line)
                body += line
            self.assertEqual(body, ARTICLE + b".\r\n")
            s.sendall(b"AUTHINFO PASS newsecret\r\nQUIT\r\n")
            self.assertEqual(f.readline(), b"500 what\r\n")
        self.assertTrue(wait_for(lambda: "AUTHINFO PASS\r\n" in audit_log(vs)))
        self.assertNotIn("newsecret", audit_log(vs))

    def test_no_configured_server_closes_the_session(self):
        vs, ports = configured_instance(self)
        with socket.create_connection(("127.0.0.1", ports["smtp"]), timeout=10) as s:
            self.assertEqual(s.recv(100), b"")


    def test_fixed_target_on_its_own_port_is_refused_once_not_followed(self):
        # Each connection to itself would be accepted and connect again, without end.
        vs, ports = configured_instance(self, records=[("gopher", "to_srv_name", '"127.0.0.1"')])
        vs.stop()
        vs.write(set_record(vs.read("registry.reg"), "gopher", "to_srv", vsharness.le_hex(ports["gopher"], 4)),
                 "registry.reg")
        vs.start()
        with socket.create_connection(("127.0.0.1", ports["gopher"]), timeout=10) as s:
            self.assertEqual(s.recv(100), b"")
        record = "Stop,127.0.0.1,%d,gopher, ,SECURITY: Loop on network card broken" % ports["gopher"]
        self.assertTrue(wait_for(lambda: record in audit_log(vs)), audit_log(vs)[-2000:])
        time.sleep(0.5)
        self.assertEqual(audit_log(vs).count(record), 1, audit_log(vs)[-2000:])

if __name__ == "__main__":
    unittest.main()
