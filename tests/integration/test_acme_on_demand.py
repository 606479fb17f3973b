"""Black-box tests of on-demand ACME issuance: a `*.od.test` host with `on_demand` learns its
names from TLS handshakes, asks an approval endpoint (a small HTTP server of the test), and gets
each accepted name a certificate from a real pebble, whose DNS lookups go to
pebble-challtestsrv so that every test name resolves to loopback."""

import http.server
import json
import os
import shutil
import signal
import socketserver
import ssl
import subprocess
import threading
import time
import urllib.parse
from pathlib import Path

import pytest

from support import free_ports, stop_process, wait_for_port
from test_acme import Pebble, TARVEX

pytestmark = pytest.mark.skipif(
    shutil.which("pebble") is None or shutil.which("pebble-challtestsrv") is None,
    reason="pebble not installed")


class ResolvingPebble(Pebble):
    """pebble asking pebble-challtestsrv, which answers 127.0.0.1 for every name."""

    def __init__(self, tmp_path, http_port, tls_port):
        self.dns_port, self.dns_management = free_ports(2)
        self.dns_log = open(tmp_path / "challtestsrv.log", "a")
        self.dns = subprocess.Popen(
            ["pebble-challtestsrv", "-dns01", f"127.0.0.1:{self.dns_port}", "-http01", "",
             "-https01", "", "-tlsalpn01", "", "-management",
             f"127.0.0.1:{self.dns_management}", "-defaultIPv4", "127.0.0.1",
             "-defaultIPv6", ""],
            stdout=self.dns_log, stderr=subprocess.STDOUT)
        wait_for_port(self.dns_management, self.dns)
        super().__init__(tmp_path, http_port, tls_port)

    def start(self):
        env = dict(os.environ, PEBBLE_VA_NOSLEEP="1", PEBBLE_WFE_NONCEREJECT="0")
        self.proc = subprocess.Popen(["pebble", "-config", str(self.config), "-dnsserver",
                                      f"127.0.0.1:{self.dns_port}"], cwd=self.tmp_path,
                                     env=env, stdout=self.log, stderr=subprocess.STDOUT)
        wait_for_port(self.port, self.proc)
        wait_for_port(self.management, self.proc)

    def stop(self):
        super().stop()
        stop_process(self.dns)
        self.dns_log.close()

    def ordered_names(self):
        """The names pebble was asked to order, in order."""
        text = (self.tmp_path / "pebble.log").read_text()
        return [line.split("Order for ")[-1].strip() for line in text.splitlines()
                if "Order for" in line]


class AskEndpoint:
    """The approval endpoint: answers per name (200, 204, 403, 302, 500 or "hang") and records
    each query string and authorization header."""

    def __init__(self, tls_dir=None):
        self.answers = {}
        self.default = 200
        self.requests = []
        endpoint = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                query = urllib.parse.urlsplit(self.path).query
                domain = urllib.parse.parse_qs(query).get("domain", [""])[0]
                endpoint.requests.append({"path": self.path, "query": query,
                                          "authorization": self.headers.get("authorization")})
                answer = endpoint.answers.get(domain, endpoint.default)
                if answer == "hang":
                    time.sleep(15)
                    answer = 200
                self.send_response(answer)
                if answer == 302:
                    self.send_header("location", "http://127.0.0.1:1/")
                self.send_header("content-length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        if tls_dir:
            # A self-signed certificate nobody trusts.
            key, crt = tls_dir / "ask.key", tls_dir / "ask.crt"
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:P-256", "-nodes", "-keyout", str(key), "-out",
                            str(crt), "-subj", "/CN=127.0.0.1", "-days", "2", "-addext",
                            "subjectAltName=IP:127.0.0.1"], capture_output=True, check=True)
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(str(crt), str(key))
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def asked(self, name):
        return [r for r in self.requests if f"domain={name}" in r["query"]]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def env(tmp_path):
    http_port, tls_port, tls_port2 = free_ports(3)
    pebble = ResolvingPebble(tmp_path, http_port, tls_port)
    ask = AskEndpoint()
    yield pebble, ask, http_port, tls_port, tls_port2
    ask.stop()
    pebble.stop()


