"""The shipped examples and the directive reference: every example validates, the ones that
need no outside peer serve what the guide says, and docs/directives.md matches what the
server documents."""

import http.client
import os
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from support import free_ports, stop_process, wait_for_port

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("TARVEX_BUILD", ROOT / "build"))
TARVEX = BUILD / "bin" / "tarvex"
EXAMPLES = sorted(p.relative_to(ROOT) for p in (ROOT / "examples").rglob("*.conf"))


@pytest.mark.parametrize("example", EXAMPLES, ids=str)
def test_example_validates(example):
    r = subprocess.run([str(TARVEX), "validate", "-c", str(example)], cwd=ROOT,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Invalid configuration" not in r.stdout + r.stderr


def serve_example(tmp_path, name, ports, peers=()):
    """The example with its fixed ports replaced by free ones, run from the repository root
    (its paths are relative to it); returns the process and the port for each fixed one. The
    `peers` ports are replaced too but not waited for: the test starts what listens there."""
    text = (ROOT / "examples" / name).read_text()
    chosen = dict(zip([*ports, *peers], free_ports(len(ports) + len(peers))))
    for fixed, free in chosen.items():
        text = text.replace(f":{fixed}", f":{free}")
    conf = tmp_path / name
    conf.write_text(text)
    proc = subprocess.Popen([str(TARVEX), "run", "-c", str(conf)], cwd=ROOT,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    for fixed in ports:
        wait_for_port(chosen[fixed], proc)
    return proc, chosen


def curl(*args):
    return subprocess.run(["curl", "-sS", "--max-time", "10", *args], capture_output=True,
                          text=True, timeout=30)


def test_static_tls_example_redirects_and_serves_over_https(tmp_path):
    proc, ports = serve_example(tmp_path, "static-tls.conf", [8443, 8080])
    try:
        http, https = ports[8080], ports[8443]
        moved = curl("-o", "/dev/null", "-w", "%{http_code} %{redirect_url}",
                     f"http://localhost:{http}/css/site.css?v=2")
        assert moved.stdout == f"301 https://localhost:{https}/css/site.css?v=2", moved.stderr
        ca = Path(os.environ["XDG_DATA_HOME"]) / "tarvex-local-tls" / "ca.crt"
        page = curl("--cacert", str(ca), f"https://localhost:{https}/")
        assert page.returncode == 0, page.stderr
        assert page.stdout == (ROOT / "examples" / "site" / "index.html").read_text()
    finally:
        stop_process(proc)


def test_prometheus_example_serves_the_site_and_the_scrape_endpoint(tmp_path):
    proc, ports = serve_example(tmp_path, "prometheus.conf", [8080, 9100])
    try:
        assert curl(f"http://127.0.0.1:{ports[8080]}/").returncode == 0
        deadline = time.monotonic() + 10
        while True:
            scrape = curl(f"http://127.0.0.1:{ports[9100]}/metrics")
            if scrape.returncode == 0 or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        assert scrape.returncode == 0, scrape.stderr
        assert "# TYPE " in scrape.stdout
    finally:
        stop_process(proc)


def test_reverse_proxy_example_spreads_over_both_backends(tmp_path):
    backends = []
    for name in ("a", "b"):
        (tmp_path / name).mkdir()
        (tmp_path / name / "index.html").write_text(name)
        (tmp_path / name / "health").write_text("ok")
    proc, ports = serve_example(tmp_path, "reverse-proxy.conf", [8080], peers=[9001, 9002])
    try:
        for fixed, name in ((9001, "a"), (9002, "b")):
            backend = subprocess.Popen(["python3", "-m", "http.server", "--bind", "127.0.0.1",
                                        str(ports[fixed])], cwd=tmp_path / name,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            backends.append(backend)
            wait_for_port(ports[fixed], backend)
        seen = {curl(f"http://127.0.0.1:{ports[8080]}/").stdout for _ in range(6)}
        assert seen == {"a", "b"}
    finally:
        stop_process(proc)
        for backend in backends:
            stop_process(backend)


@pytest.mark.skipif(shutil.which("redis-server") is None, reason="redis-server is not installed")
def test_redis_rate_limit_example_answers_429_beyond_the_burst(tmp_path):
    proc, ports = serve_example(tmp_path, "redis-rate-limit.conf", [8080], peers=[6379])
    redis = subprocess.Popen(["redis-server", "--port", str(ports[6379]), "--bind", "127.0.0.1",
                              "--save", "", "--appendonly", "no"], cwd=tmp_path,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for_port(ports[6379], redis)
        # On one kept connection, so that the requests come faster than the bucket refills
        # even on a busy machine.
        conn = http.client.HTTPConnection("127.0.0.1", ports[8080], timeout=10)
        codes = []
        for _ in range(60):
            conn.request("GET", "/")
            answer = conn.getresponse()
            answer.read()
            codes.append(str(answer.status))
        conn.close()
        assert codes[0] == "200"
        assert "429" in codes, codes
    finally:
        stop_process(proc)
        stop_process(redis)


def test_directive_reference_is_current():
    r = subprocess.run([str(ROOT / "scripts" / "directive-reference"), "--check", str(TARVEX)],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
