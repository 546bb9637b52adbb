"""Dial on demand through the real program with the commands backend: a slow
dial holds nothing but the sessions that need the line, a stop during a dial
ends it at once, a hang-up that hangs does not hold the exit, and a failed
dial fails only the session that waited."""
import os
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import vsharness  # noqa: E402
from vsharness import wait_for  # noqa: E402

PAGE = b"<html><body>over the dialled line</body></html>\n"




def curl(proxy_port, url, *extra, source="127.0.0.1", max_time=30):
    return subprocess.Popen(["curl", "-s", "-S", "--max-time", str(max_time), "--interface", source,
                             "-x", "http://127.0.0.1:%d" % proxy_port, *extra, url],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)




class DialOnDemand(unittest.TestCase):
    def setUp(self):
        self.origin = vsharness.serve_page(PAGE)
        self.url = "http://127.0.0.1:%d/page" % self.origin.server_address[1]
        self.vs = vsharness.Instance(values={"Flags": vsharness.le_hex(1, 2),  # automatic connection, no LAN
                                             "Provider Name": '"Provider"',
                                             "Retry call": vsharness.le_hex(1, 1)})
        r = self.vs.run("admin", "add-user", "--parent", "Corporate", "--name", "lanpc", "--address", "127.0.0.1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.http = self.vs.ports["http"]

    def tearDown(self):
        self.vs.stop()
        self.vs.cleanup()
        self.origin.shutdown()
        self.origin.server_close()

    def script(self, name, body):
        """A shell script that leaves its pid in <name>.pid."""
        path = self.vs.path(name + ".sh")
        with open(path, "w") as f:
            f.write("#!/bin/sh\necho $$ > %s\n%s\n" % (self.vs.path(name + ".pid"), body))
        os.chmod(path, 0o700)
        return path

    def phonebook(self, dial_body, hangup_body=None):
        """The entry "Provider": its dial is a script, its line a file."""
        script = self.script("dial", dial_body)
        up = self.vs.path("up")
        hangup = self.script("hangup", hangup_body) if hangup_body else "/bin/rm -f %s" % up
        self.vs.write("[Provider]\nDial = %s\nStatus = /usr/bin/test -e %s\nHangUp = %s\n"
                      "DialTimeout = 60\n" % (script, up, hangup), "phonebook.ini")
        os.chmod(self.vs.path("phonebook.ini"), 0o600)
        return up

    def log(self):
        with open(self.vs.path("Velmar-Share.log"), "rb") as f:
            return f.read().decode("latin-1")

    def test_a_slow_dial_holds_only_the_sessions_that_need_the_line(self):
        up = self.phonebook("sleep 8\ntouch %s" % self.vs.path("up"))
        self.vs.start()
        waiting = curl(self.http, self.url)
        self.assertTrue(wait_for(lambda: os.path.exists(self.vs.path("dial.pid"))), self.log())
        self.assertTrue(wait_for(lambda: "Ras, , , , ,SYSTEM: START modem connection" in self.log()), self.log())

        # A refused client is refused at once, with its record.
        started = time.monotonic()
        refused = curl(self.http, self.url, source="127.0.0.2")
        out, _ = refused.communicate(timeout=10)
        self.assertLess(time.monotonic() - started, 2.0)
        self.assertNotEqual(out, PAGE)
        self.assertTrue(wait_for(lambda: "Stop,127.0.0.2,%d,http" % self.http in self.log()), self.log())

        # The instance socket answers: a second start activates the first and ends.
        started = time.monotonic()
        second = subprocess.run([vsharness.BINARY, "--headless", "--home", self.vs.home],
                                capture_output=True, text=True, timeout=10)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertLess(time.monotonic() - started, 2.0)

        # The waiting session gets its page once the line is up.
        out, err = waiting.communicate(timeout=30)
        self.assertEqual(out, PAGE, err)
        self.assertTrue(os.path.exists(up))

    def test_sigterm_during_a_dial_hangs_up_and_ends_within_two_seconds(self):
        self.phonebook("sleep 8\ntouch %s" % self.vs.path("up"))
        self.vs.start()
        waiting = curl(self.http, self.url)
        self.assertTrue(wait_for(lambda: os.path.exists(self.vs.path("dial.pid"))))
        with open(self.vs.path("dial.pid")) as f:
            dial_pid = int(f.read())
        started = time.monotonic()
        rc, err = self.vs.stop(timeout=5)
        self.assertLess(time.monotonic() - started, 2.0)
        self.assertEqual(rc, 0, err)
        self.assertFalse(os.path.exists("/proc/%d" % dial_pid) and
                         open("/proc/%d/stat" % dial_pid).read().split()[2] != "Z", "the dial command is stopped")
        log = self.log()
        self.assertIn("Ras, , , , ,SYSTEM: RAS error n. 611 - The dial was stopped: the program is ending", log)
        self.assertIn("Ras, , , , ,SYSTEM: STOP modem connection", log.split("RAS error n. 611")[1], "hung up")
        out, _ = waiting.communicate(timeout=10)
        self.assertNotEqual(out, PAGE)

    def test_a_hang_up_that_hangs_at_exit_is_killed_after_a_short_wait(self):
        self.phonebook("touch %s" % self.vs.path("up"), hangup_body="trap '' TERM\nsleep 60")
        self.vs.start()
        out, err = curl(self.http, self.url).communicate(timeout=30)
        self.assertEqual(out, PAGE, err)
        started = time.monotonic()
        rc, err = self.vs.stop(timeout=25)
        # A few seconds' wait, SIGTERM (ignored here), SIGKILL 2 s later: well
        # below the hang-up command's usual 30 s.
        self.assertLess(time.monotonic() - started, 10)
        self.assertEqual(rc, 0, err)
        self.assertIn("velmar-share: The hang-up command %s did not finish within 3 seconds"
                      % self.vs.path("hangup.sh"), err)
        self.assertIn("the line may still be up", err)
        with open(self.vs.path("hangup.pid")) as f:
            hangup_pid = int(f.read())
        self.assertFalse(os.path.exists("/proc/%d" % hangup_pid), "the hang-up command is killed")
        self.assertIn("Ras, , , , ,SYSTEM: STOP modem connection", self.log())

    def test_a_failed_dial_fails_the_waiting_session_and_is_recorded(self):
        self.phonebook("sleep 1\necho 'NO CARRIER' >&2\nexit 7")
        self.vs.start()
        started = time.monotonic()
        out, err = curl(self.http, self.url, "-o", "/dev/null", "-w", "%{http_code}").communicate(timeout=30)
        self.assertEqual(out, b"502", err)
        self.assertLess(time.monotonic() - started, 10)
        self.assertTrue(wait_for(lambda: "Ras, , , , ,SYSTEM: RAS error n. 7 - NO CARRIER" in self.log()),
                        self.log())
        # The program goes on: the next request dials again.
        self.phonebook("touch %s" % self.vs.path("up"))
        out, err = curl(self.http, self.url).communicate(timeout=30)
        self.assertEqual(out, PAGE, err)


if __name__ == "__main__":
    unittest.main()
