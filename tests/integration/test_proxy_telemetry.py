"""Black-box tests of what the reverse proxy reports about a request: its metrics read from the
server's own Prometheus exposition (parsed by python3-prometheus-client's OpenMetrics parser),
and the fields of its access-log line, for requests that were retried, refused a retry by the
budget, balanced or kept by a circuit breaker. The backends are small HTTP servers of the test;
a dead backend is a free port nobody listens on."""

import os
import re
import shutil
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import pytest

import otlp_receivers as rx
from named_backends import NamedBackend
from support import free_port, stop_process, wait_for_port

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
TARVEX = BUILD / "bin" / "tarvex"
HERE = Path(__file__).resolve().parent


class Proxy:
    """A tarvex process proxying for one host, with a Prometheus endpoint and an access log
    in the text format (whose log fields lead each line as "[name=value ...] ")."""

    def __init__(self, folder, proxy_text, global_text="", host_text=""):
        self.folder = Path(folder)
        self.port = free_port()
        self.metrics_port = free_port()
        self.log = self.folder / "access.log"
        conf = self.folder / "tarvex.conf"
        conf.write_text(
            "{\n"
            f'observability {{ provider prometheus; endpoint_listen "127.0.0.1:{self.metrics_port}"; }}\n'
            f'log "{self.log}"\n{global_text}\n'
            "}\n"
            f"127.0.0.1:{self.port} {{\n{host_text}\nproxy {{\n{proxy_text}\n}}\n}}\n")
        self.out = open(self.folder / "stdout.txt", "wb")
        self.proc = subprocess.Popen([str(TARVEX), "run", "--config", str(conf)],
                                     stdout=self.out, stderr=subprocess.STDOUT, cwd=self.folder)
        wait_for_port(self.port, self.proc)
        wait_for_port(self.metrics_port, self.proc)

    def get(self, path="/", headers=(), method="GET"):
        """The status of one request on its own connection."""
        extra = [arg for h in headers for arg in ("-H", h)] + ["-X", method]
        run = subprocess.run(["curl", "-sS", "--max-time", "20", "-o", "/dev/null", "-w",
                              "%{http_code}", *extra, f"http://127.0.0.1:{self.port}{path}"],
                             capture_output=True, check=True)
        return int(run.stdout)

    def families(self):
        from prometheus_client.openmetrics.parser import text_string_to_metric_families
        with urllib.request.urlopen(f"http://127.0.0.1:{self.metrics_port}/metrics",
                                    timeout=10) as reply:
            text = reply.read().decode()
        return {family.name: family for family in text_string_to_metric_families(text)}

    def scrape_until(self, family, suffix="", timeout=5.0, count=1, at_least=None):
        """The families of the first scrape that has at least `count` samples of `family`, and
        whose samples of it add up to `at_least` if given (exporters may publish a moment after
        the request, and each request's a moment after the one before)."""
        end = time.monotonic() + timeout
        while True:
            families = self.families()
            found = samples(families, family, suffix)
            if (len(found) >= count and (at_least is None or total(families, family, suffix)
                                         >= at_least)) or time.monotonic() > end:
                return families
            time.sleep(0.05)

    def log_fields(self, count, timeout=5.0):
        """The log fields of the first `count` access-log lines, one dict per line."""
        end = time.monotonic() + timeout
        while True:
            lines = self.log.read_text().splitlines() if self.log.exists() else []
            if len(lines) >= count or time.monotonic() > end:
                break
            time.sleep(0.05)
        assert len(lines) >= count, lines
        out = []
        for line in lines[:count]:
            m = re.match(r"\[([^\]]*)\] ", line)
            out.append(dict(item.split("=", 1) for item in m.group(1).split(" ")) if m else {})
        return out

    def stop(self):
        stop_process(self.proc)
        self.out.close()


@pytest.fixture
def proxy(tmp_path):
    made = []

    def start(proxy_text, **kw):
        folder = tmp_path / str(len(made))
        folder.mkdir()
        p = Proxy(folder, proxy_text, **kw)
        made.append(p)
        return p

    yield start
    for p in made:
        p.stop()


