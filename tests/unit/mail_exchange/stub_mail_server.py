#!/usr/bin/python3
"""Small SMTP and POP3 servers for the exchange tests, able to misbehave on
purpose. Listens on 127.0.0.1 on a free port, prints "PORT <n>" and logs every
line it receives (before it answers) to the log file, one per line."""
import argparse
import os
import socketserver
import sys
import threading
import time
import zlib

args = None
log_lock = threading.Lock()


def log(text):
    with log_lock:
        with open(args.log, "a") as f:
            f.write(text + "\n")


class Conn(socketserver.StreamRequestHandler):
    def send(self, text):
        self.wfile.write(text.encode("latin-1") + b"\r\n")
        self.wfile.flush()

    def readline(self):
        line = self.rfile.readline()
        if not line:
            return None
        return line.decode("latin-1").rstrip("\r\n")

    def stalls(self, point):
        """At the --stall point: answer nothing until the client closes."""
        if args.stall != point:
            return False
        log("STALL " + point)
        while self.rfile.readline():
            pass
        log("CLOSED")
        return True


class Smtp(Conn):
    def handle(self):
        log("CONNECT %d" % self.client_address[1])
        if self.stalls("GREETING"):
            return
        n = max(1, args.greeting_lines)
        for i in range(n - 1):
            self.send("220-stub.example greeting line %d" % (i + 1))
        self.send("220 stub.example ESMTP stub")
        messages = 0
        while True:
            line = self.readline()
            if line is None:
                log("CLOSED")
                return
            log(line)
            verb = line[:4].upper()
            if self.stalls(verb):
                return
            if verb == "HELO" or verb == "EHLO":
                self.send(args.helo_reply or "250 stub.example")
            elif verb == "MAIL":
                self.send(args.mail_reply or "250 OK")
            elif verb == "RCPT":
                if args.refuse_rcpt and args.refuse_rcpt in line:
                    self.send("550 5.1.1 No such user")
                else:
                    self.send("250 OK")
            elif verb == "DATA":
                self.send("354 go ahead")
                count = 0
                while True:
                    d = self.readline()
                    if d is None:
                        log("CLOSED")
                        return
                    if d == ".":
                        break
                    count += 1
                    log("BODY " + d)
                    if self.stalls("BODY"):
                        return
                    if args.drop_in_data:
                        log("DROP")
                        self.connection.close()
                        return
                messages += 1
                log("END-DATA %d" % count)
                if args.data_delay:
                    time.sleep(args.data_delay)
                if args.data_reply and messages == args.data_reply_msg:
                    self.send(args.data_reply)
                else:
                    self.send("250 queued")
            elif verb == "QUIT":
                self.send("221 bye")
                return
            elif verb == "RSET" or verb == "NOOP":
                self.send("250 OK")
            else:
                self.send("500 unknown")


class Pop3(Conn):
    def handle(self):
        log("CONNECT %d" % self.client_address[1])
        if self.stalls("GREETING"):
            return
        self.send("+OK stub POP3 ready")
        user = None
        authed = False
        messages = [m for m in args.message if m not in gone]
        deleted = set()
        while True:
            line = self.readline()
            if line is None:
                log("CLOSED")
                return
            log(line)
            parts = line.split(" ", 1)
            verb = parts[0].upper()
            arg = parts[1] if len(parts) > 1 else ""
            if self.stalls(verb):
                return
            if verb == "USER":
                user = arg
                self.send("+OK")
            elif verb == "PASS":
                if user == args.user and arg == args.password:
                    authed = True
                    self.send("+OK logged in")
                else:
                    self.send("-ERR invalid password")
            elif not authed and verb != "QUIT":
                self.send("-ERR not logged in")
            elif verb == "STAT":
                live = [m for i, m in enumerate(messages) if i + 1 not in deleted]
                self.send("+OK %d %d" % (len(live), sum(len(m) for m in live)))
            elif verb == "RETR":
                n = int(arg)
                if n < 1 or n > len(messages) or n in deleted:
                    self.send("-ERR no such message")
                    continue
                self.send("+OK message follows")
                for body_line in messages[n - 1].split("\\n"):
                    if body_line.startswith("."):
                        body_line = "." + body_line
                    self.send(body_line)
                    if self.stalls("BODY"):
                        return
                self.send(".")
            elif verb == "UIDL" and args.uidl:
                self.send("+OK")
                for i, m in enumerate(messages):
                    if i + 1 not in deleted:
                        self.send("%d %s" % (i + 1, uid_of(m)))
                self.send(".")
            elif verb == "LIST" and args.uidl and arg:
                n = int(arg)
                if n < 1 or n > len(messages) or n in deleted:
                    self.send("-ERR no such message")
                else:
                    self.send("+OK %d %d" % (n, len(messages[n - 1].replace("\\n", "\r\n")) + 2))
            elif verb == "DELE":
                if args.check_dir:
                    # What the client had stored by the time it asked to delete.
                    names = [n for n in os.listdir(args.check_dir) if n.endswith(".101")]
                    log("STORED %d" % len(names))
                deleted.add(int(arg))
                self.send("+OK deleted")
            elif verb == "QUIT":
                if args.drop_at_quit:
                    # A connection lost before QUIT: the server forgets the deletions.
                    log("DROPPED")
                    return
                for n in deleted:
                    gone.add(messages[n - 1])
                self.send("+OK bye")
                return
            else:
                self.send("-ERR unknown")


def uid_of(message):
    # --uid gives the ids of the first messages, in order (a broken server may repeat one).
    i = args.message.index(message)
    if i < len(args.uid):
        return args.uid[i]
    return "uid-%08x" % (zlib.crc32(message.encode()) & 0xffffffff)


gone = set()  # messages whose deletion a QUIT committed


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def main():
    global args
    p = argparse.ArgumentParser()
    p.add_argument("kind", choices=["smtp", "pop3"])
    p.add_argument("--log", required=True)
    p.add_argument("--greeting-lines", type=int, default=1)
    p.add_argument("--helo-reply")
    p.add_argument("--mail-reply")
    p.add_argument("--refuse-rcpt")
    p.add_argument("--drop-in-data", action="store_true")
    p.add_argument("--data-delay", type=float, default=0)
    p.add_argument("--data-reply")
    p.add_argument("--data-reply-msg", type=int, default=1)
    p.add_argument("--check-dir")
    p.add_argument("--user", default="user")
    p.add_argument("--password", default="secret")
    # One message per option; "\n" (backslash n) separates its lines.
    p.add_argument("--message", action="append", default=[])
    p.add_argument("--uidl", action="store_true")  # answer UIDL and LIST n
    p.add_argument("--uid", action="append", default=[])
    p.add_argument("--drop-at-quit", action="store_true")
    # GREETING, a command verb or BODY (inside a message): from there on the
    # server answers nothing until the client closes.
    p.add_argument("--stall")
    args = p.parse_args()
    handler = Smtp if args.kind == "smtp" else Pop3
    srv = Server(("127.0.0.1", 0), handler)
    print("PORT %d" % srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
