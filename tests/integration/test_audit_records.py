"""What the audit file of the real program holds: the SMTP and NNTP relays'
commands and never their message data, every line printable text whatever a
SOCKS 5 client uploads, and no file at all with "Put log on file" off."""
import hashlib
import os
import re
import smtplib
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
from test_relays_e2e import audit_log, configured_instance  # noqa: E402


def records(vs, protocol):
    """The record texts (field 8 on) of one protocol's records."""
    out = []
    for line in audit_log(vs).split("\r\n"):
        fields = line.split(",", 7)
        if len(fields) == 8 and fields[5] == protocol:
            out.append(fields[7])
    return out


class NewsPoster(socketserver.StreamRequestHandler):
    posted = []

    def handle(self):
        self.wfile.write(b"200 posting ok\r\n")
        for line in self.rfile:
            cmd = line.strip().upper()
            if cmd == b"POST":
                self.wfile.write(b"340 send article\r\n")
                article = b""
                for data in self.rfile:
                    if data == b".\r\n":
                        break
                    article += data
                NewsPoster.posted.append(article)
                self.wfile.write(b"240 article posted\r\n")
            elif cmd == b"QUIT":
                self.wfile.write(b"205 bye\r\n")
                return
            else:
                self.wfile.write(b"500 what\r\n")