@pytest.fixture
def backends():
    made = []

    def make(count):
        new = [NamedBackend(f"b{len(made) + i}") for i in range(count)]
        made.extend(new)
        return new

    yield make
    for b in made:
        b.close()


def samples(families, family, suffix="", **labels):
    """The samples of `family` whose name ends in `suffix` and whose labels include `labels`."""
    if family not in families:
        return []
    return [s for s in families[family].samples
            if s.name == family + suffix and all(s.labels.get(k) == v for k, v in labels.items())]


def total(families, family, suffix="", **labels):
    return sum(s.value for s in samples(families, family, suffix, **labels))


def failing_over(proxy, backends, retries_per_upstream, **kw):
    """A proxy whose preferred backend refuses every connection and whose other one answers,
    retried at once and never cut off by the circuit breaker: (proxy, dead URL, good backend)."""
    good, = backends(1)
    dead = f"http://127.0.0.1:{free_port()}"
    p = proxy(f"""upstream {dead} {{ priority 0 }}
upstream {good.url} {{ priority 1 }}
max_retries_per_upstream {retries_per_upstream}
retry_interval "0s"
circuit_breaker false""", **kw)
    return p, dead, good


def test_retries_count_every_backend_chosen_and_every_attempt(proxy, backends):
    # The dead backend's group is preferred: every request is sent there first, refused, and
    # sent again to the backend that answers.
    p, dead, good = failing_over(proxy, backends, 0)
    for _ in range(4):
        assert p.get() == 200
    # Two requests more that answer at once: none of them is a retry.
    p2 = proxy(f"upstream {good.url}")
    for _ in range(2):
        assert p2.get() == 200

    f = p.scrape_until("tarvex_proxy_retry_count", "_total", at_least=4)
    url = "tarvex_proxy_backend_url"
    assert total(f, "tarvex_proxy_backends_selected", "_total", **{url: dead}) == 4
    assert total(f, "tarvex_proxy_backends_selected", "_total", **{url: good.url}) == 4
    # Two backends chosen for each of the four requests.
    assert total(f, "tarvex_proxy_backends_selected_per_request", "_total") == 8
    assert total(f, "tarvex_proxy_requests", "_total") == 4
    retry = samples(f, "tarvex_proxy_retry_count", "_total")
    assert sum(s.value for s in retry) == 4
    assert {s.labels["http_request_method"] for s in retry} == {"GET"}
    # The exposition writes a true label as "1".
    assert {s.labels["tarvex_proxy_method_idempotent"] for s in retry} == {"1"}
    assert {s.labels[url] for s in retry} == {good.url}
    final = samples(f, "tarvex_proxy_retry_final")
    assert final and {s.value for s in final} == {1}
    assert {s.labels["tarvex_proxy_retry_final"] for s in final} == {"1"}
    assert not samples(f, "tarvex_proxy_same_upstream_retry_count", "_total")

    f2 = p2.scrape_until("tarvex_proxy_requests", "_total", at_least=2)
    assert total(f2, "tarvex_proxy_requests", "_total") == 2
    assert total(f2, "tarvex_proxy_backends_selected", "_total") == 2
    assert total(f2, "tarvex_proxy_backends_selected_per_request", "_total") == 2
    assert not samples(f2, "tarvex_proxy_retry_count", "_total")
    assert not samples(f2, "tarvex_proxy_retry_final")

    fields = p.log_fields(4)
    for line in fields:
        assert line["tarvex.proxy.backend_url"] == good.url
        assert line["tarvex.proxy.dns_status"] == "static"
        assert line["tarvex.proxy.retry_count"] == "1"
        assert line["tarvex.proxy.same_upstream_retry_count"] == "0"
        assert line["tarvex.proxy.retry_budget_exhausted"] == "false"
        assert "tarvex.proxy.backend_resolved_ip" not in line
        # Without a circuit breaker no backend has a circuit.
        assert "tarvex.proxy.circuit_breaker_state" not in line
    (plain,) = p2.log_fields(1)
    assert plain["tarvex.proxy.retry_count"] == "0"


