"""Black-box tests of the metrics exporters: the Prometheus scrape endpoint read with curl,
python3-prometheus-client's strict OpenMetrics parser, protobuf decoding of client_model's
messages and a real Prometheus server; the StatsD sender read by a UDP socket and by collectd;
reloads; and the validators' messages through `tarvex validate --json` and `tarvex doctor`."""

import importlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.parse
import urllib.request
from pathlib import Path

import pytest

from support import free_port, stop_process, wait_for_port

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
TARVEX = BUILD / "bin" / "tarvex"
OPENMETRICS = "application/openmetrics-text; version=1.0.0; charset=utf-8"
PROTOBUF = ("application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encode=delimited")
SELF_METRICS = ["tarvex_prometheus_scrape_duration_seconds", "tarvex_prometheus_scrape",
                "tarvex_prometheus_scrape_errors"]
METRICS_PROTO = Path("/usr/share/gocode/src/github.com/prometheus/client_model/io/prometheus/"
                     "client/metrics.proto")


class Server:
    """A tarvex process serving one static host; output goes to files in `folder`."""

    def __init__(self, folder, global_text, env=None):
        self.folder = Path(folder)
        self.site = self.folder / "site"
        self.site.mkdir(parents=True, exist_ok=True)
        (self.site / "index.html").write_text("hello")
        self.port = free_port()
        self.conf = self.folder / "tarvex.conf"
        self.write(global_text)
        self.out = open(self.folder / "stdout.txt", "wb")
        self.err = open(self.folder / "stderr.txt", "wb")
        self.proc = subprocess.Popen([str(TARVEX), "run", "--config", str(self.conf)],
                                     stdout=self.out, stderr=self.err, cwd=self.folder,
                                     env={**os.environ, **(env or {})})
        wait_for_port(self.port, self.proc)

    def write(self, global_text):
        self.conf.write_text(f"{{\n{global_text}\n}}\n127.0.0.1:{self.port} {{\n"
                             f"root \"{self.site}\";\n}}\n")

    def reload(self, global_text, marker="Prometheus endpoint listening"):
        before = self.stdout().count(marker)
        self.write(global_text)
        self.proc.send_signal(signal.SIGHUP)
        wait_for(lambda: self.stdout().count(marker) > before, 10)

    def stdout(self):
        return (self.folder / "stdout.txt").read_text(errors="replace")

    def get(self, path="/", count=1):
        for _ in range(count):
            urllib.request.urlopen(f"http://127.0.0.1:{self.port}{path}", timeout=10).read()

    def stop(self):
        stop_process(self.proc)
        self.out.close()
        self.err.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def wait_for(predicate, timeout=5.0, step=0.02):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def prometheus_block(port, extra=""):
    return f'observability {{ provider prometheus; endpoint_listen "127.0.0.1:{port}"; {extra} }}'


def request(port, path="/metrics", method="GET", headers=None):
    """(status, headers, body) of one request on its own connection."""
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method,
                                 headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=10) as reply:
            return reply.status, dict(reply.headers), reply.read()
    except urllib.error.HTTPError as error:
        return error.code, dict(error.headers), error.read()


def scrape(port, headers=None):
    status, head, body = request(port, headers=headers)
    assert status == 200, body
    return head, body.decode()


def parse_openmetrics(text):
    from prometheus_client.openmetrics.parser import text_string_to_metric_families
    return {family.name: family for family in text_string_to_metric_families(text)}


def sample(families, family, suffix="", **labels):
    if family not in families:
        return None
    for s in families[family].samples:
        if s.name == family + suffix and all(s.labels.get(k) == v for k, v in labels.items()):
            return s.value
    return None


def wait_scrape(port, predicate, timeout=5.0):
    """The parsed families of the first scrape for which `predicate` holds."""
    result = {}

    def probe():
        result["families"] = parse_openmetrics(scrape(port)[1])
        return predicate(result["families"])

    assert wait_for(probe, timeout), sorted(result.get("families", {}))
    return result["families"]


def has_requests(count):
    """Whether the request counter's series add up to at least `count`."""
    def check(families):
        family = families.get("tarvex_http_server_request_count")
        return family is not None and sum(
            s.value for s in family.samples if s.name.endswith("_total")) >= count
    return check


# ---- Prometheus endpoint -----------------------------------------------------------------------


def test_endpoint_answers_with_the_self_metrics_before_any_request(tmp_path):
    port = free_port()
    with Server(tmp_path, prometheus_block(port)) as server:
        wait_for_port(port, server.proc)
        head, text = scrape(port)
        assert head["Content-Type"] == OPENMETRICS
        assert text.endswith("\n# EOF\n")
        families = parse_openmetrics(text)
        # Before any request only the endpoint's own metrics and the process-wide gauges that
        # modules report on their own (the proxy's limits) are there.
        assert [name for name in families if name.startswith("tarvex_prometheus")] == SELF_METRICS
        assert not [name for name in families if name.startswith("tarvex_http")]
        assert families["tarvex_prometheus_scrape"].documentation == \
            "Total number of Prometheus scrape requests."


