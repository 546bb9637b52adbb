"""The real program's mail service under stops, kills, refusals, hostile
clients and large messages, with real peers: aiosmtpd as the provider's SMTP
server, smtplib, poplib and swaks as LAN clients, and a small POP3 server of
our own as the external account (no POP3 server that runs unprivileged in
the foreground is installed here)."""
import os
import poplib
import random
import signal
import smtplib
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import vsharness  # noqa: E402
from mailpeers import ExternalPop3, Provider, peak_rss_kib, queued, send_word, wait_for  # noqa: E402

PASSWORD = b"outside-secret"


class MailFixture(unittest.TestCase):
    refuse = ()
    external_messages = ()
    retr_delay = 0.0

    def setUp(self):
        self.provider = Provider(refuse=self.refuse)
        self.external = ExternalPop3(self.external_messages, PASSWORD, self.retr_delay)
        self.vs = vsharness.Instance(
            values={"Flags": vsharness.le_hex(5, 2),
                    "SMTP server": '"127.0.0.1:%d"' % self.provider.port},
            keys={r"\MailServer": {"timeout_att": vsharness.le_hex(60, 2), "sessions": vsharness.le_hex(4, 2)}})
        self.ports = self.vs.ports
        for args, stdin in [
            (["add-user", "--parent", "Corporate", "--name", "lanpc", "--address", "127.0.0.1"], None),
            (["add-extern", "Corporate/lanpc", "--server", "127.0.0.1:%d" % self.external.port,
              "--login", "outside"], PASSWORD.decode() + "\n"),
            (["set-mailbox", "Corporate/lanpc", "--service", "on", "--mailbox", "lanbox", "--password"],
             "inside-secret\n"),
        ]:
            r = self.vs.run("admin", *args, input=stdin)
            self.assertEqual(r.returncode, 0, (args, r.stderr))
        self.vs.start()

    def tearDown(self):
        self.vs.stop()
        self.vs.cleanup()
        self.provider.stop()
        self.external.stop()

    def restart(self):
        self.vs.start()

    def local_messages(self):
        """The downloaded messages, read back through the program's POP3 server."""
        pop = poplib.POP3("127.0.0.1", self.ports["pop3"], timeout=60)
        pop.user("lanbox")
        pop.pass_("inside-secret")
        count, _ = pop.stat()
        out = [b"\r\n".join(pop.retr(n)[1]) for n in range(1, count + 1)]
        pop.quit()
        return out


def message(i, size=0):
    body = ("line %d of the body\r\n" % i) * max(1, size // 20)
    return ("Subject: message %d\r\nMessage-ID: <m%d@lan.example>\r\n\r\n%s" % (i, i, body))


class StopsAndKills(MailFixture):
    external_messages = [("Subject: outside %d\r\n\r\nbody %d" % (i, i)).encode() for i in range(40)]
    retr_delay = 0.02

    def test_sigterm_during_delivery_sends_every_message_exactly_once(self):
        with smtplib.SMTP("127.0.0.1", self.ports["smtp"], timeout=30) as c:
            for i in range(200):
                c.sendmail("lanpc@lan.example", ["friend@example.net"], message(i, 2000))
        self.assertEqual(len(queued(self.vs)), 200)
        rng = random.Random(14)
        for _ in range(10):
            self.assertTrue(send_word(self.vs.home, "mail"))
            time.sleep(rng.uniform(0.0, 0.3))
            started = time.monotonic()
            rc, err = self.vs.stop(timeout=15)
            self.assertLess(time.monotonic() - started, 12.5, "the stop took too long")
            self.assertEqual(rc, 0, err)
            self.restart()
        self.assertTrue(send_word(self.vs.home, "mail"))
        self.assertTrue(wait_for(lambda: not queued(self.vs), 60), "the queue did not empty")
        ids = [m[2].split(b"Message-ID: <")[1].split(b">")[0] for m in self.provider.received()]
        self.assertEqual(sorted(ids), sorted(b"m%d@lan.example" % i for i in range(200)),
                         "every message once: %d received" % len(ids))

    def test_kill_during_download_stores_every_message_once(self):
        self.assertTrue(send_word(self.vs.home, "mail"))
        self.assertTrue(wait_for(lambda: self.external.commands.count("RETR") >= 10, 30))
        self.vs.proc.kill()  # kill -9 in the middle of the download
        self.vs.proc.wait()
        self.assertTrue(self.external.live(), "the server still holds the messages: no QUIT was sent")
        self.restart()
        self.assertTrue(send_word(self.vs.home, "mail"))
        self.assertTrue(wait_for(lambda: not self.external.live(), 60), "the download did not finish")
        subjects = sorted(m.split(b"\r\n")[0] for m in self.local_messages())
        self.assertEqual(subjects, sorted(("Subject: outside %d" % i).encode() for i in range(40)))


class Refusals(MailFixture):
    refuse = ("nobody@example.net",)

    def test_refused_message_is_set_aside_and_never_sent_again(self):
        with smtplib.SMTP("127.0.0.1", self.ports["smtp"], timeout=30) as c:
            c.sendmail("stranger@lan.example", ["nobody@example.net"], message(1))
            c.sendmail("lanpc@lan.example", ["friend@example.net"], message(2))
        for _ in range(2):
            self.assertTrue(send_word(self.vs.home, "mail"))
            self.assertTrue(wait_for(lambda: not queued(self.vs), 30))
        self.assertEqual(self.provider.rcpt_attempts.count("nobody@example.net"), 1, "sent once, never again")
        self.assertEqual(len(self.provider.received()), 1)
        r = self.vs.run("admin", "mail", "rejected", "list")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(r.stdout.splitlines()), 1, r.stdout)
        self.assertIn("from=<stranger@lan.example>\tto=<nobody@example.net>\tsubject=message 1", r.stdout)
        log = self.vs.read("Velmar-Share.log")
        self.assertIn(r.stdout[:8] + " refused: 550 5.1.1 no such user here", log)
        shown = self.vs.run("admin", "mail", "rejected", "show", r.stdout[:8])
        self.assertEqual(shown.returncode, 0, shown.stderr)
        self.assertIn("\nRefused with: 550 5.1.1 no such user here\n", shown.stdout)


