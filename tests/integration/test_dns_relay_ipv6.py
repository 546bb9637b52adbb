"""The DNS relay of the real program over IPv6: dig asks on ::1, over UDP
and TCP, and the relay asks dnsmasq listening only on ::1 (the DNS server
setting an IPv6 address, and in brackets with a port); AAAA answers are
audited with their address as A answers are. An IPv4 client on the same
port is answered as before."""
import os
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import vsharness  # noqa: E402
from vsharness import wait_for  # noqa: E402


def have_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def dig(server, port, name, *extra):
    return subprocess.run(["dig", "@" + server, "-p", str(port), "+time=2", "+tries=1", name, *extra],
                          capture_output=True, text=True, timeout=15)


class Dnsmasq6:
    """dnsmasq on ::1 only: v6.test has an AAAA record, v4.test an A record."""

    def __init__(self):
        for _ in range(3):
            self.port = vsharness.free_port(socket.SOCK_DGRAM)
            self.proc = subprocess.Popen(
                ["dnsmasq", "--no-daemon", "--port=%d" % self.port, "--listen-address=::1", "--bind-interfaces",
                 "--no-resolv", "--no-hosts", "--host-record=v6.test,2001:db8:5::17",
                 "--host-record=v4.test,127.0.0.9", "--local=/test/", "--cache-size=0", "--conf-file=/dev/null", "--user=root",
                 "--pid-file="], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            end = time.monotonic() + 20
            while time.monotonic() < end and self.proc.poll() is None:
                if dig("::1", self.port, "v4.test", "+short").stdout.strip() == "127.0.0.9":
                    return
                time.sleep(0.1)
            self.stop()
        raise RuntimeError("dnsmasq did not start on ::1")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(5)


@unittest.skipUnless(have_ipv6_loopback(), "no IPv6 loopback on this machine")
class DnsRelayIpv6(unittest.TestCase):
    def setUp(self):
        self.dnsmasq = Dnsmasq6()
        self.vs = vsharness.Instance()
        self.vs.start()
        self.vs.stop()
        self.dns = vsharness.move_ports(self.vs)["dns"]
        self.configure("::1", to_srv=self.dnsmasq.port)
        # The IPv4 client by its own entry; an IPv6 client through the entry for everyone else.
        for name, address in (("lanpc", "127.0.0.1"), ("others", "0.0.0.0")):
            r = self.vs.run("admin", "add-user", "--parent", "Corporate", "--name", name, "--address", address)
            self.assertEqual(r.returncode, 0, r.stderr)
            r = self.vs.run("admin", "set", "Corporate/" + name, "--protocols", "all", "--audit", "all")
            self.assertEqual(r.returncode, 0, r.stderr)
        self.vs.start()

    def configure(self, server, to_srv):
        text = self.vs.read("registry.reg")
        text = vsharness.set_reg_value(text, vsharness.ROOT_KEY, "Flags", vsharness.le_hex(5, 2))
        text = vsharness.set_reg_value(text, vsharness.ROOT_KEY, "DNS server", '"%s"' % server)
        for i in range(20):
            key = vsharness.ROOT_KEY + r"\Protocols\Port_%d" % i
            if '"from_cli"=' + vsharness.le_hex(self.dns, 4) in text.split("[" + key + "]")[-1].split("\r\n\r\n")[0]:
                text = vsharness.set_reg_value(text, key, "to_srv", vsharness.le_hex(to_srv, 4))
        self.vs.write(text, "registry.reg")

    def tearDown(self):
        self.vs.stop()
        self.vs.cleanup()
        self.dnsmasq.stop()

    def log(self):
        with open(self.vs.path("Velmar-Share.log"), "rb") as f:
            return f.read().decode("latin-1")

    def test_ipv6_client_and_server_with_aaaa_audited(self):
        r = dig("::1", self.dns, "v6.test", "AAAA", "+short")
        self.assertEqual(r.stdout.strip(), "2001:db8:5::17", r.stdout + r.stderr)
        self.assertTrue(wait_for(lambda: ",Web,others,53,dns,v6.test,2001:db8:5::17" in self.log()),
                        self.log()[-1500:])
        r = dig("::1", self.dns, "v4.test", "+short")
        self.assertEqual(r.stdout.strip(), "127.0.0.9", r.stdout + r.stderr)
        self.assertTrue(wait_for(lambda: ",Web,others,53,dns,v4.test,127.0.0.9" in self.log()))
        r = dig("::1", self.dns, "nope.test")
        self.assertIn("status: NXDOMAIN", r.stdout)
        self.assertTrue(wait_for(lambda: ",Sys,others,53,dns,nope.test,Name error" in self.log()))
        # Over TCP on ::1, to the server over TCP on ::1.
        r = dig("::1", self.dns, "v6.test", "AAAA", "+tcp", "+short")
        self.assertEqual(r.stdout.strip(), "2001:db8:5::17", r.stdout + r.stderr)

    def test_ipv4_client_unchanged_beside_an_ipv6_server(self):
        r = dig("127.0.0.1", self.dns, "v4.test", "+short")
        self.assertEqual(r.stdout.strip(), "127.0.0.9", r.stdout + r.stderr)
        self.assertTrue(wait_for(lambda: ",Web,lanpc,53,dns,v4.test,127.0.0.9" in self.log()), self.log()[-1500:])
        r = dig("127.0.0.1", self.dns, "v6.test", "AAAA", "+tcp", "+short")
        self.assertEqual(r.stdout.strip(), "2001:db8:5::17", r.stdout + r.stderr)

    def test_server_in_brackets_with_its_port(self):
        # The setting names the port; the record's to_srv points nowhere useful.
        self.vs.stop()
        self.configure("::1", to_srv=9)
        r = self.vs.run("admin", "config", "set", "Primary DNS Server", "[::1]:%d" % self.dnsmasq.port)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        r = self.vs.run("admin", "config", "set", "Primary DNS Server", "[::1")
        self.assertEqual(r.returncode, 1)
        self.assertIn("between the brackets", r.stdout + r.stderr)
        self.vs.start()
        r = dig("::1", self.dns, "v6.test", "AAAA", "+short")
        self.assertEqual(r.stdout.strip(), "2001:db8:5::17", r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
