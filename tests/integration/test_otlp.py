"""Black-box tests of the OTLP exporter's pipelines and content, end to end: curl traffic into a
server whose `otlp` block exports to receivers started here (python3-grpcio generic handlers and
a ThreadingHTTPServer, both decoding with the module's own .proto files): access logs in the
modern and legacy styles, request spans, metrics, batching, OTLP/JSON, the final exports at
SIGTERM, and the validator's messages through `tarvex validate --json` and `tarvex doctor`."""

import json
import os
import pathlib
import signal
import socket
import subprocess
import time

import pytest

import otlp_receivers as rx
from support import free_port, stop_process, wait_for_port

BUILD = pathlib.Path(os.environ.get("TARVEX_BUILD", pathlib.Path(__file__).resolve().parents[2] / "build"))
TARVEX = BUILD / "bin" / "tarvex"
TRACE_ID = "4bf92f3577b34da6a3ce929d0e0e4736"
PARENT_ID = "00f067aa0ba902b7"
TRACEPARENT = f"00-{TRACE_ID}-{PARENT_ID}-01"


@pytest.fixture(scope="module", autouse=True)
def protos(tmp_path_factory):
    rx.compile_protos(tmp_path_factory.mktemp("otlp_protos"))


class Server:
    """A tarvex process serving a small site, with the given global directives."""

    def __init__(self, folder, global_text, host_text=""):
        self.folder = pathlib.Path(folder)
        site = self.folder / "site"
        site.mkdir(parents=True, exist_ok=True)
        (site / "index.html").write_text("hello")
        self.port = free_port()
        self.conf = self.folder / "tarvex.conf"
        self.conf.write_text(f"{{\n{global_text}\n}}\n127.0.0.1:{self.port} {{\nroot \"{site}\"\n"
                             f"http {{ trace {{ trust_request; }} }}\n{host_text}\n}}\n")
        env = dict(os.environ)
        env.pop("SSL_CERT_FILE", None)
        env.pop("SSL_CERT_DIR", None)
        self.out = open(self.folder / "stdout.txt", "wb")
        self.proc = subprocess.Popen([str(TARVEX), "run", "--config", str(self.conf)],
                                     stdout=self.out, stderr=subprocess.STDOUT, cwd=self.folder, env=env)
        wait_for_port(self.port, self.proc)

    def curl(self, *extra, path="/", count=1):
        for _ in range(count):
            subprocess.run(["curl", "-s", "-o", "/dev/null", *extra, f"http://127.0.0.1:{self.port}{path}"],
                           check=True, timeout=10)

    def output(self):
        return (self.folder / "stdout.txt").read_text(errors="replace")

    def stop(self):
        stop_process(self.proc)
        self.out.close()


@pytest.fixture
def server(tmp_path):
    if not TARVEX.exists():
        pytest.skip(f"{TARVEX} not built")
    started = []

    def start(global_text, host_text=""):
        s = Server(tmp_path / f"s{len(started)}", global_text, host_text)
        started.append(s)
        return s
    yield start
    for s in started:
        if s.proc.poll() is None:
            s.stop()


@pytest.fixture
def receivers():
    made = []

    def make(kind="grpc", script=None):
        r = rx.GrpcReceiver(script or (("ok",),)) if kind == "grpc" else rx.HttpReceiver(script or ({},))
        made.append(r)
        return r
    yield make
    for r in made:
        r.stop()


def wait_for(predicate, timeout=15):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    return predicate()


def otlp(body):
    return f"observability {{\nprovider otlp\nservice_name \"web\"\n{body}\n}}"


def attrs(kvs):
    out = {}
    for kv in kvs:
        which = kv.value.WhichOneof("value")
        out[kv.key] = getattr(kv.value, which) if which else None
    return out


def log_records(requests):
    return [(sl.scope.name, r) for req in requests if req.signal == "logs"
            for rl in req.request.resource_logs for sl in rl.scope_logs for r in sl.log_records]


def spans(requests):
    return [s for req in requests if req.signal == "traces"
            for rs in req.request.resource_spans for ss in rs.scope_spans for s in ss.spans]


def metrics(request):
    return [m for rm in request.resource_metrics for sm in rm.scope_metrics for m in sm.metrics]