def test_request_counter_and_duration_after_curl_traffic(tmp_path):
    port = free_port()
    with Server(tmp_path, prometheus_block(port)) as server:
        wait_for_port(port, server.proc)
        for _ in range(3):
            subprocess.run(["curl", "-s", "-o", "/dev/null", f"http://127.0.0.1:{server.port}/"],
                           check=True, timeout=10)
        families = wait_scrape(port, has_requests(3))
        text = scrape(port)[1]
        # Counter families are named without "_total", their samples with it.
        assert "# TYPE tarvex_http_server_request_count counter" in text
        assert families["tarvex_http_server_request_count"].type == "counter"
        assert sample(families, "tarvex_http_server_request_count", "_total",
                      http_response_status_code="200") == 3
        duration = families["http_server_request_duration"]
        assert duration.type == "histogram"
        assert duration.documentation == "Duration of HTTP server requests (unit: s)."
        assert sample(families, "http_server_request_duration", "_count") == 3
        assert sample(families, "http_server_request_duration", "_bucket", le="+Inf") == 3
        assert list(families)[:3] == SELF_METRICS


def test_token_and_path_checks(tmp_path):
    port = free_port()
    env = {"METRICS_TOKEN": "s3cret"}
    conf = prometheus_block(port, 'endpoint_auth_token "{{env.METRICS_TOKEN}}";')
    with Server(tmp_path, conf, env=env) as server:
        wait_for_port(port, server.proc)
        cases = [
            ("/metrics", {"Authorization": "Bearer s3cret"}, "GET", 200),
            ("/metrics?x=1", {"Authorization": "Bearer s3cret"}, "GET", 200),
            ("/metrics", {"Authorization": "Bearer s3cret"}, "POST", 200),
            ("/metrics", {}, "GET", 401),
            ("/metrics", {"Authorization": "bearer s3cret"}, "GET", 401),
            ("/metrics", {"Authorization": "Bearer  s3cret"}, "GET", 401),
            ("/metrics", {"Authorization": "Bearer s3cre"}, "GET", 401),
            ("/metrics", {"Authorization": "Bearer s3crett"}, "GET", 401),
            ("/metrics", {"Authorization": "Bearer s3cr\u00e9t"}, "GET", 401),
            ("/other", {}, "GET", 401),  # 401 before 404
            ("/", {"Authorization": "Bearer s3cret"}, "GET", 404),
            ("/metrics/", {"Authorization": "Bearer s3cret"}, "GET", 404),
            ("/METRICS", {"Authorization": "Bearer s3cret"}, "GET", 404),
        ]
        for path, headers, method, expected in cases:
            status, head, body = request(port, path, method, headers)
            assert status == expected, (path, headers, method)
            if expected == 401:
                assert head["WWW-Authenticate"] == "Bearer" and body == b"Unauthorized"
            if expected == 404:
                assert body == b"Not found"


def test_token_resolving_to_empty_text_refuses_every_request(tmp_path):
    port = free_port()
    conf = prometheus_block(port, 'endpoint_auth_token "{{env.TARVEX_UNSET_TOKEN_VARIABLE}}";')
    with Server(tmp_path, conf) as server:
        wait_for_port(port, server.proc)
        assert request(port, headers={"Authorization": "Bearer "})[0] == 401
        assert request(port, headers={"Authorization": "Bearer {{env.TARVEX_UNSET_TOKEN_VARIABLE}}"})[0] == 401


def test_self_metrics_count_scrapes_only(tmp_path):
    port = free_port()
    with Server(tmp_path, prometheus_block(port)) as server:
        wait_for_port(port, server.proc)
        for _ in range(3):
            scrape(port)
        assert request(port, "/nothing")[0] == 404
        families = parse_openmetrics(scrape(port)[1])
        assert sample(families, "tarvex_prometheus_scrape", "_total") == 4  # this one counts
        assert sample(families, "tarvex_prometheus_scrape_duration_seconds", "_count") == 3
        assert sample(families, "tarvex_prometheus_scrape_errors", "_total") == 0


