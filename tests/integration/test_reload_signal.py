"""SIGHUP, as `systemctl reload` sends it, makes the running program take up
a configuration changed on disk, and does not end it."""
import os
import signal
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import vsharness  # noqa: E402


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class ReloadSignal(unittest.TestCase):
    def setUp(self):
        self.vs = vsharness.Instance()

    def tearDown(self):
        self.vs.cleanup()

    def test_sighup_reloads_the_ports_and_keeps_running(self):
        self.vs.start()
        old = self.vs.ports["http"]
        self.assertTrue(listening(old))
        # Edited by hand while it runs: nothing tells the program but the signal.
        new = vsharness.move_ports(self.vs)["http"]
        time.sleep(0.3)
        self.assertFalse(listening(new))
        self.vs.proc.send_signal(signal.SIGHUP)
        end = time.monotonic() + 10
        while not listening(new) and time.monotonic() < end:
            time.sleep(0.05)
        self.assertTrue(listening(new), "the new HTTP port did not open after SIGHUP")
        self.assertFalse(listening(old))
        self.assertIsNone(self.vs.proc.poll(), "SIGHUP ended the program")


if __name__ == "__main__":
    unittest.main()
