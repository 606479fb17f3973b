"""Black-box tests of how the server stops with work in flight: a stop (SIGTERM or SIGINT)
closes the listening sockets at once, lets the requests in progress (a slow proxied answer, a
large download, an HTTP/2 stream) run to their end within the shutdown timeout, closes the
connections that are left when it runs out, and a second stop ends at once."""

import http.server
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

from support import free_ports, wait_for_port

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
TARVEX = BUILD / "bin" / "tarvex"
PROBE = BUILD / "bin" / "tarvex-h3-probe"
H3_NO_ERROR = 0x100


class SlowBackend(http.server.BaseHTTPRequestHandler):
    """Answers /sleep/<seconds> after that many seconds, with the text "slept", and /big/<n>
    with n bytes."""

    protocol_version = "HTTP/1.1"

    def do_GET(self):
        big = re.match(r"/big/([0-9]+)", self.path)
        if big:
            left = int(big.group(1))
            try:
                self.send_response(200)
                self.send_header("Content-Length", str(left))
                self.end_headers()
                chunk = bytes(1 << 16)
                while left > 0:
                    self.wfile.write(chunk[:left])
                    left -= len(chunk)
            except OSError:
                pass
            return
        m = re.match(r"/sleep/([0-9.]+)", self.path)
        time.sleep(float(m.group(1)) if m else 0)
        body = b"slept"
        try:
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        except OSError:
            pass  # the proxy went away: what the test looks at is the client's side

    def log_message(self, *args):
        pass


@pytest.fixture
def backend():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), SlowBackend)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield server.server_address[1]
    server.shutdown()
    server.server_close()


def make_cert(tmp_path):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", str(tmp_path / "k.pem"),
                    "-out", str(tmp_path / "c.pem"), "-subj", "/CN=localhost", "-addext",
                    "subjectAltName=DNS:localhost", "-days", "2"],
                   check=True, capture_output=True)
    return tmp_path / "c.pem", tmp_path / "k.pem"


def start(tmp_path, backend_port, *args, big=0, env=None):
    site = tmp_path / "site"
    site.mkdir()
    (site / "index.html").write_text("hello")
    if big:
        with open(site / "big.bin", "wb") as f:
            f.truncate(big)
    cert, key = make_cert(tmp_path)
    files, proxied, secure = free_ports(3)
    conf = tmp_path / "tarvex.conf"
    conf.write_text(f"127.0.0.1:{files} {{\n    root \"{site}\"\n}}\n"
                    f"127.0.0.1:{proxied} {{\n    proxy \"http://127.0.0.1:{backend_port}\"\n}}\n"
                    f"localhost:{secure} {{\n    tls \"{cert}\" \"{key}\"\n"
                    f"    proxy \"http://127.0.0.1:{backend_port}\"\n}}\n")
    log = open(tmp_path / "server.log", "w")
    proc = subprocess.Popen([str(TARVEX), "run", "-c", str(conf), *args], cwd=tmp_path,
                            stdout=log, stderr=subprocess.STDOUT, text=True, env=env)
    log.close()
    for port in (files, proxied, secure):
        wait_for_port(port, proc)
    return proc, {"files": files, "proxied": proxied, "secure": secure}


def background(cmd):
    """Runs `cmd` on a thread; the returned function waits for it and gives its result."""
    result = {}

    def run():
        result["r"] = subprocess.run(cmd, capture_output=True, timeout=90)

    t = threading.Thread(target=run)
    t.start()

    def join():
        t.join(100)
        return result["r"]
    return join


def curl(*args):
    return ["curl", "-sS", "--max-time", "60", "-o", "-", "-w", "\n%{http_code} %{size_download}",
            *args]


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def finish(proc, timeout=60):
    try:
        return proc.wait(timeout)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


@pytest.fixture
def notify_socket():
    """A stand-in for the service manager's notification socket (the service's stop control
    arrives as SIGTERM, as systemd sends it)."""
    folder = tempfile.mkdtemp(prefix="tvx-stop-")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(os.path.join(folder, "notify"))
    yield os.path.join(folder, "notify"), sock
    sock.close()
    shutil.rmtree(folder, ignore_errors=True)


@pytest.mark.parametrize("sig, service", [(signal.SIGTERM, False), (signal.SIGINT, False),
                                          (signal.SIGTERM, True)],
                         ids=["SIGTERM", "SIGINT", "service stop"])
