"""HTTP/3 heads checked by the driver itself: the fields an answer may not carry (connection
fields, values with control characters), informational answers included, and request heads
that never come whole. The server is the HTTP fixture on the connection layer alone, the client
tarvex-h3-probe, built with the tree on the same QUIC and HTTP/3 libraries as the server."""

import json
import os
import re
import subprocess
from pathlib import Path

import pytest

from support import free_tcp_udp_port, start_http_fixture, stop_process

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
PROBE = BUILD / "bin" / "tarvex-h3-probe"

H3_REQUEST_INCOMPLETE = 0x10D

# What the fixture's /fields keeps of its own fields, in order; the rest (the connection's own
# fields, values with bytes a head may not carry, a wrong length) is left out, as over HTTP/2.
KEPT_FIELDS = [("content-type", "text/plain"), ("x-tab", "a\tb"), ("x-high", "caf\xc3\xa9"),
               ("x-long", "v" * 40), ("x-empty", "")]


@pytest.fixture
def fixture(tmp_path):
    key, crt = tmp_path / "h3.key", tmp_path / "h3.crt"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", str(key), "-out", str(crt),
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                    "-days", "2"], check=True, capture_output=True)
    started = []

    def make(*args, threads=1):
        port = free_tcp_udp_port()
        proc = start_http_fixture(port, "--protocols", "h1,h2,h3", "--tls-host",
                                  f"_={crt},{key}", *args, threads=threads)
        started.append(proc)
        return port

    yield make
    for proc in started:
        stop_process(proc)


def request(port, path):
    return f":method: GET\n:scheme: https\n:authority: localhost:{port}\n:path: {path}"