def test_same_upstream_retries_are_counted_apart(proxy, backends):
    p, dead, good = failing_over(proxy, backends, 2)
    for _ in range(3):
        assert p.get() == 200
    f = p.scrape_until("tarvex_proxy_same_upstream_retry_count", "_total", at_least=6)
    # Per request: two more tries of the dead backend, then one with the other.
    assert total(f, "tarvex_proxy_same_upstream_retry_count", "_total") == 6
    assert total(f, "tarvex_proxy_retry_count", "_total") == 9
    assert total(f, "tarvex_proxy_backends_selected_per_request", "_total") == 6
    for line in p.log_fields(3):
        assert (line["tarvex.proxy.retry_count"],
                line["tarvex.proxy.same_upstream_retry_count"]) == ("3", "2")



def test_retries_name_the_method_and_whether_it_may_be_repeated(proxy, backends):
    p, dead, good = failing_over(proxy, backends, 0)
    cases = [("DELETE", "DELETE", "1"), ("POST", "POST", "0"), ("PURGE", "_other", "1"),
             ("X" * 16, "_other", "0")]
    for method, _, _ in cases:
        p.get(method=method)
    f = p.scrape_until("tarvex_proxy_retry_count", "_total", count=len(cases))
    retry = samples(f, "tarvex_proxy_retry_count", "_total")
    seen = sorted((s.labels["http_request_method"], s.labels["tarvex_proxy_method_idempotent"],
                   s.value) for s in retry)
    assert seen == sorted((name, idempotent, 1) for _, name, idempotent in cases)

def test_a_retry_refused_by_the_budget_is_counted_and_logged(proxy):
    dead = f"http://127.0.0.1:{free_port()}"
    p = proxy(f"""upstream {dead}
retry_budget {{
    max_tokens 1
    refill_rate 0
}}
retry_interval "0s"
circuit_breaker false""")
    assert p.get() == 502  # the only token pays for the first request's retry
    assert p.get() == 503  # the second request's retry is refused
    f = p.scrape_until("tarvex_proxy_retry_budget_exhausted", "_total")
    exhausted = samples(f, "tarvex_proxy_retry_budget_exhausted", "_total")
    assert [s.value for s in exhausted] == [1]
    assert exhausted[0].labels["tarvex_proxy_backend_url"] == dead
    # The first request's retry is counted though no backend answered it.
    assert total(f, "tarvex_proxy_retry_count", "_total") == 1
    assert total(f, "tarvex_proxy_same_upstream_retry_count", "_total") == 1
    assert not samples(f, "tarvex_proxy_retry_final")
    first, second = p.log_fields(2)
    assert first["tarvex.proxy.backend_url"] == dead
    assert (first["tarvex.proxy.retry_count"], first["tarvex.proxy.retry_budget_exhausted"]) \
        == ("1", "false")
    assert (second["tarvex.proxy.retry_count"], second["tarvex.proxy.retry_budget_exhausted"]) \
        == ("0", "true")


@pytest.mark.parametrize("algorithm, ewma, score", [
    ("p2c_ewma", True, True),
    ("two_random", False, True),
    ("round_robin", False, False),
])
def test_load_balancer_gauges(proxy, backends, algorithm, ewma, score):
    a, b = backends(2)
    p = proxy(f"upstream {a.url}\nupstream {b.url}\nalgorithm {algorithm}")
    for _ in range(3):
        assert p.get() == 200
    f = p.scrape_until("tarvex_proxy_lb_active_connections")
    active = samples(f, "tarvex_proxy_lb_active_connections")
    assert active and {s.labels["tarvex_proxy_backend_url"] for s in active} <= {a.url, b.url}
    # The answering request itself is still tracked while it is reported.
    assert all(0 <= s.value <= 1 for s in active)
    latency = samples(f, "tarvex_proxy_lb_ewma_latency")
    warmup = samples(f, "tarvex_proxy_lb_warmup_state")
    if ewma:
        # A few responses in: every backend still warms up, with a measured average.
        assert latency and all(0 < s.value < 1 for s in latency)
        assert warmup and {s.value for s in warmup} == {1}
    else:
        assert not latency and not warmup
    assert bool(samples(f, "tarvex_proxy_lb_score")) == score


