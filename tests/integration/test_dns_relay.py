"""The DNS relay of the real program with dnsmasq as the provider's DNS
server and dig as the LAN's resolver: answers, audit texts, the server
failure of an empty setting, TCP, concurrent clients and forged replies."""
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import vsharness  # noqa: E402
from vsharness import wait_for  # noqa: E402

NAMES = 20


class Dnsmasq:
    """dnsmasq on a free loopback port answering *.test from a hosts file, no cache."""

    def __init__(self, folder):
        hosts = os.path.join(folder, "hosts")
        with open(hosts, "w") as f:
            f.write("10.1.2.3 known.test\n")
            for i in range(NAMES):
                f.write("10.9.0.%d host%d.test\n" % (i + 1, i))
        # A port taken between the choice and dnsmasq's bind ends it: another port then.
        for _ in range(3):
            self.port = vsharness.free_port(socket.SOCK_DGRAM)
            self.proc = subprocess.Popen(
                ["dnsmasq", "--no-daemon", "--port=%d" % self.port, "--listen-address=127.0.0.1",
                 "--bind-interfaces", "--no-resolv", "--no-hosts", "--addn-hosts=" + hosts, "--cache-size=0",
                 "--local=/test/", "--cname=alias.test,known.test", "--conf-file=/dev/null", "--user=root",
                 "--pid-file="], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            end = time.monotonic() + 20
            while time.monotonic() < end and self.proc.poll() is None:
                if dig(self.port, "known.test", "+short").stdout.strip() == "10.1.2.3":
                    return
                time.sleep(0.1)
            self.stop()
        raise RuntimeError("dnsmasq did not start")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(5)


def dig(port, name, *extra):
    return subprocess.run(["dig", "@127.0.0.1", "-p", str(port), "+time=2", "+tries=1", name, *extra],
                          capture_output=True, text=True, timeout=15)


def query(name, qid=0x1234, qclass=1):
    labels = b"".join(bytes([len(p)]) + p.encode() for p in name.split("."))
    return struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0) + labels + b"\0" + struct.pack(">HH", 1, qclass)




