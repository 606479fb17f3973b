"""Black-box tests of upstream selection: several named backends behind the proxy show each
balancer's distribution, affinity, priority groups, retries, the retry budget and the circuit
breaker; a DNS server started by the test (dnsmasq in a network namespace shared with the
server) serves strict-DNS and SRV upstreams."""

import os
import shutil
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

from named_backends import NamedBackend
from support import free_port, stop_process, wait_for_port

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
SERVER = BUILD / "bin" / "tarvex"
HERE = Path(__file__).resolve().parent


def start_tarvex(tmp_path, body):
    port = free_port()
    conf = tmp_path / f"tarvex-{port}.conf"
    conf.write_text(f"{{\n    tcp {{\n        listen 127.0.0.1\n    }}\n}}\nlocalhost:{port} {{\n{body}\n}}\n")
    log = tmp_path / f"tarvex-{port}.log"
    proc = subprocess.Popen([str(SERVER), "run", "--config", str(conf)], stdout=open(log, "wb"),
                            stderr=subprocess.STDOUT)
    wait_for_port(port, proc)
    return proc, port


@pytest.fixture
def tarvex(tmp_path):
    procs = []

    def start(body):
        proc, port = start_tarvex(tmp_path, body)
        procs.append(proc)
        return port

    yield start
    for p in procs:
        stop_process(p)


@pytest.fixture
def backends():
    made = []

    def make(count, **kw):
        new = [NamedBackend(f"b{len(made) + i}", **kw) for i in range(count)]
        made.extend(new)
        return new

    yield make
    for b in made:
        b.close()


def get(port, path="/", headers=None):
    cmd = ["curl", "-sS", "--max-time", "20", "-D", "-", "-o", "-", "-H", "Connection: close"]
    for h in headers or []:
        cmd += ["-H", h]
    run = subprocess.run(cmd + ["--connect-to", "localhost::127.0.0.1:", f"http://localhost:{port}{path}"], capture_output=True)
    head, _, body = run.stdout.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1]) if lines and lines[0] else 0
    headers = [tuple(x.strip() for x in line.split(":", 1)) for line in lines[1:] if ":" in line]
    return status, headers, body.decode(errors="replace").strip()


def upstreams(bs, weights=None, extra=""):
    out = []
    for i, b in enumerate(bs):
        w = f"weight {weights[i]}" if weights else ""
        out.append(f"upstream {b.url} {{ {w} {extra} }}")
    return "\n".join(out)


def test_round_robin_weights_and_priority_groups(tarvex, backends):
    bs = backends(3)
    port = tarvex(f"proxy {{\n{upstreams(bs, [5, 1, 1])}\nalgorithm round_robin\n}}")
    names = [get(port)[2] for _ in range(7)]
    assert names == ["b0", "b0", "b1", "b0", "b2", "b0", "b0"]

    # Backends of a higher priority value serve only when the lower group cannot.
    low, high = backends(2)
    dead = free_port()
    port2 = tarvex(f"""proxy {{
    upstream {high.url} {{ priority 10 }}
    upstream {low.url} {{ priority 5 }}
    upstream http://127.0.0.1:{dead} {{ priority 5 }}
    algorithm round_robin
    max_retries_per_upstream 0
}}""")
    seen = {get(port2)[2] for _ in range(6)}
    assert seen == {low.name}


@pytest.mark.parametrize("algorithm", ["random", "least_conn", "two_random", "p2c_ewma"])
def test_other_algorithms_spread_over_every_backend(tarvex, backends, algorithm):
    bs = backends(3)
    port = tarvex(f"proxy {{\n{upstreams(bs)}\nalgorithm {algorithm}\n}}")
    counts = {}
    for _ in range(60):
        status, _, name = get(port)
        assert status == 200
        counts[name] = counts.get(name, 0) + 1
    if algorithm == "p2c_ewma":
        # A backend without latency samples scores 0.1 s against a few milliseconds for the
        # sampled ones, so once two have answered the third only wins a pair of itself.
        assert len(counts) >= 2
    else:
        assert set(counts) == {"b0", "b1", "b2"}


def test_affinity_kinds_keep_a_key_on_its_backend(tarvex, backends):
    bs = backends(4, set_cookie="own=1; Path=/")
    port = tarvex(f"proxy {{\n{upstreams(bs)}\nalgorithm round_robin\naffinity cookie\n}}")
    status, headers, first = get(port)
    cookies = [v for k, v in headers if k.lower() == "set-cookie"]
    # The backend's own cookie stays; the affinity cookie is added.
    assert "own=1; Path=/" in cookies
    sticky = [c for c in cookies if c.startswith("tarvex_sticky=")]
    assert len(sticky) == 1 and sticky[0].endswith("; Path=/; HttpOnly; SameSite=Lax")
    key = sticky[0].split(";")[0]
    assert {get(port, headers=[f"Cookie: {key}"])[2] for _ in range(8)} == {first}

    port_h = tarvex(f"proxy {{\n{upstreams(bs)}\nalgorithm round_robin\naffinity header {{ name X-User }}\n}}")
    for user in ("alice", "bob", "carol"):
        assert len({get(port_h, headers=[f"X-User: {user}"])[2] for _ in range(6)}) == 1

    port_ip = tarvex(f"proxy {{\n{upstreams(bs)}\nalgorithm round_robin\naffinity ip\n}}")
    assert len({get(port_ip)[2] for _ in range(6)}) == 1


