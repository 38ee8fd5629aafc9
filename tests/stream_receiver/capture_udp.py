#!/usr/bin/env python3
"""Records the codec stream's datagrams from a UDP port into a capture file
for stream_receiver_tool: each datagram as a 4-byte little-endian length and
its bytes. Stops after IDLE seconds without a datagram (after the first).
Usage: capture_udp.py PORT FILE [IDLE]"""
import socket
import struct
import sys


def main():
    if len(sys.argv) not in (3, 4):
        print(__doc__.strip(), file=sys.stderr)
        return 1
    port = int(sys.argv[1])
    idle = float(sys.argv[3]) if len(sys.argv) == 4 else 3.0
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    s.bind(('127.0.0.1', port))
    count = 0
    with open(sys.argv[2] + '.part', 'wb') as out:
        s.settimeout(None)
        while True:
            try:
                data = s.recv(65536)
            except socket.timeout:
                break
            out.write(struct.pack('<I', len(data)) + data)
            count += 1
            s.settimeout(idle)
    import os
    os.replace(sys.argv[2] + '.part', sys.argv[2])
    print(f'{count} datagrams', file=sys.stderr)
    return 0


if __name__ == '__main__':
    sys.exit(main())