class DnsRelay(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="vs-dns-")
        self.dnsmasq = Dnsmasq(self.folder.name)
        self.vs = vsharness.Instance()
        self.vs.start()
        self.vs.stop()
        self.ports = vsharness.move_ports(self.vs)
        self.dns = self.ports["dns"]
        self.configure(flags=5, server="127.0.0.1")
        r = self.vs.run("admin", "add-user", "--parent", "Corporate", "--name", "lanpc", "--address", "127.0.0.1")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.vs.run("admin", "set", "Corporate/lanpc", "--protocols", "all", "--audit", "all")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.vs.start()

    def configure(self, flags, server):
        text = self.vs.read("registry.reg")
        text = vsharness.set_reg_value(text, vsharness.ROOT_KEY, "Flags", vsharness.le_hex(flags, 2))
        text = vsharness.set_reg_value(text, vsharness.ROOT_KEY, "DNS server", '"%s"' % server)
        for i in range(20):
            key = vsharness.ROOT_KEY + r"\Protocols\Port_%d" % i
            if '"from_cli"=' + vsharness.le_hex(self.dns, 4) in text.split("[" + key + "]")[-1].split("\r\n\r\n")[0]:
                text = vsharness.set_reg_value(text, key, "to_srv", vsharness.le_hex(self.dnsmasq.port, 4))
        self.vs.write(text, "registry.reg")

    def restart(self, flags, server):
        self.vs.stop()
        self.configure(flags, server)
        self.vs.start()

    def tearDown(self):
        self.vs.stop()
        self.vs.cleanup()
        self.dnsmasq.stop()
        self.folder.cleanup()

    def log(self):
        with open(self.vs.path("Velmar-Share.log"), "rb") as f:
            return f.read().decode("latin-1")

    def test_answers_pass_unchanged_and_are_audited(self):
        r = dig(self.dns, "known.test", "+short")
        self.assertEqual(r.stdout.strip(), "10.1.2.3", r.stdout + r.stderr)
        self.assertTrue(wait_for(lambda: ",Web,lanpc,53,dns,known.test,10.1.2.3" in self.log()), self.log()[-1500:])

        r = dig(self.dns, "nope.test")
        self.assertIn("status: NXDOMAIN", r.stdout)
        self.assertTrue(wait_for(lambda: ",Sys,lanpc,53,dns,nope.test,Name error" in self.log()), self.log()[-1500:])

        # A CNAME first, then the A record: audited with the address.
        r = dig(self.dns, "alias.test", "+short")
        self.assertEqual(r.stdout.split(), ["known.test.", "10.1.2.3"])
        self.assertTrue(wait_for(lambda: ",Web,lanpc,53,dns,alias.test,10.1.2.3" in self.log()))

        r = dig(self.dns, "known.test", "+tcp", "+short")
        self.assertEqual(r.stdout.strip(), "10.1.2.3", r.stdout + r.stderr)

    def test_chaos_class_and_strangers_get_nothing(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(1)
            s.sendto(query("version.bind", qclass=3), ("127.0.0.1", self.dns))
            with self.assertRaises(socket.timeout):
                s.recvfrom(4096)
        # 127.0.0.2 is not in the tree (and the intranet range is empty).
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.2", 0))
            s.settimeout(1)
            s.sendto(query("known.test"), ("127.0.0.1", self.dns))
            with self.assertRaises(socket.timeout):
                s.recvfrom(4096)

    def test_empty_server_setting_answers_server_failure(self):
        self.restart(flags=5, server="")
        r = dig(self.dns, "known.test")
        self.assertIn("status: SERVFAIL", r.stdout, r.stdout)
        self.assertTrue(wait_for(lambda: ",Sys,lanpc,53,dns,known.test,SYSTEM: Check DNS configuration" in self.log()),
                        self.log()[-1500:])

    def test_offline_without_dns_dialling_gets_no_answer(self):
        # Flags 0: not through the LAN, nothing dialled, bit 1 clear.
        self.restart(flags=0, server="127.0.0.1")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(1.5)
            s.sendto(query("known.test"), ("127.0.0.1", self.dns))
            with self.assertRaises(socket.timeout):
                s.recvfrom(4096)

    def test_server_given_by_name_is_resolved(self):
        self.restart(flags=5, server="localhost")
        r = dig(self.dns, "known.test", "+short")
        self.assertEqual(r.stdout.strip(), "10.1.2.3", r.stdout + r.stderr)

    def test_concurrent_clients_each_get_their_own_answer(self):
        socks = []
        try:
            for i in range(NAMES):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.settimeout(5)
                socks.append(s)
            # The same client ID from every client: only the relay's own IDs tell them apart.
            for i, s in enumerate(socks):
                s.sendto(query("host%d.test" % i, qid=0x4242), ("127.0.0.1", self.dns))
            for i, s in enumerate(socks):
                data, _ = s.recvfrom(4096)
                self.assertEqual(data[:2], b"\x42\x42")
                self.assertEqual(data[-4:], bytes([10, 9, 0, i + 1]), "client %d" % i)
        finally:
            for s in socks:
                s.close()
        # 20 dig processes at once.
        procs = [subprocess.Popen(["dig", "@127.0.0.1", "-p", str(self.dns), "+short", "+time=3", "+tries=1",
                                   "host%d.test" % i], stdout=subprocess.PIPE, text=True) for i in range(NAMES)]
        for i, p in enumerate(procs):
            out, _ = p.communicate(timeout=15)
            self.assertEqual(out.strip(), "10.9.0.%d" % (i + 1))

    def test_forged_reply_from_another_port_is_dropped(self):
        # A server that never answers: every query stays outstanding.
        silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        silent.bind(("127.0.0.1", 0))
        self.dnsmasq.port = silent.getsockname()[1]
        self.restart(flags=5, server="127.0.0.1")
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
                client.settimeout(1.5)
                client.sendto(query("known.test", qid=0x0101), ("127.0.0.1", self.dns))
                silent.settimeout(5)
                sent, (addr, upstream_port) = silent.recvfrom(4096)
                forged = sent[:2] + b"\x81\x80" + sent[4:6] + b"\x00\x01" + sent[8:] + \
                    b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x06\x06\x06\x06"
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as forger:
                    forger.sendto(forged, (addr, upstream_port))
                with self.assertRaises(socket.timeout):
                    client.recvfrom(4096)
                # The same reply from the queried server's own port is taken.
                silent.sendto(forged, (addr, upstream_port))
                data, _ = client.recvfrom(4096)
                self.assertEqual(data[:2], b"\x01\x01")
                self.assertEqual(data[-4:], b"\x06\x06\x06\x06")
        finally:
            silent.close()


if __name__ == "__main__":
    unittest.main()