def test_key_moves_clockwise_when_its_backend_is_down(tarvex, backends):
    bs = backends(3)
    port = tarvex(f"proxy {{\n{upstreams(bs)}\nalgorithm round_robin\naffinity header {{ name X-User }}\n"
                  "max_retries_per_upstream 0\n}")
    homes = {u: get(port, headers=[f"X-User: {u}"])[2] for u in (f"user{i}" for i in range(30))}
    victim = bs[0]
    victim.mode = "error"  # still answers: 500s are passed on, the key stays
    assert get(port, headers=[f"X-User: {[u for u, n in homes.items() if n == 'b0'][0]}"])[0] == 500
    victim.mode = "ok"
    victim.close()  # refused from now on: the loop moves on to another backend
    for user, home in homes.items():
        status, _, name = get(port, headers=[f"X-User: {user}"])
        assert status == 200
        if home != "b0":
            assert name == home  # keys of the other backends do not move


def test_same_upstream_retry_then_another_backend(tarvex, backends):
    good, = backends(1)
    dead = free_port()
    port = tarvex(f"""proxy {{
    upstream http://127.0.0.1:{dead} {{ weight 5 }}
    upstream {good.url}
    algorithm round_robin
}}""")
    start = time.monotonic()
    status, _, name = get(port)
    took = time.monotonic() - start
    assert (status, name) == (200, good.name)
    assert took >= 0.2  # one pause of 200 to 250 ms before the same-upstream retry


def test_a_retried_request_carries_the_client_head(tarvex, backends):
    # A head without hop-by-hop fields: every attempt sends it as the client wrote it, the one
    # after a refused connection too (round robin starts half the requests at the dead one).
    good, = backends(1)
    dead = free_port()
    port = tarvex(f"""proxy {{
    upstream http://127.0.0.1:{dead}
    upstream {good.url}
    algorithm round_robin
    retry_interval "0s"
}}""")
    for _ in range(2):
        run = subprocess.run(["curl", "-sS", "--max-time", "20", "-H", "X-Probe: 42",
                              "--connect-to", "localhost::127.0.0.1:",
                              f"http://localhost:{port}/"], capture_output=True)
        assert run.stdout.decode().strip() == good.name
        assert good.last_headers.get("x-probe") == "42"
        assert good.last_headers.get("host") == f"localhost:{port}"


def test_retry_budget_answers_503_with_retry_after(tarvex):
    dead = free_port()
    port = tarvex(f"""proxy {{
    upstream http://127.0.0.1:{dead}
    retry_budget {{
        max_tokens 1
        refill_rate 0
    }}
    retry_interval "0s"
    circuit_breaker false
}}""")
    assert get(port)[0] == 502  # the only token pays for the first retry
    status, headers, _ = get(port)
    assert status == 503
    assert ("retry-after", "5") in [(k.lower(), v) for k, v in headers]


def test_circuit_opens_then_recovers_through_half_open(tarvex, backends):
    b, = backends(1)
    b.mode = "error"
    port = tarvex(f"""proxy {{
    upstream {b.url}
    circuit_breaker {{
        max_fails 2
        open_duration "1s"
        record_5xx true
    }}
}}""")
    assert get(port)[0] == 500
    assert get(port)[0] == 500  # the second failure opens the circuit
    hits = b.hits
    assert get(port)[0] == 503  # open: no backend is tried
    assert b.hits == hits
    b.mode = "ok"
    time.sleep(1.2)
    assert get(port)[2] == b.name  # the half-open trial succeeds and closes the circuit
    assert get(port)[2] == b.name


def test_backend_killed_mid_run_fails_fast(tarvex, tmp_path):
    # A backend process that dies with kill -9: the loop retries, then answers, never hangs.
    port_b = free_port()
    proc = subprocess.Popen([sys.executable, "-c", f"""
import sys; sys.path.insert(0, {str(HERE)!r})
from named_backends import NamedBackend
import time
b = NamedBackend("victim", port={port_b})
time.sleep(600)
"""])
    wait_for_port(port_b, proc)
    port = tarvex(f"proxy {{\nupstream http://127.0.0.1:{port_b}\nretry_interval \"0s\"\n}}")
    assert get(port)[2] == "victim"
    proc.kill()
    proc.wait()
    start = time.monotonic()
    assert get(port)[0] in (502, 503)
    assert time.monotonic() - start < 5


