"""The OTLP transports against real receivers: gRPC (python3-grpcio) and HTTP
(ThreadingHTTPServer), each started on 127.0.0.1 port 0 by the test. The export client runs in
the transport probe, which exports one request and prints the outcome."""

import gzip
import json
import os
import pathlib
import subprocess

import pytest

import otlp_receivers as rx

BUILD = pathlib.Path(os.environ.get("TARVEX_BUILD", pathlib.Path(__file__).resolve().parents[2] / "build"))
PROBE = BUILD / "modules" / "observability-otlp" / "transport" / "otlp_transport_probe"


@pytest.fixture(scope="module", autouse=True)
def protos(tmp_path_factory):
    if not PROBE.exists():
        pytest.skip(f"{PROBE} not built")
    rx.compile_protos(tmp_path_factory.mktemp("otlp_pb"))


def probe(*args, env=None, timeout=60):
    merged = dict(os.environ)
    merged.pop("SSL_CERT_FILE", None)
    merged.pop("SSL_CERT_DIR", None)
    merged.update(env or {})
    done = subprocess.run([str(PROBE), *map(str, args)], capture_output=True, text=True,
                          timeout=timeout, env=merged)
    assert done.returncode == 0, done.stderr
    outcome = json.loads(done.stdout.strip().splitlines()[-1])
    outcome["stderr"] = done.stderr
    return outcome


@pytest.fixture
def grpc_receiver(request):
    receivers = []

    def start(script=(("ok",),), credentials=None):
        receiver = rx.GrpcReceiver(script, credentials)
        receivers.append(receiver)
        return receiver
    yield start
    for receiver in receivers:
        receiver.stop()


@pytest.fixture
def http_receiver():
    receivers = []

    def start(script=({},), tls_context=None):
        receiver = rx.HttpReceiver(script, tls_context)
        receivers.append(receiver)
        return receiver
    yield start
    for receiver in receivers:
        receiver.stop()


def gaps(requests):
    return [b.at - a.at for a, b in zip(requests, requests[1:])]


# --- gRPC -------------------------------------------------------------------------------------

def test_grpc_export_carries_authorization_gzip_and_the_signal_path(grpc_receiver):
    receiver = grpc_receiver()
    for signal in ("logs", "traces", "metrics"):
        out = probe("--signal", signal, "--protocol", "grpc", "--endpoint", f"http://127.0.0.1:{receiver.port}",
                    "--authorization", "Bearer s3cr3t", "--gzip", "--items", "3")
        assert out["outcome"] == "success", out
    assert [r.signal for r in receiver.requests] == ["logs", "traces", "metrics"]
    for r in receiver.requests:
        assert r.metadata["authorization"] == "Bearer s3cr3t"
        assert "grpc-timeout" not in r.metadata
    spans = receiver.requests[1].request.resource_spans[0].scope_spans[0].spans
    assert len(spans) == 3 and spans[0].trace_id == bytes(range(1, 17))
    # Without a value, no entry; the exporter-level value stands in for a missing signal one.
    probe("--protocol", "grpc", "--endpoint", f"http://127.0.0.1:{receiver.port}")
    assert "authorization" not in receiver.requests[-1].metadata
    probe("--protocol", "grpc", "--endpoint", f"http://127.0.0.1:{receiver.port}",
          "--exporter-authorization", "Basic top")
    assert receiver.requests[-1].metadata["authorization"] == "Basic top"


def test_grpc_gzip_sets_the_compressed_flag_of_the_message(grpc_receiver):
    receiver = grpc_receiver()
    sniffer = rx.Http2Sniffer(receiver.port)
    try:
        for extra in (("--gzip",), ()):
            out = probe("--protocol", "grpc", "--endpoint", f"http://127.0.0.1:{sniffer.port}", "--items", "20",
                        *extra)
            assert out["outcome"] == "success", out
        assert sniffer.compressed == [True, False]
    finally:
        sniffer.stop()


