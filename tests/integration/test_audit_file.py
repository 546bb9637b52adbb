"""The audit file of the real program: another process's lock on it never
slows a proxied request, its modes, and log rotation by moving the file."""
import fcntl
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import vsharness  # noqa: E402
from vsharness import wait_for  # noqa: E402

PAGE = b"audited page\n"






class AuditFile(unittest.TestCase):
    def setUp(self):
        self.origin = vsharness.serve_page(PAGE)
        self.base = tempfile.TemporaryDirectory(prefix="vs-audit-")
        home = os.path.join(self.base.name, "home")
        # The program makes the home (an admin command opens no port).
        r = subprocess.run([vsharness.BINARY, "--home", home, "admin", "add-user", "--parent", "Corporate",
                            "--name", "lanpc", "--address", "127.0.0.1"], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.home_mode = os.stat(home).st_mode & 0o777
        self.vs = vsharness.Instance(home=home, values={"Flags": vsharness.le_hex(5, 2)})  # through the LAN
        self.vs.start()
        self.logfile = self.vs.path("Velmar-Share.log")

    def tearDown(self):
        self.vs.stop()
        self.vs.cleanup()
        self.base.cleanup()
        self.origin.shutdown()
        self.origin.server_close()

    def get(self, name):
        url = "http://127.0.0.1:%d/%s" % (self.origin.server_address[1], name)
        started = time.monotonic()
        r = subprocess.run(["curl", "-s", "-S", "--max-time", "10", "-x", "http://127.0.0.1:%d" % self.vs.ports["http"],
                            url], capture_output=True, timeout=20)
        return r.stdout, time.monotonic() - started

    def read(self, path):
        with open(path, "rb") as f:
            return f.read().decode("latin-1")

    def test_modes_of_a_new_home_and_a_new_audit_file(self):
        self.assertEqual(self.home_mode, 0o700)
        self.assertEqual(os.stat(self.logfile).st_mode & 0o777, 0o640)

    def test_a_lock_held_on_the_file_does_not_slow_a_request(self):
        with open(self.logfile, "rb") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            for i in range(3):
                body, took = self.get("locked%d" % i)
                self.assertEqual(body, PAGE)
                self.assertLess(took, 2.0)
            self.assertTrue(wait_for(lambda: "GET /locked2 " in self.read(self.logfile)), "written while locked")

    def test_moving_the_file_starts_a_new_one_at_the_old_path(self):
        self.assertEqual(self.get("before")[0], PAGE)
        self.assertTrue(wait_for(lambda: "GET /before " in self.read(self.logfile)))
        os.rename(self.logfile, self.logfile + ".1")
        # The path is looked at again within a second: requests until then may
        # still go to the moved file, the first one after it to a new file.
        end = time.monotonic() + 10
        n = 0
        while not os.path.exists(self.logfile) and time.monotonic() < end:
            n += 1
            self.assertEqual(self.get("after%d" % n)[0], PAGE)
            time.sleep(0.1)
        self.assertTrue(wait_for(lambda: os.path.exists(self.logfile) and "GET /after%d " % n in self.read(self.logfile)))
        moved = self.read(self.logfile + ".1")
        self.assertIn("Velmar-Share log-file", moved)
        self.assertNotIn("GET /after%d " % n, moved)
        self.assertEqual(os.stat(self.logfile).st_mode & 0o777, 0o640)


if __name__ == "__main__":
    unittest.main()
