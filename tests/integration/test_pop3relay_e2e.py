"""POP3 pass-through: poplib and fetchmail log in as user#host through the
pop3 port to a POP3 server (a small python one: no system POP3 server runs
unprivileged here) and get the message byte-exact; USER is audited, PASS
never."""
import os
import poplib
import shutil
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from test_proxy_e2e import wait_for  # noqa: E402
from test_relays_e2e import audit_log, configured_instance  # noqa: E402

MESSAGE = (b"From: a@example.org\r\nTo: bob@example.org\r\nSubject: pass-through\r\n\r\n"
           b"first line\r\n.leading dot\r\n\r\nlast line\r\n")
PASSWORD = "s3cret-pw"


class Pop3Handler(socketserver.StreamRequestHandler):
    def reply(self, text):
        self.wfile.write(text)

    def handle(self):
        self.reply(b"+OK python pop3 ready\r\n")
        user = None
        authed = False
        for line in self.rfile:
            cmd, _, arg = line.rstrip(b"\r\n").partition(b" ")
            cmd = cmd.upper()
            if cmd == b"USER":
                user = arg
                self.server.users.append(arg)
                self.reply(b"+OK\r\n")
            elif cmd == b"PASS":
                authed = user == b"bob" and arg == PASSWORD.encode()
                self.reply(b"+OK logged in\r\n" if authed else b"-ERR no\r\n")
            elif cmd == b"CAPA":
                self.reply(b"+OK\r\nUSER\r\nUIDL\r\n.\r\n")
            elif not authed and cmd != b"QUIT":
                self.reply(b"-ERR log in first\r\n")
            elif cmd == b"STAT":
                self.reply(b"+OK 1 %d\r\n" % len(MESSAGE))
            elif cmd == b"LIST":
                self.reply(b"+OK 1 %d\r\n" % len(MESSAGE) if arg else b"+OK\r\n1 %d\r\n.\r\n" % len(MESSAGE))
            elif cmd == b"UIDL":
                self.reply(b"+OK 1 uid1\r\n" if arg else b"+OK\r\n1 uid1\r\n.\r\n")
            elif cmd == b"RETR":
                stuffed = b"\r\n".join(b"." + ln if ln.startswith(b".") else ln for ln in MESSAGE.split(b"\r\n"))
                self.reply(b"+OK\r\n" + stuffed + b".\r\n")
            elif cmd in (b"DELE", b"NOOP", b"RSET"):
                self.reply(b"+OK\r\n")
            elif cmd == b"QUIT":
                self.reply(b"+OK bye\r\n")
                return
            else:
                self.reply(b"-ERR unknown\r\n")