def on_demand_host(port, pebble, tmp_path, ask_port=None, extra="", pattern="*.od.test",
                   directory=None):
    ask = f'on_demand_ask "http://127.0.0.1:{ask_port}/check?token=1"' if ask_port else ""
    return f"""
{pattern}:{port} {{
    root "{tmp_path}"
    tls {{
        provider acme
        directory "{directory or pebble.directory}"
        contact ops@example.com
        on_demand
        {ask}
        {extra}
        cache "{tmp_path / 'acme-cache'}"
    }}
}}
"""


def start_tarvex(tmp_path, pebble, http_port, hosts):
    conf = tmp_path / "tarvex.conf"
    conf.write_text(f"""\
{{
    console_log
    tcp {{
        listen 127.0.0.1
    }}
}}
127.0.0.1:{http_port} {{
    root "{tmp_path}"
}}
{hosts}
""")
    (tmp_path / "index.html").write_text("hello on demand\n")
    env = dict(os.environ, SSL_CERT_FILE=str(pebble.ca), XDG_DATA_HOME=str(tmp_path / "data"))
    log = open(tmp_path / "tarvex.log", "a")
    proc = subprocess.Popen([str(TARVEX), "run", "--config", str(conf)], cwd=tmp_path, env=env,
                            stdout=log, stderr=subprocess.STDOUT)
    wait_for_port(http_port, proc)
    return proc


def handshake(port, name, root):
    r = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername",
                        name, "-CAfile", str(root), "-verify_return_error",
                        "-verify_hostname", name],
                       input="", capture_output=True, text=True, timeout=30, errors="replace")
    return "BEGIN CERTIFICATE" in r.stdout and "Verify return code: 0 (ok)" in r.stdout


def log_text(tmp_path):
    return (tmp_path / "tarvex.log").read_text()


def wait_until(predicate, proc, tmp_path, timeout=60, what="condition"):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        assert proc.poll() is None, log_text(tmp_path)
        if predicate():
            return
        time.sleep(0.5)
    raise AssertionError(f"timed out waiting for {what}:\n" + log_text(tmp_path))


def wait_for_name(port, name, root, proc, tmp_path, timeout=60):
    """Handshakes until the name is served; the first ones are what queue it."""
    wait_until(lambda: handshake(port, name, root), proc, tmp_path, timeout,
               f"a certificate for {name}:{port}")


def name_list(tmp_path):
    cache = tmp_path / "acme-cache"
    return {p.name: p.read_text() for p in cache.iterdir() if p.name.startswith("hostname_")}


def test_names_are_issued_on_demand_approved_and_remembered(tmp_path, env):
    pebble, ask, http_port, tls_port, _ = env
    proc = start_tarvex(tmp_path, pebble, http_port,
                        on_demand_host(tls_port, pebble, tmp_path, ask.port,
                                       'on_demand_ask_auth "Bearer s3cret"'))
    root = pebble.root(tmp_path)
    try:
        # The first handshake for a new name fails; it is what asks for the name.
        assert not handshake(tls_port, "a.od.test", root)
        wait_for_name(tls_port, "a.od.test", root, proc, tmp_path)
        wait_for_name(tls_port, "b.od.test", root, proc, tmp_path)

        # Asked once per name, with the template's query kept and the header as written.
        assert len(ask.asked("a.od.test")) == 1, ask.requests
        first = ask.asked("a.od.test")[0]
        assert first["query"] == "token=1&domain=a.od.test"
        assert first["path"].startswith("/check?")
        assert first["authorization"] == "Bearer s3cret"
        text = log_text(tmp_path)
        assert f"On-demand certificate requested for SNI a.od.test:{tls_port}" in text

        # Two labels in front of the suffix are not covered: logged, never asked, never ordered.
        assert not handshake(tls_port, "a.b.od.test", root)
        wait_until(lambda: f"SNI a.b.od.test:{tls_port}" in log_text(tmp_path), proc, tmp_path)
        time.sleep(1)
        assert not handshake(tls_port, "a.b.od.test", root)
        assert ask.asked("a.b.od.test") == []
        assert "a.b.od.test" not in (tmp_path / "pebble.log").read_text()

        # The name list: compact JSON in acceptance order, its lock file gone again.
        lists = name_list(tmp_path)
        assert list(lists.values()) == ['["a.od.test","b.od.test"]'], lists
        assert not [p for p in (tmp_path / "acme-cache").iterdir()
                    if p.name.startswith("lock_")]
    finally:
        stop_process(proc)

    # After a restart the listed names are served at once, without asking again.
    asked_before = len(ask.requests)
    proc = start_tarvex(tmp_path, pebble, http_port,
                        on_demand_host(tls_port, pebble, tmp_path, ask.port))
    try:
        wait_until(lambda: f"pre-loaded for SNI b.od.test:{tls_port}" in log_text(tmp_path),
                   proc, tmp_path)
        wait_for_name(tls_port, "a.od.test", root, proc, tmp_path, timeout=20)
        assert handshake(tls_port, "b.od.test", root)
        assert len(ask.requests) == asked_before
        assert f"On-demand certificate pre-loaded for SNI a.od.test:{tls_port}" in \
            log_text(tmp_path)
    finally:
        stop_process(proc)


