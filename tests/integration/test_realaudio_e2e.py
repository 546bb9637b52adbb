"""Real audio (PNA) through the real program: a scripted client and server
exchange the proxy header, the rewritten request, the server's port
announcement and media datagrams both ways through the session's two UDP
relays; strangers' datagrams are dropped; the relays close with the session."""
import os
import socket
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from test_connect_ipv6 import have_ipv6_loopback  # noqa: E402
from test_proxy_e2e import wait_for  # noqa: E402
from test_relays_e2e import configured_instance  # noqa: E402


def field(tag, value):
    return struct.pack(">HB", len(value) + 1, tag) + value


def record(rtype, data):
    return struct.pack(">HH", rtype, len(data)) + data


def records(request):
    at, out = 5, {}
    while True:
        rtype = struct.unpack(">H", request[at:at + 2])[0]
        if rtype == 0:
            return out
        length = struct.unpack(">H", request[at + 2:at + 4])[0]
        out[rtype] = request[at + 4:at + 4 + length]
        at += 4 + length


def recv_exact(s, n):
    got = b""
    while len(got) < n:
        chunk = s.recv(n - len(got))
        if not chunk:
            break
        got += chunk
    return got


def udp(address="127.0.0.1"):
    u = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET, socket.SOCK_DGRAM)
    u.bind((address, 0))
    u.settimeout(3)
    return u


def nothing_arrives(u, timeout=0.5):
    u.settimeout(timeout)
    try:
        u.recvfrom(2000)
        return False
    except socket.timeout:
        return True
    finally:
        u.settimeout(3)


def port_free(port):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        u.bind(("0.0.0.0", port))
        return True
    except OSError:
        return False
    finally:
        u.close()


class RealAudioEndToEnd(unittest.TestCase):
    def test_negotiation_and_media_through_both_relays(self):
        self.session_with_server_on("127.0.0.1")

    def test_server_reached_over_ipv6(self):
        # The client stays on IPv4; the server and its media are on ::1.
        if not have_ipv6_loopback():
            self.skipTest("no IPv6 loopback on this machine")
        self.session_with_server_on("::1")

    def session_with_server_on(self, host):
        vs, ports = configured_instance(self)
        server = socket.create_server((host, 0), family=socket.AF_INET6 if ":" in host else socket.AF_INET)
        self.addCleanup(server.close)
        server.settimeout(10)
        server_media, client_media, stranger = udp(host), udp(), udp("127.0.0.3")
        for u in (server_media, client_media, stranger):
            self.addCleanup(u.close)

        client = socket.create_connection(("127.0.0.1", ports["real audio"]), timeout=10)
        self.assertEqual(recv_exact(client, 4), b"\x00\x02\x01\x01")
        header = (field(1, b"\x01") + field(2, host.encode()) + field(3, struct.pack(">H", server.getsockname()[1]))
                  + field(5, b"\x00") + field(0, b""))
        request = (b"PNA\x00\x0a" + record(1, struct.pack(">H", client_media.getsockname()[1]) + b"xy")
                   + record(7, b"\x00\x00") + b"\x00\x00")
        # The header arrives cut in two.
        client.sendall(header[:5])
        client.sendall(header[5:] + request)

        conn, _ = server.accept()
        self.addCleanup(conn.close)
        conn.settimeout(10)
        got = recv_exact(conn, len(request))
        self.assertEqual(len(got), len(request))
        self.assertEqual(recv_exact(client, 4), b"\x00\x02\x06\x00")  # connected
        rec = records(got)
        to_client = struct.unpack(">H", rec[1][:2])[0]
        to_server_upstream = struct.unpack(">H", rec[7])[0]
        self.assertNotEqual(to_client, client_media.getsockname()[1])
        self.assertEqual(rec[1][2:], b"xy")
        self.assertNotEqual(to_server_upstream, 0)
        # Only the two ports were rewritten.
        expected = bytearray(request)
        expected[9:11] = struct.pack(">H", to_client)
        expected[17:19] = struct.pack(">H", to_server_upstream)
        self.assertEqual(got, bytes(expected))

        # The server's port announcement reaches the client with the relay's port in it.
        announce = b"PNA" + b"\x00" * 6 + b"O\x00\x00\x07" + struct.pack(">H", server_media.getsockname()[1])
        conn.sendall(announce)
        seen = recv_exact(client, len(announce))
        self.assertEqual(seen[:13], announce[:13])
        to_server = struct.unpack(">H", seen[13:15])[0]
        self.assertNotIn(to_server, (0, server_media.getsockname()[1]))

        # Server to client through the first relay.
        server_media.sendto(b"media-down", (host, to_client))
        data, src = client_media.recvfrom(2000)
        self.assertEqual(data, b"media-down")
        # Client to server through the second relay, and the server's answer back.
        client_media.sendto(b"media-up", ("127.0.0.1", to_server))
        data, src = server_media.recvfrom(2000)
        self.assertEqual((data, src[1]), (b"media-up", to_server_upstream))
        server_media.sendto(b"resend-ack", (host, to_server_upstream))
        data, src = client_media.recvfrom(2000)
        self.assertEqual((data, src[1]), (b"resend-ack", to_server))

        # Strangers reach nobody through either relay.
        stranger.sendto(b"forged-down", ("127.0.0.1", to_client))
        stranger.sendto(b"forged-up", ("127.0.0.1", to_server))
        self.assertTrue(nothing_arrives(client_media))
        self.assertTrue(nothing_arrives(server_media))

        # The relays go with the session.
        client.close()
        conn.close()
        self.assertTrue(wait_for(lambda: port_free(to_client) and port_free(to_server), timeout=10))


if __name__ == "__main__":
    unittest.main()
