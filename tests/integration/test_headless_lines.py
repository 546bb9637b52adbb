"""What the headless program prints at start: a line per opened port, and
how to let clients in while the tree admits nobody."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import vsharness  # noqa: E402


class HeadlessLines(unittest.TestCase):
    def test_ports_and_the_empty_tree_hint(self):
        vs = vsharness.Instance()
        try:
            vs.start()
            vs.stop()
            out = vs.last_stdout
            for name in ("http", "pop3", "smtp"):
                self.assertIn("velmar-share: %s on port %d\n" % (name, vs.ports[name]), out)
            self.assertIn("the access tree admits nobody yet", out)
            self.assertIn("admin add-group --parent Corporate --name LAN --range 192.168.1.0/24", out)
            r = vs.run("admin", "add-group", "--parent", "Corporate", "--name", "LAN", "--range", "127.0.0.0/8")
            self.assertEqual(r.returncode, 0, r.stderr)
            vs.start()
            vs.stop()
            self.assertNotIn("admits nobody", vs.last_stdout)
        finally:
            vs.cleanup()


class HomeFiles(unittest.TestCase):
    def test_relative_audit_path_and_interrupted_saves(self):
        vs = vsharness.Instance(values={"Path log file": '"relative.log"'})
        try:
            leftover = vs.path(".tmp-Ab12Cd")
            with open(leftover, "w") as f:
                f.write("half of a database save")
            vs.start(wait_for=vs.path("relative.log"))
            self.assertFalse(os.path.exists(leftover), "an interrupted save's file stays")
            r = vs.run("admin", "add-group", "--parent", "Corporate", "--name", "G")
            self.assertEqual(r.returncode, 0, r.stderr)
            vs.stop()
            self.assertIn("SYSTEM: admin add-group Corporate/G", vs.read("relative.log"))
            self.assertFalse(os.path.exists(vs.path("Velmar-Share.log")))
        finally:
            vs.cleanup()


if __name__ == "__main__":
    unittest.main()
