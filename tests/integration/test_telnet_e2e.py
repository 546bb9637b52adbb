"""The telnet port through the real program: the host prompt typed key by
key (a real telnet client in a pty, and raw keystrokes), host:port, the empty
line, a whole line at once, an overlong line, an IPv6 target in brackets."""
import os
import pty
import select
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from test_proxy_e2e import wait_for  # noqa: E402
from test_relays_e2e import audit_log, configured_instance  # noqa: E402


class Banner:
    """A TCP server that greets with its port and echoes lines."""

    def __init__(self, host="127.0.0.1"):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.create_server((host, 0), family=family)
        self.port = self.sock.getsockname()[1]
        self.sock.settimeout(0.2)
        self.accepted = 0
        self.running = True
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while self.running:
            try:
                c, _ = self.sock.accept()
            except OSError:
                continue
            self.accepted += 1
            threading.Thread(target=self.serve, args=(c,), daemon=True).start()

    def serve(self, c):
        with c:
            c.sendall(b"welcome-from-%d\r\n" % self.port)
            c.settimeout(10)
            try:
                while True:
                    data = c.recv(1000)
                    if not data:
                        return
                    c.sendall(b"echo:" + data)
            except OSError:
                return

    def stop(self):
        self.running = False
        self.sock.close()


def read_until(s, marker, timeout=10):
    s.settimeout(timeout)
    got = b""
    while marker not in got:
        chunk = s.recv(4096)
        if not chunk:
            break
        got += chunk
    return got