def test_grpc_partial_success_and_status_codes(grpc_receiver):
    cases = [
        (("partial", 3, "bad spans"), {"outcome": "partial", "rejected": 3, "message": "bad spans"}, 1),
        (("partial", 0, "ignored"), {"outcome": "success"}, 1),
        (("status", "INVALID_ARGUMENT", "no"), {"outcome": "failure", "retryable": False}, 1),
        (("status", "UNAUTHENTICATED", "who"), {"outcome": "failure", "retryable": False}, 1),
        (("status", "RESOURCE_EXHAUSTED", "full"), {"outcome": "failure", "retryable": False}, 1),
    ]
    for action, expected, attempts in cases:
        receiver = grpc_receiver([action])
        out = probe("--protocol", "grpc", "--endpoint", f"http://127.0.0.1:{receiver.port}")
        for key, value in expected.items():
            assert out[key] == value, (action, out)
        assert len(receiver.requests) == attempts, action
    assert "code: 'The request does not have valid authentication credentials', message: \"who\"" \
        in probe("--protocol", "grpc", "--endpoint",
                 f"http://127.0.0.1:{grpc_receiver([('status', 'UNAUTHENTICATED', 'who')]).port}")["message"]


def test_grpc_unavailable_is_tried_three_times_with_jittered_waits(grpc_receiver):
    receiver = grpc_receiver([("status", "UNAVAILABLE", "down")])
    out = probe("--protocol", "grpc", "--endpoint", f"http://127.0.0.1:{receiver.port}")
    assert out["outcome"] == "failure" and out["retryable"] is True
    assert len(receiver.requests) == 3
    first, second = gaps(receiver.requests)
    assert 0.45 <= first < 1.6, first
    assert 0.95 <= second < 3.1, second


def test_grpc_resource_exhausted_with_retry_info_waits_the_delay_exactly(grpc_receiver):
    details = rx.retry_info_status(8, "slow down", 2)
    receiver = grpc_receiver([("status", "RESOURCE_EXHAUSTED", "slow down", details), ("ok",)])
    out = probe("--protocol", "grpc", "--endpoint", f"http://127.0.0.1:{receiver.port}")
    assert out["outcome"] == "success", out
    assert len(receiver.requests) == 2
    assert 1.95 <= gaps(receiver.requests)[0] < 2.5
    # A delay that would end after the export's deadline ends it at once with that failure.
    late = grpc_receiver([("status", "RESOURCE_EXHAUSTED", "later", rx.retry_info_status(8, "later", 20))])
    out = probe("--protocol", "grpc", "--endpoint", f"http://127.0.0.1:{late.port}", "--deadline-ms", "5000")
    assert out["outcome"] == "failure" and out["retry_after_ms"] == 20000, out
    assert out["elapsed_ms"] < 3000 and len(late.requests) == 1


def test_grpc_call_in_flight_is_cancelled_at_the_deadline(grpc_receiver):
    receiver = grpc_receiver([("delay", 6)])
    out = probe("--protocol", "grpc", "--endpoint", f"http://127.0.0.1:{receiver.port}", "--deadline-ms", "1000")
    assert out == {**out, "outcome": "failure", "message": "OTLP export timed out"}
    assert out["elapsed_ms"] < 3000 and len(receiver.requests) == 1


def test_grpc_request_over_64_mib_is_never_sent(grpc_receiver):
    receiver = grpc_receiver()
    out = probe("--signal", "metrics", "--protocol", "grpc", "--endpoint", f"http://127.0.0.1:{receiver.port}",
                "--attribute-bytes", str(64 * 1024 * 1024 + 1))
    assert out["outcome"] == "failure" and out["retryable"] is True
    assert "Operation was attempted past the valid range" in out["message"]
    assert receiver.requests == []


def test_grpc_response_over_4_mib_is_out_of_range(grpc_receiver):
    receiver = grpc_receiver([("partial", 1, "x" * (4 * 1024 * 1024 + 10))])
    out = probe("--protocol", "grpc", "--endpoint", f"http://127.0.0.1:{receiver.port}")
    assert out["outcome"] == "failure" and out["retryable"] is True, out
    assert out["message"].startswith("code: 'Operation was attempted past the valid range'")
    assert len(receiver.requests) == 3


def test_grpc_unreachable_receiver_is_unavailable():
    out = probe("--protocol", "grpc", "--endpoint", "http://127.0.0.1:1", "--deadline-ms", "20000")
    assert out["outcome"] == "failure" and out["retryable"] is True
    assert "The service is currently unavailable" in out["message"]


