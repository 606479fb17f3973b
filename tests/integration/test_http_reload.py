"""Black-box test of configuration reloads under load: a running `tarvex` keeps its listening
socket across generations, so a client hammering it with wrk sees no failed connection and no
failed request while the configuration is reloaded, and requests after a reload see the new
configuration."""

import http.client
import os
import re
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

from support import free_port

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
TARVEX = BUILD / "bin" / "tarvex"
WRK = "/usr/bin/wrk"


def config(port, generation):
    # `OPTIONS *` answers with the configured methods, so its Allow header tells which
    # generation served a request.
    return (
        f"{{\n    tcp {{ listen 127.0.0.1:{port} }}\n}}\n"
        f"127.0.0.1:{port} {{\n"
        f'    http {{ options_allowed_methods "GET, HEAD, X-GEN{generation}" }}\n'
        "}\n"
    )


def allowed_methods(port):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        connection.request("OPTIONS", "*")
        response = connection.getresponse()
        response.read()
        return response.status, response.getheader("Allow")
    finally:
        connection.close()


def wait_for_generation(port, generation, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            status, allow = allowed_methods(port)
            if status == 200 and allow == f"GET, HEAD, X-GEN{generation}":
                return
        except OSError:
            pass
        time.sleep(0.02)
    raise AssertionError(f"generation {generation} never answered")


class LoadRun:
    """wrk against the server for 12 s while its configuration is reloaded 20 times."""

    def __init__(self, out, server_alive):
        self.out = out
        self.server_alive = server_alive
        self.requests = int(re.search(r"(\d+) requests in", out).group(1))
        non_2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
        self.non_2xx = int(non_2xx.group(1)) if non_2xx else 0
        errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
        self.connect, self.read, self.write, self.timeout = (
            map(int, errors.groups()) if errors else (0, 0, 0, 0))


@pytest.fixture(scope="module")
def load_run(tmp_path_factory):
    if not os.access(WRK, os.X_OK):
        pytest.skip("wrk is not installed")
    tmp_path = tmp_path_factory.mktemp("reload")
    port = free_port()
    conf = tmp_path / "tarvex.conf"
    conf.write_text(config(port, 0))
    server = subprocess.Popen([str(TARVEX), "run", "-c", str(conf)], cwd=tmp_path,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for_generation(port, 0)
        load = subprocess.Popen([WRK, "-t2", "-c32", "-d12s", f"http://127.0.0.1:{port}/missing"],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        time.sleep(1)
        for generation in range(1, 21):
            conf.write_text(config(port, generation))
            server.send_signal(signal.SIGHUP)
            # New requests see the new configuration, on the same listening socket.
            wait_for_generation(port, generation)
            time.sleep(0.2)
        out, _ = load.communicate(timeout=60)
        yield LoadRun(out, server.poll() is None)
    finally:
        server.send_signal(signal.SIGTERM)
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def test_reloads_under_load_keep_the_listener_and_answer_every_request(load_run):
    assert load_run.server_alive, "the server kept running"
    assert load_run.requests > 0, load_run.out
    assert load_run.connect == 0 and load_run.timeout == 0, load_run.out
    # Nothing serves /missing, so every answer is the built-in 404 page: any other status
    # would mean a request failed.
    assert load_run.non_2xx == load_run.requests, load_run.out


def test_reloads_under_load_close_no_connection_under_a_request(load_run):
    # A read error is a connection the server closed while wrk waited for an answer.
    assert load_run.read == 0 and load_run.write == 0, load_run.out


def test_reload_answers_an_http2_stream_sent_as_the_goaway_left(tmp_path):
    """A stream the client opened after the server began to close the connection for a
    reload, before the client could read that, is still answered: the first GOAWAY refuses
    nothing, and the one that names the last stream waits for the client's answer to a PING
    (or for a bound, when no answer comes)."""
    import struct

    import h2.config
    import h2.connection
    import hpack

    from support import wait_for_port

    port = free_port()
    conf = tmp_path / "tarvex.conf"
    site = tmp_path / "site"
    site.mkdir()
    (site / "index.html").write_text("hello")
    conf.write_text(f"127.0.0.1:{port} {{\n    http {{ protocols h2c }}\n"
                    f'    root "{site}"\n}}\n')
    server = subprocess.Popen([str(TARVEX), "run", "-c", str(conf)], cwd=tmp_path,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for_port(port, server)
        sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        conn.initiate_connection()
        headers = [(":method", "GET"), (":scheme", "http"), (":authority", "localhost"),
                   (":path", "/index.html")]
        decoder = hpack.Decoder()
        buffered = b""
        statuses, goaways = {}, []

        def read_frames(until):
            # The frames are read here, not by the client library: it stops taking responses
            # once it has seen any GOAWAY.
            nonlocal buffered
            deadline = time.monotonic() + 10
            while not until() and time.monotonic() < deadline:
                while len(buffered) >= 9:
                    length = int.from_bytes(buffered[:3], "big")
                    if len(buffered) < 9 + length:
                        break
                    kind, flags = buffered[3], buffered[4]
                    stream = struct.unpack(">I", buffered[5:9])[0] & 0x7FFFFFFF
                    payload, buffered = buffered[9:9 + length], buffered[9 + length:]
                    if kind == 1:  # HEADERS, without padding or priority from this server
                        statuses[stream] = dict(decoder.decode(payload)).get(":status")
                    elif kind == 7:  # GOAWAY
                        goaways.append(struct.unpack(">I", payload[:4])[0] & 0x7FFFFFFF)
                if until():
                    break
                try:
                    data = sock.recv(65536)
                except socket.timeout:
                    break
                if not data:
                    break
                buffered += data

        conn.send_headers(1, headers, end_stream=True)
        sock.sendall(conn.data_to_send())
        read_frames(lambda: 1 in statuses)
        assert statuses.get(1) == "200"
        server.send_signal(signal.SIGHUP)
        # The server has begun to close the connection; this client has not read that yet
        # and opens one more stream, as any client may until it has.
        time.sleep(1.0)
        conn.send_headers(3, headers, end_stream=True)
        try:
            sock.sendall(conn.data_to_send())
        except OSError:
            pass
        read_frames(lambda: 3 in statuses)
        sock.close()
        assert statuses.get(3) == "200", (statuses, goaways)
        assert goaways and goaways[0] == 2**31 - 1, goaways
    finally:
        server.send_signal(signal.SIGTERM)
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
