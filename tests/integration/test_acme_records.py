"""Black-box tests of what the ACME provider tells the operator and of whom it answers: its log
records reach an `error_log` as JSON records of the target "tarvex-tls-acme", a failed
validation names the authority's reason, a peer's lock is only a DEBUG matter, and the HTTP-01
answer goes out whatever host block the authority's request meets. The authority is a real
pebble; its DNS lookups go to pebble-challtestsrv, which answers 127.0.0.1 for every name."""

import json
import shutil
import subprocess
import time

import pytest

from support import free_ports, stop_process
from test_acme import (LISTEN, Pebble, acme_host, cache_key_hash, run_server, wait_for_leaf,
                       wait_until, write_config)
from test_acme_on_demand import ResolvingPebble

pytestmark = pytest.mark.skipif(
    shutil.which("pebble") is None or shutil.which("pebble-challtestsrv") is None,
    reason="pebble not installed")


def json_log(path):
    return "{\n    tcp {\n        listen 127.0.0.1\n    }\n" \
        f'    error_log "{path}" {{\n        error_format json\n    }}\n}}\n'


def records(path):
    """Every line of the error log, each read as one JSON object."""
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines() if line.strip()]


def acme_records(path, summary=None):
    return [r for r in records(path) if r["target"] == "tarvex-tls-acme"
            and (summary is None or r["summary"] == summary)]


def test_http01_is_answered_for_a_name_no_host_block_of_the_port_matches(tmp_path):
    # Port 80's only host block is www.h.test; the authority asks for h.test there.
    http_port, tls_port = free_ports(2)
    pebble = ResolvingPebble(tmp_path, http_port, tls_port)
    error_log = tmp_path / "error.log"
    try:
        conf = write_config(tmp_path, "tarvex.conf", json_log(error_log) +
                            f'www.h.test:{http_port} {{\n    root "{tmp_path}"\n}}\n' +
                            acme_host("h.test", tls_port, tmp_path, pebble))
        proc = run_server(tmp_path, pebble, conf, http_port)
        try:
            root = pebble.root(tmp_path)
            wait_for_leaf(tls_port, root, proc, tmp_path, servername="h.test")
            issued = wait_until(lambda: acme_records(error_log, "ACME certificate issued"), 10,
                                "the issue record", proc, tmp_path / "tarvex.log")
            assert issued[0]["level"] == "INFO"
            assert issued[0]["attributes"] == {"tarvex.acme.domains": "h.test"}
            created = acme_records(error_log, "ACME account created")
            assert created and created[0]["attributes"]["tarvex.acme.directory"] == \
                pebble.directory
            assert created[0]["attributes"]["tarvex.acme.contact"].endswith("ops@example.com")
            # The order flow's own records, DEBUG ones included.
            flow = [r["summary"] for r in acme_records(error_log)]
            for summary in ("ACME order created", "ACME challenge initiated",
                            "ACME challenge solved"):
                assert summary in flow, flow
            # The records went to the log file, not to standard output.
            assert "ACME certificate issued" not in (tmp_path / "tarvex.log").read_text()
            # Any other path on a name without a host block is still not found.
            r = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                "Host: h.test", f"http://127.0.0.1:{http_port}/index.html"],
                               capture_output=True, text=True, timeout=30)
            assert r.stdout == "404", r.stderr
        finally:
            stop_process(proc)
    finally:
        pebble.stop()


def test_a_failed_validation_names_the_authoritys_reason(tmp_path):
    # The authority validates on a port where nothing listens.
    http_port, tls_port, dead = free_ports(3)
    pebble = Pebble(tmp_path, dead, tls_port)
    error_log = tmp_path / "error.log"
    try:
        conf = write_config(tmp_path, "tarvex.conf", json_log(error_log) +
                            f'localhost:{http_port} {{\n    root "{tmp_path}"\n}}\n' +
                            acme_host("localhost", tls_port, tmp_path, pebble))
        proc = run_server(tmp_path, pebble, conf, http_port)
        try:
            failed = wait_until(lambda: acme_records(error_log, "ACME order invalid"), 60,
                                "the invalid-order record", proc, tmp_path / "tarvex.log")
            assert failed[0]["level"] == "ERROR"
            assert failed[0]["attributes"] == {"tarvex.acme.domains": "localhost"}
            error = wait_until(
                lambda: acme_records(error_log, "ACME certificate provisioning error"), 10,
                "the provisioning error", proc, tmp_path / "tarvex.log")
            attributes = error[0]["attributes"]
            assert attributes["tarvex.acme.domains"] == "localhost"
            assert attributes["error.message"].endswith("ACME order is invalid"), attributes
            # The message itself (on the console, without an error log) gives the reason.
        finally:
            stop_process(proc)
        conf = write_config(tmp_path, "plain.conf", LISTEN +
                            f'localhost:{http_port} {{\n    root "{tmp_path}"\n}}\n' +
                            acme_host("localhost", tls_port, tmp_path, pebble,
                                      cache=tmp_path / "second-cache"))
        proc = run_server(tmp_path, pebble, conf, http_port, log_name="plain.log")
        try:
            log = tmp_path / "plain.log"
            line = wait_until(lambda: [l for l in log.read_text().splitlines()
                                       if "ACME order failed" in l], 60, "the reason", proc, log)
            assert "status: invalid, domains: localhost, reason: " in line[0], line
            reason = line[0].split("reason: ", 1)[1]
            # The authority's own detail, not a guess.
            assert "unknown" not in reason and "connection refused" in reason.lower(), reason
            assert "ERROR" in line[0]
        finally:
            stop_process(proc)
    finally:
        pebble.stop()


def test_a_peers_lock_is_logged_at_debug(tmp_path):
    http_port, tls_port = free_ports(2)
    pebble = Pebble(tmp_path, http_port, tls_port)
    cache = tmp_path / "shared-cache"
    cache.mkdir(mode=0o700)
    lock = cache / ("lock_certificate_" + cache_key_hash(f"localhost;{pebble.directory}"))
    now = int(time.time())
    lock.write_text(json.dumps({"owner": "peer-host-1-1", "started_at_unix": now,
                                "heartbeat_at_unix": now, "label": "localhost",
                                "directory": pebble.directory}))
    error_log = tmp_path / "error.log"
    try:
        conf = write_config(tmp_path, "tarvex.conf", json_log(error_log) +
                            f'localhost:{http_port} {{\n    root "{tmp_path}"\n}}\n' +
                            acme_host("localhost", tls_port, tmp_path, pebble, cache=cache))
        proc = run_server(tmp_path, pebble, conf, http_port)
        try:
            skipped = wait_until(
                lambda: acme_records(error_log, "ACME provisioning skipped, peer holds lock"),
                30, "the skipped record", proc, tmp_path / "tarvex.log")
            assert skipped[0]["level"] == "DEBUG"
            assert skipped[0]["attributes"] == {"tarvex.acme.domains": "localhost"}
            assert pebble.orders(tmp_path) == 0
        finally:
            stop_process(proc)
    finally:
        pebble.stop()
