"""A LAN client never reaches the gateway's loopback or its own ports, through
any step: the program runs in a network namespace of the test's own, the
client in a second one joined to it by a veth pair on 10.213.77.0/30 and
fd00:213:77::/64, so no packet leaves the two. The program's /etc/hosts is
the namespace's own (ip netns exec binds /etc/netns/NAME/hosts): names of
IPv6 targets, and a localhost with both loopback addresses. Needs root (ip
netns); skipped otherwise."""
import concurrent.futures
import ctypes
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import vsharness  # noqa: E402
from test_relays_e2e import audit_log, set_record  # noqa: E402

GATEWAY = "10.213.77.1"
CLIENT = "10.213.77.2"
GATEWAY6 = "fd00:213:77::1"
CLIENT6 = "fd00:213:77::2"
HOSTS = ("127.0.0.1 localhost\n::1 localhost\n::1 lo6.test\n::ffff:127.0.0.1 mapped.test\n"
         + GATEWAY6 + " gw6.test\n")
CLONE_NEWNET = 0x40000000
LOOP = "SECURITY: Loop on network card broken"


def ip(*args):
    return subprocess.run(["ip", *args], capture_output=True, text=True, timeout=20)


class NetNs:
    """A network namespace made here; run() calls a function on a thread
    inside it, so the sockets it makes live there."""

    def __init__(self, name):
        self.name = name
        r = ip("netns", "add", name)
        if r.returncode != 0:
            raise OSError(r.stderr.strip())
        self.pool = concurrent.futures.ThreadPoolExecutor(max_workers=1, initializer=self._enter)

    def _enter(self):
        libc = ctypes.CDLL(None, use_errno=True)
        fd = os.open("/run/netns/" + self.name, os.O_RDONLY)
        try:
            if libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
        finally:
            os.close(fd)

    def run(self, fn, *args):
        return self.pool.submit(fn, *args).result(timeout=30)

    def ip(self, *args):
        r = ip("-n", self.name, *args)
        if r.returncode != 0:
            raise OSError(" ".join(args) + ": " + r.stderr.strip())

    def write_hosts(self, text):
        """The hosts file programs started with ip netns exec in it see."""
        os.makedirs("/etc/netns/" + self.name, exist_ok=True)
        with open("/etc/netns/%s/hosts" % self.name, "w") as f:
            f.write(text)

    def delete(self):
        self.pool.shutdown(wait=True)
        ip("netns", "del", self.name)
        if os.path.isdir("/etc/netns/" + self.name):
            shutil.rmtree("/etc/netns/" + self.name)


class LineServer:
    """A server on a socket made by the caller: sends greeting, answers each
    line it gets with reply (once only when once), counts its connections."""

    def __init__(self, sock, greeting, reply, once=False):
        self.sock = sock
        self.port = sock.getsockname()[1]
        self.greeting, self.reply, self.once = greeting, reply, once
        self.accepted = 0
        self.sock.settimeout(0.2)
        self.running = True
        threading.Thread(target=self.loop, daemon=True).start()

    def loop(self):
        while self.running:
            try:
                c, _ = self.sock.accept()
            except OSError:
                continue
            self.accepted += 1
            threading.Thread(target=self.serve, args=(c,), daemon=True).start()

    def serve(self, c):
        with c:
            c.settimeout(10)
            try:
                if self.greeting:
                    c.sendall(self.greeting)
                buf = b""
                while True:
                    data = c.recv(4096)
                    if not data:
                        return
                    buf += data
                    while b"\n" in buf:
                        _, buf = buf.split(b"\n", 1)
                        if self.reply:
                            c.sendall(self.reply)
                            if self.once:
                                self.reply = None
            except OSError:
                return

    def stop(self):
        self.running = False
        self.sock.close()


def read_all(s, timeout=10):
    """Everything until the peer closes (or the time-out)."""
    s.settimeout(timeout)
    got = b""
    try:
        while True:
            chunk = s.recv(4096)
            if not chunk:
                return got, True
            got += chunk
    except socket.timeout:
        return got, False