def test_http2_preface_and_garbage_close_the_connection(tmp_path):
    port = free_port()
    with Server(tmp_path, prometheus_block(port)) as server:
        wait_for_port(port, server.proc)
        for data in (b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", b"NOT HTTP AT ALL\r\n\r\n"):
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                s.sendall(data)
                assert s.recv(100) == b""
        assert scrape(port)[1].endswith("# EOF\n")  # the endpoint goes on


def keepalive_scrape(sock_file, sock):
    sock.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
    status = sock_file.readline()
    length = 0
    while True:
        line = sock_file.readline()
        if line in (b"\r\n", b""):
            break
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    assert status.startswith(b"HTTP/1.1 200")
    return sock_file.read(length).decode()


def test_reload_rebinds_zeroes_and_keeps_open_connections_answering(tmp_path):
    port = free_port()
    conf = prometheus_block(port)
    with Server(tmp_path, conf) as server:
        wait_for_port(port, server.proc)
        server.get(count=2)
        wait_scrape(port, has_requests(2))
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            f = s.makefile("rb")
            before = parse_openmetrics(keepalive_scrape(f, s))
            assert sample(before, "tarvex_http_server_request_count", "_total") == 2
            server.reload(conf)
            # The same address is bound again, and the new store starts from zero.
            after = wait_scrape(port, lambda f: "tarvex_http_server_request_count" not in f)
            assert sample(after, "tarvex_prometheus_scrape", "_total") >= 1
            server.get()
            wait_scrape(port, lambda f: sample(f, "tarvex_http_server_request_count", "_total") == 1)
            # The connection opened before the reload still answers, from the old store.
            old = parse_openmetrics(keepalive_scrape(f, s))
            assert sample(old, "tarvex_http_server_request_count", "_total") == 2
        assert "Prometheus endpoint shutting down (reload)" in server.stdout()
        assert "failed" not in server.stdout()


def test_reload_changes_removes_and_names_the_block_again(tmp_path):
    first, second = free_port(), free_port()
    with Server(tmp_path, prometheus_block(first)) as server:
        wait_for_port(first, server.proc)
        server.reload(prometheus_block(second))
        wait_for_port(second, server.proc)
        # The old generation's endpoint closes once its shutdown runs, just after the new one
        # is up.
        assert wait_for(lambda: not port_open(first), 10)
        # Without any block the endpoint closes.
        server.write("")
        server.proc.send_signal(signal.SIGHUP)
        assert wait_for(lambda: "shutting down" in server.stdout() and
                        not port_open(second), 10)
        # Named again after the gap: a working consumer and endpoint.
        server.reload(prometheus_block(first))
        wait_for_port(first, server.proc)
        server.get()
        wait_scrape(first, has_requests(1))


def port_open(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def test_failed_reload_keeps_the_endpoint_serving(tmp_path):
    port = free_port()
    conf = prometheus_block(port)
    with Server(tmp_path, conf) as server:
        wait_for_port(port, server.proc)
        server.get()
        wait_scrape(port, has_requests(1))
        server.write(prometheus_block(port, "endpoint_format a b;"))
        server.proc.send_signal(signal.SIGHUP)
        time.sleep(1.5)
        server.get()
        families = wait_scrape(port, has_requests(2))
        assert sample(families, "tarvex_http_server_request_count", "_total") == 2


def test_busy_address_and_two_formats_on_one_address_warn(tmp_path):
    busy = socket.socket()
    busy.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    busy.bind(("127.0.0.1", 0))
    busy.listen()
    taken = busy.getsockname()[1]
    shared = free_port()
    conf = (prometheus_block(taken) + "\n" + prometheus_block(shared) + "\n" +
            prometheus_block(shared, "endpoint_format protobuf;"))
    try:
        with Server(tmp_path, conf) as server:
            wait_for_port(shared, server.proc)
            out = wait_for(lambda: server.stdout().count("failed:") >= 2 and server.stdout())
            assert f"WARN] Prometheus endpoint listener at 127.0.0.1:{taken} failed: " in out
            assert f"WARN] Prometheus endpoint listener at 127.0.0.1:{shared} failed: " in out
            assert scrape(shared)[0]["Content-Type"] == OPENMETRICS  # the first block's
    finally:
        busy.close()


def test_ipv6_wildcard_endpoint(tmp_path):
    port = free_port()
    conf = (f'observability {{ provider prometheus; endpoint_listen "[::1]:{port}"; }}')
    with Server(tmp_path, conf) as server:
        assert wait_for(lambda: "listening on [::1]:" in server.stdout(), 5)
        out = subprocess.run(["curl", "-sg", f"http://[::1]:{port}/metrics"], capture_output=True,
                             text=True, timeout=10).stdout
        assert out.endswith("# EOF\n")


# ---- protobuf --------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def metrics_pb2(tmp_path_factory):
    if not METRICS_PROTO.exists():
        pytest.skip("client_model's metrics.proto is not installed")
    folder = tmp_path_factory.mktemp("proto")
    shutil.copy(METRICS_PROTO, folder)
    subprocess.run(["protoc", f"--proto_path={folder}", "--proto_path=/usr/include",
                    f"--python_out={folder}", str(folder / "metrics.proto")], check=True)
    sys.path.insert(0, str(folder))
    try:
        return importlib.import_module("metrics_pb2")
    finally:
        sys.path.pop(0)


def decode_delimited(pb2, data):
    from google.protobuf.internal.decoder import _DecodeVarint32
    families, pos = [], 0
    while pos < len(data):
        size, pos = _DecodeVarint32(data, pos)
        family = pb2.MetricFamily()
        family.ParseFromString(data[pos:pos + size])
        families.append(family)
        pos += size
    return families


@pytest.mark.parametrize("native", [False, True])
def test_protobuf_exposition(tmp_path, metrics_pb2, native):
    port = free_port()
    extra = "endpoint_format protobuf;" + (" endpoint_native_histograms true;" if native else "")
    with Server(tmp_path, prometheus_block(port, extra)) as server:
        wait_for_port(port, server.proc)
        server.get(count=2)

        def families():
            status, head, body = request(port)
            assert head["Content-Type"] == PROTOBUF
            return {f.name: f for f in decode_delimited(metrics_pb2, body)}

        def counted(f):
            family = f.get("tarvex_http_server_request_count_total")
            return family and sum(m.counter.value for m in family.metric) == 2 and f

        got = wait_for(lambda: counted(families()))
        assert list(got)[:3] == ["tarvex_prometheus_scrape_duration_seconds",
                                 "tarvex_prometheus_scrape_total",
                                 "tarvex_prometheus_scrape_errors_total"]
        counter = got["tarvex_http_server_request_count_total"]
        assert counter.type == metrics_pb2.COUNTER
        assert sum(m.counter.value for m in counter.metric) == 2
        histogram = got["http_server_request_duration"].metric[0].histogram
        assert histogram.sample_count == 2
        assert histogram.bucket[-1].upper_bound == float("inf")
        if native:
            assert histogram.schema == 3
            assert sum(s.length for s in histogram.positive_span) >= 1
            assert sum(histogram.positive_delta) <= 2
        else:
            assert not histogram.HasField("schema")


# ---- a real Prometheus ---------------------------------------------------------------------


def start_prometheus(tmp_path, target, native=False):
    binary = shutil.which("prometheus")
    if binary is None:
        pytest.skip("prometheus is not installed")
    port = free_port()
    (tmp_path / "prometheus.yml").write_text(
        "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
        "scrape_configs:\n  - job_name: tarvex\n    static_configs:\n"
        f"      - targets: ['127.0.0.1:{target}']\n")
    args = [binary, f"--config.file={tmp_path / 'prometheus.yml'}",
            f"--storage.tsdb.path={tmp_path / 'data'}", f"--web.listen-address=127.0.0.1:{port}"]
    if native:
        args.append("--enable-feature=native-histograms")
    proc = subprocess.Popen(args, stdout=open(tmp_path / "prometheus.out", "wb"),
                            stderr=subprocess.STDOUT)
    wait_for_port(port, proc)
    return proc, port


def query(port, expression):
    url = f"http://127.0.0.1:{port}/api/v1/query?" + urllib.parse.urlencode({"query": expression})
    with urllib.request.urlopen(url, timeout=10) as reply:
        return json.loads(reply.read())["data"]["result"]


@pytest.mark.parametrize("native", [False, True])
def test_prometheus_scrapes_the_endpoint(tmp_path, native):
    port = free_port()
    extra = "endpoint_format protobuf; endpoint_native_histograms true;" if native else ""
    with Server(tmp_path, prometheus_block(port, extra)) as server:
        wait_for_port(port, server.proc)
        proc, prom = start_prometheus(tmp_path, port, native)
        try:
            server.get(count=5)
            assert wait_for(lambda: query(prom, "up") and
                            query(prom, "up")[0]["value"][1] == "1", 20, 0.5)
            # A scrape may land while the points are still on their way: wait until the value
            # is what was sent.
            def settled(name, value_of):
                result = query(prom, name)
                return result if result and value_of(result[0]) == "5" else None

            counter = wait_for(lambda: settled("tarvex_http_server_request_count_total",
                                               lambda r: r["value"][1]), 20, 0.5)
            assert counter, query(prom, "tarvex_http_server_request_count_total")
            if native:
                result = wait_for(lambda: settled("http_server_request_duration",
                                                  lambda r: r.get("histogram", [0, {}])[1]
                                                  .get("count")), 20, 0.5)
                assert result, query(prom, "http_server_request_duration")
                assert "histogram" in result[0], result
        finally:
            stop_process(proc)


# ---- StatsD ----------------------------------------------------------------------------------


class Receiver:
    def __init__(self, family=socket.AF_INET, host="127.0.0.1"):
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        self.sock.bind((host, 0))
        self.sock.settimeout(5)
        self.port = self.sock.getsockname()[1]

    def lines(self, predicate, timeout=5.0):
        """Datagrams, with their sender addresses, until `predicate(lines)` holds."""
        got = []
        end = time.monotonic() + timeout
        while time.monotonic() < end and not predicate([g[0] for g in got]):
            try:
                data, sender = self.sock.recvfrom(2048)
            except socket.timeout:
                break
            got.append((data.decode(), sender))
        return got

    def close(self):
        self.sock.close()


def statsd_block(port, extra="", host=None):
    host_line = f'host "{host}";' if host else ""
    return f"observability {{ provider statsd; {host_line} port {port}; {extra} }}"


def find(lines, name):
    return [line for line, _ in lines if line.split(":", 1)[0] == name]


def test_statsd_plain_lines(tmp_path):
    receiver = Receiver()
    try:
        with Server(tmp_path, statsd_block(receiver.port, 'prefix "app.";')) as server:
            server.get()
            lines = receiver.lines(lambda l: any("request_count" in x for x in l))
            assert find(lines, "app..tarvex.http.server.request_count") == \
                ["app..tarvex.http.server.request_count:1|c"]
            (duration,) = find(lines, "app..http.server.request.duration")
            value, kind = duration.split(":", 1)[1].split("|")
            assert kind == "ms" and float(value) > 0  # seconds sent as milliseconds
            assert find(lines, "app..http.server.active_requests") == [
                "app..http.server.active_requests:+1|g", "app..http.server.active_requests:-1|g"]
            assert all("|#" not in line for line, _ in lines)
    finally:
        receiver.close()


def test_dogstatsd_tags_and_control_plane(tmp_path):
    receiver = Receiver()
    conf = ("control_plane { metadata { zone b; region eu; } }\n" +
            statsd_block(receiver.port, "datadog true;"))
    try:
        with Server(tmp_path, conf) as server:
            server.get()
            lines = receiver.lines(lambda l: any("request_count" in x for x in l))
            (count,) = find(lines, "tarvex.http.server.request_count")
            assert count.startswith("tarvex.http.server.request_count:1|c|#http.request.method:GET,")
            assert count.endswith(",http.response.status_code:200,"
                                  "tarvex_control_plane_region:eu,tarvex_control_plane_zone:b")
            (duration,) = find(lines, "http.server.request.duration")
            assert "|h|#" in duration
    finally:
        receiver.close()


TRUST = "http { trace { trust_request true; } }\n"


def get_with_baggage(port, values):
    for i, value in enumerate(values):
        headers = {"traceparent": f"00-{i + 1:032x}-{i + 1:016x}-01", "baggage": f"user={value}"}
        req = urllib.request.Request(f"http://127.0.0.1:{port}/", headers=headers)
        urllib.request.urlopen(req, timeout=10).read()


def test_dogstatsd_baggage_tags_with_a_cap(tmp_path):
    receiver = Receiver()
    conf = TRUST + statsd_block(receiver.port,
                                "datadog true; baggage { key user { max_distinct 2; } }")
    try:
        with Server(tmp_path, conf) as server:
            get_with_baggage(server.port, ["u1", "u2", "u1", "u3"])
            lines = receiver.lines(lambda l: sum("request_count" in x for x in l) >= 4)
            tags = [line.rsplit(",", 1)[-1] for line in find(lines, "tarvex.http.server.request_count")]
            assert tags == ["user:u1", "user:u2", "user:u1", "http.response.status_code:200"]
    finally:
        receiver.close()


# Baggage values (percent-encoded in the header) holding the characters of the DogStatsD line
# itself, and the tag each becomes.
STATSD_TAG_INJECTION_CASES = [
    ("a%7C%400.001", "user:a?@0.001"),
    ("b%7Cc%3A1%7Cms", "user:b?c?1?ms"),
    ("c%2Cforged%3Ayes", "user:c?forged?yes"),
    ("d%23e", "user:d?e"),
    ("e%0Af", "user:e?f"),
]


def test_dogstatsd_baggage_tag_injection(tmp_path):
    """A promoted baggage value never adds a field, a tag or a line to the datagram."""
    receiver = Receiver()
    conf = TRUST + statsd_block(receiver.port,
                                "datadog true; baggage { key user { max_distinct 20; } }")
    try:
        with Server(tmp_path, conf) as server:
            get_with_baggage(server.port, [value for value, _ in STATSD_TAG_INJECTION_CASES])
            count = len(STATSD_TAG_INJECTION_CASES)
            lines = receiver.lines(lambda l: sum("request_count" in x for x in l) >= count)
            counts = find(lines, "tarvex.http.server.request_count")
            assert len(counts) == count, lines
            for line, (_, tag) in zip(counts, STATSD_TAG_INJECTION_CASES):
                assert "\n" not in line
                # name:value, type and tags: nothing else between the bars.
                assert line.count("|") == 2, line
                assert line.rsplit(",", 1)[-1] == tag, line
    finally:
        receiver.close()


def test_prometheus_baggage_and_control_plane_labels(tmp_path):
    port = free_port()
    conf = (TRUST + "control_plane { metadata { zone eu; az \"1\"; } }\n" +
            prometheus_block(port, "baggage { key user { attribute user_id; max_distinct 1; } }"))
    with Server(tmp_path, conf) as server:
        wait_for_port(port, server.proc)
        get_with_baggage(server.port, ["a", "b", "a"])
        families = wait_scrape(port, has_requests(3))
        by_user = {s.labels.get("user_id"): s.value
                   for s in families["tarvex_http_server_request_count"].samples}
        assert by_user == {"a": 2, None: 1}
        # Baggage labels after the attributes, control-plane labels last, in name order.
        assert ',user_id="a",tarvex_control_plane_az="1",tarvex_control_plane_zone="eu"} 2' in \
            scrape(port)[1]


def test_statsd_ipv6_server_and_reconnect_on_host_text(tmp_path):
    v6 = Receiver(socket.AF_INET6, "::1")
    v4 = Receiver()
    try:
        with Server(tmp_path, statsd_block(v6.port, host="::1")) as server:
            server.get()
            assert find(v6.lines(lambda l: any("request_count" in x for x in l)),
                        "tarvex.http.server.request_count") == ["tarvex.http.server.request_count:1|c"]
            # "localhost" and "127.0.0.1" name one server, but another host text reconnects:
            # the datagrams come from a new socket.
            server.reload(statsd_block(v4.port, host="127.0.0.1"), marker="Starting")
            time.sleep(1.0)
            server.get()
            first = v4.lines(lambda l: any("request_count" in x for x in l))
            server.reload(statsd_block(v4.port, host="localhost"), marker="Starting")
            time.sleep(1.0)
            server.get()
            second = v4.lines(lambda l: any("request_count" in x for x in l))
            assert find(first, "tarvex.http.server.request_count")
            assert find(second, "tarvex.http.server.request_count")
    finally:
        v6.close()
        v4.close()


def test_statsd_unresolvable_host_warns_for_the_marker_and_every_metric(tmp_path):
    conf = statsd_block(9, host="no-such-host.invalid")
    with Server(tmp_path, conf) as server:
        message = "Failed to resolve StatsD server address `no-such-host.invalid:9`, dropping"
        assert wait_for(lambda: message in server.stdout(), 10)
        server.get()
        assert wait_for(lambda: server.stdout().count(message) >= 3, 10)


def start_collectd(tmp_path, host):
    """collectd with its statsd plugin on a free port of `host`, writing CSV files; (process,
    port, CSV folder)."""
    binary = shutil.which("collectd") or "/usr/sbin/collectd"
    if not Path(binary).exists():
        pytest.skip("collectd is not installed")
    sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((host, 0))
    port = sock.getsockname()[1]
    sock.close()
    csv = tmp_path / "csv"
    (tmp_path / "collectd.conf").write_text(
        f'BaseDir "{tmp_path}"\nPIDFile "{tmp_path}/collectd.pid"\nInterval 1\n'
        'PluginDir "/usr/lib/collectd"\nTypesDB "/usr/share/collectd/types.db"\n'
        'LoadPlugin statsd\nLoadPlugin csv\n'
        f'<Plugin statsd>\n  Host "{host}"\n  Port "{port}"\n</Plugin>\n'
        f'<Plugin csv>\n  DataDir "{csv}"\n  StoreRates false\n</Plugin>\n')
    collectd = subprocess.Popen([binary, "-f", "-C", str(tmp_path / "collectd.conf")],
                                stdout=open(tmp_path / "collectd.out", "wb"),
                                stderr=subprocess.STDOUT)
    time.sleep(1.0)
    return collectd, port, csv


def last_csv_value(csv, pattern):
    files = list(csv.glob(f"*/statsd/{pattern}*"))
    return files and files[0].read_text().strip().splitlines()[-1].split(",")[-1]


@pytest.mark.parametrize("host", ["127.0.0.1", "::1"])
def test_collectd_receives_the_plain_lines(tmp_path, host):
    collectd, port, csv = start_collectd(tmp_path, host)
    try:
        with Server(tmp_path, statsd_block(port, host=host)) as server:
            server.get(count=3)
            last = wait_for(lambda: last_csv_value(csv, "derive-tarvex.http.server.request_count"),
                            15, 0.5)
            assert last == "3", last
    finally:
        stop_process(collectd)


def test_collectd_gauges_of_up_down_counters_add_up_their_changes(tmp_path):
    """An up-down counter goes out as signed changes of a gauge; a second without change (the
    process's virtual size, most seconds) must leave collectd's gauge where it is, not set it
    to zero."""
    collectd, port, csv = start_collectd(tmp_path, "127.0.0.1")
    try:
        with Server(tmp_path, statsd_block(port)) as server:
            time.sleep(4.5)  # a few of the process metrics' one-second ticks
            status = Path(f"/proc/{server.proc.pid}/status").read_text()
            virtual = int(re.search(r"VmSize:\s+(\d+) kB", status).group(1)) * 1024
            value = float(last_csv_value(csv, "gauge-process.memory.virtual") or "nan")
            assert 0.8 * virtual < value < 1.2 * virtual, (value, virtual)
    finally:
        stop_process(collectd)


# ---- validation ---------------------------------------------------------------------------


def validate(tmp_path, global_text, command="validate"):
    conf = tmp_path / "v.conf"
    conf.write_text(f"{{\n{global_text}\n}}\nlocalhost:8080 {{ root \"{tmp_path}\"; }}\n")
    args = [str(TARVEX), command, "--config", str(conf)]
    if command == "validate":
        args.insert(2, "--json")
    run = subprocess.run(args, capture_output=True, text=True, timeout=30)
    return run.returncode, run.stdout


P = "observability { provider prometheus; %s }"
S = "observability { provider statsd; %s }"

# Returned errors: the configuration is refused.
INVALID = [
    (P % 'endpoint_listen "a" "b";', "Invalid directive 'endpoint_listen': expected 1 argument(s), got 2"),
    (P % "endpoint_listen 9100;", "Invalid directive: argument type mismatch at position 0"),
    (P % 'endpoint_format "text" "protobuf";',
     "Invalid directive 'endpoint_format': expected 1 argument(s), got 2"),
    (P % "endpoint_format true;", "Invalid directive: argument type mismatch at position 0"),
    (P % 'endpoint_auth_token "a" "b";',
     "Invalid directive 'endpoint_auth_token': expected 1 argument(s), got 2"),
    (P % "endpoint_auth_token 5;", "Invalid directive: argument type mismatch at position 0"),
    (P % 'endpoint_native_histograms true false;',
     "Invalid directive 'endpoint_native_histograms': expected 1 argument(s), got 2"),
    (P % 'endpoint_native_histograms "yes";', "Invalid directive: argument type mismatch at position 0"),
    (P % 'endpoint_listen "localhost:9100";',
     "Invalid `endpoint_listen` value 'localhost:9100': expected an IP address and port, such as "
     "127.0.0.1:8889 or [::1]:8889"),
    (P % 'endpoint_auth_token "";', "Invalid `endpoint_auth_token` value: the token must not be empty"),
    (P % "baggage { key user { attribute a b; } }",
     "Invalid directive 'children': expected 1 argument(s) in 'attribute' subdirective, got 2"),
    (P % "baggage { key user { attribute 5; } }",
     "Invalid directive 'children': invalid type for 'attribute' subdirective at position 0"),
    (S % 'host "a" "b";', "Invalid directive 'host': expected 1 argument(s), got 2"),
    (S % "host 5;", "Invalid directive: argument type mismatch at position 0"),
    (S % "port 1 2;", "Invalid directive 'port': expected 1 argument(s), got 2"),
    (S % 'port "8125";', "Invalid directive: argument type mismatch at position 0"),
    (S % 'prefix "a" "b";', "Invalid directive 'prefix': expected 1 argument(s), got 2"),
    (S % "prefix true;", "Invalid directive: argument type mismatch at position 0"),
    (S % "datadog true false;", "Invalid directive 'datadog': expected 1 argument(s), got 2"),
    (S % 'datadog "yes";', "Invalid directive: argument type mismatch at position 0"),
]

# Findings: reported with their kind, and the configuration still runs.
FINDINGS = [
    (P % "baggage { key 5; }", "Invalid `baggage key` directive: argument must be a string"),
    (P % "baggage { key a b; }",
     "Invalid `baggage key` directive: expected 1 argument (the baggage key name), got 2"),
    (P % "baggage { key; }",
     "Invalid `baggage key` directive: expected 1 argument (the baggage key name), got 0"),
    (P % "baggage { key user { max_distinct true; } }",
     "Invalid `max_distinct` value: must be a number or `false`"),
    (P % "baggage { key user { max_distinct; } }",
     "Invalid `max_distinct` directive: expected exactly 1 argument"),
    (S % "port 70000;", "Invalid `port` value: must be between 1 and 65535, got 70000"),
    (S % "port 0;", "Invalid `port` value: must be between 1 and 65535, got 0"),
    (S % "port -3;", "Invalid `port` value: must be between 1 and 65535, got -3"),
    (S % 'prefix "my app";', "Invalid `prefix` value: character ` ` is not allowed in StatsD metric names"),
    (S % 'prefix "a#b:c";', "Invalid `prefix` value: character `#` is not allowed in StatsD metric names"),
    (S % "datadog true; baggage { key u { max_distinct 1 2; } }",
     "Invalid `max_distinct` directive: expected exactly 1 argument"),

]


@pytest.mark.parametrize("conf,message", INVALID)
def test_validator_messages(tmp_path, conf, message):
    code, out = validate(tmp_path, conf)
    assert code == 1
    assert [d["message"] for d in json.loads(out)["diagnostics"]
            if d["kind"] == "Invalid configuration"] == [message]


ACCEPTED = [
    P % "",
    P % 'endpoint_listen "[::1]:9100"; endpoint_format; endpoint_native_histograms;',
    P % 'endpoint_listen "127.1.2.3:9100"; endpoint_auth_token "{{env.T}}";',
    P % "baggage { key tenant { attribute tenant_id; max_distinct 50; } }",
    S % "",
    S % 'host "{{env.STATSD_HOST}}"; port 8125; prefix "app.web_1"; datadog false;',
    S % 'prefix "";',
    S % "datadog true; baggage { key user_id { attribute user; max_distinct 20; } }",
]


@pytest.mark.parametrize("conf,message", FINDINGS)
def test_validator_findings(tmp_path, conf, message):
    code, out = validate(tmp_path, conf)
    assert code == 0
    assert [d["message"] for d in json.loads(out)["diagnostics"]
            if d["kind"] == "Invalid configuration"] == [message]


@pytest.mark.parametrize("conf", ACCEPTED)
def test_validator_accepts(tmp_path, conf):
    code, out = validate(tmp_path, conf)
    assert code == 0, out
    assert json.loads(out)["diagnostics"] == []


def test_unknown_directives_are_reported(tmp_path):
    code, out = validate(tmp_path, P % "baggage { key user { colour red; } other 1; } listen 1;")
    diagnostics = json.loads(out)["diagnostics"]
    unknown = sorted(d["message"] for d in diagnostics if d["kind"] == "Unknown directive")
    assert len(unknown) == 2, diagnostics
    assert unknown[0] == "`colour` is unused in the block"
    assert unknown[1].startswith("`listen` is unused in the block")  # `other` is not looked at


ADVISORIES = [
    (P % 'endpoint_listen "0.0.0.0:9100";', "is not bound to a loopback address"),
    (P % 'endpoint_listen "[::]:9100";', "is not bound to a loopback address"),
    (P % 'endpoint_listen "[::ffff:127.0.0.1]:9100";', "is not bound to a loopback address"),
    (P % "baggage { key user { max_distinct false; } }",
     "`max_distinct` set to `false`, high cardinality might be allowed."),
    (S % "baggage { key user; }", "`baggage` promotion is configured but `datadog` is not enabled"),
    (S % "datadog false; baggage { key user; }",
     "`baggage` promotion is configured but `datadog` is not enabled"),
]


@pytest.mark.parametrize("conf,message", ADVISORIES)
def test_doctor_advisories(tmp_path, conf, message):
    code, out = validate(tmp_path, conf, "doctor")
    assert code == 0
    lines = [line for line in out.splitlines() if "Best practice violation" in line]
    assert len(lines) == 1 and message in lines[0], out
    assert validate(tmp_path, conf)[0] == 0


@pytest.mark.parametrize("conf", [
    P % 'endpoint_listen "0.0.0.0:9100"; endpoint_auth_token "t";',
    P % 'endpoint_listen "[::1]:9100";',
    S % "datadog true; baggage { key user; }",
])
def test_doctor_without_advisory(tmp_path, conf):
    code, out = validate(tmp_path, conf, "doctor")
    assert code == 0 and "Best practice violation" not in out, out


def test_directives_lists_both_exporters():
    out = subprocess.run([str(TARVEX), "directives"], capture_output=True, text=True,
                         timeout=30).stdout
    docs = json.loads(out)
    text = json.dumps(docs)
    for usage in ["endpoint_listen <address>", "endpoint_native_histograms [bool]",
                  "host <hostname>", "datadog [bool]", "prefix <string>"]:
        assert usage in text