def test_grpc_tls_trusts_the_ca_in_ssl_cert_file_and_no_verification_skips_checks(grpc_receiver, tmp_path):
    ca, cert, key = rx.make_ca_and_server_certificate(tmp_path)
    receiver = grpc_receiver(credentials=rx.grpc_server_credentials(cert, key))
    endpoint = f"https://127.0.0.1:{receiver.port}"
    out = probe("--protocol", "grpc", "--endpoint", endpoint, env={"SSL_CERT_FILE": str(ca)})
    assert out["outcome"] == "success", out
    # Without the CA the bundled roots alone do not vouch for it.
    other = tmp_path / "other"
    other.mkdir()
    other_ca, _, _ = rx.make_ca_and_server_certificate(other)
    out = probe("--protocol", "grpc", "--endpoint", endpoint, "--deadline-ms", "8000",
                env={"SSL_CERT_FILE": str(other_ca)})
    assert out["outcome"] == "failure", out
    self_cert, self_key = rx.make_self_signed_certificate(tmp_path)
    selfish = grpc_receiver(credentials=rx.grpc_server_credentials(self_cert, self_key))
    out = probe("--protocol", "grpc", "--endpoint", f"https://127.0.0.1:{selfish.port}", "--no-verification")
    assert out["outcome"] == "success", out
    assert "root CA" not in out["stderr"]


# --- HTTP -------------------------------------------------------------------------------------

def test_http_protobuf_and_json_bodies_with_gzip_and_authorization(http_receiver):
    receiver = http_receiver()
    base = f"http://127.0.0.1:{receiver.port}"
    out = probe("--signal", "logs", "--endpoint", f"{base}/v1/logs", "--authorization", "Bearer k",
                "--gzip", "--items", "2")
    assert out["outcome"] == "success", out
    first = receiver.requests[0]
    assert first.metadata["content-type"] == "application/x-protobuf"
    assert first.metadata["accept"] == "application/x-protobuf"
    assert first.metadata["content-encoding"] == "gzip"
    assert first.metadata["authorization"] == "Bearer k"
    assert first.metadata["user-agent"].startswith("Tarvex/")
    assert len(first.request.resource_logs[0].scope_logs[0].log_records) == 2
    receiver.script = [{"body": b"{}"}]
    out = probe("--signal", "traces", "--protocol", "http/json", "--endpoint", f"{base}/v1/traces", "--gzip")
    assert out["outcome"] == "success", out
    second = receiver.requests[1]
    assert second.metadata["content-type"] == "application/json"
    assert gzip.decompress(second.raw)
    span = second.request["resourceSpans"][0]["scopeSpans"][0]["spans"][0]
    assert span["traceId"] == "0102030405060708090A0B0C0D0E0F10"
    assert span["startTimeUnixNano"] == "1700000000000000000"
    assert span["kind"] == 2


def test_http_statuses_retry_after_and_bodies(http_receiver):
    partial = json.dumps({"partialSuccess": {"rejectedDataPoints": "3", "errorMessage": "m"}}).encode()
    cases = [
        ("http/json", [{"body": partial}], {"outcome": "partial", "rejected": 3, "message": "m"}, 1),
        ("http/json", [{"body": b'{"partial_success":{"rejected_data_points":0,"error_message":"x"}}'}],
         {"outcome": "success"}, 1),
        ("http/json", [{"body": b""}], {"outcome": "failure", "retryable": False}, 1),
        ("http/protobuf", [{"body": b""}], {"outcome": "success"}, 1),
        ("http/protobuf", [{"status": 202}],
         {"outcome": "failure", "retryable": False, "message": "OTLP receiver returned HTTP 202: "}, 1),
        ("http/protobuf", [{"status": 404, "body": b"x" * 500}],
         {"outcome": "failure", "retryable": False, "message": "OTLP receiver returned HTTP 404: " + "x" * 200}, 1),
        ("http/protobuf", [{"status": 503, "headers": {"retry-after": "0"}}, {}], {"outcome": "success"}, 2),
        ("http/protobuf", [{"status": 400, "body": b"bad \xff"}],
         {"message": "OTLP receiver returned HTTP 400: bad \ufffd"}, 1),
    ]
    for protocol, script, expected, attempts in cases:
        receiver = http_receiver(script)
        out = probe("--signal", "metrics", "--protocol", protocol,
                    "--endpoint", f"http://127.0.0.1:{receiver.port}/v1/metrics")
        for key, value in expected.items():
            assert out[key] == value, (script, out)
        assert len(receiver.requests) == attempts, script