def test_approval_answers_decide_and_the_next_template_is_tried(tmp_path, env):
    pebble, ask, http_port, tls_port, _ = env
    # A second template of the port, for one of the names, whose approval endpoint is down:
    # the name the first one refuses is then asked there.
    dead = free_ports(1)[0]
    hosts = (on_demand_host(tls_port, pebble, tmp_path, ask.port) +
             on_demand_host(tls_port, pebble, tmp_path, dead, pattern="no.od.test"))
    ask.answers = {"no.od.test": 403, "moved.od.test": 302, "broken.od.test": 500,
                   "slow.od.test": "hang", "empty.od.test": 204}
    proc = start_tarvex(tmp_path, pebble, http_port, hosts)
    root = pebble.root(tmp_path)
    try:
        for name in ["no.od.test", "moved.od.test", "broken.od.test", "slow.od.test"]:
            handshake(tls_port, name, root)
        wait_for_name(tls_port, "empty.od.test", root, proc, tmp_path, timeout=90)
        text = log_text(tmp_path)
        for name in ["no.od.test", "moved.od.test", "broken.od.test"]:
            assert f'Certificate issuance denied: The TLS certificate cannot be issued for ' \
                   f'"{name}" hostname' in text
        # The hung request is cut off after 10 s and counts as an approval error.
        assert 'Ask endpoint error: Error while determining if the TLS certificate can be ' \
               'issued for "slow.od.test" hostname' in text
        # The refused name moved on to the second template, whose endpoint is down.
        assert 'Ask endpoint error: Error while determining if the TLS certificate can be ' \
               'issued for "no.od.test" hostname' in text
        for name in ["no.od.test", "moved.od.test", "broken.od.test", "slow.od.test"]:
            assert not handshake(tls_port, name, root)
        lists = name_list(tmp_path)
        assert list(lists.values()) == ['["empty.od.test"]'], lists
    finally:
        stop_process(proc)


