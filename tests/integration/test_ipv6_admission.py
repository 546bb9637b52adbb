"""An IPv6 client through the real program: admitted by a group with an IPv6
range (and counted under it), refused with the "Stop" record once no range
holds it."""
import os
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import vsharness  # noqa: E402
from vsharness import wait_for  # noqa: E402

PAGE = b"through the proxy over IPv6\n"


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def curl6(port, url):
    return subprocess.run(["curl", "-6", "-sS", "--max-time", "10", "-x", "http://[::1]:%d" % port, url],
                          capture_output=True, timeout=30)


class Ipv6Admission(unittest.TestCase):
    def setUp(self):
        if not ipv6_loopback():
            self.skipTest("this machine has no IPv6 loopback")
        self.origin = vsharness.serve_page(PAGE)
        self.vs = vsharness.Instance(values={"Flags": vsharness.le_hex(5, 2)})
        r = self.vs.run("admin", "add-group", "--parent", "Corporate", "--name", "Loop6", "--range", "::1/128")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.vs.start()
        self.http = self.vs.ports["http"]

    def tearDown(self):
        if hasattr(self, "vs"):
            self.vs.stop()
            self.vs.cleanup()
            self.origin.shutdown()
            self.origin.server_close()

    def log(self):
        with open(self.vs.path("Velmar-Share.log"), "rb") as f:
            return f.read().decode("latin-1")

    def test_an_ipv6_group_admits_and_outside_every_range_is_refused(self):
        url = "http://127.0.0.1:%d/" % self.origin.server_port
        r = curl6(self.http, url)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, PAGE)
        self.assertTrue(wait_for(lambda: ",Web,Loop6,%d,http," % self.origin.server_port in self.log()),
                        self.log()[-2000:])

        # The usage counts name the item that admitted it.
        self.vs.stop()
        r = self.vs.run("admin", "usage", "--csv", "--by", "user")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("\n-,Corporate/Loop6,", r.stdout)
        self.vs.start()

        r = self.vs.run("admin", "set", "Corporate/Loop6", "--range", "fd00:1::/64")
        self.assertEqual(r.returncode, 0, r.stderr)
        expected = "Stop,::1,%d,http, ,SECURITY: Unknow user or without rights" % self.http
        self.assertTrue(wait_for(lambda: curl6(self.http, url).stdout != PAGE and expected in self.log()),
                        self.log()[-2000:])


if __name__ == "__main__":
    unittest.main()
