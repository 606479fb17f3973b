"""Keep-alive connections that fall idle between requests, in cleartext and over TLS: after a
short pause or one longer than the driver keeps its coroutine for, the connection still serves
what comes next, a head begun before the pause is finished after it, a client that goes away is
let go, and the idle time-out still closes a silent connection."""

import socket
import ssl
import struct
import subprocess
import time

import pytest

from support import free_port, start_http_fixture, stop_process


# Longer than the wait a connection spends in its coroutine before it parks.
PAUSE = 0.8
# Shorter than that wait: the connection waits in its coroutine.
SHORT_PAUSE = 0.1
IDLE_TIMEOUT_MS = 2500


@pytest.fixture(scope="module", params=["plain", "tls"])
def port(request, tmp_path_factory):
    """The port of a fixture server; `connect` speaks TLS to it in the "tls" runs."""
    port = free_port()
    args = []
    if request.param == "tls":
        d = tmp_path_factory.mktemp("idle-certs")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "k.pem", "-out",
                        "c.pem", "-days", "2", "-subj", "/CN=idle.test"],
                       check=True, capture_output=True, cwd=d)
        args = ["--tls-host", f"_={d / 'c.pem'},{d / 'k.pem'}"]
    proc = start_http_fixture(port, "--mode", "echo", "--idle-timeout-ms", str(IDLE_TIMEOUT_MS),
                              *args)
    _tls_ports[port] = request.param == "tls"
    yield port
    stop_process(proc)
    assert proc.returncode == 0


_tls_ports = {}


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if _tls_ports.get(port):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        s = context.wrap_socket(s, server_hostname="idle.test")
    return s


# Bytes read past the answer a call returned: pipelined answers may come in one segment.
_leftover = {}


def read_answer(s):
    """One whole answer (head and a length-framed body); what follows it is kept for the next."""
    data = _leftover.pop(s.fileno(), b"")
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        assert chunk, f"closed before an answer: {data!r}"
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = s.recv(65536)
        assert chunk, "closed inside a body"
        body += chunk
    if len(body) > length:
        _leftover[s.fileno()] = body[length:]
    body = body[:length]
    lines = body.decode(errors="replace").splitlines()
    target = next((l[len("target: "):] for l in lines if l.startswith("target: ")), None)
    return head.decode()[9:12], target


@pytest.mark.parametrize("pause", [SHORT_PAUSE, PAUSE])
def test_requests_after_pauses(port, pause):
    with connect(port) as s:
        for i in range(3):
            if i:
                time.sleep(pause)
            s.sendall(f"GET /r{i} HTTP/1.1\r\nHost: a\r\n\r\n".encode())
            assert read_answer(s) == ("200", f"/r{i}")
        # A head larger than what the first read after a pause takes.
        time.sleep(pause)
        s.sendall(b"GET /large HTTP/1.1\r\nHost: a\r\nX-Fill: " + b"f" * 12000 + b"\r\n\r\n")
        assert read_answer(s) == ("200", "/large")
        # Two pipelined requests after a pause, the second with a body.
        time.sleep(pause)
        s.sendall(b"GET /p1 HTTP/1.1\r\nHost: a\r\n\r\n"
                  b"POST /p2 HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc")
        assert read_answer(s) == ("200", "/p1")
        assert read_answer(s) == ("200", "/p2")


@pytest.mark.parametrize("cut", [1, 5, 16, 18, 30])
@pytest.mark.parametrize("pause", [SHORT_PAUSE, PAUSE])
def test_head_begun_before_a_pause(port, cut, pause):
    request = b"GET /split HTTP/1.1\r\nHost: a\r\nX-A: b\r\n\r\n"
    with connect(port) as s:
        s.sendall(b"GET /first HTTP/1.1\r\nHost: a\r\n\r\n")
        assert read_answer(s) == ("200", "/first")
        time.sleep(pause)
        s.sendall(request[:cut])
        time.sleep(pause)
        s.sendall(request[cut:])
        assert read_answer(s) == ("200", "/split")


@pytest.mark.parametrize("pause", [SHORT_PAUSE, PAUSE])
def test_client_that_goes_away_while_idle(port, pause):
    with connect(port) as s:
        s.sendall(b"GET /x HTTP/1.1\r\nHost: a\r\n\r\n")
        assert read_answer(s) == ("200", "/x")
        time.sleep(pause)
        # It goes away with a reset (over TLS without its close_notify).
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    # The server lets go of the connection and goes on serving.
    time.sleep(pause)
    with connect(port) as s:
        s.sendall(b"GET /after HTTP/1.1\r\nHost: a\r\n\r\n")
        assert read_answer(s) == ("200", "/after")


def test_idle_timeout_closes_a_parked_connection(port):
    with connect(port) as s:
        s.sendall(b"GET /x HTTP/1.1\r\nHost: a\r\n\r\n")
        assert read_answer(s) == ("200", "/x")
        started = time.monotonic()
        # Nothing more is sent: the server closes without a byte once the time-out passes.
        assert s.recv(65536) == b""
        waited = time.monotonic() - started
        assert IDLE_TIMEOUT_MS / 1000 - 0.5 <= waited < IDLE_TIMEOUT_MS / 1000 + 5, waited