def test_the_same_name_on_two_ports_gets_two_certificate_folders(tmp_path, env):
    pebble, ask, http_port, tls_port, tls_port2 = env
    hosts = (on_demand_host(tls_port, pebble, tmp_path) +
             on_demand_host(tls_port2, pebble, tmp_path))
    proc = start_tarvex(tmp_path, pebble, http_port, hosts)
    root = pebble.root(tmp_path)
    try:
        # Both ports see the name before either has a certificate for it: each port orders
        # its own. (Once one is issued, every on-demand host serves it.)
        assert not handshake(tls_port, "x.od.test", root)
        assert not handshake(tls_port2, "x.od.test", root)
        wait_until(lambda: f"SNI x.od.test:{tls_port2}" in log_text(tmp_path), proc, tmp_path)
        wait_for_name(tls_port, "x.od.test", root, proc, tmp_path)
        wait_for_name(tls_port2, "x.od.test", root, proc, tmp_path)
        # A port's handshakes may be served by the other port's certificate before its own
        # order is through, so the folders are waited for.
        cache = tmp_path / "acme-cache"

        def certificate_folders():
            return [p for p in cache.iterdir()
                    if p.is_dir() and any(q.name.startswith("certificate") for q in p.iterdir())]
        wait_until(lambda: len(certificate_folders()) == 2, proc, tmp_path,
                   what="two certificate folders")
    finally:
        stop_process(proc)
    folders = [p for p in cache.iterdir() if p.is_dir()]
    assert len(folders) == 2, list(cache.iterdir())
    for folder in folders:
        assert [p.name.split("_")[0] for p in folder.iterdir()] == ["certificate"]
    # One name list per template, and one account for both.
    assert len(name_list(tmp_path)) == 2
    assert len([p for p in cache.iterdir() if p.name.startswith("account_")]) == 1


def test_every_name_of_a_block_writes_its_one_failure_hint(tmp_path, env):
    pebble, ask, http_port, tls_port, _ = env
    closed = free_ports(1)[0]
    proc = start_tarvex(tmp_path, pebble, http_port,
                        on_demand_host(tls_port, pebble, tmp_path,
                                       directory=f"https://127.0.0.1:{closed}/dir"))
    root = pebble.root(tmp_path)
    cause = "Possible cause: ACME certificate provisioning error for "
    try:
        handshake(tls_port, "first.od.test", root)
        wait_until(lambda: "ACME certificate provisioning error for first.od.test"
                   in log_text(tmp_path), proc, tmp_path)
        # A name the block has never seen fails with the first name's error as the cause.
        handshake(tls_port, "other.od.test", root)
        wait_until(lambda: cause + "first.od.test" in log_text(tmp_path), proc, tmp_path)
        # Once the second name has failed too, the one hint holds its error instead.
        wait_until(lambda: "ACME certificate provisioning error for other.od.test"
                   in log_text(tmp_path), proc, tmp_path)
        wait_until(lambda: (handshake(tls_port, "third.od.test", root) or True) and
                   cause + "other.od.test" in log_text(tmp_path) or
                   cause + "third.od.test" in log_text(tmp_path), proc, tmp_path)
    finally:
        stop_process(proc)


def test_an_invalid_name_list_is_replaced(tmp_path, env):
    pebble, ask, http_port, tls_port, _ = env
    cache = tmp_path / "acme-cache"
    proc = start_tarvex(tmp_path, pebble, http_port, on_demand_host(tls_port, pebble, tmp_path))
    root = pebble.root(tmp_path)
    try:
        wait_for_name(tls_port, "one.od.test", root, proc, tmp_path)
        (key,) = name_list(tmp_path)
    finally:
        stop_process(proc)
    (cache / key).write_text('["one.od.test", 7')
    proc = start_tarvex(tmp_path, pebble, http_port, on_demand_host(tls_port, pebble, tmp_path))
    try:
        wait_for_name(tls_port, "two.od.test", root, proc, tmp_path)
        assert (cache / key).read_text() == '["two.od.test"]'
        assert oct((cache / key).stat().st_mode & 0o777) == "0o600"
    finally:
        stop_process(proc)


def test_kill_9_while_names_are_recorded_keeps_a_whole_list(tmp_path, env):
    pebble, ask, http_port, tls_port, _ = env
    cache = tmp_path / "acme-cache"
    hosts = on_demand_host(tls_port, pebble, tmp_path, ask.port)
    proc = start_tarvex(tmp_path, pebble, http_port, hosts)
    root = pebble.root(tmp_path)
    names = [f"n{i}.od.test" for i in range(40)]
    threads = [threading.Thread(target=handshake, args=(tls_port, n, root)) for n in names]
    for t in threads:
        t.start()
    wait_until(lambda: len(ask.requests) >= 10, proc, tmp_path, 30, "ten approval requests")
    proc.kill()
    proc.wait()
    for t in threads:
        t.join()
    (key,) = name_list(tmp_path)
    recorded = json.loads((cache / key).read_text())
    assert recorded and set(recorded) <= set(names)
    (tmp_path / "tarvex.log").write_text("")
    proc = start_tarvex(tmp_path, pebble, http_port, hosts)
    try:
        for name in recorded:
            wait_until(lambda: f"pre-loaded for SNI {name}:{tls_port}" in log_text(tmp_path),
                       proc, tmp_path, 20, f"{name} pre-loaded")
    finally:
        stop_process(proc)


