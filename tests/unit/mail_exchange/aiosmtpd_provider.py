#!/usr/bin/python3
"""The provider's SMTP server for the happy path: aiosmtpd on 127.0.0.1 on a
free port. Prints "PORT <n>" and logs each command it handles with the
client's port, so a test can tell how many connections were used."""
import socket
import sys
import time

from aiosmtpd.controller import Controller

log_path = sys.argv[1]


def log(text):
    with open(log_path, "a") as f:
        f.write(text + "\n")


class Handler:
    async def handle_HELO(self, server, session, envelope, hostname):
        session.host_name = hostname
        log("HELO %d %s" % (session.peer[1], hostname))
        return "250 provider.example"

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        log("MAIL %d %s" % (session.peer[1], address))
        envelope.mail_from = address
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        log("RCPT %d %s" % (session.peer[1], address))
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        subject = ""
        for line in envelope.content.decode("latin-1").splitlines():
            if line.startswith("Subject:"):
                subject = line
                break
        log("DATA %d %s" % (session.peer[1], subject))
        return "250 Message accepted"

    async def handle_QUIT(self, server, session, envelope):
        log("QUIT %d" % session.peer[1])
        return "221 Bye"


s = socket.socket()
s.bind(("127.0.0.1", 0))
port = s.getsockname()[1]
s.close()
controller = Controller(Handler(), hostname="127.0.0.1", port=port)
controller.start()
print("PORT %d" % port, flush=True)
try:
    while True:
        time.sleep(3600)
finally:
    controller.stop()
