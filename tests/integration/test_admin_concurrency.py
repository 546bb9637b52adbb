"""Two administrators at the command line at once, against the running
program: every change holds the database lock for its read-edit-save, so
none is lost."""
import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import vsharness  # noqa: E402


class AdminConcurrency(unittest.TestCase):
    def setUp(self):
        self.vs = vsharness.Instance()
        self.vs.start()

    def tearDown(self):
        self.vs.stop()
        self.vs.cleanup()

    def test_two_loops_of_forty_additions_keep_all_eighty_users(self):
        failures = []

        def loop(prefix, subnet):
            for i in range(40):
                r = self.vs.run("admin", "add-user", "--parent", "Corporate", "--name", "%s%02d" % (prefix, i),
                                "--address", "10.%d.0.%d" % (subnet, i + 1), timeout=60)
                if r.returncode != 0:
                    failures.append(r.stderr)

        threads = [threading.Thread(target=loop, args=("a", 1)), threading.Thread(target=loop, args=("b", 2))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(300)
        self.assertEqual(failures, [])
        r = self.vs.run("admin", "list")
        users = [line.split("\t")[0] for line in r.stdout.splitlines() if "\tuser\t" in line]
        self.assertEqual(len(users), 80, r.stdout)
        leftovers = [n for n in os.listdir(self.vs.home) if n.startswith(".tmp-")]
        self.assertEqual(leftovers, [])
        log = self.vs.read("Velmar-Share.log")
        self.assertEqual(log.count("SYSTEM: admin add-user Corporate/"), 80)


if __name__ == "__main__":
    unittest.main()