class TelnetEndToEnd(unittest.TestCase):
    def setUp(self):
        self.server = Banner()
        self.other = Banner()
        self.addCleanup(self.server.stop)
        self.addCleanup(self.other.stop)
        self.vs, self.ports = configured_instance(self, servers=[("telnet", self.server.port)])
        self.telnet = self.ports["telnet"]

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.telnet), timeout=10)
        self.addCleanup(s.close)
        self.assertTrue(read_until(s, b"> ").endswith(b"> "))
        return s

    def test_keystrokes_reach_the_records_port(self):
        s = self.connect()
        echoed = b""
        for key in [b"l", b"o", b"c", b"a", b"l", b"h", b"o", b"s", b"s", b"\b", b"t"]:
            s.send(key)
            echoed += read_until(s, b"\b \b" if key == b"\b" else key)
        self.assertEqual(echoed, b"localhoss\b \bt")
        s.send(b"\r")
        self.assertIn(b"welcome-from-%d" % self.server.port, read_until(s, b"welcome"))
        s.sendall(b"ls\r\n")
        self.assertIn(b"echo:ls", read_until(s, b"echo:ls"))
        expected = "Web,lanpc,%d,telnet,localhost,CONNECT" % self.server.port
        self.assertTrue(wait_for(lambda: expected in audit_log(self.vs)), audit_log(self.vs)[-2000:])

    def test_host_and_port_empty_line_and_whole_line(self):
        s = self.connect()
        s.send(b"\r")
        self.assertEqual(read_until(s, b"> "), b"\r\nVelmar-Share> ")
        self.assertEqual(self.server.accepted + self.other.accepted, 0)
        for key in b"127.0.0.1:%d" % self.other.port:
            s.send(bytes([key]))
            read_until(s, bytes([key]))
        s.send(b"\r\n")
        self.assertIn(b"welcome-from-%d" % self.other.port, read_until(s, b"welcome"))
        s2 = self.connect()
        s2.sendall(b"localhost\r\n")
        self.assertIn(b"welcome-from-%d" % self.server.port, read_until(s2, b"welcome"))

    def test_ipv6_target_typed_or_sent_as_a_line(self):
        try:
            six = Banner("::1")
        except OSError:
            self.skipTest("no IPv6 loopback on this machine")
        self.addCleanup(six.stop)
        s = self.connect()
        for key in b"[::1]:%d" % six.port:
            s.send(bytes([key]))
            read_until(s, bytes([key]))
        s.send(b"\r")
        self.assertIn(b"welcome-from-%d" % six.port, read_until(s, b"welcome"))
        s.sendall(b"ls\r\n")
        self.assertIn(b"echo:ls", read_until(s, b"echo:ls"))
        s2 = self.connect()
        s2.sendall(b"[::1]:%d\r\n" % six.port)
        self.assertIn(b"welcome-from-%d" % six.port, read_until(s2, b"welcome"))
        self.assertEqual(six.accepted, 2)
        expected = "Web,lanpc,%d,telnet,::1,CONNECT" % six.port
        self.assertTrue(wait_for(lambda: expected in audit_log(self.vs)), audit_log(self.vs)[-2000:])

    def test_a_refused_target_ends_the_session_with_its_reason(self):
        # Once a session sat silent for hours after the loop rule refused its host.
        s = self.connect()
        s.sendall(b"127.0.0.1:%d\r\n" % self.telnet)
        got = b""
        s.settimeout(10)
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
        self.assertEqual(got, b"\r\nThe gateway does not connect to itself.\r\n")
        record = "Stop,127.0.0.1,%d,telnet, ,SECURITY: Loop on network card broken" % self.telnet
        self.assertTrue(wait_for(lambda: record in audit_log(self.vs)), audit_log(self.vs)[-2000:])
        self.assertEqual(audit_log(self.vs).count(record), 1)
        # A port that does not exist is asked for again, not wrapped to one that does.
        s = self.connect()
        s.sendall(b"127.0.0.1:%d\r\n" % (self.server.port + 65536))
        self.assertEqual(read_until(s, b"> "), b"\r\nBad port.\r\nVelmar-Share> ")
        self.assertEqual(self.server.accepted, 0)

    def test_overlong_line_rings_and_the_session_lives(self):
        s = self.connect()
        for _ in range(300):
            s.send(b"a")
        got = b""
        end = time.monotonic() + 10
        while got.count(b"a") + got.count(b"\a") < 300 and time.monotonic() < end:
            got += s.recv(4096)
        self.assertEqual(got.count(b"a"), 255)
        self.assertEqual(got.count(b"\a"), 45)
        # Backspaces make room again; the session is still at its prompt.
        s.sendall(b"\b")
        self.assertEqual(read_until(s, b"\b \b"), b"\b \b")

    def test_fixed_target_connects_at_once_with_its_record(self):
        vs, ports = configured_instance(self, servers=[("telnet", self.other.port)],
                                        records=[("telnet", "to_srv_name", '"127.0.0.1"')])
        s = socket.create_connection(("127.0.0.1", ports["telnet"]), timeout=10)
        self.addCleanup(s.close)
        # No prompt: the server's own greeting comes first.
        self.assertTrue(read_until(s, b"\r\n").startswith(b"welcome-from-%d" % self.other.port))
        expected = " ,lanpc,%d,telnet,127.0.0.1,CONNECT" % self.other.port
        self.assertTrue(wait_for(lambda: expected in audit_log(vs)), audit_log(vs)[-2000:])

    def test_real_telnet_client_in_a_pty(self):
        pid, fd = pty.fork()
        if pid == 0:
            os.execvp("telnet", ["telnet"])
        self.addCleanup(lambda: (os.kill(pid, 9), os.waitpid(pid, 0)))
        out = b""

        def expect(marker, timeout=10):
            nonlocal out
            end = time.monotonic() + timeout
            while marker not in out and time.monotonic() < end:
                r, _, _ = select.select([fd], [], [], 0.2)
                if r:
                    try:
                        out += os.read(fd, 4096)
                    except OSError:
                        break
            return marker in out

        self.assertTrue(expect(b"telnet>"))
        os.write(fd, b"open 127.0.0.1 %d\n" % self.telnet)
        self.assertTrue(expect(b"Share> "), out)
        # Character mode: every key goes out as it is typed.
        os.write(fd, b"\x1d")
        self.assertTrue(expect(b"telnet> ", 5), out)
        os.write(fd, b"mode character\n")
        time.sleep(0.3)
        for key in [b"l", b"o", b"c", b"a", b"l", b"h", b"o", b"s", b"s", b"\b", b"t"]:
            os.write(fd, key)
            time.sleep(0.05)
        os.write(fd, b"\r")
        self.assertTrue(expect(b"welcome-from-%d" % self.server.port), out)


if __name__ == "__main__":
    unittest.main()