def test_requests_in_flight_finish_and_the_ports_close_at_once(tmp_path, backend, sig, service,
                                                               request):
    size = 40 * 1024 * 1024
    args, env, notifications = [], None, None
    if service:
        args = ["--service"]
        env = {k: v for k, v in os.environ.items() if k != "INVOCATION_ID"}
        env["NOTIFY_SOCKET"], notifications = request.getfixturevalue("notify_socket")
    proc, ports = start(tmp_path, backend, *args, big=size, env=env)
    try:
        slow = background(curl(f"http://127.0.0.1:{ports['proxied']}/sleep/2"))
        # About two seconds of transfer at this rate.
        download = background(curl("--limit-rate", "20M",
                                   f"http://127.0.0.1:{ports['files']}/big.bin"))
        # An idle keep-alive connection does not hold the stop up.
        idle = socket.create_connection(("127.0.0.1", ports["files"]))
        idle.sendall(b"GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n")
        assert b"hello" in idle.recv(4096)
        time.sleep(0.5)
        proc.send_signal(sig)
        stopped_at = time.monotonic()
        if notifications is not None:
            # The manager hears that the stop began while the work still runs, not once it is
            # done: the slow answer has more than a second to go.
            said = []
            notifications.settimeout(0.2)
            while "STOPPING=1" not in said and time.monotonic() - stopped_at < 1:
                try:
                    said += notifications.recv(4096).decode().split("\n")
                except socket.timeout:
                    pass
            assert "STOPPING=1" in said, said
            assert proc.poll() is None
        # The idle connection is closed by the server, not left to the end.
        idle.settimeout(5)
        assert idle.recv(4096) == b""
        idle.close()
        # A new server can take the ports while the old one still finishes its work.
        time.sleep(0.3)
        assert proc.poll() is None
        assert not listening(ports["files"]) and not listening(ports["proxied"])
        r = slow()
        assert r.returncode == 0, r.stderr
        assert r.stdout.endswith(b"slept\n200 5"), r.stdout
        r = download()
        assert r.returncode == 0, r.stderr
        assert r.stdout.endswith(f"\n200 {size}".encode()), r.stdout[-40:]
        assert finish(proc) == 0
        # The process ends once the work is done, not at the shutdown timeout.
        assert time.monotonic() - stopped_at < 15
    finally:
        finish(proc, 0.1) if proc.poll() is None else None
    log = (tmp_path / "server.log").read_text()
    if not service or "logging to standard error" in log:
        assert "Shutting down the server..." in log
    assert "still open" not in log, log


def test_http2_stream_in_flight_finishes_and_the_connection_gets_goaway(tmp_path, backend):
    proc, ports = start(tmp_path, backend)
    try:
        h2 = background(["nghttp", "-nv", "--timeout=60",
                         f"https://localhost:{ports['secure']}/sleep/2"])
        time.sleep(0.7)
        proc.send_signal(signal.SIGTERM)
        r = h2()
        out = r.stdout.decode(errors="replace")
        assert r.returncode == 0, out + r.stderr.decode(errors="replace")
        # Told to go away before the answer, and answered all the same.
        goaway = out.find("recv GOAWAY frame")
        answer = re.search(r"recv \(stream_id=\d+\) :status: 200", out)
        assert goaway >= 0 and answer and goaway < answer.start(), out
        assert re.search(r"recv DATA frame <length=5, flags=0x01, stream_id=\d+>", out), out
        assert finish(proc) == 0
    finally:
        finish(proc, 0.1) if proc.poll() is None else None


@pytest.mark.parametrize("how", ["timeout", "second stop"])
def test_a_request_that_outlasts_the_grace_is_cut(tmp_path, backend, how):
    args = ["--shutdown-timeout", "2"] if how == "timeout" else []
    proc, ports = start(tmp_path, backend, *args)
    try:
        slow = background(curl(f"http://127.0.0.1:{ports['proxied']}/sleep/30"))
        time.sleep(0.5)
        proc.send_signal(signal.SIGTERM)
        stopped_at = time.monotonic()
        if how == "second stop":
            time.sleep(0.5)
            assert proc.poll() is None
            proc.send_signal(signal.SIGTERM)
        assert finish(proc, 25) == 0
        took = time.monotonic() - stopped_at
        r = slow()
        assert r.returncode != 0 and not r.stdout.endswith(b"200 5"), r.stdout
    finally:
        finish(proc, 0.1) if proc.poll() is None else None
    log = (tmp_path / "server.log").read_text()
    if how == "timeout":
        assert 1.5 < took < 15, log
        assert "Closing 1 connection(s) still open at the shutdown timeout" in log, log
    else:
        assert took < 8, log
        assert "Closing 1 connection(s) still open on a second stop request" in log, log


