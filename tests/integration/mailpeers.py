"""The mail peers of the integration tests: the provider's SMTP server
(aiosmtpd), an external POP3 account (a small threaded server of our own
with UIDL, since no POP3 server that runs unprivileged in the foreground is
installed), and the instance socket's words."""
import os
import socket
import socketserver
import threading
import time

from aiosmtpd.controller import Controller

import vsharness
from vsharness import wait_for


class Provider:
    """The provider's SMTP server: keeps every message it accepts. refuse:
    recipients answered 550. No size limit, so a 50 MB message goes in."""

    def __init__(self, refuse=()):
        self.messages = []
        self.rcpt_attempts = []
        self.lock = threading.Lock()
        outer = self

        class Handler:
            async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
                with outer.lock:
                    outer.rcpt_attempts.append(address)
                if address in refuse:
                    return "550 5.1.1 no such user here"
                envelope.rcpt_tos.append(address)
                return "250 OK"

            async def handle_DATA(self, server, session, envelope):
                with outer.lock:
                    outer.messages.append((envelope.mail_from, list(envelope.rcpt_tos), envelope.original_content))
                return "250 OK"

        self.controller = Controller(Handler(), hostname="127.0.0.1", port=vsharness.free_port(),
                                     data_size_limit=None)
        self.controller.start()
        self.port = self.controller.port

    def received(self):
        with self.lock:
            return list(self.messages)

    def stop(self):
        self.controller.stop()


class ExternalPop3(socketserver.ThreadingTCPServer):
    """An external POP3 account. Deletions take effect at QUIT only, as on a
    real server; UIDL gives each message a stable id. retr_delay slows every
    RETR, so a test can kill the client in the middle of a download."""
    allow_reuse_address = True
    daemon_threads = True

    def __init__(self, messages, password, retr_delay=0.0):
        self.messages = list(messages)  # bytes, lines joined by CR LF
        self.password = password
        self.retr_delay = retr_delay
        self.gone = set()
        self.commands = []
        self.lock = threading.Lock()
        super().__init__(("127.0.0.1", 0), _Pop3Handler)
        self.port = self.server_address[1]
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def live(self):
        with self.lock:
            return [i for i in range(len(self.messages)) if i not in self.gone]

    def stop(self):
        self.shutdown()
        self.server_close()


class _Pop3Handler(socketserver.StreamRequestHandler):
    def send(self, line):
        self.wfile.write(line + b"\r\n")

    def handle(self):
        try:
            self.serve()
        except OSError:
            pass  # the client went away (a killed program)

    def serve(self):
        srv = self.server
        self.send(b"+OK external POP3 ready")
        pending = set()
        authed = False
        while True:
            line = self.rfile.readline()
            if not line:
                return
            cmd = line.strip().split(b" ")
            verb = cmd[0].upper()
            with srv.lock:
                srv.commands.append(verb.decode(errors="replace"))
            live = srv.live()
            if verb == b"USER":
                self.send(b"+OK")
            elif verb == b"PASS":
                authed = cmd[1:] == [srv.password]
                self.send(b"+OK" if authed else b"-ERR bad password")
            elif not authed and verb != b"QUIT":
                self.send(b"-ERR not logged in")
            elif verb == b"STAT":
                self.send(b"+OK %d %d" % (len(live), sum(len(srv.messages[i]) for i in live)))
            elif verb == b"UIDL":
                self.send(b"+OK")
                for n, i in enumerate(live, 1):
                    self.send(b"%d msg-%d" % (n, i))
                self.send(b".")
            elif verb == b"LIST" and len(cmd) > 1:
                n = int(cmd[1])
                self.send(b"+OK %d %d" % (n, len(srv.messages[live[n - 1]]) + 2))
            elif verb == b"RETR":
                if srv.retr_delay:
                    time.sleep(srv.retr_delay)
                msg = srv.messages[live[int(cmd[1]) - 1]]
                self.send(b"+OK")
                out = []
                for text in msg.split(b"\r\n"):
                    out.append(b"." + text if text.startswith(b".") else text)
                out.append(b".")
                self.wfile.write(b"\r\n".join(out) + b"\r\n")
            elif verb == b"DELE":
                pending.add(live[int(cmd[1]) - 1])
                self.send(b"+OK")
            elif verb == b"QUIT":
                with srv.lock:
                    srv.gone |= pending
                self.send(b"+OK bye")
                return
            else:
                self.send(b"-ERR")


def socket_path(home):
    return os.path.join(home, "run", "instance.sock")


def send_word(home, word, timeout=5):
    """Sends one request word to the running program; True once it answered."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(timeout)
                s.connect(socket_path(home))
                s.sendall(word.encode() + b"\n")
                return s.recv(16).startswith(b"ok")
        except OSError:
            time.sleep(0.1)
    return False




def peak_rss_kib(pid):
    """The process's peak resident size so far (VmHWM), in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def queued(instance, suffix=".100"):
    d = instance.path("MailBox", "FFFFFFF0")
    return sorted(n for n in os.listdir(d) if n.endswith(suffix)) if os.path.isdir(d) else []
