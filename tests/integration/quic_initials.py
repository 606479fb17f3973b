"""QUIC clients that start a handshake and vanish: each sends one Initial packet (QUIC version 1,
a TLS 1.3 ClientHello offering h3) from a connection ID of its own and never answers what the
server sends back. One UDP socket can start any number of them, which is what a client that
wants to tie up the server's handshake state does.

Run as a script: `python3 quic_initials.py PORT COUNT [SERVER_NAME]` starts COUNT such
connections against 127.0.0.1:PORT and prints how many datagrams came back."""

import os
import socket
import struct
import sys

from cryptography.hazmat.primitives import hashes, hmac, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

_INITIAL_SALT = bytes.fromhex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a")


def _hkdf_extract(salt, ikm):
    h = hmac.HMAC(salt, hashes.SHA256())
    h.update(ikm)
    return h.finalize()


def _hkdf_expand_label(secret, label, length):
    full = b"tls13 " + label
    info = struct.pack("!HB", length, len(full)) + full + b"\x00"
    out, block, counter = b"", b"", 1
    while len(out) < length:
        h = hmac.HMAC(secret, hashes.SHA256())
        h.update(block + info + bytes([counter]))
        block = h.finalize()
        out += block
        counter += 1
    return out[:length]


def _varint(v):
    if v < 0x40:
        return bytes([v])
    if v < 0x4000:
        return struct.pack("!H", v | 0x4000)
    if v < 0x40000000:
        return struct.pack("!I", v | 0x80000000)
    return struct.pack("!Q", v | 0xC000000000000000)


def _ext(kind, body):
    return struct.pack("!HH", kind, len(body)) + body


def _client_hello(server_name, scid):
    key = X25519PrivateKey.generate().public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    name = server_name.encode()
    params = b"".join(_varint(i) + _varint(len(v)) + v for i, v in (
        (0x0F, scid),                      # initial_source_connection_id
        (0x01, _varint(30000)),            # max_idle_timeout
        (0x04, _varint(1 << 20)),          # initial_max_data
        (0x05, _varint(1 << 18)),          # initial_max_stream_data_bidi_local
        (0x06, _varint(1 << 18)),          # initial_max_stream_data_bidi_remote
        (0x07, _varint(1 << 18)),          # initial_max_stream_data_uni
        (0x08, _varint(100)),              # initial_max_streams_bidi
        (0x09, _varint(100)),              # initial_max_streams_uni
    ))
    exts = b"".join((
        _ext(0, struct.pack("!HBH", len(name) + 3, 0, len(name)) + name),
        _ext(10, struct.pack("!HHH", 4, 0x001D, 0x0017)),
        _ext(13, struct.pack("!HHHHH", 8, 0x0403, 0x0804, 0x0401, 0x0503)),
        _ext(16, struct.pack("!HB", 3, 2) + b"h3"),
        _ext(43, b"\x02\x03\x04"),
        _ext(51, struct.pack("!HHH", len(key) + 4, 0x001D, len(key)) + key),
        _ext(0x39, params),
    ))
    body = (b"\x03\x03" + os.urandom(32) + b"\x00" + struct.pack("!HH", 2, 0x1301) + b"\x01\x00"
            + struct.pack("!H", len(exts)) + exts)
    return b"\x01" + struct.pack("!I", len(body))[1:] + body


def initial_packet(server_name="localhost"):
    """One Initial datagram of a new connection, padded to the 1200 bytes a first flight needs."""
    dcid, scid = os.urandom(8), os.urandom(8)
    secret = _hkdf_expand_label(_hkdf_extract(_INITIAL_SALT, dcid), b"client in", 32)
    key = _hkdf_expand_label(secret, b"quic key", 16)
    iv = _hkdf_expand_label(secret, b"quic iv", 12)
    hp = _hkdf_expand_label(secret, b"quic hp", 16)
    hello = _client_hello(server_name, scid)
    frames = b"\x06" + _varint(0) + _varint(len(hello)) + hello
    pn = 0
    head_without_length = (b"\xc3" + struct.pack("!I", 1) + bytes([len(dcid)]) + dcid
                           + bytes([len(scid)]) + scid + _varint(0))
    # Padding frames (zero bytes) so the whole datagram is 1200 bytes long.
    room = 1200 - len(head_without_length) - 2 - 4 - 16
    frames += b"\x00" * max(0, room - len(frames))
    # The length field always takes two bytes, as the room above reckons.
    header = (head_without_length + struct.pack("!H", 0x4000 | (len(frames) + 4 + 16))
              + struct.pack("!I", pn))
    nonce = iv[:8] + bytes(a ^ b for a, b in zip(iv[8:], struct.pack("!I", pn)))
    sealed = AESGCM(key).encrypt(nonce, frames, header)
    pn_offset = len(header) - 4
    sample = sealed[:16]
    enc = Cipher(algorithms.AES(hp), modes.ECB()).encryptor()
    mask = enc.update(sample) + enc.finalize()
    out = bytearray(header + sealed)
    out[0] ^= mask[0] & 0x0F
    for i in range(4):
        out[pn_offset + i] ^= mask[1 + i]
    return bytes(out)


def start_and_vanish(port, count, server_name="localhost", host="127.0.0.1", source=None,
                     sock=None):
    """Starts `count` handshakes against host:port from one UDP socket (bound to `source`, an
    address of this machine, when given) and answers none of them; returns the number of
    datagrams that came back while sending (the socket is drained as it goes so its buffer
    never fills)."""
    own = sock is None
    if own:
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        if source:
            sock.bind((source, 0))
    sock.setblocking(False)
    answers = 0
    try:
        for _ in range(count):
            sock.sendto(initial_packet(server_name), (host, port))
            while True:
                try:
                    sock.recv(65536)
                    answers += 1
                except BlockingIOError:
                    break
    finally:
        if own:
            sock.close()
    return answers


if __name__ == "__main__":
    port, count = int(sys.argv[1]), int(sys.argv[2])
    name = sys.argv[3] if len(sys.argv) > 3 else "localhost"
    print(start_and_vanish(port, count, name))
