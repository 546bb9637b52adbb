"""Starts velmar-share headless on a temporary home and stops it again."""
import http.server
import os
import random
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

BINARY = os.environ.get("VS_BINARY", "build/src/app/velmar-share")


_given_ports = set()


def free_port(kind=socket.SOCK_STREAM):
    """A port to give the program. Taken below the kernel's ephemeral range,
    so the client connections of tests running alongside cannot take it
    between this choice and the program's bind; never the same twice in one
    test process (two records given one port refuse each other)."""
    for _ in range(200):
        port = random.randint(20000, 32000)
        if port in _given_ports:
            continue
        try:
            with socket.socket(socket.AF_INET, kind) as s:
                s.bind(("127.0.0.1", port))
        except OSError:
            continue
        _given_ports.add(port)
        return port
    raise RuntimeError("no free port")


def sanitizer_reports(text):
    """The sanitizer reports in a program's stderr, less UBSan's dynamic-type
    checks that could not even look at the object ("<memory cannot be
    printed>"): the runtime probes memory through a pipe, so a process out of
    descriptors (a test's own limit) gets one for every virtual call."""
    lines = text.splitlines()
    kept = []
    for i, line in enumerate(lines):
        if re.search(r"ERROR: \w+Sanitizer", line):
            kept.append(line)
        elif "runtime error:" in line:
            if not ("invalid vptr" in "".join(lines[i + 1:i + 2])
                    and "<memory cannot be printed>" in "".join(lines[i + 2:i + 3])):
                kept.append(line)
    return kept


def keep_sanitizer_report(text):
    """In a sanitizer stage (VS_SANITIZER_REPORTS names its folder), a report
    that a program wrote to its stderr is kept with the stage's reports: UBSan
    beside ASan writes there whatever log_path says."""
    folder = os.environ.get("VS_SANITIZER_REPORTS")
    if folder and text and sanitizer_reports(text):
        with tempfile.NamedTemporaryFile("w", dir=folder, prefix="stderr.", delete=False) as f:
            f.write(text)


