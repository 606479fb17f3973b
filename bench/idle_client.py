#!/usr/bin/env python3
"""Opens N connections to a server, makes one request on each and keeps them all open and idle
until standard input closes. Prints "OPEN <n>" once every connection has had its answer.

  idle_client.py MODE HOST PORT N    MODE: h1, h2c, h1-tls or h2-tls
"""

import socket
import ssl
import struct
import sys


def h1_request(host):
    return f"GET / HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()


def read_h1_response(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the response head")
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed inside the response body")
        body += chunk


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(
        ">I", stream) + payload


def h2_request(host, scheme):
    # HPACK: :method GET, :scheme, :path /, and :authority as a literal.
    authority = host.encode()
    block = bytes([0x82, 0x87 if scheme == "https" else 0x86, 0x84, 0x41, len(authority)])
    block += authority
    return (b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0) +
            frame(1, 0x05, 1, block))  # HEADERS with END_STREAM and END_HEADERS


def read_h2_response(sock):
    buffer = b""
    while True:
        while len(buffer) < 9:
            chunk = sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed before the response")
            buffer += chunk
        length = int.from_bytes(buffer[:3], "big")
        kind, flags = buffer[3], buffer[4]
        stream = int.from_bytes(buffer[5:9], "big") & 0x7FFFFFFF
        while len(buffer) < 9 + length:
            chunk = sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed inside a frame")
            buffer += chunk
        buffer = buffer[9 + length:]
        if kind == 4 and not flags & 1:
            sock.sendall(frame(4, 1, 0))  # acknowledge the server's settings
        if kind == 7:
            raise ConnectionError("GOAWAY")
        if stream == 1 and kind in (0, 1) and flags & 1:
            return


def main():
    mode, host, port, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    tls = mode.endswith("-tls")
    h2 = mode.startswith("h2")
    context = None
    if tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.set_alpn_protocols(["h2"] if h2 else ["http/1.1"])
    kept = []
    for _ in range(count):
        sock = socket.create_connection((host, port), timeout=30)
        if tls:
            sock = context.wrap_socket(sock, server_hostname="localhost")
        if h2:
            sock.sendall(h2_request("localhost", "https" if tls else "http"))
            read_h2_response(sock)
        else:
            sock.sendall(h1_request("localhost"))
            read_h1_response(sock)
        kept.append(sock)
    print(f"OPEN {len(kept)}", flush=True)
    sys.stdin.read()
    for sock in kept:
        sock.close()


if __name__ == "__main__":
    main()