def test_circuit_state_of_the_answering_backend_is_logged(proxy, backends):
    b, = backends(1)
    b.mode = "error"
    p = proxy(f"""upstream {b.url}
circuit_breaker {{
    max_fails 2
    open_duration "30s"
    record_5xx true
}}""")
    assert p.get() == 500
    assert p.get() == 500  # the second failure opens the circuit
    first, second = p.log_fields(2)
    assert first["tarvex.proxy.circuit_breaker_state"] == "closed"
    assert second["tarvex.proxy.circuit_breaker_state"] == "open"


def test_span_attributes_carry_the_retries(proxy, backends, tmp_path):
    rx.compile_protos(tmp_path / "protos")
    receiver = rx.GrpcReceiver()
    try:
        traces = (f'observability {{ provider otlp; service_name "web"; traces '
                  f'"http://127.0.0.1:{receiver.port}" {{ protocol grpc; export_interval 0.2 }} }}')
        kw = {"global_text": traces, "host_text": "http { trace { trust_request; } }"}
        retried, dead, good = failing_over(proxy, backends, 0, **kw)
        budget = proxy(f"""upstream {dead}
retry_budget {{
    max_tokens 1
    refill_rate 0
}}
retry_interval "0s"
circuit_breaker false""", **kw)

        def traceparent(n):
            return f"traceparent: 00-{n:032x}-00f067aa0ba902b7-01"

        assert retried.get(headers=[traceparent(1)]) == 200
        assert budget.get(headers=[traceparent(2)]) == 502
        assert budget.get(headers=[traceparent(3)]) == 503

        def proxy_spans():
            found = {}
            for req in list(receiver.requests):
                if req.signal != "traces":
                    continue
                for rs in req.request.resource_spans:
                    for ss in rs.scope_spans:
                        for span in ss.spans:
                            a = {kv.key: getattr(kv.value, kv.value.WhichOneof("value"))
                                 for kv in span.attributes if kv.value.WhichOneof("value")}
                            if "tarvex.proxy.retry_count" in a:
                                found[int(span.trace_id.hex(), 16)] = a
            return found

        end = time.monotonic() + 15
        while len(proxy_spans()) < 3 and time.monotonic() < end:
            time.sleep(0.1)
        spans = proxy_spans()
        assert sorted(spans) == [1, 2, 3], spans
        assert spans[1]["tarvex.proxy.backend_url"] == good.url
        assert spans[1]["tarvex.proxy.dns_status"] == "static"
        assert (spans[1]["tarvex.proxy.retry_count"],
                spans[1]["tarvex.proxy.same_upstream_retry_count"]) == (1, 0)
        assert (spans[2]["tarvex.proxy.retry_count"],
                spans[2]["tarvex.proxy.same_upstream_retry_count"]) == (1, 1)
        # Written only when a retry was refused.
        assert "tarvex.proxy.retry_budget_exhausted" not in spans[1]
        assert "tarvex.proxy.retry_budget_exhausted" not in spans[2]
        assert spans[3]["tarvex.proxy.retry_budget_exhausted"] is True
        assert spans[3]["tarvex.proxy.retry_count"] == 0
    finally:
        receiver.stop()


def test_resolved_backends_log_their_address(tmp_path):
    # A DNS server of the test answers for the upstream's host name with two addresses, in a
    # network namespace of its own (the script checks the log and says what failed).
    for program in ("unshare", "dnsmasq", "curl"):
        assert shutil.which(program), f"{program} is not installed; scripts/deps installs it"
    run = subprocess.run(
        ["unshare", "--net", "--mount", sys.executable, str(HERE / "upstream_dns_netns.py"),
         str(TARVEX), str(tmp_path), "resolved_fields"],
        capture_output=True, timeout=120)
    assert run.returncode == 0, run.stdout.decode() + run.stderr.decode()
