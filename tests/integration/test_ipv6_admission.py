"""An IPv6 client through the real program: admitted by a group with an IPv6
range (and counted under it), refused with the "Stop" record once no range
holds it; a DNS query over ::1 is its group's too."""
import os
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import vsharness  # noqa: E402
from vsharness import wait_for  # noqa: E402
from test_dns_relay_ipv6 import Dnsmasq6, dig  # noqa: E402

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


class Ipv6DnsAdmission(unittest.TestCase):
    def setUp(self):
        if not ipv6_loopback():
            self.skipTest("this machine has no IPv6 loopback")
        self.dnsmasq = Dnsmasq6()
        self.vs = vsharness.Instance(values={"Flags": vsharness.le_hex(5, 2), "DNS server": '"::1"'})
        dns = self.vs.ports["dns"]
        text = self.vs.read("registry.reg")
        key = vsharness.ROOT_KEY + r"\Protocols\Port_%d" % vsharness.DEFAULT_PROTOCOLS.index("dns")
        self.vs.write(vsharness.set_reg_value(text, key, "to_srv", vsharness.le_hex(self.dnsmasq.port, 4)), "registry.reg")
        for words in (("add-group", "--parent", "Corporate", "--name", "Loop6", "--range", "::1/128"),
                      ("add-user", "--parent", "Corporate", "--name", "others", "--address", "0.0.0.0")):
            r = self.vs.run("admin", *words)
            self.assertEqual(r.returncode, 0, r.stderr)
        self.vs.start()
        self.dns = dns

    def tearDown(self):
        if hasattr(self, "vs"):
            self.vs.stop()
            self.vs.cleanup()
            self.dnsmasq.stop()

    def log(self):
        with open(self.vs.path("Velmar-Share.log"), "rb") as f:
            return f.read().decode("latin-1")

    def test_a_query_over_ipv6_is_audited_under_its_group(self):
        r = dig("::1", self.dns, "v6.test", "AAAA", "+short")
        self.assertEqual(r.stdout.strip(), "2001:db8:5::17", r.stdout + r.stderr)
        self.assertTrue(wait_for(lambda: ",Web,Loop6,53,dns,v6.test,2001:db8:5::17" in self.log()),
                        self.log()[-1500:])
        self.assertNotIn(",Web,others,", self.log())


if __name__ == "__main__":
    unittest.main()