class HostileClients(MailFixture):
    def test_bare_line_feeds_and_a_pipelined_session(self):
        data = "Subject: bare\n\nfirst\n.\nMAIL FROM:<smuggled@x>\nlast\n"
        r = subprocess.run(["swaks", "--server", "127.0.0.1", "--port", str(self.ports["smtp"]),
                            "--from", "lanpc@lan.example", "--to", "friend@example.net",
                            "--no-data-fixup", "--data", data + "\r\n.\r\n", "--timeout", "20"],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with socket.create_connection(("127.0.0.1", self.ports["smtp"]), timeout=20) as s:
            f = s.makefile("rb")
            self.assertTrue(f.readline().startswith(b"220"))
            s.sendall(b"HELO piped\r\nMAIL FROM:<lanpc@lan.example>\r\nRCPT TO:<friend@example.net>\r\n"
                      b"DATA\r\nSubject: piped\r\n\r\nall in one write\r\n.\r\nQUIT\r\n")
            replies = [f.readline()[:3] for _ in range(6)]
        self.assertEqual(replies, [b"250", b"250", b"250", b"354", b"250", b"221"])
        self.assertTrue(send_word(self.vs.home, "mail"))
        self.assertTrue(wait_for(lambda: len(self.provider.received()) == 2, 30))
        for _, _, content in self.provider.received():
            self.assertNotIn(b"\n", content.replace(b"\r\n", b""), "a bare line end reached the provider")
        # The lone "." travelled stuffed: the provider kept it, and what
        # followed it, as text of the one message.
        senders = [m[0] for m in self.provider.received()]
        self.assertNotIn("smuggled@x", senders)
        bare = [c for _, _, c in self.provider.received() if b"Subject: bare" in c][0]
        self.assertIn(b"first\r\n.\r\nMAIL FROM:<smuggled@x>\r\nlast\r\n", bare)

    def test_a_client_over_its_share_of_sessions_is_told_so(self):
        # Four sessions, at most two of them from one computer.
        held = []
        try:
            for _ in range(2):
                s = socket.create_connection(("127.0.0.1", self.ports["smtp"]), timeout=20)
                held.append(s)
                self.assertTrue(s.makefile("rb").readline().startswith(b"220 "))
            with self.assertRaises(smtplib.SMTPConnectError) as refused:
                smtplib.SMTP("127.0.0.1", self.ports["smtp"], timeout=20)
            self.assertEqual(refused.exception.smtp_code, 421)
            self.assertIn(b"Too many connections, try again later", refused.exception.smtp_error)
            with socket.create_connection(("127.0.0.1", self.ports["pop3"]), timeout=20) as p1, \
                    socket.create_connection(("127.0.0.1", self.ports["pop3"]), timeout=20) as p2:
                for p in (p1, p2):
                    self.assertTrue(p.makefile("rb").readline().startswith(b"+OK"))
                with self.assertRaises(poplib.error_proto) as busy:
                    poplib.POP3("127.0.0.1", self.ports["pop3"], timeout=20)
                self.assertIn(b"-ERR", busy.exception.args[0])
                self.assertIn(b"Too many connections", busy.exception.args[0])
        finally:
            for s in held:
                s.close()

    def test_password_guesser_is_closed_after_three_failures(self):
        pop = poplib.POP3("127.0.0.1", self.ports["pop3"], timeout=20)
        failures = 0
        with self.assertRaises((poplib.error_proto, OSError, EOFError)):
            for guess in range(10):
                pop.user("lanbox")
                try:
                    pop.pass_("guess-%d" % guess)
                except poplib.error_proto:
                    failures += 1
        self.assertEqual(failures, 3)
        log = self.vs.read("Velmar-Share.log")
        self.assertEqual(log.count("SYSTEM: POP3 login failed for user lanbox from 127.0.0.1"), 3)
        self.assertNotIn("guess-", log)


class LargeMessages(MailFixture):
    external_messages = [b"Subject: big download\r\n\r\n" + (b"x" * 998 + b"\r\n") * 50000]

    def test_fifty_megabytes_each_way_in_bounded_memory(self):
        body = ("y" * 998 + "\r\n") * 50000
        with smtplib.SMTP("127.0.0.1", self.ports["smtp"], timeout=120) as c:
            c.sendmail("lanpc@lan.example", ["friend@example.net"], "Subject: big upload\r\n\r\n" + body)
        self.assertTrue(send_word(self.vs.home, "mail"))
        self.assertTrue(wait_for(lambda: self.provider.received() and not self.external.live(), 120))
        self.assertGreater(len(self.provider.received()[0][2]), 50_000_000)
        got = self.local_messages()
        self.assertEqual(len(got), 1)
        self.assertGreater(len(got[0]), 50_000_000)
        rss = peak_rss_kib(self.vs.proc.pid)
        # A sanitizer stage raises the bound for its own overhead.
        limit_mb = int(os.environ.get("VS_RESIDENT_LIMIT_MB", "64"))
        self.assertLess(rss, limit_mb * 1024, "peak RSS %d KiB" % rss)


if __name__ == "__main__":
    unittest.main()
