"""Black-box tests of pooled TLS upstream connections the backend ends: a connection the
backend closed while it sat idle (politely with close_notify, or with a bare FIN) is not used
again, and a body cut short over TLS reaches the client as far as it came without the
connection going back to the pool; a new connection to a backend resumes the TLS session an
earlier one was given; the groups offered put X25519 first whatever the host's OpenSSL
configuration prefers."""

import json
import os
import socket
import ssl
import subprocess
import threading
import time
from pathlib import Path

import pytest

from support import LoopbackListener, free_port, stop_process, wait_for_port

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
SERVER = BUILD / "bin" / "tarvex"


@pytest.fixture(scope="module")
def cert(tmp_path_factory):
    d = tmp_path_factory.mktemp("tls-upstream")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                    "-keyout", str(d / "key.pem"), "-out", str(d / "cert.pem")],
                   check=True, capture_output=True)
    return d


def end_connection(conn, how):
    """Ends a server-side TLS connection: 'notify' sends close_notify first, 'fin' does not."""
    if how == "notify":
        conn.settimeout(0.03)
        try:
            conn.unwrap()  # sends close_notify, then waits a moment for the peer's
        except (ssl.SSLError, OSError):
            pass
    else:
        try:
            socket.socket.shutdown(conn, socket.SHUT_RDWR)
        except OSError:
            pass
    conn.close()


class TlsBackend(LoopbackListener):
    """A TLS backend that hands each request (head, body) to `reply(head, body, conn)`, which
    answers and returns whether the connection stays open."""

    def __init__(self, cert, reply):
        self.reply = reply
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert / "cert.pem", cert / "key.pem")
        super().__init__(backlog=16)

    def serve(self, raw):
        try:
            conn = self.context.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError):
            raw.close()
            return
        data = b""
        while True:
            try:
                while b"\r\n\r\n" not in data:
                    more = conn.recv(65536)
                    if not more:
                        conn.close()
                        return
                    data += more
                head, _, data = data.partition(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                while len(data) < length:
                    data += conn.recv(65536)
                body, data = data[:length], data[length:]
            except (ssl.SSLError, OSError):
                conn.close()
                return
            if not self.reply(head, body, conn):
                return


@pytest.fixture
def tarvex(tmp_path, cert):
    """The server with one thread: pooled connections belong to the thread that made them."""
    procs = []

    def start(backend_port, env=None):
        port = free_port()
        conf = tmp_path / f"tarvex-{port}.conf"
        conf.write_text(f"""
{{
    tcp {{
        listen 127.0.0.1
    }}
    runtime {{
        cpu_affinity 0
    }}
}}
localhost:{port} {{
    proxy {{
        upstream "https://localhost:{backend_port}"
        ca "{cert / 'cert.pem'}"
    }}
}}
""")
        log = tmp_path / f"tarvex-{port}.log"
        proc = subprocess.Popen([str(SERVER), "run", "--config", str(conf)],
                                stdout=open(log, "wb"), stderr=subprocess.STDOUT, env=env)
        procs.append(proc)
        wait_for_port(port, proc)
        return port

    yield start
    for proc in procs:
        stop_process(proc)


def request(port, method, path, body=b""):
    cmd = ["curl", "-sS", "--max-time", "20", "-o", "-", "-w", "\n%{http_code}",
           "--connect-to", "localhost::127.0.0.1:", "-X", method]
    if body:
        cmd += ["--data-binary", body.decode()]
    run = subprocess.run(cmd + [f"http://localhost:{port}{path}"], capture_output=True)
    out, _, status = run.stdout.rpartition(b"\n")
    return int(status or 0), out, run.returncode


@pytest.mark.parametrize("how", ["notify", "fin"])
def test_connection_the_backend_closed_while_idle_is_not_reused(tarvex, cert, how):
    def reply(head, body, conn):
        answer = b"first" if b" /first " in head else b"got:" + body
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(answer), answer))
        if b" /first " in head:
            # The backend ends the kept connection a moment after its answer.
            threading.Timer(0.15, end_connection, args=(conn, how)).start()
            return False
        return True

    b = TlsBackend(cert, reply)
    port = tarvex(b.port)
    assert request(port, "GET", "/first")[:2] == (200, b"first")
    time.sleep(0.35)
    # A POST is not sent again once it went out: it succeeds only on a fresh connection.
    assert request(port, "POST", "/second", b"payload")[:2] == (200, b"got:payload")
    assert b.connections == 2
    b.close()


@pytest.mark.parametrize("how", ["notify", "fin"])
def test_new_connections_to_a_backend_resume_its_tls_session(tarvex, cert, how):
    # Every answer ends its connection, so each request makes a new one: after the first, each
    # offers the session the backend gave the one before and skips the full handshake.
    reused = []

    def reply(head, body, conn):
        reused.append(conn.session_reused)
        answer = b"n%d" % len(reused)
        conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: %d\r\n\r\n%s"
                     % (len(answer), answer))
        end_connection(conn, how)
        return False

    b = TlsBackend(cert, reply)
    port = tarvex(b.port)
    for n in range(1, 6):
        assert request(port, "GET", f"/r{n}")[:2] == (200, b"n%d" % n)
    assert b.connections == 5
    assert reused == [False, True, True, True, True]
    b.close()


