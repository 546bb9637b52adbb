"""The FTP proxy of the real program with pyftpdlib as the server and curl,
lftp and python's ftplib as clients: login as USER name@host, listings,
100 MB both ways in active and passive mode, the greeting, the audit, the
data listener's guard and refused PORT commands; and the same clients to a
server on ::1, which the proxy speaks EPRT and EPSV to."""
import ftplib
import hashlib
import logging
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import vsharness  # noqa: E402
from test_connect_ipv6 import have_ipv6_loopback  # noqa: E402

from pyftpdlib.authorizers import DummyAuthorizer  # noqa: E402
from pyftpdlib.handlers import FTPHandler  # noqa: E402
from pyftpdlib.ioloop import IOLoop  # noqa: E402
from pyftpdlib.servers import ThreadedFTPServer  # noqa: E402

logging.basicConfig(level=logging.WARNING)
logging.getLogger("pyftpdlib").setLevel(int(os.environ.get("VS_FTP_LOG", logging.WARNING)))

BIG = int(os.environ.get("VS_FTP_BIG_MB", "100")) * 1024 * 1024
# Outside the kernel's ephemeral range: a port the proxy picks never falls in it.
PASSIVE_PORTS = range(31000, 31100)


class Server:
    """pyftpdlib on a free loopback port; remembers the PORT lines it got,
    and every data command (word and argument)."""

    def __init__(self, root, host="127.0.0.1"):
        auth = DummyAuthorizer()
        auth.add_user("user", "secret", root, perm="elradfmw")
        seen = self.port_lines = []
        data = self.data_commands = []

        class Handler(FTPHandler):
            banner = "pyftpdlib here"

            def ftp_PORT(self, line):
                seen.append(line)
                data.append(("PORT", line))
                return FTPHandler.ftp_PORT(self, line)

            def ftp_EPRT(self, line):
                data.append(("EPRT", line))
                return FTPHandler.ftp_EPRT(self, line)

            def ftp_PASV(self, line):
                data.append(("PASV", line))
                return FTPHandler.ftp_PASV(self, line)

            def ftp_EPSV(self, line):
                data.append(("EPSV", line))
                return FTPHandler.ftp_EPSV(self, line)

        Handler.authorizer = auth
        Handler.passive_ports = PASSIVE_PORTS
        # An IOLoop of its own: close_all would otherwise close the shared one.
        # A port below the ephemeral range: tests bind it on 127.0.0.2 too,
        # where another test's connection could hold an ephemeral one.
        for attempt in range(20):
            try:
                self.server = ThreadedFTPServer((host, vsharness.free_port()), Handler, ioloop=IOLoop())
                break
            except OSError:
                if attempt == 19:
                    raise
        # Its exit event and lock are shared by the class: each server gets its own.
        self.server._exit = threading.Event()
        self.server._lock = threading.Lock()
        self.port = self.server.address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"timeout": 0.2}, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.close_all()
        self.thread.join(10)