class Sink:
    """A TCP server that takes one upload and keeps its digest."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.digest = None
        self.size = 0
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        c, _ = self.sock.accept()
        h = hashlib.sha256()
        while True:
            data = c.recv(1 << 20)
            if not data:
                break
            h.update(data)
            self.size += len(data)
        c.close()
        self.digest = h.hexdigest()

    def stop(self):
        self.sock.close()


class AuditRecords(unittest.TestCase):
    def test_mail_and_news_relays_record_commands_never_message_data(self):
        from aiosmtpd.controller import Controller

        received = []

        class Handler:
            async def handle_DATA(self, server, session, envelope):
                received.append(envelope.content)
                return "250 OK stored"

        smtp_port = vsharness.free_port()
        ctl = Controller(Handler(), hostname="127.0.0.1", port=smtp_port, data_size_limit=64 << 20)
        ctl.start()
        self.addCleanup(ctl.stop)
        news = socketserver.ThreadingTCPServer(("127.0.0.1", 0), NewsPoster)
        news.daemon_threads = True
        threading.Thread(target=news.serve_forever, daemon=True).start()
        self.addCleanup(news.server_close)
        self.addCleanup(news.shutdown)
        vs, ports = configured_instance(self, [("SMTP server", '"127.0.0.1"'), ("NEWS server", '"127.0.0.1"')],
                                        [("smtp", smtp_port), ("nntp", news.server_address[1])])

        # 10 MB of header and body lines, some dot-stuffed, some looking like commands.
        lines = [b"Subject: secret header", b"X-Note: body follows", b""]
        for i in range(170000):
            lines.append(b"body line %06d with words, commas and MAIL FROM:<x@y> inside" % i)
            if i % 1000 == 0:
                lines.append(b".leading dot %d" % i)
                lines.append(b"QUIT")
        message = b"\r\n".join(lines) + b"\r\n"
        self.assertGreater(len(message), 10 << 20)
        with smtplib.SMTP("127.0.0.1", ports["smtp"], timeout=60) as c:
            c.ehlo("lan.test")
            c.sendmail("a@lan.test", ["b@example.org"], message)
            c.noop()
        self.assertTrue(wait_for(lambda: received, timeout=30))
        self.assertEqual(received[0].count(b"body line "), 170000)
        self.assertTrue(wait_for(lambda: any(t.startswith("QUIT") for t in records(vs, "smtp"))), audit_log(vs)[-2000:])
        smtp = records(vs, "smtp")
        self.assertEqual(smtp, ["ehlo lan.test", "mail FROM:<a@lan.test> size=%d" % len(message),
                                "rcpt TO:<b@example.org>", "data", "noop", "QUIT"])
        self.assertNotIn("secret header", audit_log(vs))

        with socket.create_connection(("127.0.0.1", ports["nntp"]), timeout=10) as s:
            f = s.makefile("rb")
            self.assertEqual(f.readline(), b"200 posting ok\r\n")
            s.sendall(b"POST\r\n")
            self.assertEqual(f.readline(), b"340 send article\r\n")
            # The article's end and the next command in one block.
            s.sendall(b"Newsgroups: local.test\r\nSubject: secret article\r\n\r\n..dotted\r\nbody\r\n.\r\nQUIT\r\n")
            self.assertEqual(f.readline(), b"240 article posted\r\n")
            self.assertEqual(f.readline(), b"205 bye\r\n")
        self.assertEqual(NewsPoster.posted[-1], b"Newsgroups: local.test\r\nSubject: secret article\r\n\r\n..dotted\r\nbody\r\n")
        self.assertTrue(wait_for(lambda: "QUIT" in records(vs, "nntp")), audit_log(vs)[-2000:])
        self.assertEqual(records(vs, "nntp"), ["POST", "QUIT"])
        self.assertNotIn("secret article", audit_log(vs))

    def test_a_socks5_upload_leaves_every_record_printable(self):
        vs, ports = configured_instance(self)
        sink = Sink()
        self.addCleanup(sink.stop)
        s = socket.create_connection(("127.0.0.2", ports["socks"]), timeout=30)
        s.sendall(b"\x05\x01\x00")
        self.assertEqual(s.recv(2), b"\x05\x00")
        s.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + bytes([sink.port >> 8, sink.port & 255]))
        reply = b""
        while len(reply) < 10:
            reply += s.recv(10 - len(reply))
        self.assertEqual(reply[:2], b"\x05\x00")
        h = hashlib.sha256()
        first = b"PUT a,\x00\x1b[31mred\x07\r\n"
        s.sendall(first)
        h.update(first)
        time.sleep(0.3)  # a block of its own: its record is known
        chunk_head = b"Zap,\x00\r\n"
        for _ in range(24):
            data = chunk_head + os.urandom((1 << 20) - len(chunk_head))
            s.sendall(data)
            h.update(data)
        s.close()
        self.assertTrue(wait_for(lambda: sink.digest is not None, timeout=60))
        self.assertEqual(sink.digest, h.hexdigest())
        self.assertTrue(wait_for(lambda: "PUT a\\044\\000\\027[31mred\\007" in audit_log(vs)), audit_log(vs)[-2000:])
        vs.stop()
        with open(vs.path("Velmar-Share.log"), "rb") as f:
            raw = f.read()
        lines = raw.split(b"\r\n")
        self.assertEqual(lines[-1], b"")
        bad = [l[:80] for l in lines[:-1] if any(b < 0x20 or b > 0x7e for b in l)]
        self.assertEqual(bad, [])
        # Every record keeps its eight fields before the text.
        stamp = re.compile(rb"\d\d/\d\d/\d{4},\d\d:\d\d:\d\d,[^,]+,[^,]+,[^,]+,[^,]+,[^,]+,")
        self.assertEqual([l[:80] for l in lines[:-1] if l[:1].isdigit() and not stamp.match(l)], [])

    def test_put_log_on_file_off_writes_no_file(self):
        vs = vsharness.Instance()
        self.addCleanup(vs.cleanup)
        r = vs.run("admin", "config", "set", "Put log on file", "off", "Internet connection via LAN", "on")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = vs.run("admin", "add-user", "--parent", "Corporate", "--name", "lanpc", "--address", "127.0.0.1")
        self.assertEqual(r.returncode, 0, r.stderr)
        log = vs.path("Velmar-Share.log")
        if os.path.exists(log):
            os.unlink(log)
        vs.start(wait_port=vs.ports["http"])
        self.addCleanup(vs.stop)
        for name, port in vs.ports.items():
            if name == "dns":
                subprocess.run(["dig", "+tries=1", "+time=1", "-p", str(port), "@127.0.0.1", "example.org"],
                               capture_output=True, timeout=10)
                continue
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
                    c.sendall(b"USER someone\r\nGET http://127.0.0.1:1/ HTTP/1.0\r\n\r\n")
                    c.settimeout(1)
                    try:
                        c.recv(100)
                    except OSError:
                        pass
            except OSError as e:
                self.fail("%s port %d: %s" % (name, port, e))
        self.assertEqual(vs.proc.poll(), None)
        vs.stop()  # whatever was queued is written by now
        self.assertFalse(os.path.exists(log))


if __name__ == "__main__":
    unittest.main()
