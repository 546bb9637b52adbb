"""Start-up, registry defaults, single instance and signal shut-down of the real program."""
import fcntl
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import vsharness  # noqa: E402

ROOT = r"HKEY_LOCAL_MACHINE\Software\Korvel\Tarn-Share"


def section(text, key):
    m = re.search(r"^\[" + re.escape(key) + r"\]\r?\n(.*?)(?:\r?\n\r?\n|\Z)", text, re.S | re.M)
    return m.group(1) if m else None


class Startup(unittest.TestCase):
    maxDiff = 2000
    def setUp(self):
        self.vs = vsharness.Instance()

    def tearDown(self):
        self.vs.cleanup()

    def test_first_start_fills_in_the_default_registry_and_writes_the_log_header(self):
        self.vs.start()
        rc, err = self.vs.stop()
        self.assertEqual(rc, 0, err)
        reg = self.vs.read("registry.reg")
        self.assertEqual(len(re.findall(r"\\Protocols\\Port_\d+\]", reg)), 20)
        self.assertEqual(len(re.findall(r"\\FwdTable\\Table_\d+\]", reg)), 30)
        port8 = section(reg, ROOT + r"\Protocols\Port_8")
        self.assertIn('"sign"="dns"', port8)
        self.assertIn('"type"=hex:00,41', port8)
        mail = section(reg, ROOT + r"\MailServer")
        for name in ("abil", "timeout_conn", "timeout_att", "hostname"):
            self.assertIn('"%s"=' % name, mail)
        self.assertEqual(os.stat(self.vs.path("registry.reg")).st_mode & 0o777, 0o600)
        with open(self.vs.path("Velmar-Share.log"), "rb") as f:
            log = f.read()
        self.assertRegex(log, rb"^\r\nVelmar-Share log-file   \(\d+/\d+/\d{4}  \d\d:\d\d:\d\d\)\r\n\r\n-{78}\r\n\r\n$")

    def test_sigterm_ends_within_two_seconds_with_status_zero(self):
        self.vs.start()
        started = time.monotonic()
        rc, err = self.vs.stop(timeout=2)
        self.assertLess(time.monotonic() - started, 2.0)
        self.assertEqual(rc, 0, err)

    def test_missing_value_is_written_back_and_the_rest_kept(self):
        self.vs.start()
        self.vs.stop()
        reg = self.vs.read("registry.reg")
        reg = reg.replace('"SMTP server"=""', '"SMTP server"="mail.example.net"')
        reg = re.sub(r'"Kbytes cache"=hex:[0-9a-f,]+\r\n', "", reg)
        self.assertFalse("Kbytes cache" in reg)
        self.vs.write(reg, "registry.reg")
        self.vs.start()
        self.vs.stop()
        reg = self.vs.read("registry.reg")
        self.assertTrue('"Kbytes cache"=hex:00,c8,00,00' in reg, '"Kbytes cache"=hex:00,c8,00,00')
        self.assertTrue('"SMTP server"="mail.example.net"' in reg, '"SMTP server"="mail.example.net"')

    def test_damaged_registry_never_stops_the_program(self):
        self.vs.start()
        self.vs.stop()
        reg = self.vs.read("registry.reg")
        reg = reg.replace('"Thread"=hex:32', '"Thread"=hex:01,02,03,04,05')
        reg = reg.replace('"DNS server"=""', '"DNS server"="' + "d" * 400 + '"')
        reg = reg.replace('"Retry call"=hex:01', '"Retry call"="three"')
        reg = reg.replace('"Timeout"=hex:05,00,00,00', '"Timeout"=hex:zz')
        reg += "\r\nthis line is not registry syntax\r\n[unterminated key\r\n\x01\x02 binary junk\r\n"
        reg = reg.replace('"NEWS server"=""', '"NEWS server"="news.example.net"')
        # Text where a number belongs: the default comes back, not the text's bytes.
        reg = reg.replace('"Flags"=hex:01,00', '"Flags"="4"')
        self.vs.write(reg, "registry.reg")
        self.vs.start()
        rc, err = self.vs.stop()
        self.assertEqual(rc, 0, err)
        reg = self.vs.read("registry.reg")
        self.assertTrue('"Thread"=hex:32' in reg, '"Thread"=hex:32')
        self.assertTrue('"DNS server"=""' in reg, '"DNS server"=""')
        self.assertTrue('"Timeout"=hex:05,00,00,00' in reg, '"Timeout"=hex:05,00,00,00')
        self.assertTrue('"NEWS server"="news.example.net"' in reg, '"NEWS server"="news.example.net"')
        self.assertTrue('"Flags"=hex:01,00' in reg, '"Flags"=hex:01,00')
        self.assertTrue('"Retry call"=hex:01' in reg, '"Retry call"=hex:01')

    def test_second_start_activates_the_first_and_opens_no_port(self):
        self.vs.start()
        second = subprocess.run([vsharness.BINARY, "--headless", "--home", self.vs.home],
                                capture_output=True, text=True, timeout=10)
        self.assertEqual(second.returncode, 0, second.stderr)
        time.sleep(0.2)
        rc, err = self.vs.stop()
        self.assertIn("asked to show the window", err)

    def test_a_start_that_finds_the_lock_held_but_no_answer_fails(self):
        os.makedirs(self.vs.path("run"), exist_ok=True)
        with open(self.vs.path("run", "instance.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)  # a holder that never answers
            started = time.monotonic()
            second = subprocess.run([vsharness.BINARY, "--headless", "--home", self.vs.home],
                                    capture_output=True, text=True, timeout=20)
        self.assertNotEqual(second.returncode, 0)
        self.assertIn("did not answer", second.stderr)
        self.assertLess(time.monotonic() - started, 10)
        self.assertFalse(os.path.exists(self.vs.path("Velmar-Share.log")), "the engine never started")


    def test_descriptor_exhaustion_at_start_is_an_error_exit_naming_the_call(self):
        # Regression: a failing signalfd, epoll_create1 or eventfd went unnoticed
        # and the program ran on descriptor -1. From the smallest limit up to the
        # one that leaves the loop's last descriptor out, every start is a clean
        # error exit, and the loop's own calls name themselves.
        import resource
        named = []
        for limit in range(4, 33):
            def small(limit=limit):
                resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
            proc = subprocess.Popen([vsharness.BINARY, "--headless", "--home", self.vs.home],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, preexec_fn=small)
            try:
                _, err = proc.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                _, err = proc.communicate()
                self.fail("limit %d: started without its loop descriptors: %s" % (limit, err.decode(errors="replace")))
            err = err.decode(errors="replace")
            with self.subTest(limit=limit):
                self.assertEqual(proc.returncode, 1, err)  # never a signal, never success
                # Searched by line: a sanitizer's runtime, short of descriptors
                # itself, may add lines of its own.
                self.assertRegex(err, re.compile(r"^velmar-share: ", re.M))
            named += re.findall(r"^velmar-share: cannot start: (signalfd|epoll_create1|eventfd): Too many open files$",
                                err, re.M)
            if "eventfd" in named:
                break  # past the loop: the rest of the start has its own reports
        self.assertEqual(named, ["signalfd", "epoll_create1", "eventfd"])

if __name__ == "__main__":
    unittest.main()
