"""The end of an exchange that asked to close, through the real program with
real clients: the session ends the server's connection (with a reset: the
exchange is over both ways) and closes the client's at the answer's end, and the client still gets the whole answer before its
end. (That the proxy does not wait for either side's FIN is shown by the
proxy unit tests, with a client that holds its end open.)"""
import os
import socket
import subprocess
import sys
import threading
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
import vsharness  # noqa: E402

BODY = b"0123456789" * 3000


class KeepAliveOrigin:
    """Answers every request head with BODY and never closes a connection
    itself, whatever the request says; notes each connection the proxy ends."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.ended = threading.Semaphore(0)
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def accept_loop(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        conn.settimeout(30)
        data = b""
        try:
            while True:
                try:
                    piece = conn.recv(65536)
                except ConnectionResetError:
                    piece = b""  # the proxy ends an exchange that is over with a reset
                if not piece:
                    self.ended.release()
                    return
                data += piece
                while b"\r\n\r\n" in data:
                    _, data = data.split(b"\r\n\r\n", 1)
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(BODY) + BODY)
        except OSError:
            pass  # a time-out: the proxy never closed it
        finally:
            conn.close()

    def stop(self):
        self.sock.close()


class CloseTest(unittest.TestCase):
    def setUp(self):
        values = {"Flags": vsharness.le_hex(5, 2)}
        self.vs = vsharness.Instance(values=values)
        self.addCleanup(self.vs.cleanup)
        r = self.vs.run("admin", "add-user", "--parent", "Corporate", "--name", "lanpc", "--address", "127.0.0.1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.vs.start()
        self.addCleanup(self.vs.stop)
        self.origin = KeepAliveOrigin()
        self.addCleanup(self.origin.stop)
        self.proxy = "http://127.0.0.1:%d" % self.vs.ports["http"]
        self.url = "http://127.0.0.1:%d/page" % self.origin.port

    def curl(self, *args):
        r = subprocess.run(["curl", "-s", "-S", "--max-time", "20", "-x", self.proxy, *args, self.url],
                           capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def urllib_get(self):
        # urllib asks to close on every request.
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({"http": self.proxy}))
        with opener.open(self.url, timeout=20) as r:
            return r.read()

    def test_clients_that_ask_to_close_get_the_answer_and_the_server_connection_ends(self):
        clients = {
            "curl, Connection: close": lambda: self.curl("-H", "Connection: close"),
            "curl, HTTP/1.0": lambda: self.curl("--http1.0"),
            "python urllib": self.urllib_get,
        }
        for name, get in clients.items():
            with self.subTest(name):
                self.assertEqual(get(), BODY)
                self.assertTrue(self.origin.ended.acquire(timeout=10),
                                "the proxy closed the server's connection after the answer")


if __name__ == "__main__":
    unittest.main()