def test_groups_offered_put_x25519_first_whatever_the_host_prefers(tarvex, cert, tmp_path):
    # A host-wide configuration that puts P-384 first: its key share, which every new connection
    # makes (and a resumed TLS 1.2 session never uses), costs OpenSSL 3.0 some ten times
    # X25519's.
    host = tmp_path / "openssl.cnf"
    host.write_text("openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\n"
                    "system_default = defaults\n[defaults]\nGroups = P-384:P-521:P-256:X25519\n")
    backend_port = free_port()
    # The status page of s_server names the groups the client offered, in its order.
    backend = subprocess.Popen(
        ["openssl", "s_server", "-accept", f"127.0.0.1:{backend_port}", "-www",
         "-cert", str(cert / "cert.pem"), "-key", str(cert / "key.pem")],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for_port(backend_port, backend)
        port = tarvex(backend_port, env={**os.environ, "OPENSSL_CONF": str(host)})
        status, body, _ = request(port, "GET", "/")
        assert status == 200
        offered = [line.split(b":", 1)[1].strip().split(b":") for line in body.splitlines()
                   if line.startswith(b"Supported groups:")]
        assert offered == [[b"x25519", b"secp256r1", b"secp384r1", b"secp521r1"]]
    finally:
        stop_process(backend)


@pytest.mark.parametrize("how", ["notify", "fin"])
def test_body_cut_short_over_tls_is_passed_on_and_not_pooled(tarvex, cert, how):
    def reply(head, body, conn):
        if b" /short " in head:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + b"x" * 400)
            time.sleep(0.05)
            end_connection(conn, how)
            return False
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
        return True

    b = TlsBackend(cert, reply)
    port = tarvex(b.port)
    status, body, rc = request(port, "GET", "/short")
    assert status == 200 and body == b"x" * 400 and rc != 0
    assert request(port, "POST", "/fine", b"z")[:2] == (200, b"ok")
    assert b.connections == 2
    b.close()


def test_upgrade_over_tls_relays_both_ways_and_half_closes(tarvex, cert):
    def reply(head, body, conn):
        assert b"upgrade: raw" in head.lower()
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: raw\r\nConnection: Upgrade\r\n"
                     b"\r\nHELLO")
        data = b""
        while True:
            more = conn.recv(65536)
            if not more:
                break
            data += more
        # The proxy ended its sending side (close_notify); this side can still send.
        conn.sendall(b"GOT:" + data)
        end_connection(conn, "notify")
        return False

    b = TlsBackend(cert, reply)
    port = tarvex(b.port)
    c = socket.create_connection(("127.0.0.1", port), timeout=10)
    c.sendall(b"GET /chat HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: raw\r\n\r\n")
    data = b""
    while b"HELLO" not in data:
        more = c.recv(65536)
        assert more, data
        data += more
    assert data.lower().startswith(b"http/1.1 101")
    for piece in (b"ping ", b"pong ", b"x" * 100000):
        c.sendall(piece)
    c.shutdown(socket.SHUT_WR)
    rest = b""
    while True:
        more = c.recv(65536)
        if not more:
            break
        rest += more
    assert rest == b"GOT:ping pong " + b"x" * 100000
    c.close()
    b.close()


def test_a_failed_handshake_with_the_backend_is_named_once(tmp_path, cert):
    # The backend's certificate is one the proxy was not told to trust.
    backend = TlsBackend(cert, lambda head, body, conn: False)
    port = free_port()
    error_log = tmp_path / "error.log"
    conf = tmp_path / "tarvex.conf"
    conf.write_text(f"""
{{
    tcp {{
        listen 127.0.0.1
    }}
    error_log "{error_log}" {{
        error_format json
    }}
}}
localhost:{port} {{
    proxy {{
        upstream "https://localhost:{backend.port}"
    }}
}}
""")
    proc = subprocess.Popen([str(SERVER), "run", "--config", str(conf)],
                            stdout=open(tmp_path / "tarvex.log", "wb"), stderr=subprocess.STDOUT)
    try:
        wait_for_port(port, proc)
        status, _, _ = request(port, "GET", "/")
        assert status == 502
        deadline = time.monotonic() + 5
        messages = []
        while time.monotonic() < deadline and not messages:
            lines = error_log.read_text().splitlines() if error_log.exists() else []
            messages = [m for m in (json.loads(l)["attributes"].get("error.message", "")
                                    for l in lines) if "handshake" in m.lower()]
            time.sleep(0.1)
        assert messages, (tmp_path / "tarvex.log").read_text()
        for message in messages:
            assert message.count("TLS handshake failed") <= 1, message
        assert any(m.startswith("TLS handshake failed: ") for m in messages), messages
    finally:
        stop_process(proc)
        backend.close()