class Instance:
    """One program on its own home. A home without registry.reg gets one with
    free high ports before anything starts (write_registry), so no test ever
    opens the default ports; ports and values are passed on to it."""

    def __init__(self, home=None, ports=None, values=None, keys=None):
        self.tmp = None
        if home is None:
            self.tmp = tempfile.TemporaryDirectory(prefix="vs-it-")
            home = self.tmp.name
        self.home = home
        self.proc = None
        self.reaped = None
        self.ports = {}
        if not os.path.exists(os.path.join(home, "registry.reg")):
            self.ports = write_registry(self, ports, values, keys)

    def start(self, *extra, wait_for=None, wait_port=None, timeout=10, prefix=()):
        """prefix: argv put in front of the program's (ip netns exec NS)."""
        if not os.path.exists(self.path("registry.reg")):
            raise RuntimeError("no registry.reg: the program would open the default ports (write_registry)")
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        # Started once the audit header is in: the log grows at every start.
        # Its size is taken first: a quick start may write before Popen returns.
        path = wait_for or os.path.join(self.home, "Velmar-Share.log")
        before = os.path.getsize(path) if os.path.exists(path) else -1
        self.proc = subprocess.Popen([*prefix, BINARY, "--headless", "--home", self.home, *extra],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.reaped = None
        end = time.monotonic() + timeout

        def started():
            if wait_port:  # a home without an audit file: started once the port answers
                try:
                    socket.create_connection(("127.0.0.1", wait_port), timeout=1).close()
                    return True
                except OSError:
                    return False
            return os.path.exists(path) and os.path.getsize(path) > before
        while not started():
            if self.proc.poll() is not None:
                raise RuntimeError("velmar-share ended: " + self.reap())
            if time.monotonic() > end:
                self.proc.kill()
                raise TimeoutError("velmar-share did not start: " + self.reap())
            time.sleep(0.05)
        return self

    def stop(self, timeout=5):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        err = self.reap() if self.proc else ""
        return self.proc.returncode, err

    def reap(self):
        """The ended program's stderr (its stdout in last_stdout)."""
        if self.reaped is None:
            out, err = self.proc.communicate()
            self.last_stdout = out.decode(errors="replace")
            self.reaped = err.decode(errors="replace")
            keep_sanitizer_report(self.reaped)
        return self.reaped

    def run(self, *args, input=None, timeout=30):
        r = subprocess.run([BINARY, "--home", self.home, *args], input=input,
                           capture_output=True, text=True, timeout=timeout)
        keep_sanitizer_report(r.stderr if isinstance(r.stderr, str) else r.stderr.decode(errors="replace"))
        return r

    def path(self, *parts):
        return os.path.join(self.home, *parts)

    def read(self, *parts):
        with open(self.path(*parts), newline="") as f:
            return f.read()

    def write(self, text, *parts):
        with open(self.path(*parts), "w", newline="") as f:
            f.write(text)

    def cleanup(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.proc:
            self.reap()
        if self.tmp:
            self.tmp.cleanup()


ROOT_KEY = r"HKEY_LOCAL_MACHINE\Software\Korvel\Tarn-Share"


def set_reg_value(text, key, name, rhs):
    """Replaces (or adds) one value line of a key section of registry.reg text."""
    header = "[" + key + "]\r\n"
    start = text.find(header)
    if start < 0:
        raise KeyError(key)
    body = start + len(header)
    end = text.find("\r\n\r\n", body)
    end = len(text) if end < 0 else end + 2
    lines = text[body:end].split("\r\n")
    prefix = '"%s"=' % name
    kept = [line for line in lines if line and not line.lower().startswith(prefix.lower())]
    kept.append(prefix + rhs)
    return text[:body] + "\r\n".join(kept) + "\r\n" + text[end:]


def le_hex(value, width):
    return "hex:" + ",".join("%02x" % ((value >> (8 * i)) & 0xFF) for i in range(width))


# The protocol records a new configuration holds, by index.
DEFAULT_PROTOCOLS = ["http", "telnet", "pop3", "ftp", "smtp", "nntp", "gopher", "socks", "dns", "irc",
                     "real audio"]


def write_registry(instance, ports=None, values=None, keys=None):
    """Writes registry.reg before the program's first start: every default
    protocol record listens on a free high port (or the one given in ports,
    by protocol name); values are {name: right-hand side} of the root key,
    keys {subkey: {name: right-hand side}} (subkey like r"\MailServer").
    The program fills in every other value with its default. Returns {name: port}."""
    ports = dict(ports or {})
    used = {}
    lines = ["Windows Registry Editor Version 5.00", "", "[" + ROOT_KEY + "]"]
    lines += ['"%s"=%s' % kv for kv in (values or {}).items()]
    lines.append("")
    for i, name in enumerate(DEFAULT_PROTOCOLS):
        port = ports.get(name) or free_port(socket.SOCK_DGRAM if name == "dns" else socket.SOCK_STREAM)
        used[name] = port
        lines += ["[" + ROOT_KEY + r"\Protocols\Port_%d]" % i, '"from_cli"=' + le_hex(port, 4), ""]
    for sub, vals in (keys or {}).items():
        lines.append("[" + ROOT_KEY + sub + "]")
        lines += ['"%s"=%s' % kv for kv in vals.items()]
        lines.append("")
    instance.write("\r\n".join(lines) + "\r\n", "registry.reg")
    return used


def move_ports(instance, wanted=None):
    """Gives every used protocol record a free high port; returns {name: port}."""
    text = instance.read("registry.reg")
    ports = {}
    for i in range(20):
        key = ROOT_KEY + r"\Protocols\Port_%d" % i
        m = re.search(re.escape("[" + key + "]") + r'\r\n(?:.*\r\n)*?"sign"="([^"]*)"', text)
        if not m or not m.group(1):
            continue
        name = m.group(1)
        udp = name == "dns"
        port = free_port(socket.SOCK_DGRAM if udp else socket.SOCK_STREAM)
        if wanted and name in wanted:
            port = wanted[name]
        text = set_reg_value(text, key, "from_cli", le_hex(port, 4))
        ports[name] = port
    instance.write(text, "registry.reg")
    return ports


def wait_for(predicate, timeout=15, step=0.05):
    """Polls predicate until it holds or timeout seconds pass; returns its last answer."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def serve_page(page):
    """A started HTTP origin on a free loopback port answering every GET with
    page; stop it with shutdown() and server_close()."""

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


LOOPBACK_ONLY_ENV = "VS_LOOPBACK_ONLY"


def up_interfaces():
    """Names of the network interfaces that are up in this process's network
    namespace (asked of the kernel: /sys shows the namespace it was mounted in)."""
    import fcntl
    import struct
    up = []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for _, name in socket.if_nameindex():
            req = struct.pack("16sH", name.encode(), 0)
            flags = struct.unpack("16sH", fcntl.ioctl(s.fileno(), 0x8913, req)[:18])[1]  # SIOCGIFFLAGS
            if flags & 1:  # IFF_UP
                up.append(name)
    return sorted(up)


def loopback_only(test):
    """For tests whose clients may ask for any host (a browser asks for its
    update and account servers): the test runs again, alone, with the program
    and its peers, in a network namespace of its own where only loopback is
    up, so nothing it does can leave this machine. Skipped when no such
    namespace can be made (it needs root)."""

    def run(self, *args, **kwargs):
        if os.environ.get(LOOPBACK_ONLY_ENV) == "1":
            self.assertEqual(up_interfaces(), ["lo"], "the namespace must have loopback only")
            return test(self, *args, **kwargs)
        if os.geteuid() != 0:
            self.skipTest("needs root for a network namespace with only loopback (unshare --net)")
        probe = subprocess.run(["unshare", "--net", "true"], capture_output=True, text=True)
        if probe.returncode != 0:
            self.skipTest("cannot make a network namespace: " + probe.stderr.strip())
        module = sys.modules[type(self).__module__]
        name = "%s.%s" % (type(self).__qualname__, self._testMethodName)
        env = dict(os.environ, **{LOOPBACK_ONLY_ENV: "1"})
        r = subprocess.run(["unshare", "--net", "--", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
                            sys.executable, os.path.abspath(module.__file__), "-v", name],
                           capture_output=True, text=True, env=env, timeout=500)
        report = r.stderr[-4000:]
        self.assertEqual(r.returncode, 0, "in the loopback-only namespace:\n" + report)
        if re.search(r"^OK \(skipped=1\)", r.stderr, re.M):
            self.skipTest("skipped in the loopback-only namespace:\n" + report)

    run.__name__ = test.__name__
    run.__doc__ = test.__doc__
    return run


class CountingListener:
    """A loopback TCP listener that counts the connections it gets, answers
    each with reply (nothing by default) and closes it."""

    def __init__(self, reply=b""):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.reply = reply
        self.accepted = 0
        self.sock.settimeout(0.2)
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            try:
                c, _ = self.sock.accept()
                self.accepted += 1
                if self.reply:
                    c.sendall(self.reply)
                c.close()
            except OSError:
                pass

    def stop(self):
        self.running = False
        self.thread.join(2)
        self.sock.close()