def test_http3_request_in_flight_finishes(tmp_path, backend):
    proc, ports = start(tmp_path, backend)
    out = tmp_path / "h3"
    out.mkdir()
    try:
        h3 = background(["gtlsclient", "-q", "--exit-on-all-streams-close", "--timeout=30s",
                         f"--download={out}", "localhost", str(ports["secure"]),
                         f"https://localhost:{ports['secure']}/sleep/2"])
        time.sleep(0.7)
        proc.send_signal(signal.SIGTERM)
        r = h3()
        assert (out / "2").exists(), r.stdout + r.stderr
        assert (out / "2").read_bytes() == b"slept"
        assert finish(proc) == 0
    finally:
        finish(proc, 0.1) if proc.poll() is None else None


def h3_get_and_vanish(port, path):
    """An HTTP/3 client that gets one answer and is gone: no CONNECTION_CLOSE, its socket shut,
    as one whose network went away."""
    request = f":method: GET\n:scheme: https\n:authority: localhost:{port}\n:path: {path}"
    r = subprocess.run([str(PROBE), str(port), "localhost", "--vanish", request],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0 and r.stdout.startswith("200 "), r.stdout + r.stderr


@pytest.mark.parametrize("reload_first", [False, True], ids=["stop", "reload, then stop"])
def test_vanished_http3_clients_do_not_hold_the_stop(tmp_path, backend, reload_first):
    # Connections whose clients went away without a word have no request in flight, nor has
    # one whose only stream never brought its whole head: they are told to go away and closed
    # at once, while a request in flight on another connection still runs to its end. A reload
    # that replaces the port ends the same connections the same way.
    # A client that stops answering in the middle of a large answer has gone as well: nothing
    # it still has to take can reach it.
    proc, ports = start(tmp_path, backend)
    out = tmp_path / "h3"
    out.mkdir()
    stalled = None
    try:
        for _ in range(3):
            h3_get_and_vanish(ports["secure"], "/sleep/0")
        stalled = subprocess.Popen(["gtlsclient", "-q", "--timeout=60s", "localhost",
                                    str(ports["secure"]),
                                    f"https://localhost:{ports['secure']}/big/{1 << 30}"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        h3 = background(["gtlsclient", "-q", "--exit-on-all-streams-close", "--timeout=30s",
                         f"--download={out}", "localhost", str(ports["secure"]),
                         f"https://localhost:{ports['secure']}/sleep/2"])
        unended = background([str(PROBE), str(ports["secure"]), "localhost", "--partial-head",
                              "40"])
        time.sleep(0.7)
        stalled.send_signal(signal.SIGSTOP)
        if reload_first:
            proc.send_signal(signal.SIGHUP)
            time.sleep(0.5)
        proc.send_signal(signal.SIGTERM)
        stopped_at = time.monotonic()
        r = h3()
        assert (out / "2").exists(), r.stdout + r.stderr
        assert (out / "2").read_bytes() == b"slept"
        assert finish(proc) == 0
        # Long before the clients' connections would time out (30 s).
        assert time.monotonic() - stopped_at < 10
        r = unended()
        assert r.returncode == 0, r.stderr
        assert r.stdout.split()[:4] == [b"reset", b"-", b"close", str(H3_NO_ERROR).encode()], \
            r.stdout
    finally:
        finish(proc, 0.1) if proc.poll() is None else None
        if stalled:
            stalled.kill()
            stalled.wait()
    assert "still open" not in (tmp_path / "server.log").read_text()


def test_shutdown_timeout_is_a_documented_checked_option(tmp_path):
    r = subprocess.run([str(TARVEX), "run", "--help"], capture_output=True, text=True,
                       timeout=30)
    assert r.returncode == 0 and "--shutdown-timeout" in r.stdout, r.stdout
    r = subprocess.run([str(TARVEX), "run", "--shutdown-timeout", "soon"], capture_output=True,
                       text=True, timeout=30, cwd=tmp_path)
    assert r.returncode == 2, r.stdout + r.stderr
    assert "--shutdown-timeout" in r.stderr
