"""Prepares bench/socks-bench's Velmar-Share home: only the socks and http
ports listen, the Internet is reached through the LAN, CONNECT may reach the
ports listed (the origin's and the upload sink's).

usage: socks-bench-home.py REGISTRY SOCKS_PORT HTTP_PORT CONNECT_PORTS
"""
import re
import sys

path, socks, http, origin = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]


def hexval(v, width):
    return ",".join("%02x" % x for x in v.to_bytes(width, "little"))


with open(path, encoding="utf-8", newline="") as f:
    text = f.read()
out = []
for section in re.split(r"(?=^\[)", text, flags=re.M):
    head = section.split("\n", 1)[0].strip()
    sign = re.search(r'"sign"="([^"]*)"', section)
    if "\\Protocols\\Port_" in head and sign:
        port = {"socks": socks, "http": http}.get(sign.group(1), 0)
        section = re.sub(r'"from_cli"=hex:[0-9a-fA-F,]+', '"from_cli"=hex:' + hexval(port, 4), section)
    if head.endswith("\\Tarn-Share]"):
        section = re.sub(r'"Flags"=hex:[0-9a-fA-F,]+', '"Flags"=hex:' + hexval(5, 2), section)
        section = re.sub(r'"Connect ports"="[^"]*"', '"Connect ports"="%s"' % origin, section)
    out.append(section)
with open(path, "w", encoding="utf-8", newline="") as f:
    f.write("".join(out))