def exchange(port, *paths):
    """The answers to GETs of `paths` on one connection, as the probe's JSON records."""
    r = subprocess.run([str(PROBE), str(port), "localhost", "--json",
                        *(request(port, p) for p in paths)],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return [json.loads(line) for line in r.stdout.splitlines()]


def test_http3_answers_leave_out_fields_a_client_would_refuse(fixture):
    port = fixture()
    fields, hinted = exchange(port, "/fields", "/hints-fields")
    assert fields["status"] == 200 and fields["reset"] is None, fields
    assert fields["body"] == "fields\n"
    kept = [tuple(f) for f in fields["headers"] if f[0] not in ("date", "content-length")]
    assert kept == KEPT_FIELDS
    assert [v for n, v in fields["headers"] if n == "content-length"] == ["7"]
    # The 103 keeps its Link alone, and the final answer follows it whole.
    assert hinted["interim"] == [{"status": 103,
                                  "headers": [["link", "</style.css>; rel=preload"]]}], hinted
    assert hinted["status"] == 200 and hinted["reset"] is None and hinted["body"], hinted


def partial_head(port, seconds):
    r = subprocess.run([str(PROBE), str(port), "localhost", "--partial-head", str(seconds)],
                       capture_output=True, text=True, timeout=seconds + 30)
    assert r.returncode == 0, r.stderr
    _, reset, _, close, _, after = r.stdout.split()
    return (None if reset == "-" else int(reset), None if close == "-" else int(close),
            int(after))


def test_http3_request_head_that_never_comes_whole_is_refused(fixture):
    # A client that sends the start of a request head and no more, keeping its connection alive
    # with PINGs: the stream is refused once a head's time is up, instead of being held (with
    # what it buffered) for as long as the client likes. The connection itself goes on.
    port = fixture("--idle-timeout-ms", "500")
    reset, close, after = partial_head(port, 10)
    assert reset == H3_REQUEST_INCOMPLETE and close is None, (reset, close)
    assert after < 5000, after
    # A head that comes whole is served.
    [answer] = exchange(port, "/fields")
    assert answer["status"] == 200, answer


def held(port, count, seconds):
    """How many of `count` answered connections, kept alive with PINGs, the server still keeps
    after `seconds`."""
    r = subprocess.run([str(PROBE), str(port), "localhost", "--hold", str(count), str(seconds),
                        request(port, "/fields")],
                       capture_output=True, text=True, timeout=seconds + 60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("held ") and r.stdout.split()[3] == str(count), r.stdout
    return int(r.stdout.split()[1])


# (the fixture's idle time-out, how long the client keeps its connections, how many stay open)
IDLE_CASES = [(["--idle-timeout-ms", "500"], 4, 0), ([], 2, 3)]


@pytest.mark.parametrize("args, seconds, kept", IDLE_CASES, ids=["past it", "within it"])
def test_http3_connections_without_requests_end_at_the_idle_time_out(fixture, args, seconds,
                                                                     kept):
    # PINGs keep a QUIC connection from the transport's own idle time-out; a connection without
    # a request for the server's idle time-out ends all the same, as an HTTP/2 one does, so a
    # client cannot keep idle connections (well over 100 kB each) for as long as it likes.
    port = fixture(*args)
    assert held(port, 3, seconds) == kept


@pytest.mark.parametrize("kind", ["reset", "reserved"])
def test_http3_streams_given_up_before_a_head_give_their_place_back(fixture, kind):
    # More streams than a connection may have open at once, each given up before any request
    # head began on it: at once, or after a frame of a reserved type (which a receiver skips).
    # Each gives its place back, so the request that follows on the same connection is sent
    # and answered instead of waiting for a stream that never comes.
    port = fixture()
    r = subprocess.run([str(PROBE), str(port), "localhost", "--empty", "150", kind,
                        request(port, "/fields")], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    status, reset, body = r.stdout.split()
    assert (status, reset) == ("200", "-"), r.stdout


def test_http3_connection_goes_on_after_the_client_rebinds(fixture):
    # A client whose NAT picks a new port mid-connection: its later packets arrive from an
    # address no handshake came from, on whichever thread's socket the kernel picks, and must
    # still reach the thread that owns the connection.
    port = fixture(threads=4)
    for _ in range(5):
        r = subprocess.run([str(PROBE), str(port), "localhost", "--rebind",
                            *(request(port, "/fields") for _ in range(3))],
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
        assert [line.split()[:2] for line in r.stdout.splitlines()] == [["200", "-"]] * 3, r.stdout


@pytest.mark.parametrize("mode", ["fin", "reserved-fin"])
def test_http3_stream_ended_before_a_head_is_refused_alone(fixture, mode):
    # A request stream that ends before any head (empty, or with a frame of a reserved type
    # only) is an incomplete request: that stream is reset, and the connection's request on
    # the next stream is still answered.
    port = fixture()
    r = subprocess.run([str(PROBE), str(port), "localhost", "--empty", "3", mode,
                        request(port, "/fields")], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split()[:2] == ["200", "-"], r.stdout


def test_http3_unidirectional_streams_of_a_reserved_type_give_their_place_back(fixture):
    # More unidirectional streams of a reserved type (which the server reads and drops) than
    # the server lets a client have open at once, ahead of the client's control and QPACK
    # streams: each closed one gives its place back, so the client can still set HTTP/3 up
    # and be answered.
    port = fixture()
    r = subprocess.run([str(PROBE), str(port), "localhost", "--uni", "150",
                        request(port, "/fields")], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split()[:2] == ["200", "-"], r.stdout


def upload_head(port, path):
    fields = [(":method", "POST"), (":scheme", "https"), (":authority", f"localhost:{port}"),
              (":path", path)]
    return "\n".join(f"{n}: {v}" for n, v in fields)


# (probe options, status): answered without reading the body, and refused for its head.
UNREAD_UPLOADS = [([], 200), (["--pad", "70000"], 431)]


@pytest.mark.parametrize("options, status", UNREAD_UPLOADS, ids=["answered", "refused"])
def test_http3_answer_complete_before_the_body_stops_the_upload(fixture, options, status):
    # The client sends part of a body and keeps its stream open. Once the answer is complete
    # and nobody reads the rest, the server asks it to stop sending instead of taking what it
    # would go on sending until it ends the stream.
    port = fixture()
    r = subprocess.run([str(PROBE), str(port), "localhost", *options, "--json", "--abandon",
                        "x" * 5000, upload_head(port, "/fields")],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    [answer] = [json.loads(line) for line in r.stdout.splitlines()]
    assert answer["status"] == status and answer["reset"] is None, answer
    assert answer["stopped"] is True, answer


def test_http3_large_upload_to_an_answer_that_ignores_it_is_stopped(fixture, tmp_path):
    # A real client uploading far more than the answer needs: the server's STOP_SENDING carries
    # H3_NO_ERROR (the answer is whole), and the client sends far less than the whole body.
    port = fixture()
    body = tmp_path / "body.bin"
    body.write_bytes(os.urandom(30_000_000))
    r = subprocess.run(["gtlsclient", "--exit-on-all-streams-close", "--timeout=10s", "-m",
                        "POST", f"--data={body}", "localhost", str(port),
                        f"https://localhost:{port}/fields"],
                       capture_output=True, text=True, timeout=60)
    log = r.stdout + r.stderr
    stops = [l for l in log.splitlines() if " frm rx " in l and "STOP_SENDING" in l]
    assert stops and all(" id=0x0 " in l and "(0x100)" in l for l in stops), stops
    sent = sum(int(m) for m in re.findall(r" frm tx \d+ 1RTT STREAM\(0x[0-9a-f]+\) id=0x0 "
                                          r"fin=\d offset=\d+ len=(\d+)", log))
    assert 0 < sent < 10_000_000, sent
