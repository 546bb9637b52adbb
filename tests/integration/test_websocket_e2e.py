"""A websocket through the http port as a plain proxied request (absolute
URI, Upgrade and Connection headers): the python websockets client and
server do the handshake, exchange text and a large binary message, and end
with the closing handshake."""
import asyncio
import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import vsharness  # noqa: E402

from websockets.client import ClientConnection  # noqa: E402
from websockets.frames import Opcode  # noqa: E402
from websockets.http11 import Response  # noqa: E402
from websockets.legacy.server import serve  # noqa: E402
from websockets.connection import State  # noqa: E402
from websockets.uri import parse_uri  # noqa: E402


class EchoServer:
    """Echoes every message; "reverse " messages come back reversed."""

    def __init__(self):
        self.paths = []
        self.loop = asyncio.new_event_loop()
        started = threading.Event()

        async def handler(ws, path):
            self.paths.append(path)
            async for message in ws:
                if isinstance(message, str) and message.startswith("reverse "):
                    message = message[8:][::-1]
                await ws.send(message)

        async def main():
            self.server = await serve(handler, "127.0.0.1", 0, max_size=4 * 1024 * 1024)
            self.port = self.server.sockets[0].getsockname()[1]
            started.set()
            await self.server.wait_closed()

        self.thread = threading.Thread(target=self.loop.run_until_complete, args=(main(),), daemon=True)
        self.thread.start()
        if not started.wait(10):
            raise RuntimeError("websocket server did not start")

    def stop(self):
        self.loop.call_soon_threadsafe(self.server.close)
        self.thread.join(10)


class Client:
    """The websockets protocol over a blocking socket to the proxy."""

    def __init__(self, proxy_port, url):
        self.sock = socket.create_connection(("127.0.0.1", proxy_port), timeout=20)
        self.conn = ClientConnection(parse_uri(url), max_size=4 * 1024 * 1024)
        request = self.conn.connect()
        request.path = url.replace("ws://", "http://", 1)  # a proxy takes the absolute form
        self.conn.send_request(request)
        self.flush()
        self.eof = False

    def flush(self):
        for data in self.conn.data_to_send():
            if data:
                self.sock.sendall(data)
            else:
                self.sock.shutdown(socket.SHUT_WR)

    def next_event(self):
        deadline = time.monotonic() + 20
        while True:
            events = self.conn.events_received()
            if events:
                self.pending = events[1:]
                return events[0]
            if self.eof or time.monotonic() > deadline:
                return None
            data = self.sock.recv(65536)
            if data:
                self.conn.receive_data(data)
            else:
                self.eof = True
                self.conn.receive_eof()
            self.flush()


class WebsocketThroughProxy(unittest.TestCase):
    def setUp(self):
        self.server = EchoServer()
        self.addCleanup(self.server.stop)
        self.vs = vsharness.Instance()
        self.vs.start(timeout=30)
        self.vs.stop()
        self.ports = vsharness.move_ports(self.vs)
        text = vsharness.set_reg_value(self.vs.read("registry.reg"), vsharness.ROOT_KEY, "Flags",
                                       vsharness.le_hex(5, 2))
        # The page cache on: an upgrade request must pass it by.
        text = vsharness.set_reg_value(text, vsharness.ROOT_KEY, "flags cache", vsharness.le_hex(0x0b, 2))
        self.vs.write(text, "registry.reg")
        r = self.vs.run("admin", "add-user", "--parent", "Corporate", "--name", "lanpc", "--address", "127.0.0.1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.vs.start(timeout=30)
        self.addCleanup(self.vs.cleanup)
        self.addCleanup(self.vs.stop)

    def test_handshake_messages_and_close(self):
        c = Client(self.ports["http"], "ws://127.0.0.1:%d/chat" % self.server.port)
        response = c.next_event()
        self.assertIsInstance(response, Response)
        self.assertEqual(response.status_code, 101)
        self.assertEqual(c.conn.state, State.OPEN, c.conn.handshake_exc)

        c.conn.send_text("reverse through the proxy".encode())
        c.flush()
        frame = c.next_event()
        self.assertEqual((frame.opcode, frame.data), (Opcode.TEXT, b"yxorp eht hguorht"))

        blob = os.urandom(3 * 1024 * 1024)
        c.conn.send_binary(blob)
        c.flush()
        frame = c.next_event()
        self.assertEqual(frame.opcode, Opcode.BINARY)
        self.assertTrue(frame.data == blob, "binary message changed on its way")

        c.conn.send_close(1000, "done")
        c.flush()
        frame = c.next_event()
        self.assertEqual(frame.opcode, Opcode.CLOSE)
        # The server ends the TCP connection after the closing handshake.
        self.assertIsNone(c.next_event())
        self.assertTrue(c.eof)
        self.assertEqual(c.conn.state, State.CLOSED)
        c.sock.close()
        self.assertEqual(self.server.paths, ["/chat"])


if __name__ == "__main__":
    unittest.main()
