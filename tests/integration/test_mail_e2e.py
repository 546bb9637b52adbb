"""The real program's mail service end to end: a LAN mail client submits to
the program's SMTP port, the mail daemon delivers the queue to the
provider's SMTP server and downloads the external POP3 mailbox, and the
client reads it from the program's POP3 port."""
import os
import poplib
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import vsharness  # noqa: E402
from vsharness import wait_for  # noqa: E402
from mailpeers import ExternalPop3, Provider, send_word  # noqa: E402


EXTERNAL_MESSAGE = [b"From: someone@example.net", b"To: lan@example.net", b"Subject: waiting outside",
                    b"", b"This message waited in the external mailbox."]


class MailEndToEnd(unittest.TestCase):
    def setUp(self):
        self.provider = Provider()
        self.external = ExternalPop3([b"\r\n".join(EXTERNAL_MESSAGE)], b"outside-secret")
        self.vs = vsharness.Instance(
            values={"Flags": vsharness.le_hex(5, 2),  # through the LAN
                    "SMTP server": '"127.0.0.1:%d"' % self.provider.port},
            keys={r"\MailServer": {"timeout_att": vsharness.le_hex(60, 2)}})  # no tick during the test
        self.ports = self.vs.ports
        admin = [
            (["add-user", "--parent", "Corporate", "--name", "lanpc", "--address", "127.0.0.1"], None),
            (["add-extern", "Corporate/lanpc", "--server", "127.0.0.1:%d" % self.external.port,
              "--login", "outside"], "outside-secret\n"),
            (["set-mailbox", "Corporate/lanpc", "--service", "on", "--mailbox", "lanbox", "--password"],
             "inside-secret\n"),
        ]
        for args, stdin in admin:
            r = self.vs.run("admin", *args, input=stdin)
            self.assertEqual(r.returncode, 0, (args, r.stderr))
        self.vs.start()

    def tearDown(self):
        rc, err = self.vs.stop()
        self.vs.cleanup()
        self.provider.stop()
        self.external.stop()

    def test_submitted_mail_goes_out_and_external_mail_comes_in(self):
        r = subprocess.run(["swaks", "--server", "127.0.0.1", "--port", str(self.ports["smtp"]),
                            "--from", "lanpc@lan.example", "--to", "friend@example.net",
                            "--header", "Subject: from the LAN", "--body", "hello from inside",
                            "--timeout", "20"], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        queue = self.vs.path("MailBox", "FFFFFFF0")
        self.assertEqual(len([n for n in os.listdir(queue) if n.endswith(".100")]), 1)

        # An exchange now, as after a dial: out to the provider, in from the external account.
        self.assertTrue(send_word(self.vs.home, "mail"))
        self.assertTrue(wait_for(lambda: self.provider.messages and 0 in self.external.gone, 30),
                        "no exchange after the mail word")
        sender, rcpts, content = self.provider.messages[0]
        self.assertEqual(sender, "lanpc@lan.example")
        self.assertEqual(rcpts, ["friend@example.net"])
        self.assertIn(b"hello from inside", content)
        self.assertTrue(wait_for(lambda: not [n for n in os.listdir(queue) if n.endswith(".100")], 10))
        self.assertLess(self.external.commands.index("RETR"), self.external.commands.index("DELE"))

        pop = poplib.POP3("127.0.0.1", self.ports["pop3"], timeout=20)
        pop.user("lanbox")
        pop.pass_("inside-secret")
        count, _ = pop.stat()
        self.assertEqual(count, 1)
        resp, lines, _ = pop.retr(1)
        self.assertIn(b"This message waited in the external mailbox.", lines)
        self.assertIn(b"Subject: waiting outside", lines)
        pop.quit()

        log = self.vs.read("Velmar-Share.log")
        self.assertNotIn("inside-secret", log)
        self.assertNotIn("outside-secret", log)
        self.assertIn(",Mail,lanpc,%d,smtp," % self.ports["smtp"], log)
        self.assertIn("VurivArid,", log)


if __name__ == "__main__":
    unittest.main()
