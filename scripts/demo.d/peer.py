#!/usr/bin/python3
"""A computer on the simulated LAN: listens on UDP port 9 and describes the
first magic packet it receives (where it was addressed, whom it wakes)."""
import socket
import struct
import sys

s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)  # Linux value; older Pythons lack the name
s.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
s.bind(("0.0.0.0", 9))
s.settimeout(float(sys.argv[1]) if len(sys.argv) > 1 else 30)
print("ready", flush=True)
try:
    data, anc, _, src = s.recvmsg(1024, 256)
except socket.timeout:
    print("  LAN peer: no packet arrived", flush=True)
    sys.exit(1)
dst = "?"
for level, kind, value in anc:
    if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
        dst = socket.inet_ntoa(value[8:12])
mac = ":".join(f"{b:02X}" for b in data[6:12])
ok = len(data) == 102 and data[:6] == b"\xff" * 6 and data[6:] == data[6:12] * 16
print(f"  LAN peer: {len(data)}-byte magic packet from {src[0]} to {dst}:9 "
      f"for {mac} ({'valid' if ok else 'NOT a valid magic packet'})", flush=True)