NETNS_SCRIPT = HERE / "upstream_dns_netns.py"


@pytest.mark.parametrize("case", ["strict", "srv", "system", "rotate", "no_system_servers"])
def test_dns_upstreams_in_a_namespace(tmp_path, case):
    for program in ("unshare", "dnsmasq", "curl"):
        assert shutil.which(program), f"{program} is not installed; scripts/deps installs it"
    run = subprocess.run(
        ["unshare", "--net", "--mount", sys.executable, str(NETNS_SCRIPT),
         str(SERVER), str(tmp_path), case],
        capture_output=True, timeout=120)
    assert run.returncode == 0, run.stdout.decode() + run.stderr.decode()


def wait_until(predicate, timeout=15):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.2)
    return False


@pytest.mark.parametrize("failure", ["error", "stall", "refuse"])
def test_active_checks_exclude_and_recover_a_backend(tarvex, backends, failure):
    a, b = backends(2)
    port = tarvex(f"""proxy {{
    upstream {a.url} {{
        active_check {{
            uri "/health"
            interval "1s"
            timeout "1s"
            consecutive_fails 1
            consecutive_passes 1
        }}
    }}
    upstream {b.url}
    algorithm round_robin
    max_retries_per_upstream 0
}}""")
    assert get(port)[0] == 200  # the first request starts the checks
    assert wait_until(lambda: a.hits >= 2), "no probe reached the backend"
    if failure == "refuse":
        a.close()
    else:
        a.mode = failure
    # Once the probe failed, only b serves.
    assert wait_until(lambda: {get(port)[2] for _ in range(4)} == {"b1"}), "a was not excluded"
    if failure == "refuse":
        return
    a.mode = "ok"
    assert wait_until(lambda: "b0" in {get(port)[2] for _ in range(4)}), "a did not recover"


def test_head_probes_skip_body_match(tarvex, backends):
    a, = backends(1)
    port = tarvex(f"""proxy {{
    upstream {a.url} {{
        active_check {{
            method HEAD
            body_match "never there"
            interval "1s"
            consecutive_fails 1
        }}
    }}
}}""")
    get(port)
    time.sleep(2.5)
    # HEAD reads no body, so the match does not apply and the backend stays in.
    assert get(port)[2] == "b0"


def test_reload_keeps_circuits_and_resets_balancers(tmp_path, backends):
    import signal
    bs = backends(3)
    bad, = backends(1)
    bad.mode = "error"
    port, port2 = free_port(), free_port()
    conf = tmp_path / "reload.conf"
    body = f"""{{
    tcp {{
        listen 127.0.0.1
    }}
}}
localhost:{port} {{
    proxy {{
{upstreams(bs, [5, 1, 1])}
        algorithm round_robin
    }}
}}
localhost:{port2} {{
    proxy {{
        upstream {bad.url}
        circuit_breaker {{
            max_fails 1
            open_duration "60s"
            record_5xx true
        }}
    }}
}}
"""
    conf.write_text(body)
    proc = subprocess.Popen([str(SERVER), "run", "--config", str(conf)],
                            stdout=open(tmp_path / "reload.log", "wb"), stderr=subprocess.STDOUT)
    try:
        wait_for_port(port, proc)
        assert [get(port)[2] for _ in range(3)] == ["b0", "b0", "b1"]
        assert get(port2)[0] == 500  # opens the circuit
        assert get(port2)[0] == 503
        conf.write_text(body + "\n# reloaded\n")
        proc.send_signal(signal.SIGHUP)
        time.sleep(1.5)
        # The balancer starts afresh; the circuit is still open.
        assert [get(port)[2] for _ in range(7)] == ["b0", "b0", "b1", "b0", "b2", "b0", "b0"]
        assert get(port2)[0] == 503
    finally:
        stop_process(proc)


def test_least_conn_counts_a_request_until_its_body_ends(tarvex, backends):
    bs = backends(2)
    port = tarvex(f"proxy {{\n{upstreams(bs)}\nalgorithm least_conn\n}}")
    holder = subprocess.Popen(["curl", "-sS", "--max-time", "30", "--connect-to", "localhost::127.0.0.1:",
                               f"http://localhost:{port}/hold"], stdout=subprocess.PIPE)
    try:
        assert wait_until(lambda: any(b.holding for b in bs))
        held = next(b for b in bs if b.holding)
        other = next(b for b in bs if b is not held)
        # The held response's head came long ago, but its body still flows: its backend keeps
        # one request in flight and every new request goes to the other one.
        names = [get(port)[2] for _ in range(8)]
        assert names == [other.name] * 8
    finally:
        for b in bs:
            b.release.set()
    out, _ = holder.communicate(timeout=30)
    assert out.decode() == f"{held.name}\n" * 2
    # Once the body ended the share is given back: both backends serve again.
    for b in bs:
        b.release.clear()
    seen = {get(port)[2] for _ in range(16)}
    assert seen == {b.name for b in bs}