def test_http_503_retry_after_is_the_suggested_delay(http_receiver):
    receiver = http_receiver([{"status": 503, "headers": {"retry-after": "7"}}])
    out = probe("--endpoint", f"http://127.0.0.1:{receiver.port}/v1/traces", "--deadline-ms", "3000")
    assert out == {**out, "outcome": "failure", "retryable": True, "retry_after_ms": 7000,
                   "message": "OTLP receiver returned HTTP 503"}
    assert len(receiver.requests) == 1 and out["elapsed_ms"] < 2500
    for value in ("Wed, 21 Oct 2015 07:28:00 GMT", "1.5"):
        receiver = http_receiver([{"status": 503, "headers": {"retry-after": value}}, {}])
        out = probe("--endpoint", f"http://127.0.0.1:{receiver.port}/v1/traces")
        assert out["outcome"] == "success" and len(receiver.requests) == 2
        assert 0.45 <= gaps(receiver.requests)[0] < 1.6


def test_http_response_size_cap(http_receiver):
    cap = 4 * 1024 * 1024
    # Fields the response message does not define are skipped.
    receiver = http_receiver([{"body": b"\x78\x01"}])
    exact = http_receiver([{"status": 500, "body": b"e" * cap}])
    out = probe("--endpoint", f"http://127.0.0.1:{exact.port}/v1/traces")
    assert out["outcome"] == "failure" and out["message"].startswith("OTLP receiver returned HTTP 500: eee")
    over = http_receiver([{"status": 503, "body": b"e" * (cap + 1)}])
    out = probe("--endpoint", f"http://127.0.0.1:{over.port}/v1/traces")
    assert out == {**out, "outcome": "failure", "retryable": False,
                   "message": "OTLP response body exceeds the size cap"}
    assert len(over.requests) == 1
    assert probe("--endpoint", f"http://127.0.0.1:{receiver.port}/v1/traces")["outcome"] == "success"


def test_http_head_time_out_and_a_slow_body_after_the_head(http_receiver):
    slow_head = http_receiver([{"delay": 2}])
    out = probe("--endpoint", f"http://127.0.0.1:{slow_head.port}/v1/traces", "--request-timeout-ms", "500",
                "--deadline-ms", "1200")
    assert out["outcome"] == "failure"
    assert out["message"] in ("OTLP request timed out", "OTLP export timed out")
    assert len(slow_head.requests) >= 1
    # The head in time, then a body that trickles for longer than the head's limit.
    trickle = http_receiver([{"body": b"{}", "trickle": 1.5}])
    out = probe("--protocol", "http/json", "--endpoint", f"http://127.0.0.1:{trickle.port}/v1/traces",
                "--request-timeout-ms", "500")
    assert out["outcome"] == "success", out
    assert len(trickle.requests) == 1


def test_http_endpoint_errors(http_receiver):
    out = probe("--endpoint", "not a uri")
    assert out["outcome"] == "failure" and out["retryable"] is False
    out = probe("--endpoint", "http://127.0.0.1:1/v1/traces", "--deadline-ms", "10000")
    assert out["outcome"] == "failure" and out["retryable"] is True
    assert out["message"].startswith("client error (")
    receiver = http_receiver([{"status": 404}])
    out = probe("--endpoint", f"http://127.0.0.1:{receiver.port}")
    assert out["message"] == "OTLP receiver returned HTTP 404: " and len(receiver.requests) == 1
    assert receiver.requests[0].path == "/"


def test_http_speaks_http2_when_a_tls_receiver_selects_h2(tmp_path):
    import shutil
    from support import free_port, stop_process, wait_for_port
    if not shutil.which("nghttpd"):
        pytest.skip("nghttpd is not installed")
    ca, cert, key = rx.make_ca_and_server_certificate(tmp_path)
    docs = tmp_path / "docs" / "v1"
    docs.mkdir(parents=True)
    (docs / "traces").write_bytes(b"")
    port = free_port()
    log = open(tmp_path / "nghttpd.log", "wb")
    proc = subprocess.Popen(["nghttpd", "-v", f"--htdocs={tmp_path / 'docs'}", str(port), str(key), str(cert)],
                            stdout=log, stderr=subprocess.STDOUT)
    try:
        wait_for_port(port, proc)
        out = probe("--endpoint", f"https://127.0.0.1:{port}/v1/traces", "--authorization", "Bearer h2",
                    env={"SSL_CERT_FILE": str(ca)})
        assert out["outcome"] == "success", out
    finally:
        stop_process(proc)
        log.close()
    text = (tmp_path / "nghttpd.log").read_text(errors="replace")
    assert "The negotiated protocol: h2" in text
    assert ":method: POST" in text and "authorization: Bearer h2" in text