class Pop3PassThrough(unittest.TestCase):
    def setUp(self):
        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Pop3Handler)
        self.server.daemon_threads = True
        self.server.users = []
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)
        # The provider's mail host is no POP3 server: only "#" reaches ours.
        self.vs, self.ports = configured_instance(self, [("SMTP server", '"127.0.0.9"')],
                                                  [("pop3", self.server.server_address[1])])

    def test_poplib_retrieves_the_message_byte_exact(self):
        p = poplib.POP3("127.0.0.1", self.ports["pop3"], timeout=10)
        self.assertEqual(p.getwelcome(), b"+OK")
        self.assertIn("USER", p.capa())  # answered before there is a server
        p.user("bob#127.0.0.1")
        p.pass_(PASSWORD)
        self.assertEqual(p.stat(), (1, len(MESSAGE)))
        _, lines, _ = p.retr(1)
        self.assertEqual(b"\r\n".join(lines) + b"\r\n", MESSAGE)
        p.quit()
        self.assertEqual(self.server.users, [b"bob"])
        log = audit_log(self.vs)
        self.assertTrue(wait_for(lambda: ",pop3,127.0.0.1,USER bob" in audit_log(self.vs)), log[-2000:])
        self.assertNotIn(PASSWORD, audit_log(self.vs))
        self.assertNotIn("PASS", audit_log(self.vs))

    def test_commands_sent_together_are_read_line_by_line(self):
        with socket.create_connection(("127.0.0.1", self.ports["pop3"]), timeout=10) as s:
            f = s.makefile("rb")
            self.assertEqual(f.readline(), b"+OK\r\n")
            s.sendall(b"USER bob#127.0.0.1\r\nPASS %s\r\nSTAT\r\n" % PASSWORD.encode())
            self.assertEqual(f.readline(), b"+OK\r\n")
            self.assertEqual(f.readline(), b"+OK logged in\r\n")
            self.assertEqual(f.readline(), b"+OK 1 %d\r\n" % len(MESSAGE))
            # Another USER with a host of its own goes to the same server.
            s.sendall(b"USER eve#127.0.0.2\r\n")
            self.assertEqual(f.readline(), b"+OK\r\n")
            # A command cut over two reads is one command.
            s.sendall(b"NO")
            time.sleep(0.2)
            s.sendall(b"OP\r\nQUIT\r\n")
            self.assertEqual(f.readline(), b"+OK\r\n")
            self.assertEqual(f.readline(), b"+OK bye\r\n")
        self.assertEqual(self.server.users, [b"bob", b"eve"])

    def test_a_password_never_names_the_server(self):
        # Without "#" on the USER line the provider's host (127.0.0.9, where
        # nothing answers) is the target, whatever the password holds.
        with socket.create_connection(("127.0.0.1", self.ports["pop3"]), timeout=10) as s:
            f = s.makefile("rb")
            self.assertEqual(f.readline(), b"+OK\r\n")
            s.sendall(b"USER bob\r\nPASS pop#127.0.0.1\r\n")
            self.assertEqual(f.read(), b"")
        self.assertEqual(self.server.users, [])
        self.assertTrue(wait_for(lambda: ",pop3,127.0.0.9,USER bob" in audit_log(self.vs)),
                        audit_log(self.vs)[-2000:])

    def test_smtp_server_with_a_port_names_the_pop3_host(self):
        # "SMTP server" as host:port: its host is the POP3 target, on the pop3 record's port.
        vs, ports = configured_instance(self, [("SMTP server", '"127.0.0.1:2525"')],
                                        [("pop3", self.server.server_address[1])])
        p = poplib.POP3("127.0.0.1", ports["pop3"], timeout=10)
        p.user("bob")
        p.pass_(PASSWORD)
        self.assertEqual(p.stat(), (1, len(MESSAGE)))
        p.quit()
        self.assertEqual(self.server.users, [b"bob"])
        self.assertTrue(wait_for(lambda: ",pop3,127.0.0.1,USER bob" in audit_log(vs)), audit_log(vs)[-2000:])

    @unittest.skipUnless(shutil.which("fetchmail"), "fetchmail not installed")
    def test_fetchmail_delivers_through_its_mda(self):
        with tempfile.TemporaryDirectory(prefix="vs-fetchmail-") as d:
            out = os.path.join(d, "mail.txt")
            rc = os.path.join(d, "fetchmailrc")
            with open(rc, "w") as f:
                f.write('poll 127.0.0.1 protocol pop3 port %d auth password\n'
                        '  user "bob#127.0.0.1" password "%s" mda "/bin/sh -c \'cat >> %s\'"\n'
                        '  keep\n' % (self.ports["pop3"], PASSWORD, out))
            os.chmod(rc, 0o600)
            env = dict(os.environ, HOME=d)
            r = subprocess.run(["fetchmail", "-f", rc, "--nosyslog", "--idfile", os.path.join(d, "ids"),
                                "--pidfile", os.path.join(d, "pid"), "-N", "--sslproto", ""],
                               capture_output=True, timeout=60, env=env)
            self.assertIn(r.returncode, (0,), r.stdout.decode() + r.stderr.decode())
            with open(out, "rb") as f:
                got = f.read()
        # fetchmail adds its own trace header in front; the message follows unchanged.
        self.assertTrue(got.replace(b"\r\n", b"\n").endswith(MESSAGE.replace(b"\r\n", b"\n")), got)


if __name__ == "__main__":
    unittest.main()