def test_a_reload_serves_known_names_and_takes_new_ones(tmp_path, env):
    pebble, ask, http_port, tls_port, _ = env
    proc = start_tarvex(tmp_path, pebble, http_port,
                        on_demand_host(tls_port, pebble, tmp_path, ask.port))
    root = pebble.root(tmp_path)
    try:
        wait_for_name(tls_port, "before.od.test", root, proc, tmp_path)
        proc.send_signal(signal.SIGHUP)
        wait_until(lambda: "Configuration reloaded" in log_text(tmp_path), proc, tmp_path)
        # The new generation pre-loads the name, and its own task takes the new names.
        wait_until(lambda: f"pre-loaded for SNI before.od.test:{tls_port}" in log_text(tmp_path),
                   proc, tmp_path)
        wait_for_name(tls_port, "before.od.test", root, proc, tmp_path, timeout=20)
        wait_for_name(tls_port, "after.od.test", root, proc, tmp_path)
        assert len(ask.asked("before.od.test")) == 1
        assert len(ask.asked("after.od.test")) == 1
    finally:
        stop_process(proc)


def test_an_https_approval_endpoint_is_verified_unless_told_otherwise(tmp_path, env):
    pebble, _, http_port, tls_port, tls_port2 = env
    ask = AskEndpoint(tls_dir=tmp_path)
    url = f'on_demand_ask "https://127.0.0.1:{ask.port}/check"'
    hosts = (on_demand_host(tls_port, pebble, tmp_path, extra=url) +
             on_demand_host(tls_port2, pebble, tmp_path,
                            extra=url + "\n        on_demand_ask_no_verification"))
    proc = start_tarvex(tmp_path, pebble, http_port, hosts)
    root = pebble.root(tmp_path)
    try:
        handshake(tls_port, "checked.od.test", root)
        wait_until(lambda: 'Ask endpoint error: Error while determining if the TLS certificate '
                   'can be issued for "checked.od.test" hostname' in log_text(tmp_path),
                   proc, tmp_path)
        wait_for_name(tls_port2, "unchecked.od.test", root, proc, tmp_path)
        assert len(ask.asked("unchecked.od.test")) == 1
        assert ask.asked("checked.od.test") == []
    finally:
        stop_process(proc)
        ask.stop()


def test_letter_case_of_the_server_name_makes_no_second_order(tmp_path, env):
    # Server names are case-insensitive: a handshake naming an issued name in other letter case
    # is served its certificate, and case variants are neither asked for nor ordered again.
    pebble, ask, http_port, tls_port, _ = env
    proc = start_tarvex(tmp_path, pebble, http_port,
                        on_demand_host(tls_port, pebble, tmp_path, ask.port))
    root = pebble.root(tmp_path)
    try:
        wait_for_name(tls_port, "case.od.test", root, proc, tmp_path)
        for variant in ("CASE.od.test", "Case.od.test", "cAsE.od.test"):
            assert handshake(tls_port, variant, root), variant
        wait_for_name(tls_port, "Mixed.od.test", root, proc, tmp_path)
        assert handshake(tls_port, "mixed.od.test", root)
        time.sleep(1)
        # Each approved name is one order: only the two lower-case names were approved.
        queried = [urllib.parse.parse_qs(r["query"])["domain"][0] for r in ask.requests]
        assert queried == ["case.od.test", "mixed.od.test"], queried
        assert list(name_list(tmp_path).values()) == ['["case.od.test","mixed.od.test"]']
    finally:
        stop_process(proc)
