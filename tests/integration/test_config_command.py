"""`admin config`: the Preferences settings headless, with the pages' checks,
the store left untouched by a refusal, and a running program that follows."""
import fcntl
import os
import re
import select
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import vsharness  # noqa: E402
from test_proxy_e2e import Origin, curl, wait_for  # noqa: E402


def reg_value(text, key_suffix, name):
    m = re.search(re.escape("[" + vsharness.ROOT_KEY + key_suffix + "]") + r'\r\n(?:.+\r\n)*?"' +
                  re.escape(name) + r'"=(.*)\r\n', text)
    return m.group(1) if m else None


class ConfigCommand(unittest.TestCase):
    def setUp(self):
        self.vs = vsharness.Instance()
        os.remove(self.vs.path("registry.reg"))  # a new home

    def tearDown(self):
        self.vs.cleanup()

    def config(self, *args):
        return self.vs.run("admin", "config", *args)

    def test_refusals_give_the_pages_messages_and_leave_the_file_alone(self):
        r = self.config("show")
        self.assertEqual(r.returncode, 0, r.stderr)
        # A new home without a phone book starts on the LAN, and says so once.
        self.assertIn('"Internet connection via LAN" set', r.stderr)
        self.assertIn("Internet connection via LAN: on", r.stdout)
        before = self.vs.read("registry.reg")
        refusals = [
            (["set", "Number of Attempt", "6"], "Please enter an integer between 1 and 5."),
            (["set", "Auto disconnect after", "61"], "Please enter an integer between 0 and 60."),
            (["set", "SMTP Server", "s" * 30], "Please enter no more than 29 characters."),
            (["set", "Provider", "p" * 31], "longer than the 30 characters"),
            (["set", "Limit the amount of cache data in", "4097"], "Please enter an integer between 1 and 4096."),
            (["set", "send and receive email every", "0"], "Please enter an integer between 1 and 1440."),
            (["set", "has been closed for", "1441"], "Please enter an integer between 1 and 1440."),
            (["set", "olther than", "0"], "Please enter an integer between 1 and 255."),
            (["set", "Use cache", "maybe"], "Please enter on or off."),
            (["set", "Primary address", "10.0.0"], "four numbers"),
            # All or nothing: the good first pair is not saved either.
            (["set", "Use cache", "on", "Number of Attempt", "0"], "Please enter an integer between 1 and 5."),
            (["ports", "add", "http", "--port", "23"], "Listen port 23 already in use !"),
            (["ports", "add", "http", "--port", "8080", "--server-port", "0"], "both ports must be set"),
            (["ports", "add", "http", "--port", "70000"], "Please enter an integer between 0 and 65535."),
            (["ports", "add", "http", "--port", "8080", "--udp"], "only generic"),
        ]
        for args, message in refusals:
            r = self.config(*args)
            self.assertNotEqual(r.returncode, 0, args)
            self.assertIn(message, r.stderr, args)
            self.assertEqual(self.vs.read("registry.reg"), before, args)

    def test_a_change_waits_for_the_windows_lock_and_then_refuses(self):
        self.assertEqual(self.config("show").returncode, 0)
        before = self.vs.read("registry.reg")
        # The window's Preferences holds this lock while it writes the file.
        with open(self.vs.path("registry.reg.lock"), "a") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            r = self.config("set", "SMTP Server", "smtp.cli")
            self.assertEqual(r.returncode, 1)
            self.assertIn("another program is changing", r.stderr)
            self.assertEqual(self.vs.read("registry.reg"), before)
            self.assertEqual(self.config("show", "SMTP Server").returncode, 0, "reading needs no lock")
        r = self.config("set", "SMTP Server", "smtp.cli")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("smtp.cli", self.config("show", "SMTP Server").stdout)

    def test_advanced_values_take_their_ranges_and_refuse_the_rest(self):
        # (name, value, registry key, registry value name, stored form, shown value)
        accepted = [
            ("Connect ports", " 443,8443 ", "", "Connect ports", '"443, 8443"', "443, 8443"),
            ("connect-ports", "", "", "Connect ports", '""', ""),
            ("Ftp passive relay", "off", "", "Ftp passive relay", "hex:00,00,00,00", "off"),
            ("ftp_passive_relay", "yes", "", "Ftp passive relay", "hex:01,00,00,00", "on"),
            ("max_sessions", "100000", r"\Sessions", "max_sessions", "hex:a0,86,01,00", "100000"),
            ("max-sessions", "0", r"\Sessions", "max_sessions", "hex:00,00,00,00", "0"),
            ("idle_first", "0", r"\Sessions", "idle_first", "hex:00,00,00,00", "0"),
            ("head_timeout", "45", r"\Sessions", "head_timeout", "hex:2d,00,00,00", "45"),
            ("max_per_client", "40", r"\Sessions", "max_per_client", "hex:28,00,00,00", "40"),
            ("idle_http", "604800", r"\Sessions", "idle_http", "hex:80,3a,09,00", "604800"),
            ("idle_other", "60", r"\Sessions", "idle_other", "hex:3c,00,00,00", "60"),
            ("mail_sessions", "1000", r"\MailServer", "sessions", "hex:e8,03", "1000"),
            ("max_message_kb", "1", r"\MailServer", "max_message_kb", "hex:01,00,00,00", "1"),
            ("intranet_ipv6", "FD00:0::/16", "", "intranet_ipv6", '"fd00::/16"', "fd00::/16"),
            ("intranet_ipv6", "fd00::1-fd00::9", "", "intranet_ipv6", '"fd00::1-fd00::9"', "fd00::1-fd00::9"),
            ("intranet_ipv6", "", "", "intranet_ipv6", '""', ""),
        ]
        for name, value, key, reg_name, stored, shown in accepted:
            r = self.config("set", name, value)
            self.assertEqual(r.returncode, 0, (name, r.stderr))
            self.assertEqual(reg_value(self.vs.read("registry.reg"), key, reg_name), stored, name)
            self.assertEqual(self.config("show", name).stdout, shown + "\n", name)
        self.assertIn("Advanced (no Preferences page)\n  Connect ports: ", self.config("show").stdout)
        before = self.vs.read("registry.reg")
        port_message = "is not a port: please enter ports between 1 and 65535, separated by commas"
        refused = [
            ("Connect ports", "443,,8443", '"" ' + port_message),
            ("Connect ports", "0", '"0" ' + port_message),
            ("Connect ports", "443, 65536", '" 65536" ' + port_message),
            ("Connect ports", "https", '"https" ' + port_message),
            ("Connect ports", "443;8443", port_message),
            ("Connect ports", ", ".join(["8443"] * 60), "Please enter no more than 254 characters."),
            ("Ftp passive relay", "sometimes", "Please enter on or off."),
            ("max_sessions", "100001", "Please enter an integer between 0 and 100000."),
            ("max_sessions", "-1", "Please enter an integer between 0 and 100000."),
            ("idle_first", "604801", "Please enter an integer between 0 and 604800."),
            ("head_timeout", "604801", "Please enter an integer between 0 and 604800."),
            ("max_per_client", "100001", "Please enter an integer between 0 and 100000."),
            ("idle_http", "15m", "Please enter an integer."),
            ("idle_other", "", "Please enter an integer."),
            ("mail_sessions", "0", "Please enter an integer between 1 and 1000."),
            ("max_message_kb", "1048577", "Please enter an integer between 1 and 1048576."),
            ("intranet_ipv6", "10.0.0.0/8", '"10.0.0.0/8" is an IPv4 range; this setting holds the IPv6 one'),
            ("intranet_ipv6", "fd00::1/16", '"fd00::1/16" is not an IPv6 range'),
            ("intranet_ipv6", "fd00::9-fd00::1", '"fd00::9-fd00::1" is not an IPv6 range'),
        ]
        for name, value, message in refused:
            # Paired with a good value first: all or nothing.
            r = self.config("set", "idle_first", "30", name, value)
            self.assertEqual(r.returncode, 1, (name, value))
            self.assertIn(message, r.stderr, (name, value))
            self.assertEqual(self.vs.read("registry.reg"), before, (name, value))

    def test_a_new_home_with_a_phone_book_dials_on_demand(self):
        other = vsharness.Instance()
        try:
            os.remove(other.path("registry.reg"))
            with open(other.path("phonebook.ini"), "w") as f:
                f.write("")
            os.chmod(other.path("phonebook.ini"), 0o600)
            r = other.run("admin", "config", "show", "Internet connection via LAN")
            self.assertEqual(r.stdout, "off\n", r.stderr)
        finally:
            other.cleanup()

    def test_settings_reach_the_store_in_their_registry_form(self):
        r = self.config("set", "Internet connection via LAN", "off", "Auto disconnect after", "off",
                        "Number of Attempt", "3", "Primary DNS Server", "10.1.2.3",
                        "use-cache", "on", "Limit the amount of cache data in", "4096",
                        "Check the presence of new page on server only if", "off",
                        "Primary address", "192.168.0.1", "Final Address", "192.168.0.254",
                        "Put log on file", "off")
        self.assertEqual(r.returncode, 0, r.stderr)
        text = self.vs.read("registry.reg")
        self.assertEqual(reg_value(text, "", "Timeout"), "hex:00,00,00,00")
        self.assertEqual(reg_value(text, "", "Retry call"), "hex:03")
        self.assertEqual(reg_value(text, "", "Flags"), "hex:01,00")
        self.assertEqual(reg_value(text, "", "DNS server"), '"10.1.2.3"')
        self.assertEqual(reg_value(text, "", "Kbytes cache"), "hex:00,00,40,00")
        self.assertEqual(reg_value(text, "", "flags cache"), "hex:3f,00")
        self.assertEqual(reg_value(text, "", "intranet_first"), "hex:01,00,a8,c0")
        self.assertEqual(reg_value(text, "", "Path log file"), '""')
        self.assertEqual(self.config("show", "auto-disconnect-after").stdout, "0\n")
        # "Put log on file" with no path proposes the audit file in the home.
        self.assertEqual(self.config("set", "Put log on file", "on").returncode, 0)
        self.assertEqual(self.config("show", "Audit file").stdout.strip(),
                         os.path.join(self.vs.home, "Velmar-Share.log"))
        # Stored relative to the home: a copied home writes its own log.
        self.assertEqual(reg_value(self.vs.read("registry.reg"), "", "Path log file"), '"Velmar-Share.log"')
        with tempfile.TemporaryDirectory(prefix="vs-copy-") as base:
            copy = os.path.join(base, "home")
            subprocess.run(["cp", "-a", self.vs.home, copy], check=True)
            before = os.path.getsize(self.vs.path("Velmar-Share.log")) if os.path.exists(
                self.vs.path("Velmar-Share.log")) else 0
            r = subprocess.run([vsharness.BINARY, "--home", copy, "admin", "add-group", "--parent", "Corporate",
                                "--name", "copied"], capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(os.path.join(copy, "Velmar-Share.log"), "rb") as f:
                self.assertIn(b"SYSTEM: admin add-group", f.read())
            after = os.path.getsize(self.vs.path("Velmar-Share.log")) if os.path.exists(
                self.vs.path("Velmar-Share.log")) else 0
            self.assertEqual(after, before, "nothing written into the original home's log")

    def test_ports_follow_the_dialog_rules(self):
        self.assertEqual(self.config("ports", "add", "dns", "--port", "5353").returncode, 0)
        r = self.config("ports", "add", "generic", "--udp", "--port", "2001", "--server", "10.0.0.9")
        self.assertEqual(r.returncode, 0, r.stderr)
        text = self.vs.read("registry.reg")
        self.assertEqual(reg_value(text, r"\Protocols\Port_11", "type"), "hex:00,41")
        self.assertEqual(reg_value(text, r"\Protocols\Port_12", "type"), "hex:00,50")
        self.assertEqual(reg_value(text, r"\Protocols\Port_12", "flags"), "hex:02,00")
        r = self.config("ports", "add", "http", "--port", "2001")
        self.assertIn("Listen port 2001 already in use !", r.stderr)
        for port in range(9001, 9008):
            self.assertEqual(self.config("ports", "add", "generic", "--port", str(port)).returncode, 0)
        before = self.vs.read("registry.reg")
        r = self.config("ports", "add", "generic", "--port", "9100")
        self.assertEqual(r.returncode, 1)
        self.assertIn("all 20 protocol records are in use", r.stderr)
        self.assertEqual(self.vs.read("registry.reg"), before)
        # Removing the first record moves the others up, in their order.
        self.assertEqual(self.config("ports", "remove", "1").returncode, 0)
        rows = [line.split()[:3] for line in self.config("ports").stdout.splitlines()[1:]]
        self.assertEqual(rows[0], ["1", "telnet", "23"])
        self.assertEqual(len(rows), 19)
        # Another protocol brings its own defaults.
        self.assertEqual(self.config("ports", "modify", "1", "--protocol", "ftp").returncode, 1)  # 21 is taken
        r = self.config("ports", "modify", "3", "--protocol", "nntp", "--port", "1119")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("1119   tcp   (each request):119", self.config("ports").stdout)


class RunningProgram(unittest.TestCase):
    def setUp(self):
        self.origin = Origin(os.path.dirname(__file__))
        self.vs = vsharness.Instance()
        self.assertEqual(self.vs.run("admin", "config", "set", "Internet connection via LAN", "on").returncode, 0)
        self.ports = {}
        rows = self.vs.run("admin", "config", "ports").stdout.splitlines()[1:]
        # The dialog refuses a port another record holds, bound or not.
        taken = set(self.vs.ports.values())
        for row in rows:
            n, name = row.split()[:2]
            port = vsharness.free_port(socket.SOCK_DGRAM if name == "dns" else socket.SOCK_STREAM)
            while port in taken:
                port = vsharness.free_port(socket.SOCK_DGRAM if name == "dns" else socket.SOCK_STREAM)
            taken.add(port)
            r = self.vs.run("admin", "config", "ports", "modify", n, "--port", str(port))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.ports[name] = port
        r = self.vs.run("admin", "add-user", "--parent", "Corporate", "--name", "lanpc", "--address", "127.0.0.1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.vs.start()

    def tearDown(self):
        self.vs.stop()
        self.vs.cleanup()
        self.origin.stop()

    def test_the_http_proxy_moves_to_another_port_without_a_restart(self):
        url = "http://127.0.0.1:%d/vsharness.py" % self.origin.port
        old = self.ports["http"]
        self.assertEqual(curl(old, url).returncode, 0)
        # A session accepted on the old port stays open across the change. Its
        # first bytes go out now: the port accepts a client once it has spoken.
        held = socket.create_connection(("127.0.0.1", old))
        held.sendall(b"GET ")
        new = vsharness.free_port()
        r = self.vs.run("admin", "config", "ports", "modify", "1", "--port", str(new))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(wait_for(lambda: curl(new, url).returncode == 0, timeout=5))
        self.assertNotEqual(curl(old, url).returncode, 0, "the old port is closed")
        # Records moving up under it (http removed and added again at the end)
        # do not reach the running session either.
        for args in (["remove", "1"], ["add", "http", "--port", str(new)]):
            r = self.vs.run("admin", "config", "ports", *args)
            self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(wait_for(lambda: curl(new, url).returncode == 0, timeout=5))
        held_url = "http://127.0.0.1:%d/test_config_command.py" % self.origin.port
        held.sendall(b"%s HTTP/1.0\r\n\r\n" % held_url.encode())
        held.settimeout(10)
        answer = b""
        while True:
            chunk = held.recv(65536)
            if not chunk:
                break
            answer += chunk
        held.close()
        self.assertTrue(answer.startswith(b"HTTP/1.0 200"), answer[:200])
        audited = ",Web,lanpc,%d,http,127.0.0.1,GET /test_config_command.py " % self.origin.port
        self.assertTrue(wait_for(lambda: audited in self.vs.read("Velmar-Share.log")))
        # The other listeners were not touched: the smtp port still accepts.
        with socket.create_connection(("127.0.0.1", self.ports["smtp"]), timeout=5):
            pass

    def connect_answer(self, port):
        with socket.create_connection(("127.0.0.1", self.ports["http"]), timeout=10) as s:
            s.sendall(b"CONNECT localhost:%d HTTP/1.1\r\nHost: localhost\r\n\r\n" % port)
            try:
                return s.recv(100)
            except OSError:
                return b""

    def test_connect_ports_reach_the_running_program(self):
        origin = self.origin.port
        self.assertFalse(self.connect_answer(origin).startswith(b"HTTP/1.1 200"))
        r = self.vs.run("admin", "config", "set", "Connect ports", "443, %d" % origin)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(wait_for(lambda: self.connect_answer(origin).startswith(b"HTTP/1.1 200"), timeout=5))
        r = self.vs.run("admin", "config", "set", "Connect ports", "443")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(wait_for(lambda: self.connect_answer(origin).startswith(b"HTTP/1.1 403"), timeout=5))

    def test_a_port_that_cannot_be_opened_is_reported_as_at_start(self):
        blocker = socket.socket()
        blocker.bind(("127.0.0.1", 0))
        blocker.listen(1)
        taken = blocker.getsockname()[1]
        expected = "Port %d already in use" % taken
        try:
            r = self.vs.run("admin", "config", "ports", "add", "generic", "--port", str(taken))
            self.assertEqual(r.returncode, 0, r.stderr)
            # The port stays taken until the reload has tried it and said so.
            err = stderr_until(self.vs.proc, expected, timeout=20)
        finally:
            blocker.close()
        rc, rest = self.vs.stop()
        self.assertIn(expected, err + rest)


def stderr_until(proc, text, timeout):
    """What the running program wrote on stderr up to the first line holding
    text, or up to the time-out (the caller's assertion then fails)."""
    got = b""
    fd = proc.stderr.fileno()
    end = time.monotonic() + timeout
    while text.encode() not in got and time.monotonic() < end:
        ready, _, _ = select.select([fd], [], [], max(0.0, end - time.monotonic()))
        if not ready:
            break
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        got += chunk
    return got.decode(errors="replace")


def dnsmasq(folder, address, port, answer):
    hosts = os.path.join(folder, "hosts-" + address)
    with open(hosts, "w") as f:
        f.write("%s known.test\n" % answer)
    return subprocess.Popen(
        ["dnsmasq", "--no-daemon", "--port=%d" % port, "--listen-address=" + address, "--bind-interfaces",
         "--no-resolv", "--no-hosts", "--addn-hosts=" + hosts, "--cache-size=0", "--local=/test/",
         "--conf-file=/dev/null", "--user=root", "--pid-file="],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def dig(address, port, name):
    return subprocess.run(["dig", "@" + address, "-p", str(port), "+time=2", "+tries=1", "+short", name],
                          capture_output=True, text=True, timeout=15).stdout.strip()


class DnsServerSetting(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="vs-cfg-dns-")
        self.upstream = vsharness.free_port(socket.SOCK_DGRAM)
        self.servers = [dnsmasq(self.folder.name, "127.0.0.1", self.upstream, "10.1.1.1"),
                        dnsmasq(self.folder.name, "127.0.0.2", self.upstream, "10.2.2.2")]
        for address, answer in (("127.0.0.1", "10.1.1.1"), ("127.0.0.2", "10.2.2.2")):
            self.assertTrue(wait_for(lambda: dig(address, self.upstream, "known.test") == answer, timeout=10))
        self.vs = vsharness.Instance()
        self.port = vsharness.free_port(socket.SOCK_DGRAM)
        for args in (["ports", "modify", "9", "--port", str(self.port), "--server-port", str(self.upstream)],
                     ["set", "Primary DNS Server", "127.0.0.1", "Internet connection via LAN", "on"]):
            r = self.vs.run("admin", "config", *args)
            self.assertEqual(r.returncode, 0, r.stderr)
        # The other listeners on free ports too, so the program starts anywhere.
        for row in range(1, 12):
            if row != 9:
                r = self.vs.run("admin", "config", "ports", "modify", str(row), "--port", str(vsharness.free_port()))
                self.assertEqual(r.returncode, 0, r.stderr)
        r = self.vs.run("admin", "add-user", "--parent", "Corporate", "--name", "lanpc", "--address", "127.0.0.1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.vs.start()

    def tearDown(self):
        self.vs.stop()
        self.vs.cleanup()
        for p in self.servers:
            p.terminate()
            p.wait(5)
        self.folder.cleanup()

    def test_the_next_query_goes_to_the_new_server(self):
        self.assertEqual(dig("127.0.0.1", self.port, "known.test"), "10.1.1.1")
        r = self.vs.run("admin", "config", "set", "Primary DNS Server", "127.0.0.2")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(wait_for(lambda: dig("127.0.0.1", self.port, "known.test") == "10.2.2.2", timeout=5))


if __name__ == "__main__":
    unittest.main()