def test_http_tls_trust(http_receiver, tmp_path):
    ca, cert, key = rx.make_ca_and_server_certificate(tmp_path)
    receiver = http_receiver(tls_context=rx.https_context(cert, key))
    endpoint = f"https://127.0.0.1:{receiver.port}/v1/traces"
    assert probe("--endpoint", endpoint, env={"SSL_CERT_FILE": str(ca)})["outcome"] == "success"
    # SSL_CERT_DIR: PEM files count, other files are skipped without error.
    certs = tmp_path / "certs"
    certs.mkdir()
    (certs / "ca.pem").write_bytes(ca.read_bytes())
    (certs / "README").write_text("not a certificate\n")
    out = probe("--endpoint", endpoint, env={"SSL_CERT_DIR": str(certs)})
    assert out["outcome"] == "success", out
    assert "root CA" not in out["stderr"]
    # An unreadable source spoils the whole system set: only the bundled roots remain.
    out = probe("--endpoint", endpoint, "--deadline-ms", "8000",
                env={"SSL_CERT_FILE": str(tmp_path / "missing.pem"), "SSL_CERT_DIR": str(certs)})
    assert out["outcome"] == "failure"
    assert "native root CA certificate loading errors: " in out["stderr"]
    assert "as fallback (no native root CAs available)" in out["stderr"]
    # A directory without certificates: nothing from the system, the bundled roots alone.
    empty = tmp_path / "empty"
    empty.mkdir()
    (empty / "README").write_text("nothing here\n")
    out = probe("--endpoint", endpoint, "--deadline-ms", "8000", env={"SSL_CERT_DIR": str(empty)})
    assert out["outcome"] == "failure"
    assert "no native root CA certificates found" in out["stderr"]
    assert "as fallback (no native root CAs available)" in out["stderr"]
    # A certificate block that is not a certificate is skipped; the good one still counts.
    mixed = tmp_path / "mixed.pem"
    mixed.write_text("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + ca.read_text())
    out = probe("--endpoint", endpoint, env={"SSL_CERT_FILE": str(mixed)})
    assert out["outcome"] == "success", out
    assert "native certificate parsing failed: " in out["stderr"]
    assert "as fallback" not in out["stderr"]
    self_cert, self_key = rx.make_self_signed_certificate(tmp_path)
    selfish = http_receiver(tls_context=rx.https_context(self_cert, self_key))
    self_endpoint = f"https://127.0.0.1:{selfish.port}/v1/traces"
    out = probe("--endpoint", self_endpoint, "--deadline-ms", "8000")
    assert out["outcome"] == "failure"
    out = probe("--endpoint", self_endpoint, "--no-verification")
    assert out["outcome"] == "success", out
    assert "root CA" not in out["stderr"]


# --- through the server -----------------------------------------------------------------------

TARVEX = BUILD / "bin" / "tarvex"
TRACE_ID = "4bf92f3577b34da6a3ce929d0e0e4736"
TRACEPARENT = f"00-{TRACE_ID}-00f067aa0ba902b7-01"


class Server:
    """A tarvex process serving a small site with one `otlp` observability block."""

    def __init__(self, folder, otlp_block, env=None):
        from support import free_port, wait_for_port
        self.folder = pathlib.Path(folder)
        site = self.folder / "site"
        site.mkdir(parents=True, exist_ok=True)
        (site / "index.html").write_text("hello")
        self.port = free_port()
        conf = self.folder / "tarvex.conf"
        conf.write_text(f"{{\nobservability {{\nprovider otlp\n{otlp_block}\n}}\n}}\n"
                        f"127.0.0.1:{self.port} {{\nroot \"{site}\"\n"
                        f"http {{ trace {{ trust_request; }} }}\n}}\n")
        merged = dict(os.environ)
        merged.pop("SSL_CERT_FILE", None)
        merged.pop("SSL_CERT_DIR", None)
        merged.update(env or {})
        self.out = open(self.folder / "stdout.txt", "wb")
        self.proc = subprocess.Popen([str(TARVEX), "run", "--config", str(conf)], stdout=self.out,
                                     stderr=subprocess.STDOUT, cwd=self.folder, env=merged)
        wait_for_port(self.port, self.proc)

    def get(self, *extra):
        subprocess.run(["curl", "-s", "-o", "/dev/null", *extra, f"http://127.0.0.1:{self.port}/"],
                       check=True, timeout=10)

    def stop(self):
        from support import stop_process
        stop_process(self.proc)
        self.out.close()

    def output(self):
        return (self.folder / "stdout.txt").read_text(errors="replace")


@pytest.fixture
def server(tmp_path):
    if not TARVEX.exists():
        pytest.skip(f"{TARVEX} not built")
    started = []

    def start(otlp_block, env=None):
        s = Server(tmp_path / f"s{len(started)}", otlp_block, env)
        started.append(s)
        return s
    yield start
    for s in started:
        s.stop()


def wait_for(predicate, timeout=15):
    import time
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


def spans_of(requests):
    return [span for r in requests if r.signal == "traces"
            for rs in r.request.resource_spans for ss in rs.scope_spans for span in ss.spans]


def test_server_exports_spans_over_grpc_with_exporter_authorization_and_gzip(server, grpc_receiver):
    receiver = grpc_receiver()
    s = server(f'authorization "Bearer top"\n'
               f'traces "http://127.0.0.1:{receiver.port}" {{ protocol grpc; gzip; export_interval 1 }}')
    s.get("-H", f"traceparent: {TRACEPARENT}")
    assert wait_for(lambda: spans_of(receiver.requests))
    assert receiver.requests[0].metadata["authorization"] == "Bearer top"
    assert spans_of(receiver.requests)[0].trace_id.hex() == TRACE_ID


def test_server_retries_an_unavailable_receiver_and_its_batch_arrives(server, grpc_receiver):
    receiver = grpc_receiver([("status", "UNAVAILABLE", "down"), ("status", "UNAVAILABLE", "down"), ("ok",)])
    s = server(f'traces "http://127.0.0.1:{receiver.port}" {{ protocol grpc; export_interval 1 }}')
    s.get("-H", f"traceparent: {TRACEPARENT}")
    assert wait_for(lambda: len(receiver.requests) >= 3, timeout=20)
    first, second, third = receiver.requests[:3]
    assert spans_of([first]) and [x.span_id for x in spans_of([first])] == [x.span_id for x in spans_of([third])]


def test_server_exports_logs_as_json_over_https_trusting_ssl_cert_file(server, http_receiver, tmp_path):
    ca, cert, key = rx.make_ca_and_server_certificate(tmp_path)
    receiver = http_receiver([{"body": b"{}"}], tls_context=rx.https_context(cert, key))
    s = server(f'logs "https://127.0.0.1:{receiver.port}/v1/logs" {{ protocol "http/json"; '
               f'authorization "Basic c2lnbmFs"; export_interval 1 }}',
               env={"SSL_CERT_FILE": str(ca)})
    s.get("-H", f"traceparent: {TRACEPARENT}")
    assert wait_for(lambda: receiver.requests)
    first = receiver.requests[0]
    assert first.path == "/v1/logs" and first.metadata["authorization"] == "Basic c2lnbmFs"
    assert first.metadata["content-type"] == "application/json"
    records = [r for rl in first.request["resourceLogs"] for sl in rl["scopeLogs"] for r in sl["logRecords"]]
    assert records and records[0]["traceId"] == TRACE_ID.upper()


def test_server_no_verification_accepts_a_self_signed_receiver(server, grpc_receiver, tmp_path):
    cert, key = rx.make_self_signed_certificate(tmp_path)
    receiver = grpc_receiver(credentials=rx.grpc_server_credentials(cert, key))
    s = server(f'no_verification\ntraces "https://127.0.0.1:{receiver.port}" {{ protocol grpc; export_interval 1 }}')
    s.get("-H", f"traceparent: {TRACEPARENT}")
    assert wait_for(lambda: spans_of(receiver.requests))
    assert "root CA" not in s.output()


def test_server_counts_a_partial_success_as_delivered(server, grpc_receiver):
    receiver = grpc_receiver([("partial", 2, "two bad")])
    s = server(f'logs "http://127.0.0.1:{receiver.port}" {{ protocol grpc; export_interval 1 }}')
    s.get()
    assert wait_for(lambda: receiver.requests)
    import time
    time.sleep(0.5)
    assert "OTLP log records dropped" not in s.output()
    assert len(receiver.requests) == 1