def read_until(s, marker, timeout=10):
    s.settimeout(timeout)
    got = b""
    while marker not in got:
        chunk = s.recv(4096)
        if not chunk:
            break
        got += chunk
    return got


def be16(v):
    return bytes([v >> 8, v & 255])


class TargetRuleAcrossNamespaces(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root for ip netns")
        tag = "%d" % (os.getpid() % 100000)
        try:
            cls.gw = NetNs("vslb-gw-" + tag)
        except OSError as e:
            raise unittest.SkipTest("ip netns unavailable: %s" % e)
        try:
            cls.lan = NetNs("vslb-lan-" + tag)
        except OSError as e:
            cls.gw.delete()
            raise unittest.SkipTest("ip netns unavailable: %s" % e)
        try:
            a, b = "vlbg" + tag, "vlbl" + tag
            r = ip("link", "add", a, "netns", cls.gw.name, "type", "veth", "peer", "name", b, "netns", cls.lan.name)
            if r.returncode != 0:
                raise unittest.SkipTest("no veth pair: " + r.stderr.strip())
            cls.gw.ip("addr", "add", GATEWAY + "/30", "dev", a)
            cls.lan.ip("addr", "add", CLIENT + "/30", "dev", b)
            cls.gw.ip("addr", "add", GATEWAY6 + "/64", "dev", a, "nodad")
            cls.lan.ip("addr", "add", CLIENT6 + "/64", "dev", b, "nodad")
            cls.gw.write_hosts(HOSTS)
            for ns, dev in ((cls.gw, a), (cls.lan, b)):
                ns.ip("link", "set", "lo", "up")
                ns.ip("link", "set", dev, "up")
        except BaseException:
            cls.lan.delete()
            cls.gw.delete()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.lan.delete()
        cls.gw.delete()

    def setUp(self):
        server = lambda: socket.create_server(("127.0.0.1", 0))  # noqa: E731
        self.banner = LineServer(self.gw.run(server), b"welcome\r\n", None)
        self.ftpd = LineServer(self.gw.run(server), b"220 fake ftp\r\n", b"331 fake wants a password\r\n")
        self.popd = LineServer(self.gw.run(server), b"+OK fake pop\r\n", b"+OK fake user\r\n")
        self.web = LineServer(self.gw.run(server), None,
                              b"HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nfake-ok", once=True)
        for s in (self.banner, self.ftpd, self.popd, self.web):
            self.addCleanup(s.stop)
        self.vs = vsharness.Instance()
        self.addCleanup(self.vs.cleanup)
        self.vs.start()
        self.vs.stop()
        self.ports = vsharness.move_ports(self.vs)
        self.configure({"telnet": self.banner.port, "ftp": self.ftpd.port, "pop3": self.popd.port})
        for args in (("add-user", "--parent", "Corporate", "--name", "lanpc", "--address", "127.0.0.1"),
                     ("add-group", "--parent", "Corporate", "--name", "vethlan", "--range", "10.213.77.0/30")):
            r = self.vs.run("admin", *args)
            self.assertEqual(r.returncode, 0, r.stderr)
        self.start()
        self.addCleanup(self.vs.stop)

    def configure(self, servers):
        text = vsharness.set_reg_value(self.vs.read("registry.reg"), vsharness.ROOT_KEY, "Flags",
                                       vsharness.le_hex(5, 2))
        for sign, port in servers.items():
            text = set_record(text, sign, "to_srv", vsharness.le_hex(port, 4))
        self.vs.write(text, "registry.reg")

    def start(self):
        self.vs.start(prefix=("ip", "netns", "exec", self.gw.name))

    def connect(self, ns, addr, proto):
        s = ns.run(socket.create_connection, (addr, self.ports[proto]), 10)
        self.addCleanup(s.close)
        return s

    def loop_records(self):
        return len(re.findall(r",Stop,[^\r\n]*" + re.escape(LOOP), audit_log(self.vs)))

    # Each scenario: (ns, addr) of the client, target host text, target port;
    # returns whether the client got the refusal (False: it was served).
    def socks4(self, ns, addr, host, port):
        s = self.connect(ns, addr, "socks")
        s.sendall(b"\x04\x01" + be16(port) + socket.inet_aton(host) + b"\x00")
        s.settimeout(10)
        reply = s.recv(8)
        self.assertEqual(len(reply), 8)
        return reply[1] == 91

    def socks4a(self, ns, addr, host, port):
        s = self.connect(ns, addr, "socks")
        s.sendall(b"\x04\x01" + be16(port) + b"\x00\x00\x00\x01\x00" + host.encode() + b"\x00")
        s.settimeout(10)
        reply = s.recv(8)
        self.assertEqual(len(reply), 8)
        return reply[1] == 91

    def socks5(self, ns, addr, host, port, by_name):
        s = self.connect(ns, addr, "socks")
        s.settimeout(10)
        s.sendall(b"\x05\x01\x00")
        self.assertEqual(s.recv(2), b"\x05\x00")
        if by_name:
            target = b"\x03" + bytes([len(host)]) + host.encode()
        else:
            target = b"\x01" + socket.inet_aton(host)
        s.sendall(b"\x05\x01\x00" + target + be16(port))
        reply = s.recv(10)
        self.assertGreaterEqual(len(reply), 2)
        self.assertIn(reply[1], (0, 2), reply)
        return reply[1] == 2

    def telnet(self, ns, addr, host, port):
        s = self.connect(ns, addr, "telnet")
        self.assertTrue(read_until(s, b"> ").endswith(b"> "))
        s.sendall(b"%s:%d\r\n" % (host.encode(), port))
        got = read_until(s, b"\n")
        if b"welcome" in got:
            return False
        rest, closed = read_all(s)
        self.assertTrue(closed, "the session ends after its refusal")
        self.assertIn(b"The gateway does not connect to itself.", got + rest)
        return True

    def ftp(self, ns, addr, host, port):
        s = self.connect(ns, addr, "ftp")
        self.assertTrue(read_until(s, b"\n").startswith(b"220"))
        s.sendall(b"USER anonymous@%s\r\n" % host.encode())
        got = read_until(s, b"\n")
        if got.startswith(b"331"):
            return False
        self.assertTrue(got.startswith(b"421 The gateway does not connect to itself."), got)
        self.assertTrue(read_all(s)[1])
        return True

    def pop3(self, ns, addr, host, port):
        s = self.connect(ns, addr, "pop3")
        self.assertEqual(read_until(s, b"\n"), b"+OK\r\n")
        s.sendall(b"USER bob#%s\r\n" % host.encode())
        got = read_until(s, b"\n")
        if got.startswith(b"+OK"):
            return False
        self.assertTrue(got.startswith(b"-ERR The gateway does not connect to itself."), got)
        self.assertTrue(read_all(s)[1])
        return True

    def http(self, ns, addr, host, port):
        s = self.connect(ns, addr, "http")
        s.sendall(b"GET http://%s:%d/x HTTP/1.1\r\nHost: x\r\n\r\n" % (host.encode(), port))
        got = read_until(s, b"fake-ok")
        if b"fake-ok" in got:
            return False
        self.assertTrue(got.startswith(b"HTTP/1.1 403 Forbidden\r\n"), got)
        self.assertIn(b"The proxy does not connect to its own addresses.", got)
        return True

    def check(self, name, scenario, ns, addr, host, port, refused):
        before = self.loop_records()
        got = scenario(ns, addr, host, port)
        self.assertEqual(got, refused, "%s to %s:%d" % (name, host, port))
        if refused:
            self.assertTrue(vsharness.wait_for(lambda: self.loop_records() > before, timeout=5),
                            "%s: no Stop record\n%s" % (name, audit_log(self.vs)[-1500:]))
        return 1 if refused else 0

    def scenarios(self):
        return [
            ("socks4", self.socks4), ("socks4a", self.socks4a),
            ("socks5 address", lambda *a: self.socks5(*a, by_name=False)),
            ("socks5 name", lambda *a: self.socks5(*a, by_name=True)),
            ("telnet", self.telnet), ("ftp", self.ftp), ("pop3", self.pop3), ("http", self.http),
        ]

    def target_for(self, name):
        """The port each step reaches 127.0.0.1 on: its own server for the
        steps whose port comes from the record, else the banner."""
        if name == "ftp":
            return self.ftpd.port
        if name == "pop3":
            return self.popd.port
        if name == "http":
            return self.web.port
        return self.banner.port

    def test_lan_client_is_refused_everywhere_and_loopback_is_served(self):
        refusals = 0
        lan = (self.lan, GATEWAY)
        for name, scenario in self.scenarios():
            # The 127.0.0.1 listener, by dotted address (and by name where a name can be given).
            hosts = ["localhost"] if name in ("socks4a", "socks5 name") else ["127.0.0.1"]
            if name in ("telnet", "ftp", "pop3", "http"):
                hosts.append("localhost")
            for host in hosts:
                refusals += self.check(name, scenario, *lan, host, self.target_for(name), True)
        # The gateway's own address on one of its listening ports.
        for name, scenario in self.scenarios():
            if name in ("ftp", "pop3"):
                continue  # their port is the record's: below
            # (SOCKS 4a and 5 by name carry the address text in their name field.)
            refusals += self.check(name, scenario, *lan, GATEWAY, self.ports["http"], True)
        for s in (self.banner, self.ftpd, self.popd, self.web):
            self.assertEqual(s.accepted, 0, "a LAN client reached a loopback listener")

        # From the gateway's own loopback the same targets work.
        local = (self.gw, "127.0.0.1")
        for name, scenario in self.scenarios():
            host = "localhost" if name in ("socks4a", "socks5 name") else "127.0.0.1"
            self.check(name, scenario, *local, host, self.target_for(name), False)
        self.assertGreater(self.banner.accepted, 0)
        for s in (self.ftpd, self.popd, self.web):
            self.assertEqual(s.accepted, 1)

        # FTP and POP3 to the gateway's own address: their records point at a listening port.
        self.vs.stop()
        self.configure({"ftp": self.ports["http"], "pop3": self.ports["http"]})
        self.start()
        for name, scenario in (("ftp", self.ftp), ("pop3", self.pop3)):
            refusals += self.check(name, scenario, *lan, GATEWAY, self.ports["http"], True)

        # One Stop record per refusal, none more (localhost has two addresses here).
        time.sleep(0.3)
        self.assertEqual(self.loop_records(), refusals, audit_log(self.vs)[-3000:])

    def test_ipv6_targets_are_refused_to_a_lan_client(self):
        named = [(n, f) for n, f in self.scenarios() if n not in ("socks4", "socks5 address")]
        refusals = 0
        lan = (self.lan, GATEWAY)
        for name, scenario in named:
            # FTP connects over IPv4 only (PORT/PASV): an IPv6-only name is not found there.
            for host in ("mapped.test",) if name == "ftp" else ("lo6.test", "mapped.test"):
                refusals += self.check(name, scenario, *lan, host, self.target_for(name), True)
            if name not in ("ftp", "pop3"):
                # The gateway's own IPv6 address on one of its listening ports.
                refusals += self.check(name, scenario, *lan, "gw6.test", self.ports["http"], True)
        for s in (self.banner, self.ftpd, self.popd, self.web):
            self.assertEqual(s.accepted, 0, "a LAN client reached a loopback listener")
        time.sleep(0.3)
        self.assertEqual(self.loop_records(), refusals, audit_log(self.vs)[-3000:])


if __name__ == "__main__":
    unittest.main()