def test_modern_access_logs_carry_the_http_attributes(server, receivers):
    receiver = receivers()
    s = server(otlp(f'logs "http://127.0.0.1:{receiver.port}" {{ protocol grpc; export_interval 0.2 }}'))
    s.curl("-H", f"traceparent: {TRACEPARENT}", "-H", "User-Agent: probe/1", path="/index.html?x=1")
    found = wait_for(lambda: log_records(receiver.requests))
    scope, record = found[0]
    assert scope == "tarvex.access"
    assert record.body.string_value == "Access log (http)"
    a = attrs(record.attributes)
    assert a["http.request.method"] == "GET"
    assert a["http.response.status_code"] == 200
    assert a["url.path"] == "/index.html"
    assert a["client.address"] == "127.0.0.1"
    assert isinstance(a["server.port"], int) and a["server.port"] == s.port
    assert not any(k in a for k in ("trace_id", "span_id", "timestamp"))
    assert record.trace_id.hex() == TRACE_ID and record.flags == 1
    assert record.severity_number == 0 and record.observed_time_unix_nano >= record.time_unix_nano
    resource = attrs(receiver.requests[0].request.resource_logs[0].resource.attributes)
    assert resource["service.name"] == "web" and resource["process.pid"] == s.proc.pid


def test_request_bytes_that_are_not_utf8_do_not_lose_the_batch(server, receivers):
    # The receiver decodes as proto3 asks, refusing a request whose strings are not UTF-8: one
    # client's bytes must not cost the records of everyone else in the batch.
    receiver = receivers()
    s = server(otlp(f'logs "http://127.0.0.1:{receiver.port}" {{ protocol grpc; export_interval 0.5 }}\n'
                    f'traces "http://127.0.0.1:{receiver.port}" {{ protocol grpc; export_interval 0.5 }}'))
    with socket.create_connection(("127.0.0.1", s.port), timeout=10) as c:
        c.sendall(b"GET /caf\xff\xc0\xaf HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        while c.recv(65536):
            pass
    s.curl("-H", "User-Agent: plain/1")
    assert wait_for(lambda: len(log_records(receiver.requests)) >= 2), s.output()
    paths = [attrs(r.attributes)["url.path"] for _, r in log_records(receiver.requests)]
    assert paths == ["/caf???", "/"], paths
    assert wait_for(lambda: any(attrs(span.attributes).get("url.path") == "/caf???"
                                for span in spans(receiver.requests)))


@pytest.mark.parametrize("fmt,check", [
    ("", lambda body: "GET /" in body and "200" in body),
    ("format json", lambda body: json.loads(body)["status"] == 200),
])
def test_legacy_access_logs_use_the_log_formats(server, receivers, fmt, check):
    receiver = receivers()
    s = server(otlp(f'log_style legacy\n{fmt}\n'
                    f'logs "http://127.0.0.1:{receiver.port}" {{ protocol grpc; export_interval 0.2 }}'))
    s.curl()
    scope, record = wait_for(lambda: log_records(receiver.requests))[0]
    assert scope == "tarvex.access"
    assert check(record.body.string_value), record.body.string_value
    assert len(record.attributes) == 0


def test_request_spans_follow_the_traceparent(server, receivers):
    receiver = receivers()
    s = server(otlp(f'traces "http://127.0.0.1:{receiver.port}" {{ protocol grpc; export_interval 0.2 }}')
               + "\nhttp { trace_sampling parentbased_always_on; }")
    s.curl("-H", f"traceparent: {TRACEPARENT}")
    s.curl("-H", f"traceparent: 00-{'1' * 32}-{PARENT_ID}-00")  # parent not sampled: no span
    found = wait_for(lambda: spans(receiver.requests))
    time.sleep(0.5)
    found = spans(receiver.requests)
    request_spans = [x for x in found if x.name == "tarvex.request"]
    assert len(request_spans) == 1, [(x.trace_id.hex(), x.flags, x.parent_span_id.hex()) for x in request_spans]
    span = request_spans[0]
    assert span.kind == 2  # SERVER
    assert span.trace_id.hex() == TRACE_ID
    assert span.parent_span_id.hex() == PARENT_ID
    assert span.end_time_unix_nano >= span.start_time_unix_nano > 0
    scope = receiver.requests[0].request.resource_spans[0].scope_spans[0].scope
    assert scope.name == "tarvex"


def test_a_requests_spans_nest_in_time(server, receivers):
    # Every span of a request is timed where it happens, not where the exporter reads it: each
    # child, stage spans among them, lies within its parent's time.
    receiver = receivers()
    s = server(otlp(f'traces "http://127.0.0.1:{receiver.port}" {{ protocol grpc; export_interval 0.2 }}'))
    for _ in range(3):
        s.curl("-H", f"traceparent: {TRACEPARENT}")
    wait_for(lambda: sum(x.name == "tarvex.request" for x in spans(receiver.requests)) == 3)
    time.sleep(0.5)
    found = spans(receiver.requests)
    by_id = {x.span_id: x for x in found}
    children = [x for x in found if x.parent_span_id in by_id]
    assert any(x.name.startswith("tarvex.stage.") for x in children), [x.name for x in found]
    for child in children:
        parent = by_id[child.parent_span_id]
        assert parent.start_time_unix_nano <= child.start_time_unix_nano, (parent.name, child.name)
        assert child.start_time_unix_nano <= child.end_time_unix_nano, child.name
        assert child.end_time_unix_nano <= parent.end_time_unix_nano, (parent.name, child.name)


def test_spans_promote_baggage_and_carry_the_control_plane(server, receivers):
    receiver = receivers()
    s = server(otlp(f'traces "http://127.0.0.1:{receiver.port}" {{ protocol grpc; export_interval 0.2 }}\n'
                    'baggage { key tenant { attribute app.tenant; signals traces; } }')
               + '\ncontrol_plane { metadata { region "eu-1"; } }')
    s.curl("-H", f"traceparent: {TRACEPARENT}", "-H", "baggage: tenant=acme,other=1")
    # A request's stage spans end before its own span and may leave in an earlier export.
    found = wait_for(lambda: [x for x in spans(receiver.requests) if x.name == "tarvex.request"])
    assert found, [x.name for x in spans(receiver.requests)]
    span = found[0]
    a = attrs(span.attributes)
    assert a.get("app.tenant") == "acme", a
    assert "other" not in a
    assert a.get("tarvex.control_plane.region") == "eu-1", a


def test_six_hundred_records_leave_in_batches_of_at_most_512(server, receivers):
    receiver = receivers()
    # An interval far longer than the run: batches leave when 512 records are buffered, and
    # what is left goes with the final export at shutdown. A flush empties the buffer, so
    # records that arrive while a batch is being sent leave in smaller ones; the pipeline's
    # first tick comes at once and may start such a flush with the first records. The exact
    # split of a full buffer is the pipeline's unit test.
    s = server(otlp(f'logs "http://127.0.0.1:{receiver.port}" {{ protocol grpc; export_interval 120 }}'))
    urls = [f"http://127.0.0.1:{s.port}/"] * 600
    subprocess.run(["curl", "-s", "-o", "/dev/null", "-Z", "--parallel-max", "20", *urls], check=True, timeout=60)
    s.stop()
    counts = [len(log_records([r])) for r in receiver.requests if len(log_records([r]))]
    assert sum(counts) == 600, counts
    assert max(counts) <= 512, counts


def test_metrics_are_cumulative_and_histograms_exponential(server, receivers):
    receiver = receivers()
    s = server(otlp(f'metrics "http://127.0.0.1:{receiver.port}" {{ protocol grpc; read_interval 0.3 }}'))
    s.curl(count=3)

    def latest():
        for r in reversed(receiver.requests):
            if r.signal == "metrics" and any(m.WhichOneof("data") == "sum" for m in metrics(r.request)):
                return r.request
    first = wait_for(latest)
    kinds = {m.WhichOneof("data") for m in metrics(first)}
    assert "histogram" not in kinds, kinds
    assert wait_for(lambda: any(m.WhichOneof("data") == "exponential_histogram"
                                for r in receiver.requests for m in metrics(r.request)), timeout=5)
    sums = [m for m in metrics(first) if m.WhichOneof("data") == "sum"]
    assert sums and all(m.sum.aggregation_temporality == 2 for m in sums)
    n = len(receiver.requests)
    assert wait_for(lambda: len(receiver.requests) > n + 1, timeout=5)
    again = latest()
    by_name = {(m.name, tuple(sorted((kv.key, str(kv.value)) for kv in p.attributes))): p
               for m in metrics(again) if m.WhichOneof("data") == "sum" for p in m.sum.data_points}
    before = {(m.name, tuple(sorted((kv.key, str(kv.value)) for kv in p.attributes))): p
              for m in sums for p in m.sum.data_points}
    shared = set(by_name) & set(before)
    assert shared
    for key in shared:  # cumulative: the same start, never smaller
        assert by_name[key].start_time_unix_nano == before[key].start_time_unix_nano
        assert by_name[key].time_unix_nano > before[key].time_unix_nano
        assert (by_name[key].as_int or by_name[key].as_double) >= (before[key].as_int or before[key].as_double)


def test_explicit_histograms_without_native_histograms(server, receivers):
    receiver = receivers()
    s = server(otlp(f'metrics "http://127.0.0.1:{receiver.port}" {{ protocol grpc; read_interval 0.3; '
                    'native_histograms false }'))
    s.curl()

    def kinds():
        found = set()
        for r in receiver.requests:
            found |= {m.WhichOneof("data") for m in metrics(r.request)}
        return found if "histogram" in found else None
    found = wait_for(kinds, timeout=10)
    assert found and "exponential_histogram" not in found, found


def test_logs_as_otlp_json_with_upper_case_ids_and_string_integers(server, receivers):
    receiver = receivers("http", ({"body": b"{}"},))
    s = server(otlp(f'logs "http://127.0.0.1:{receiver.port}/v1/logs" {{ protocol "http/json"; '
                    'export_interval 0.2; gzip; authorization "Bearer k" }'))
    s.curl("-H", f"traceparent: {TRACEPARENT}")
    first = wait_for(lambda: receiver.requests)[0]
    assert first.metadata["content-type"] == "application/json"
    assert first.metadata.get("content-encoding") == "gzip"
    assert first.metadata["authorization"] == "Bearer k"
    record = first.request["resourceLogs"][0]["scopeLogs"][0]["logRecords"][0]
    assert record["traceId"] == TRACE_ID.upper()
    assert isinstance(record["timeUnixNano"], str) and int(record["timeUnixNano"]) > 0
    status = [a for a in record["attributes"] if a["key"] == "http.response.status_code"][0]
    assert status["value"]["intValue"] == "200"


def test_http_protobuf_default_for_a_plain_endpoint(server, receivers):
    receiver = receivers("http")
    s = server(otlp(f'traces "http://127.0.0.1:{receiver.port}/v1/traces" {{ export_interval 0.2 }}'))
    s.curl("-H", f"traceparent: {TRACEPARENT}")
    first = wait_for(lambda: [r for r in receiver.requests if r.request is not None])[0]
    assert first.metadata["content-type"] == "application/x-protobuf"
    assert spans([first])[0].trace_id.hex() == TRACE_ID


def test_sigterm_makes_the_final_exports_before_the_process_exits(server, receivers):
    receiver = receivers()
    endpoint = f"http://127.0.0.1:{receiver.port}"
    s = server(otlp(f'traces "{endpoint}" {{ protocol grpc; export_interval 3600 }}\n'
                    f'logs "{endpoint}" {{ protocol grpc; export_interval 3600 }}\n'
                    f'metrics "{endpoint}" {{ protocol grpc; read_interval 3600 }}'))
    # The first tick of every pipeline comes at once; wait until those have gone.
    time.sleep(1.0)
    before = len(receiver.requests)
    s.curl("-H", f"traceparent: {TRACEPARENT}")
    time.sleep(0.5)
    assert len(receiver.requests) == before  # nothing leaves before the interval
    s.proc.send_signal(signal.SIGTERM)
    assert s.proc.wait(timeout=40) == 0
    final = receiver.requests[before:]
    assert {r.signal for r in final} == {"traces", "logs", "metrics"}, [r.signal for r in final]
    assert spans(final) and log_records(final)


def test_sigterm_exports_traces_then_logs_then_metrics_one_after_the_other(server, receivers):
    # Every answer takes a while, so exports that overlap arrive within moments of each other.
    delay = 0.4
    receiver = receivers("grpc", (("delay", delay),))
    endpoint = f"http://127.0.0.1:{receiver.port}"
    s = server(otlp(f'traces "{endpoint}" {{ protocol grpc; export_interval 3600 }}\n'
                    f'logs "{endpoint}" {{ protocol grpc; export_interval 3600 }}\n'
                    f'metrics "{endpoint}" {{ protocol grpc; read_interval 3600 }}'))
    time.sleep(1.5)
    before = len(receiver.requests)
    s.curl("-H", f"traceparent: {TRACEPARENT}")
    time.sleep(0.5)
    t0 = time.monotonic()
    s.proc.send_signal(signal.SIGTERM)
    assert s.proc.wait(timeout=40) == 0
    final = receiver.requests[before:]
    assert [r.signal for r in final] == ["traces", "logs", "metrics"], [(r.signal, round(r.at - t0, 3)) for r in final]
    gaps = [b.at - a.at for a, b in zip(final, final[1:])]
    assert all(gap >= delay * 0.9 for gap in gaps), gaps


def test_failing_receiver_drops_are_warned_once(server, receivers):
    receiver = receivers("grpc", (("status", "INVALID_ARGUMENT", "no"),))
    s = server(otlp(f'logs "http://127.0.0.1:{receiver.port}" {{ protocol grpc; export_interval 0.2 }}'))
    s.curl(count=3)
    assert wait_for(lambda: "OTLP log records dropped" in s.output(), timeout=10)
    time.sleep(1)
    s.curl(count=3)
    time.sleep(1)
    assert s.output().count("OTLP log records dropped") == 1


def test_a_pipeline_that_cannot_be_built_logs_its_error_once(server, receivers):
    receiver = receivers()
    s = server(otlp(f'logs "http://127.0.0.1:{receiver.port}" {{ protocol "carrier-pigeon"; }}\n'
                    f'traces "http://127.0.0.1:{receiver.port}" {{ protocol grpc; export_interval 0.2 }}')
               + "\nconsole_log")
    s.curl("-H", f"traceparent: {TRACEPARENT}", count=3)
    assert wait_for(lambda: "Error with logs pipeline: " in s.output(), timeout=10), s.output()
    # The client set holds every signal's transport, so the traces pipeline of that block fails
    # with the same reason.
    assert "Error with traces pipeline: unsupported OTLP protocol: carrier-pigeon" in s.output()
    s.curl(count=3)
    time.sleep(0.5)
    assert s.output().count("Error with logs pipeline: ") == 1, s.output()
    assert s.output().count("Error with traces pipeline: ") == 1, s.output()
    assert receiver.requests == []


def send_bad_proxy_header(port):
    with socket.create_connection(("127.0.0.1", port)) as conn:
        conn.sendall(b"NOT A PROXY HEADER\r\n\r\n")
        try:
            conn.recv(100)
        except ConnectionResetError:
            pass


def test_application_records_with_their_severity_before_access_logs(server, receivers):
    receiver = receivers()
    s = server(otlp(f'logs "http://127.0.0.1:{receiver.port}" {{ protocol grpc; export_interval 1 }}')
               + "\nhttp { protocol_proxy; }")
    time.sleep(0.3)  # past the first, empty tick
    send_bad_proxy_header(s.port)
    s.curl("--haproxy-protocol")
    batch = wait_for(lambda: [r for r in receiver.requests if r.signal == "logs"
                              and len(r.request.resource_logs[0].scope_logs) == 2], timeout=10)
    assert batch, [log_records([r]) for r in receiver.requests]
    scopes = batch[0].request.resource_logs[0].scope_logs
    assert [sl.scope.name for sl in scopes] == ["tarvex", "tarvex.access"]
    record = scopes[0].log_records[0]
    assert record.severity_number == 17 and record.severity_text == "ERROR"
    assert record.attributes[0].key == "log.target"
    assert record.body.string_value and record.attributes[0].value.string_value.startswith("tarvex-")


# ---- validation ---------------------------------------------------------------------------


def validate(tmp_path, body, command="validate"):
    conf = tmp_path / "v.conf"
    conf.write_text(f"{{\nobservability {{\nprovider otlp\n{body}\n}}\n}}\nlocalhost:8080 {{ root \"{tmp_path}\"; }}\n")
    args = [str(TARVEX), command, "--config", str(conf)]
    if command == "validate":
        args.insert(2, "--json")
    run = subprocess.run(args, capture_output=True, text=True, timeout=30)
    return run.returncode, run.stdout


N = 'service_name "web"\n'
INVALID = [
    ('logs 5', "Invalid directive: argument type mismatch at position 0"),
    ('traces "a" "b"', "Invalid directive 'traces': expected 1 argument(s), got 2"),
    ('logs "x" { protocol; }', "Invalid directive 'logs': expected 1 argument(s) in 'protocol' subdirective, got 0"),
    ('metrics "x" { authorization 1; }',
     "Invalid directive 'metrics': invalid type for 'authorization' subdirective at position 0"),
    ('logs "x" { export_interval true; }',
     "Invalid directive 'logs': invalid type for 'export_interval' subdirective at position 0"),
    ('logs "x" { export_batch_size 0; }', "Export batch size for OTLP logs cannot be smaller than 1"),
    ('logs "x" { gzip "yes"; }', "Invalid directive 'logs': invalid type for 'gzip' subdirective at position 0"),
    ('metrics "x" { exemplars 1; }', "Invalid directive 'metrics': invalid type for 'exemplars' subdirective at position 0"),
    (N + 'service_name "a" "b"', "Invalid directive 'service_name': expected 1 argument(s), got 2"),
    (N + 'no_verification "false"', "Invalid directive: argument type mismatch at position 0"),
    (N + 'log_style "fancy"', "Invalid `log_style` value 'fancy': must be 'legacy' or 'modern'"),
    (N + 'format json', "The `format` directive would be ignored when `log_style` is `modern`"),
    (N + 'log_style legacy\nformat yaml', "`logformat` provider not found: yaml"),
    (N + 'authorization 5', "Invalid directive: argument type mismatch at position 0"),
    (N + 'baggage { key; }', "Invalid `baggage key` directive: expected 1 argument (the baggage key name), got 0;"),
    (N + 'baggage { key 5; }', "Invalid `baggage key` directive: argument must be a string"),
    (N + 'baggage { key k { attribute a b; } }',
     "Invalid directive 'children': expected 1 argument(s) in 'attribute' subdirective, got 2"),
    (N + 'baggage { key k { attribute 5; } }',
     "Invalid directive 'children': invalid type for 'attribute' subdirective at position 0"),
    (N + 'baggage { key k { signals LOGS; } }',
     "Invalid signal name 'LOGS' in `baggage key` block: must be one of 'traces', 'logs', 'metrics'"),
    (N + 'baggage { key k { signals 1; } }', "Invalid `signals` value: must be a string"),
    (N + 'baggage { key k { max_distinct; } }', "Invalid `max_distinct` directive: expected exactly 1 argument"),
    (N + 'baggage { key k { max_distinct true; } }', "Invalid `max_distinct` value: must be a number or `false`"),
]


@pytest.mark.parametrize("body,message", INVALID)
def test_validator_messages(tmp_path, body, message):
    code, out = validate(tmp_path, body)
    assert code == 1, out
    assert [d["message"] for d in json.loads(out)["diagnostics"]
            if d["kind"] == "Invalid configuration"] == [message]


def test_validator_accepts_and_reports_unknown_names(tmp_path):
    code, out = validate(tmp_path, N + 'logs "http://c:4318" { export_interval "10s"; read_interval 1; gzip; }\n'
                         'metrics "http://c:4317" { read_interval 2.5; native_histograms false; }\n'
                         'traces { }\nauthorization "Bearer x"\ncolour red')
    assert code == 0, out
    unknown = sorted(d["message"] for d in json.loads(out)["diagnostics"] if d["kind"] == "Unknown directive")
    assert unknown == ["`colour` is unused in the block for `observability` namespace",
                       "`read_interval` is unused in the block"], out


ADVICE = [
    ('logs "x"', "OTLP configured without an explicit `service_name`"),
    (N + 'no_verification', "`no_verification` disables TLS certificate verification for OTLP endpoints"),
    (N + 'no_verification true', "`no_verification` disables TLS certificate verification for OTLP endpoints"),
    (N + 'log_style LEGACY', "`log_style legacy` detected - OpenTelemetry logs may be harder to filter or aggregate"),
    (N + 'baggage { key k { max_distinct false; } }', "`max_distinct` set to `false`, high cardinality might be allowed."),
]


@pytest.mark.parametrize("body,message", ADVICE)
def test_doctor_advice(tmp_path, body, message):
    code, out = validate(tmp_path, body, "doctor")
    assert code == 0, out
    lines = [line for line in out.splitlines() if "Best practice violation" in line]
    assert len(lines) == 1 and message in lines[0], out


def test_doctor_without_advice(tmp_path):
    code, out = validate(tmp_path, N + 'no_verification false\nlogs "x"', "doctor")
    assert code == 0 and "Best practice violation" not in out, out