def sha(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


class BigFiles(unittest.TestCase):
    """A served tree with a 100 MB file of random bytes, made once a class."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory(prefix="vs-ftp-")
        cls.root = os.path.join(cls.work.name, "root")
        os.mkdir(cls.root)
        os.mkdir(os.path.join(cls.root, "pub"))
        with open(os.path.join(cls.root, "pub", "readme.txt"), "w") as f:
            f.write("hello\n")
        cls.big = os.path.join(cls.root, "big.bin")
        with open(cls.big, "wb") as f:
            for _ in range(BIG // (1 << 20)):
                f.write(os.urandom(1 << 20))
        cls.big_sha = sha(cls.big)

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def log(self):
        with open(self.vs.path("Velmar-Share.log"), "rb") as f:
            return f.read().decode("latin-1")


class FtpProxy(BigFiles):
    def setUp(self):
        self.server = Server(self.root)
        self.vs = vsharness.Instance()
        self.vs.start()
        self.vs.stop()
        self.ports = vsharness.move_ports(self.vs)
        self.ftp = self.ports["ftp"]
        self.configure(passive_relay=1)
        r = self.vs.run("admin", "add-user", "--parent", "Corporate", "--name", "lanpc", "--address", "127.0.0.1")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.vs.run("admin", "set", "Corporate/lanpc", "--protocols", "all", "--audit", "all")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.vs.start()
        self.out = tempfile.TemporaryDirectory(prefix="vs-ftp-out-")

    def configure(self, passive_relay, fixed_server=""):
        text = self.vs.read("registry.reg")
        text = vsharness.set_reg_value(text, vsharness.ROOT_KEY, "Flags", vsharness.le_hex(5, 2))
        text = vsharness.set_reg_value(text, vsharness.ROOT_KEY, "Ftp passive relay",
                                       vsharness.le_hex(passive_relay, 4))
        key = vsharness.ROOT_KEY + r"\Protocols\Port_3"  # the default ftp record
        text = vsharness.set_reg_value(text, key, "to_srv", vsharness.le_hex(self.server.port, 4))
        text = vsharness.set_reg_value(text, key, "to_srv_name", '"%s"' % fixed_server)
        self.vs.write(text, "registry.reg")

    def tearDown(self):
        self.vs.stop()
        self.vs.cleanup()
        self.server.stop()
        self.out.cleanup()
        for name in os.listdir(self.root):
            if name.startswith("up"):
                os.remove(os.path.join(self.root, name))

    def curl(self, *args):
        return subprocess.run(["curl", "-s", "-S", "--max-time", "120", "-u", "user@127.0.0.1:secret", *args],
                              capture_output=True, timeout=150)

    def test_curl_in_every_mode(self):
        base = "ftp://127.0.0.1:%d/" % self.ftp
        for mode in (["--ftp-port", "-"], [], ["--disable-epsv"]):
            with self.subTest(mode=mode):
                r = self.curl(*mode, base + "pub/")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(b"readme.txt", r.stdout)
                got = os.path.join(self.out.name, "got.bin")
                r = self.curl(*mode, base + "big.bin", "-o", got)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(sha(got), self.big_sha)
                name = "up-curl-%d.bin" % len(mode)
                r = self.curl(*mode, "-T", self.big, base + name)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(sha(os.path.join(self.root, name)), self.big_sha)
        log = self.log()
        self.assertIn(",Web,lanpc,%d,ftp,127.0.0.1,USER user" % self.server.port, log)
        self.assertIn("RETR big.bin", log)
        self.assertIn("STOR up-curl-0.bin", log)
        self.assertNotIn("PASS", log)
        self.assertNotIn("secret", log)

    def test_ipv6_client_gets_epsv_and_is_told_pasv_cannot_be(self):
        # The entry for everyone else admits the IPv6 client (the tree names IPv4 clients only).
        self.vs.stop()
        r = self.vs.run("admin", "add-user", "--parent", "Corporate", "--name", "others", "--address", "0.0.0.0")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.vs.start()
        base = "ftp://[::1]:%d/" % self.ftp
        got = os.path.join(self.out.name, "got6.bin")
        r = self.curl("-6", base + "big.bin", "-o", got)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sha(got), self.big_sha)
        # A 227 answer cannot name the IPv6 address the client reached (curl
        # and ftplib never send PASV over IPv6: it is sent by hand).
        ftp = ftplib.FTP()
        ftp.connect("::1", self.ftp, timeout=20)
        ftp.login("user@127.0.0.1", "secret")
        with self.assertRaises(ftplib.error_temp) as refused:
            ftp.sendcmd("PASV")
        self.assertTrue(str(refused.exception).startswith("425"), str(refused.exception))
        self.assertIn("readme.txt", "\n".join(ftp.nlst("pub")))  # EPSV still serves
        ftp.quit()
        self.assertIn(",Web,others,%d,ftp,127.0.0.1,USER user" % self.server.port, self.log())

    def test_lftp(self):
        got = os.path.join(self.out.name, "lftp.bin")
        script = ("set net:max-retries 1; set net:timeout 20; cls pub; "
                  "get big.bin -o %s; put %s -o up-lftp.bin; bye" % (got, self.big))
        r = subprocess.run(["lftp", "-u", "user@127.0.0.1,secret", "-p", str(self.ftp), "-e", script, "127.0.0.1"],
                           capture_output=True, timeout=150, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"pub/readme.txt", r.stdout)
        self.assertEqual(sha(got), self.big_sha)
        self.assertEqual(sha(os.path.join(self.root, "up-lftp.bin")), self.big_sha)

    def test_ftplib_active_and_passive(self):
        for passive in (False, True):
            with self.subTest(passive=passive):
                ftp = ftplib.FTP()
                ftp.connect("127.0.0.1", self.ftp, timeout=30)
                self.assertEqual(ftp.getwelcome(), "220 Velmar-Share FTP server ready.")
                ftp.login("user@127.0.0.1", "secret")
                ftp.set_pasv(passive)
                self.assertEqual(ftp.nlst("pub"), ["readme.txt"])
                h = hashlib.sha256()
                ftp.retrbinary("RETR big.bin", h.update, blocksize=1 << 16)
                self.assertEqual(h.hexdigest(), self.big_sha)
                name = "up-ftplib-%d.bin" % passive
                with open(self.big, "rb") as f:
                    ftp.storbinary("STOR " + name, f, blocksize=1 << 16)
                self.assertEqual(sha(os.path.join(self.root, name)), self.big_sha)
                # The server's own greeting never came through: the next reply is the server's answer.
                self.assertTrue(ftp.sendcmd("NOOP").startswith("200"))
                ftp.quit()
        self.assertNotIn("pyftpdlib here", self.log())

    def control(self):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.ftp, timeout=10)
        ftp.login("user@127.0.0.1", "secret")
        return ftp

    def test_data_listener_takes_only_the_server(self):
        ftp = self.control()
        data = socket.socket()
        data.bind(("127.0.0.1", 0))
        data.listen(1)
        data.settimeout(1)
        port = data.getsockname()[1]
        self.assertTrue(ftp.sendcmd("PORT 127,0,0,1,%d,%d" % (port >> 8, port & 255)).startswith("200"))
        # What the server got names the proxy's listener.
        listener = [int(x) for x in self.server.port_lines[-1].split(",")]
        listener_port = listener[4] * 256 + listener[5]
        self.assertNotEqual(listener_port, port)
        # pyftpdlib connects at once: that connection, relayed, is the client's.
        legit, _ = data.accept()
        legit.close()
        intruder = socket.create_connection(("127.0.0.1", listener_port), timeout=5,
                                            source_address=("127.0.0.2", 0))
        intruder.settimeout(5)
        try:
            self.assertIn(intruder.recv(10), (b"",))
        except ConnectionResetError:
            pass
        intruder.close()
        with self.assertRaises(socket.timeout):
            data.accept()
        data.close()

        # A privileged data port is refused by the proxy; nothing reaches the server.
        before = len(self.server.port_lines)
        with self.assertRaises(ftplib.error_perm) as e:
            ftp.sendcmd("PORT 127,0,0,1,0,22")
        self.assertEqual(str(e.exception), "500 Illegal PORT command")
        self.assertEqual(len(self.server.port_lines), before)
        with self.assertRaises(ftplib.error_perm) as e:
            ftp.sendcmd("EPRT |1|127.0.0.1|5000|")
        self.assertTrue(str(e.exception).startswith("522"))
        ftp.quit()

    def test_passive_reply_relayed_unchanged_when_the_relay_is_off(self):
        ftp = self.control()
        reply = ftp.sendcmd("PASV")
        port = ftplib.parse227(reply)[1]
        self.assertNotIn(port, PASSIVE_PORTS)  # ours
        ftp.quit()

        self.vs.stop()
        self.configure(passive_relay=0)
        self.vs.start()
        ftp = self.control()
        host, port = ftplib.parse227(ftp.sendcmd("PASV"))
        self.assertIn(port, PASSIVE_PORTS)  # the server's own
        ftp.quit()

    def test_fixed_target_port_is_relayed_untouched(self):
        self.vs.stop()
        self.configure(passive_relay=1, fixed_server="127.0.0.1")
        self.vs.start()
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.ftp, timeout=10)
        self.assertEqual(ftp.getwelcome(), "220 pyftpdlib here")  # the server's own greeting
        ftp.login("user", "secret")  # no name@host splitting needed
        data = socket.socket()
        data.bind(("127.0.0.1", 0))
        data.listen(1)
        data.settimeout(5)
        port = data.getsockname()[1]
        ftp.sendcmd("PORT 127,0,0,1,%d,%d" % (port >> 8, port & 255))
        self.assertEqual(self.server.port_lines[-1], "127,0,0,1,%d,%d" % (port >> 8, port & 255))  # not rewritten
        data.accept()[0].close()
        data.close()
        host, pport = ftplib.parse227(ftp.sendcmd("PASV"))
        self.assertIn(pport, PASSIVE_PORTS)  # the server's own reply
        ftp.quit()

    def test_passive_data_goes_to_the_server_not_to_the_announced_host(self):
        # A 227 reply naming another host (a server behind NAT, or one aiming
        # the proxy elsewhere): only its port is followed.
        self.server.server.handler.masquerade_address = "127.0.0.9"
        ftp = self.control()
        lines = []
        ftp.retrlines("LIST /pub", lines.append)
        self.assertTrue(any("readme.txt" in line for line in lines), lines)
        ftp.quit()

    def test_multi_line_greeting_with_plain_lines_is_dropped_whole(self):
        # A greeting may carry lines without the code between "220-" and
        # "220 ": none of it may reach the client, or its replies slip by one.
        self.server.server.handler.banner = ("welcome to the test server, whose banner is long enough to be "
                                             "sent on several lines\r\nplain line two\r\n 3 more")
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.ftp, timeout=10)
        self.assertEqual(ftp.getwelcome(), "220 Velmar-Share FTP server ready.")
        self.assertTrue(ftp.login("user@127.0.0.1", "secret").startswith("230"))
        self.assertTrue(ftp.pwd().startswith("/"))
        ftp.quit()

    def test_a_second_user_stays_with_the_first_server(self):
        # Something on another host at the same port, recording connections.
        other = socket.create_server(("127.0.0.2", self.server.port))
        other.settimeout(0.5)
        self.addCleanup(other.close)
        ftp = self.control()
        self.assertTrue(ftp.sendcmd("USER user@127.0.0.2").startswith("331"))
        self.assertTrue(ftp.sendcmd("PASS secret").startswith("230"))
        # Replies still pair with their commands: no second greeting slipped in.
        self.assertTrue(ftp.sendcmd("NOOP").startswith("200"))
        self.assertTrue(ftp.pwd().startswith("/"))
        ftp.quit()
        with self.assertRaises(socket.timeout):
            other.accept()

    def test_commands_sent_with_user_wait_for_the_greeting(self):
        with socket.create_connection(("127.0.0.1", self.ftp), timeout=10) as s:
            f = s.makefile("rb")
            self.assertEqual(f.readline(), b"220 Velmar-Share FTP server ready.\r\n")
            s.sendall(b"USER user@127.0.0.1\r\nPASS secret\r\nPWD\r\nNOOP\r\n")
            self.assertTrue(f.readline().startswith(b"331"))
            self.assertTrue(f.readline().startswith(b"230"))
            self.assertTrue(f.readline().startswith(b"257"))
            self.assertTrue(f.readline().startswith(b"200"))
            s.sendall(b"QUIT\r\n")
            self.assertTrue(f.readline().startswith(b"221"))
        self.assertIn("USER user", self.log())
        self.assertNotIn("secret", self.log())

    def test_commands_piling_up_before_a_silent_greeting_end_the_session(self):
        silent = socket.create_server(("127.0.0.2", self.server.port))  # accepts, never greets
        self.addCleanup(silent.close)
        with socket.create_connection(("127.0.0.1", self.ftp), timeout=10) as s:
            f = s.makefile("rb")
            self.assertEqual(f.readline(), b"220 Velmar-Share FTP server ready.\r\n")
            try:
                s.sendall(b"USER user@127.0.0.2\r\n" + b"NOOP\r\n" * 20000)
            except OSError:
                pass  # closed while still sending
            self.assertTrue(f.readline().startswith(b"421"))
            self.assertEqual(f.readline(), b"")

    def test_user_without_host_closes_the_session(self):
        with socket.create_connection(("127.0.0.1", self.ftp), timeout=5) as s:
            f = s.makefile("rb")
            self.assertEqual(f.readline(), b"220 Velmar-Share FTP server ready.\r\n")
            s.sendall(b"USER anonymous\r\n")
            self.assertEqual(f.readline(), b"")


def listens_on_ipv6(port):
    """Whether an IPv6 socket listens on port (a dual-stack listener does)."""
    with open("/proc/net/tcp6") as f:
        next(f)
        return any(line.split()[3] == "0A" and int(line.split()[1].rsplit(":", 1)[1], 16) == port for line in f)


class FtpProxyToIpv6Server(BigFiles):
    """Clients on IPv4 (PORT/PASV or EPSV as they like) to a server on ::1:
    the server hears only EPRT and EPSV, and the files arrive whole."""

    def setUp(self):
        if not have_ipv6_loopback():
            self.skipTest("no IPv6 loopback on this machine")
        self.server = Server(self.root, "::1")
        self.addCleanup(self.server.stop)
        self.vs = vsharness.Instance()
        self.addCleanup(self.vs.cleanup)
        self.vs.start()
        self.vs.stop()
        self.ftp = vsharness.move_ports(self.vs)["ftp"]
        text = self.vs.read("registry.reg")
        text = vsharness.set_reg_value(text, vsharness.ROOT_KEY, "Flags", vsharness.le_hex(5, 2))
        key = vsharness.ROOT_KEY + r"\Protocols\Port_3"  # the default ftp record
        text = vsharness.set_reg_value(text, key, "to_srv", vsharness.le_hex(self.server.port, 4))
        self.vs.write(text, "registry.reg")
        r = self.vs.run("admin", "add-user", "--parent", "Corporate", "--name", "lanpc", "--address", "127.0.0.1")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.vs.run("admin", "set", "Corporate/lanpc", "--protocols", "all", "--audit", "all")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.vs.start()
        self.addCleanup(self.vs.stop)
        out = tempfile.TemporaryDirectory(prefix="vs-ftp-out-")
        self.addCleanup(out.cleanup)
        self.out = out.name
        self.addCleanup(self.remove_uploads)

    def remove_uploads(self):
        for name in os.listdir(self.root):
            if name.startswith("up"):
                os.remove(os.path.join(self.root, name))

    def assert_extended_only(self):
        words = {word for word, _ in self.server.data_commands}
        self.assertTrue(words, "no data command reached the server")
        self.assertLessEqual(words, {"EPRT", "EPSV"}, self.server.data_commands)
        for word, line in self.server.data_commands:
            if word == "EPRT":
                self.assertTrue(line.startswith("|2|::1|"), line)  # the listener beside the server connection
            else:
                self.assertEqual(line, "")  # plain EPSV: the server's own family

    def transfer_both_ways(self, tag, get, put):
        got = os.path.join(self.out, tag + ".bin")
        r = get(got)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sha(got), self.big_sha)
        name = "up-%s.bin" % tag
        r = put(name)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sha(os.path.join(self.root, name)), self.big_sha)

    def test_curl_in_every_mode(self):
        # curl's -u would split "user@::1:secret" at its first colon: the URL carries it encoded.
        base = "ftp://user%%40%%3A%%3A1:secret@127.0.0.1:%d/" % self.ftp
        for mode in (["--ftp-port", "-"], [], ["--disable-epsv"]):
            with self.subTest(mode=mode):
                def curl(*args):
                    return subprocess.run(["curl", "-s", "-S", "--max-time", "120", *mode, *args],
                                          capture_output=True, timeout=150)
                r = curl(base + "pub/")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(b"readme.txt", r.stdout)
                self.transfer_both_ways("curl%d" % len(mode), lambda got: curl(base + "big.bin", "-o", got),
                                        lambda name: curl("-T", self.big, base + name))
        self.assert_extended_only()
        self.assertEqual({w for w, _ in self.server.data_commands}, {"EPRT", "EPSV"})
        log = self.log()
        self.assertIn(",Web,lanpc,%d,ftp,::1,USER user" % self.server.port, log)
        self.assertIn("RETR big.bin", log)
        self.assertNotIn("secret", log)

    def test_lftp_passive_and_active(self):
        for passive in ("on", "off"):
            with self.subTest(passive=passive):
                def lftp(commands):
                    script = ("set net:max-retries 1; set net:timeout 20; set ftp:passive-mode %s; %s; bye"
                              % (passive, commands))
                    return subprocess.run(["lftp", "-u", "user@::1,secret", "-p", str(self.ftp), "-e", script,
                                           "127.0.0.1"], capture_output=True, timeout=150, stdin=subprocess.DEVNULL)
                r = lftp("cls pub")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(b"pub/readme.txt", r.stdout)
                self.transfer_both_ways("lftp-" + passive, lambda got: lftp("get big.bin -o " + got),
                                        lambda name: lftp("put %s -o %s" % (self.big, name)))
        self.assert_extended_only()

    def test_client_on_ipv6(self):
        # An IPv6 client is admitted by the entry for everyone else (the tree
        # has no IPv6 items) and speaks EPRT and EPSV to the proxy.
        self.vs.stop()
        for args in (["add-user", "--parent", "Corporate", "--name", "others", "--address", "0.0.0.0"],
                     ["set", "Corporate/others", "--protocols", "all"]):
            r = self.vs.run("admin", *args)
            self.assertEqual(r.returncode, 0, r.stderr)
        self.vs.start()
        if not listens_on_ipv6(self.ftp):
            self.skipTest("the program's listeners take IPv4 clients only")
        base = "ftp://user%%40%%3A%%3A1:secret@[::1]:%d/" % self.ftp
        for mode in (["--ftp-port", "-"], []):
            with self.subTest(client="curl", mode=mode):
                def curl(*args):
                    return subprocess.run(["curl", "-6", "-s", "-S", "--max-time", "120", *mode, *args],
                                          capture_output=True, timeout=150)
                self.transfer_both_ways("curl6-%d" % len(mode), lambda got: curl(base + "big.bin", "-o", got),
                                        lambda name: curl("-T", self.big, base + name))
        for passive in ("on", "off"):
            with self.subTest(client="lftp", passive=passive):
                def lftp(commands):
                    script = ("set net:max-retries 1; set net:timeout 20; set ftp:passive-mode %s; %s; bye"
                              % (passive, commands))
                    return subprocess.run(["lftp", "-u", "user@::1,secret", "-p", str(self.ftp), "-e", script,
                                           "::1"], capture_output=True, timeout=150, stdin=subprocess.DEVNULL)
                self.transfer_both_ways("lftp6-" + passive, lambda got: lftp("get big.bin -o " + got),
                                        lambda name: lftp("put %s -o %s" % (self.big, name)))
        self.assert_extended_only()
        self.assertIn(",Web,others,%d,ftp,::1,USER user" % self.server.port, self.log())

    def test_ftplib_active_and_passive(self):
        # ftplib on IPv4 speaks only PORT and PASV; a bracketed address is taken too.
        for passive, user in ((False, "user@::1"), (True, "user@[::1]")):
            with self.subTest(passive=passive):
                ftp = ftplib.FTP()
                ftp.connect("127.0.0.1", self.ftp, timeout=30)
                self.assertEqual(ftp.getwelcome(), "220 Velmar-Share FTP server ready.")
                ftp.login(user, "secret")
                ftp.set_pasv(passive)
                self.assertEqual(ftp.nlst("pub"), ["readme.txt"])
                h = hashlib.sha256()
                ftp.retrbinary("RETR big.bin", h.update, blocksize=1 << 16)
                self.assertEqual(h.hexdigest(), self.big_sha)
                self.assertTrue(ftp.sendcmd("NOOP").startswith("200"))
                ftp.quit()
        self.assert_extended_only()
        self.assertNotIn("pyftpdlib here", self.log())


if __name__ == "__main__":
    unittest.main()
