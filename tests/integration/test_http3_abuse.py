"""HTTP/3 clients that misbehave above the datagram level: streams opened and cancelled in a
loop, and what the server's back ends see of them. The hostile client is tarvex-h3-probe, built
with the tree on the same QUIC and HTTP/3 libraries as the server; HTTP/2 clients that cancel
proxied requests are checked beside it."""

import os
import socket
import subprocess
import http.server
import threading
import time
from pathlib import Path

import pytest

from support import LoopbackListener, stop_process, free_tcp_udp_port as free_port, wait_for_port

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
TARVEX = BUILD / "bin" / "tarvex"
PROBE = BUILD / "bin" / "tarvex-h3-probe"

H3_EXCESSIVE_LOAD = 0x107
H3_MESSAGE_ERROR = 0x10E
STREAM_LIMIT = 100  # the request streams a connection may have open at once


class HoldingUpstream:
    """An HTTP/1 back end that reads each request and never answers it, but for paths holding
    "/fast", answered at once; it counts the connections open at once, each until the server
    closes it."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1024)
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.open = self.peak = self.total = 0
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.open += 1
                self.total += 1
                self.peak = max(self.peak, self.open)
                self.conns.append(conn)
            threading.Thread(target=self._hold, args=(conn,), daemon=True).start()

    def _hold(self, conn):
        try:
            while data := conn.recv(65536):
                if b"/fast" in data.split(b"\r\n", 1)[0]:
                    conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok")
        except OSError:
            pass
        with self.lock:
            self.open -= 1

    def close(self):
        self.sock.close()
        with self.lock:
            for c in self.conns:
                try:
                    c.close()
                except OSError:
                    pass


class KeptConnectionsUpstream(LoopbackListener):
    """A back end that keeps every connection it takes open until it is closed."""

    def __init__(self, **options):
        self.conns = []
        super().__init__(backlog=1024, **options)

    def serve(self, conn):
        self.conns.append(conn)

    def close(self):
        super().close()
        for c in self.conns:
            c.close()


class StalledUpstream(KeptConnectionsUpstream):
    """An HTTP/1 back end that takes connections and never reads from them, with receive
    buffers as small as the kernel allows: what a client uploads piles up in front of it."""

    def __init__(self):
        super().__init__(receive_buffer=4096)


class LargeAnswerUpstream(KeptConnectionsUpstream):
    """An HTTP/1 back end that answers every request at once with 64 MiB, as fast as the
    server takes them."""

    SIZE = 64 << 20

    def serve(self, conn):
        super().serve(conn)
        try:
            if self.read_head(conn) is None:
                return
            conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n" % self.SIZE)
            block = bytes(1 << 20)
            for _ in range(self.SIZE >> 20):
                conn.sendall(block)
        except OSError:
            pass


class RecordingUpstream(http.server.ThreadingHTTPServer):
    """An HTTP/1 back end that answers every request it has read in full, body included, with
    "ok", and records (path, body) of each."""

    def __init__(self):
        self.requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                if "chunked" in self.headers.get("transfer-encoding", ""):
                    body = b""
                    while size := int(self.rfile.readline().split(b";")[0], 16):
                        body += self.rfile.read(size)
                        self.rfile.readline()
                    self.rfile.readline()
                else:
                    body = self.rfile.read(int(self.headers.get("content-length", 0)))
                self.server.requests.append((self.path, body))
                self.send_response(200)
                self.send_header("content-length", "2")
                self.end_headers()
                self.wfile.write(b"ok")

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()


@pytest.fixture
def server(tmp_path):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "site.key", "-out",
                    "site.crt", "-days", "2", "-subj", "/CN=localhost", "-addext",
                    "subjectAltName=DNS:localhost"], cwd=tmp_path, check=True,
                   capture_output=True)
    site = tmp_path / "site"
    site.mkdir()
    (site / "index.html").write_text("site of localhost\n")
    upstream = HoldingUpstream()
    recording = RecordingUpstream()
    stalled = StalledUpstream()
    large = LargeAnswerUpstream()
    port = free_port()
    h2c = free_port(avoid=(port,))
    conf = tmp_path / "tarvex.conf"
    conf.write_text(f"""localhost:{port} {{
    tls "{tmp_path / 'site.crt'}" "{tmp_path / 'site.key'}"
    root "{site}"
    location /held {{ proxy "http://127.0.0.1:{upstream.port}" }}
    location /rec {{ proxy "http://127.0.0.1:{recording.server_address[1]}" }}
    location /stalled {{ proxy "http://127.0.0.1:{stalled.port}" }}
    location /large-answer {{ proxy "http://127.0.0.1:{large.port}" }}
}}
127.0.0.1:{h2c} {{
    http {{
        protocols h2c
    }}
    location /held {{ proxy "http://127.0.0.1:{upstream.port}" }}
}}
""")
    proc = subprocess.Popen([str(TARVEX), "run", "--config", str(conf)], cwd=tmp_path,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        wait_for_port(port, proc)
        wait_for_port(h2c, proc)
        yield {"port": port, "h2c": h2c, "upstream": upstream, "recording": recording,
               "proc": proc}
    finally:
        stop_process(proc)
        upstream.close()
        stalled.close()
        large.close()
        recording.shutdown()


def head(port, path):
    return "\n".join(f"{n}: {v}" for n, v in ((":method", "GET"), (":scheme", "https"),
                                              (":authority", f"localhost:{port}"),
                                              (":path", path)))


def flood(port, path, count, mode="reset"):
    r = subprocess.run([str(PROBE), str(port), "localhost", f"--{mode}-flood", str(count),
                        head(port, path)], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    _, opened, _, code = r.stdout.split()
    return int(opened), None if code == "-" else int(code)


def get(port, path):
    r = subprocess.run([str(PROBE), str(port), "localhost", head(port, path)],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    status, _, body = r.stdout.split()
    return int(status), bytes.fromhex(body) if body != "-" else b""


def test_http3_reset_flood_keeps_back_end_work_bounded(server):
    # Every cancelled request is one the back end may still be working on: the streams the
    # client gets to open while those run stay within the stream limit.
    port, upstream = server["port"], server["upstream"]
    opened, _ = flood(port, "/held", 3 * STREAM_LIMIT)
    assert opened >= 1
    with upstream.lock:
        peak = upstream.peak
    assert peak <= STREAM_LIMIT + 10, (opened, peak)
    assert get(port, "/") == (200, b"site of localhost\n")


# (how each request is given up, what it asks for): reset both ways, or only asked to stop the
# answer (STOP_SENDING) while a back end works on it.
FLOODS = [("reset", "/"), ("reset", "/held"), ("stop", "/held")]


@pytest.mark.parametrize("mode,path", FLOODS)
def test_http3_reset_flood_closes_the_connection(server, mode, path):
    # Requests cancelled as soon as they are sent, past a burst a browser never comes near:
    # the server stops taking them and closes the connection, then serves the next one.
    port = server["port"]
    opened, code = flood(port, path, 6 * STREAM_LIMIT, mode)
    assert code == H3_EXCESSIVE_LOAD, opened
    assert opened < 6 * STREAM_LIMIT
    assert get(port, "/") == (200, b"site of localhost\n")


def test_http3_few_resets_keep_the_connection(server):
    port = server["port"]
    opened, code = flood(port, "/", STREAM_LIMIT)
    assert (opened, code) == (STREAM_LIMIT, None)
    assert get(port, "/") == (200, b"site of localhost\n")


def h2_cancelled(port, path, count):
    """Sends `count` requests on one HTTP/2 connection and, once the back end has them, resets
    them all."""
    import h2.config
    import h2.connection

    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        ids = []
        for _ in range(count):
            sid = conn.get_next_available_stream_id()
            conn.send_headers(sid, [(":method", "GET"), (":scheme", "http"), (":path", path),
                                    (":authority", f"127.0.0.1:{port}")], end_stream=True)
            ids.append(sid)
        s.sendall(conn.data_to_send())
        time.sleep(0.5)
        for sid in ids:
            conn.reset_stream(sid)
        s.sendall(conn.data_to_send())
        time.sleep(0.2)


def h2_get(port, path):
    r = subprocess.run(["curl", "-s", "--http2-prior-knowledge", "-o", "-", "-w", " %{http_code}",
                        f"http://127.0.0.1:{port}{path}"], capture_output=True, text=True,
                       timeout=30)
    body, _, status = r.stdout.rpartition(" ")
    return int(status), body.encode()


@pytest.mark.parametrize("protocol", ["h3", "h2"])
def test_cancel_flood_of_proxied_requests_does_not_fail_the_back_end(server, protocol):
    # Requests their clients give up while the back end works on them are no failures of the
    # back end's: past the circuit's threshold of failures, one client would otherwise take the
    # back end away from every other.
    if protocol == "h3":
        port = server["port"]
        opened, code = flood(port, "/held", 60)
        assert (opened, code) == (60, None)
        fetch = get
    else:
        port = server["h2c"]
        h2_cancelled(port, "/held", 60)
        fetch = h2_get
    # Well past the five failures that open a backend's circuit by default.
    assert server["upstream"].total >= 10
    for _ in range(3):
        assert fetch(port, "/held/fast") == (200, b"ok")


def probe(port, *args):
    r = subprocess.run([str(PROBE), str(port), "localhost", *args], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    out = []
    for line in r.stdout.splitlines():
        status, reset, body = line.split()
        out.append((None if status == "-" else int(status), None if reset == "-" else int(reset),
                    bytes.fromhex(body) if body != "-" else b""))
    return out


def post_head(port, path, length):
    return "\n".join(f"{n}: {v}" for n, v in ((":method", "POST"), (":scheme", "https"),
                                              (":authority", f"localhost:{port}"),
                                              (":path", path), ("content-length", length)))


# (content-length, body sent): fewer bytes than announced, more, and a body after a zero.
BODY_MISMATCHES = [("5", "abc"), ("5", "abcdefgh"), ("0", "x")]


@pytest.mark.parametrize("length,body", BODY_MISMATCHES)
def test_http3_malformed_body_length_is_a_stream_error(server, length, body):
    # The request is refused on its stream, and the back end never takes what came of its body
    # for a whole one.
    port = server["port"]
    path = f"/rec/mismatch-{length}-{len(body)}"
    assert probe(port, "--body", body, post_head(port, path, length)) == \
        [(None, H3_MESSAGE_ERROR, b"")]
    time.sleep(0.3)
    assert [r for r in server["recording"].requests if r[0].startswith("/mismatch")] == []
    assert probe(port, "--body", "hello", post_head(port, "/rec/whole", "5")) == \
        [(200, None, b"ok")]
    assert server["recording"].requests[-1] == ("/whole", b"hello")


def test_http3_malformed_body_length_leaves_the_connection_to_its_other_requests(server):
    port = server["port"]
    bad = head(port, "/") + "\ncontent-length: 5"
    assert probe(port, bad, head(port, "/")) == \
        [(None, H3_MESSAGE_ERROR, b""), (200, None, b"site of localhost\n")]


def sanitized(pid):
    # A sanitizer build keeps freed memory back on purpose: its sizes say nothing.
    return "libasan" in Path(f"/proc/{pid}/maps").read_text()


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


@pytest.fixture
def two_thread_server(tmp_path):
    """A static HTTP/3 site on two primary threads, so the limits of each thread's endpoint add
    up to a known total."""
    cores = sorted(os.sched_getaffinity(0))
    if len(cores) < 2:
        pytest.skip("needs 2 CPUs")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "site.key", "-out",
                    "site.crt", "-days", "2", "-subj", "/CN=localhost", "-addext",
                    "subjectAltName=DNS:localhost"], cwd=tmp_path, check=True,
                   capture_output=True)
    site = tmp_path / "site"
    site.mkdir()
    (site / "index.html").write_text("site of localhost\n")
    port = free_port()
    conf = tmp_path / "tarvex.conf"
    conf.write_text(f"""{{
    runtime {{
        cpu_affinity {cores[0]} {cores[1]}
    }}
}}
localhost:{port} {{
    tls "{tmp_path / 'site.crt'}" "{tmp_path / 'site.key'}"
    root "{site}"
}}
""")
    proc = subprocess.Popen([str(TARVEX), "run", "--config", str(conf)], cwd=tmp_path,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for_port(port, proc)
        assert get(port, "/") == (200, b"site of localhost\n")
        yield {"port": port, "proc": proc}
    finally:
        stop_process(proc)


# (sources the handshakes come from, handshakes from each): one address from many ports, and
# many addresses. Each handshake the server took on would hold about 0.1 MB for its 30 s.
HANDSHAKE_FLOODS = [(["127.0.0.2"] * 20, 150),
                    ([f"127.0.{2 + i // 200}.{1 + i % 200}" for i in range(300)], 15)]


@pytest.mark.parametrize("sources,each", HANDSHAKE_FLOODS, ids=["one_address", "many_addresses"])
def test_http3_handshake_flood_of_vanishing_clients_holds_little_memory(two_thread_server,
                                                                        sources, each):
    # Clients that start a handshake and never answer again (or forge their source address):
    # the server holds only so many unfinished handshakes, and the clients beyond them are asked
    # to prove their address first, so a real client is still served at once.
    from quic_initials import start_and_vanish

    port, proc = two_thread_server["port"], two_thread_server["proc"]
    before = rss_kib(proc.pid)
    for source in sources:
        start_and_vanish(port, each, source=source)
    time.sleep(0.5)
    grown = rss_kib(proc.pid) - before
    assert get(port, "/") == (200, b"site of localhost\n")
    if not sanitized(proc.pid):
        # 3000 and 4500 taken handshakes would be 300 MB and more.
        assert grown < 120 * 1024, grown


def gtlsclient(port, path, *args, timeout="20s"):
    return subprocess.Popen(["gtlsclient", "-q", "--no-quic-dump", "--no-http-dump",
                             f"--timeout={timeout}", *args, "127.0.0.1", str(port),
                             f"https://localhost:{port}{path}"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def peak_growth_while(proc, start_clients, seconds=6):
    """The most the server's resident memory grew, in KiB, while the clients that
    `start_clients` starts ran for a few seconds; they are killed after."""
    before = peak = rss_kib(proc.pid)
    clients = start_clients()
    try:
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            time.sleep(0.25)
            peak = max(peak, rss_kib(proc.pid))
    finally:
        for c in clients:
            c.kill()
            c.wait()
    return peak - before


def test_http3_uploads_to_a_stalled_back_end_hold_bounded_memory(server, tmp_path):
    # Every stream may run its window full, but what all of a connection's uploads hold in the
    # server at once is bounded as well: 100 streams of 1.25 MB would be 125 MB per connection,
    # and six connections take over 200 MB where 16 MB each are allowed.
    port, proc = server["port"], server["proc"]
    body = tmp_path / "body.bin"
    body.write_bytes(bytes(4 << 20))
    growth = peak_growth_while(proc, lambda: [
        gtlsclient(port, "/stalled", "-n", "100", "-m", "POST", "-d", str(body))
        for _ in range(6)])
    assert get(port, "/") == (200, b"site of localhost\n")
    if not sanitized(proc.pid):
        assert growth < 150 * 1024, growth


def test_http3_upload_larger_than_the_connection_window_arrives_whole(server, tmp_path):
    # The connection's credit comes back as the body is read, so an upload far larger than
    # what the connection may have in flight still goes through.
    body = tmp_path / "body.bin"
    body.write_bytes(bytes(range(256)) * (72 << 10))  # 18 MiB
    out = tmp_path / "out"
    out.mkdir()
    client = gtlsclient(server["port"], "/rec/large", "--exit-on-all-streams-close", "-m",
                        "POST", "-d", str(body), f"--download={out}", timeout="30s")
    assert client.wait(timeout=90) == 0
    assert (out / "large").read_bytes() == b"ok"
    path, received = server["recording"].requests[-1]
    assert path == "/large" and received == body.read_bytes()


def test_http3_clients_without_credit_for_large_answers_hold_bounded_memory(server):
    # A fast back end's 64 MiB answers to clients that give no flow-control credit on 100
    # streams each: the server holds back what each connection has buffered over all its
    # streams, not each stream's budget times the streams (over 40 MB per connection).
    port, proc = server["port"], server["proc"]
    growth = peak_growth_while(proc, lambda: [
        gtlsclient(port, "/large-answer", "-n", "100", "--max-stream-data-bidi-local=1",
                   "--max-data=100") for _ in range(8)])
    assert get(port, "/") == (200, b"site of localhost\n")
    if not sanitized(proc.pid):
        assert growth < 240 * 1024, growth
