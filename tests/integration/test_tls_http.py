"""The `http` certificate provider against a Python endpoint serving {certificate, private_key}
per domain: validation, polling, on-demand approval and failures."""

import http.server
import json
import os
import subprocess
import threading
import time
from pathlib import Path
from urllib.parse import parse_qs, urlparse

import pytest

from support import free_port, stop_process, wait_for_port
from test_ocsp_stapling import Pki, Server, wait_for

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
TARVEX = BUILD / "bin" / "tarvex"


class Endpoint(http.server.BaseHTTPRequestHandler):
    """Serves the record for ?domain=; `script` maps a domain to (status, body)."""

    def do_GET(self):
        query = parse_qs(urlparse(self.path).query)
        domain = query.get("domain", [""])[0]
        self.server.queries.append((self.path, self.headers.get("authorization")))
        status, body = self.server.script(domain)
        self.send_response(status)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture
def endpoint():
    started = []

    def start(script):
        port = free_port()
        httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), Endpoint)
        httpd.script = script
        httpd.queries = []
        threading.Thread(target=httpd.serve_forever, daemon=True).start()
        started.append(httpd)
        httpd.port = port
        return httpd

    yield start
    for h in started:
        h.shutdown()


def record(chain, key):
    return json.dumps({"certificate": Path(chain).read_text(),
                       "private_key": Path(key).read_text()}).encode()


def subject(port, name, ca):
    r = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername",
                        name, "-CAfile", str(ca)], input="", capture_output=True, text=True,
                       timeout=30, errors="replace")
    for line in r.stdout.splitlines():
        if line.startswith("subject="):
            return line
    return None


def validate(tmp_path, text, command="validate"):
    conf = tmp_path / "v.conf"
    conf.write_text(text)
    r = subprocess.run([str(TARVEX), command, "--json", "-c", str(conf)], capture_output=True,
                       text=True, timeout=60)
    return r.returncode, json.loads(r.stdout)


@pytest.mark.parametrize("body, message", [
    ("url https://a/ https://b/", "Invalid directive 'url': expected 1 argument(s), got 2"),
    ("url 5", "Invalid directive: argument type mismatch at position 0"),
    ("url https://a/\n refresh_interval 1.5", "Invalid directive: argument type mismatch at "
                                              "position 0"),
    ("url https://a/\n on_demand yes", "Invalid directive 'on_demand': argument count or type "
                                       "mismatch (expected one of the valid signatures)"),
])
def test_validation_errors(tmp_path, body, message):
    code, doc = validate(tmp_path, f"a.test:8443 {{\n tls {{\n provider http\n {body}\n }}\n}}\n")
    assert code == 1
    assert [d["message"] for d in doc["diagnostics"] if d["kind"] == "Invalid configuration"] \
        == [message]


def test_four_advisories(tmp_path):
    code, doc = validate(tmp_path, """a.test:8443 {
 tls {
  provider http
  url http://127.0.0.1:1/cert
  no_verification
  on_demand
  on_demand_ask_no_verification
 }
}
""", command="doctor")
    assert code == 0, doc
    messages = [d["message"] for d in doc["diagnostics"] if d["kind"] == "Best practice violation"]
    assert messages == [
        "`url` uses plain HTTP for a certificate endpoint that returns private keys; use HTTPS "
        "with authentication in production",
        "`no_verification` disables TLS certificate verification for the certificate endpoint; "
        "keep verification enabled unless the endpoint is strictly internal and otherwise "
        "authenticated",
        "`on_demand` without `on_demand_ask` allows certificate fetching for arbitrary "
        "hostnames; configure `on_demand_ask` to approve requests",
        "`on_demand_ask_no_verification` disables TLS verification for the approval endpoint; "
        "keep verification enabled unless the endpoint is strictly internal and otherwise "
        "authenticated",
    ]


def test_directives_lists_the_provider_directives():
    r = subprocess.run([str(TARVEX), "directives"], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0
    for name in ("url <url>", "refresh_interval <duration>", "on_demand_ask_auth <header>",
                 "on_demand_ask_no_verification [bool]"):
        assert name in r.stdout


def test_polling_serves_the_fetched_certificate_and_picks_up_a_new_one(tmp_path, endpoint):
    pki = Pki(tmp_path / "pki")
    first = pki.make_leaf("poll.test")
    second = pki.make_leaf("poll.test.2", extensions="subjectAltName=DNS:poll.test\n")
    state = {"serve": None}

    def script(domain):
        if state["serve"] is None:
            return 404, b"no"
        return 200, record(*state["serve"])

    ep = endpoint(script)
    port = free_port()
    server = Server(tmp_path, f"""{{
    console_log;
}}
poll.test:{port} {{
    tls {{
        provider http
        url http://127.0.0.1:{ep.port}/cert
        refresh_interval 1
    }}
}}
""")
    try:
        wait_for_port(port, server.proc)
        assert wait_for(lambda: "TLS certificate endpoint returned unsuccessful status: 404 Not "
                                "Found" in server.output())
        assert subject(port, "poll.test", pki.ca[0]) is None
        # The failed handshake is logged once the server has seen the client go.
        assert wait_for(lambda: "Possible cause: TLS certificate endpoint returned unsuccessful "
                                "status: 404" in server.output()), server.output()
        state["serve"] = (first[0], first[1])
        assert wait_for(lambda: subject(port, "poll.test", pki.ca[0]) == "subject=CN = poll.test")
        # A key of another certificate is refused: the served one stays.
        state["serve"] = (second[0], first[1])
        assert wait_for(lambda: "does not match the certificate" in server.output())
        assert subject(port, "poll.test", pki.ca[0]) == "subject=CN = poll.test"
        state["serve"] = (second[0], second[1])
        assert wait_for(lambda: subject(port, "poll.test", pki.ca[0]) ==
                        "subject=CN = poll.test.2")
        assert ep.queries and all(q[0] == "/cert?domain=poll.test" for q in ep.queries)
        assert "TLS-HTTP certificate polling started for http://127.0.0.1:" in server.output()
    finally:
        server.stop()


@pytest.mark.parametrize("body, message", [
    (b"{", "Failed to parse the HTTP response from TLS certificate endpoint: EOF while parsing"),
    (b'{"certificate": "x"}', "missing field `private_key` at line 1 column 20"),
    (b'{"certificate": "", "private_key": "-----BEGIN ENCRYPTED PRIVATE KEY-----\\nAA==\\n'
     b'-----END ENCRYPTED PRIVATE KEY-----\\n"}',
     "Failed to parse the TLS private key from TLS endpoint response: no items found"),
])
def test_endpoint_failures_are_logged(tmp_path, endpoint, body, message):
    ep = endpoint(lambda domain: (200, body))
    port = free_port()
    server = Server(tmp_path, f"""{{
    console_log;
}}
fail.test:{port} {{
    tls {{
        provider http
        url http://127.0.0.1:{ep.port}/cert
    }}
}}
""")
    try:
        wait_for_port(port, server.proc)
        assert wait_for(lambda: message in server.output()), server.output()
    finally:
        server.stop()


def test_on_demand_asks_approval_then_serves_the_name(tmp_path, endpoint):
    pki = Pki(tmp_path / "pki")
    leaf = pki.make_leaf("od.test")
    certs = endpoint(lambda domain: (200, record(leaf[0], leaf[1])) if domain == "od.test"
                     else (404, b""))
    ask = endpoint(lambda domain: (204, b"") if domain == "od.test" else (403, b""))
    port = free_port()
    server = Server(tmp_path, f"""{{
    console_log;
}}
*:{port} {{
    tls {{
        provider http
        url http://127.0.0.1:{certs.port}/cert
        on_demand
        on_demand_ask http://127.0.0.1:{ask.port}/ask
        on_demand_ask_auth "Bearer s3cret"
    }}
}}
""")
    try:
        wait_for_port(port, server.proc)
        assert subject(port, "od.test", pki.ca[0]) is None
        assert wait_for(lambda: "On-demand TLS certificate fetched for od.test:" in
                        server.output())
        assert subject(port, "od.test", pki.ca[0]) == "subject=CN = od.test"
        assert subject(port, "denied.test", pki.ca[0]) is None
        assert wait_for(lambda: 'The TLS certificate cannot be issued for "denied.test" hostname'
                        in server.output())
        assert ("/ask?domain=od.test", "Bearer s3cret") in ask.queries
        assert not any("denied.test" in q[0] for q in certs.queries)
    finally:
        server.stop()


def test_an_empty_chain_leaves_the_served_certificate_in_place(tmp_path, endpoint):
    pki = Pki(tmp_path / "pki")
    leaf = pki.make_leaf("keep.test")
    state = {"chain": leaf[0]}

    def script(domain):
        chain = Path(state["chain"]).read_text() if state["chain"] else ""
        return 200, json.dumps({"certificate": chain,
                                "private_key": Path(leaf[1]).read_text()}).encode()

    port, server = polled_server(tmp_path, "keep.test", endpoint(script))
    try:
        wait_for_port(port, server.proc)
        assert wait_for(lambda: subject(port, "keep.test", pki.ca[0]) == "subject=CN = keep.test")
        state["chain"] = None
        assert wait_for(lambda: "TLS certificate endpoint returned no certificate; the previous "
                                "certificate stays in service" in server.output())
        assert subject(port, "keep.test", pki.ca[0]) == "subject=CN = keep.test"
    finally:
        server.stop()


def test_approval_statuses_and_a_slow_endpoint(tmp_path, endpoint):
    """200 approves like 204; a 302 is not followed and denies. A slow certificate answer is
    waited for, and names already served keep being served meanwhile."""
    pki = Pki(tmp_path / "pki")
    leaves = {name: pki.make_leaf(name) for name in ("ok.test", "slow.test")}

    def certs_script(domain):
        if domain == "slow.test":
            time.sleep(3)
        if domain in leaves:
            return 200, record(leaves[domain][0], leaves[domain][1])
        return 404, b""

    answers = {"ok.test": 200, "slow.test": 200, "moved.test": 302}
    certs = endpoint(certs_script)
    ask = endpoint(lambda domain: (answers.get(domain, 403), b""))
    port = free_port()
    server = Server(tmp_path, f"""{{
    console_log;
}}
*:{port} {{
    tls {{
        provider http
        url http://127.0.0.1:{certs.port}/cert
        on_demand
        on_demand_ask http://127.0.0.1:{ask.port}/ask
    }}
}}
""")
    try:
        wait_for_port(port, server.proc)
        subject(port, "ok.test", pki.ca[0])
        assert wait_for(lambda: subject(port, "ok.test", pki.ca[0]) == "subject=CN = ok.test")
        subject(port, "moved.test", pki.ca[0])
        assert wait_for(lambda: 'The TLS certificate cannot be issued for "moved.test" hostname'
                        in server.output()), server.output()
        assert not any("moved.test" in q[0] for q in certs.queries)
        started = time.monotonic()
        assert subject(port, "slow.test", pki.ca[0]) is None
        while time.monotonic() - started < 2.5:
            t = time.monotonic()
            assert subject(port, "ok.test", pki.ca[0]) == "subject=CN = ok.test"
            assert time.monotonic() - t < 2
        assert wait_for(lambda: subject(port, "slow.test", pki.ca[0]) == "subject=CN = slow.test")
        assert [q[1] for q in ask.queries] == [None] * len(ask.queries)
    finally:
        server.stop()


def test_an_https_endpoint_is_trusted_through_the_configured_bundle(tmp_path, endpoint):
    import ssl

    pki = Pki(tmp_path / "pki")
    leaf = pki.make_leaf("tls.test")
    endpoint_leaf = pki.make_leaf("endpoint", extensions="subjectAltName=IP:127.0.0.1\n")
    ep = endpoint(lambda domain: (200, record(leaf[0], leaf[1])) if domain == "tls.test"
                  else (404, b""))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(str(endpoint_leaf[0]), str(endpoint_leaf[1]))
    ep.socket = context.wrap_socket(ep.socket, server_side=True)
    port = free_port()
    conf = tmp_path / "tarvex.conf"
    conf.write_text(f"""{{
    console_log;
}}
tls.test:{port} {{
    tls {{
        provider http
        url https://127.0.0.1:{ep.port}/cert
    }}
}}
""")
    log = tmp_path / "tarvex.log"
    proc = subprocess.Popen([str(TARVEX), "run", "--config", str(conf)], cwd=tmp_path,
                            stdout=open(log, "wb"), stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL,
                            env={**os.environ, "SSL_CERT_FILE": str(pki.ca[0])})
    try:
        wait_for_port(port, proc)
        assert wait_for(lambda: subject(port, "tls.test", pki.ca[0]) == "subject=CN = tls.test"), \
            log.read_text(errors="replace")
        assert ep.queries and ep.queries[0][0] == "/cert?domain=tls.test"
    finally:
        stop_process(proc)


def test_many_on_demand_names_stay_small(tmp_path, endpoint):
    """Each served name keeps a refresh task with its endpoint client settings; those must
    share one set of trusted roots, not hold a copy each (hundreds of KiB a name)."""
    import datetime
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    now = datetime.datetime.utcnow()
    key = ec.generate_private_key(ec.SECP256R1())
    key_pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption()).decode()

    def script(domain):
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, domain)])
        cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
                .public_key(key.public_key()).serial_number(x509.random_serial_number())
                .not_valid_before(now - datetime.timedelta(hours=1))
                .not_valid_after(now + datetime.timedelta(days=1))
                .sign(key, hashes.SHA256()))
        return 200, json.dumps({"certificate": cert.public_bytes(serialization.Encoding.PEM)
                                .decode(), "private_key": key_pem}).encode()

    certs = endpoint(script)
    port = free_port()
    server = Server(tmp_path, f"""*:{port} {{
    tls {{
        provider http
        url http://127.0.0.1:{certs.port}/cert
        on_demand
    }}
}}
""")
    try:
        wait_for_port(port, server.proc)
        names = [f"n{i}.test" for i in range(200)]
        for name in names[:5]:
            subject(port, name, ANY_CA)
        assert wait_for(lambda: len(certs.queries) >= 5)
        time.sleep(0.5)
        before = rss_kib(server.proc.pid)
        for name in names[5:]:
            subject(port, name, ANY_CA)
        assert wait_for(lambda: len(certs.queries) >= len(names), timeout=60)
        assert subject(port, names[-1], ANY_CA) == f"subject=CN = {names[-1]}"
        grown = rss_kib(server.proc.pid) - before
        assert grown < 32 * 1024, f"{grown} KiB for {len(names) - 5} names"
    finally:
        server.stop()


# s_client wants a CA file; whether the chain verifies does not matter to these checks.
ANY_CA = "/etc/ssl/certs/ca-certificates.crt"


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("RssAnon:"):
            return int(line.split()[1])
    return 0


def signed_leaf(pki, names, days_from, days_to):
    """A leaf for `names` from the test CA, valid between the two day offsets, and its key."""
    import datetime
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    ca = x509.load_pem_x509_certificate(Path(pki.ca[0]).read_bytes())
    ca_key = serialization.load_pem_private_key(Path(pki.ca[1]).read_bytes(), None)
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, names[0])]))
            .issuer_name(ca.subject).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now + datetime.timedelta(days=days_from))
            .not_valid_after(now + datetime.timedelta(days=days_to))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName(n) for n in names]),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))
    return (cert.public_bytes(serialization.Encoding.PEM).decode(),
            key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                              serialization.NoEncryption()).decode())


def polled_server(tmp_path, name, ep):
    """A server whose one host polls `ep` for its certificate every second."""
    port = free_port()
    return port, Server(tmp_path, f"""{{
    console_log;
}}
{name}:{port} {{
    tls {{
        provider http
        url http://127.0.0.1:{ep.port}/cert
        refresh_interval 1
    }}
}}
""")


JUNK_CERTIFICATE = "-----BEGIN CERTIFICATE-----\nMAMCAQVqdW5r\n-----END CERTIFICATE-----\n"


def with_junk_intermediate(pki):
    cert, key = signed_leaf(pki, ["keep.test"], -1, 1)
    return cert + JUNK_CERTIFICATE, key


@pytest.mark.parametrize("make, message", [
    (lambda pki: signed_leaf(pki, ["keep.test"], -3, -1),
     "TLS certificate endpoint returned an expired certificate"),
    (lambda pki: signed_leaf(pki, ["keep.test"], 2, 4),
     "TLS certificate endpoint returned a certificate that is not valid before "),
    (lambda pki: signed_leaf(pki, ["other.test"], -1, 1),
     "TLS certificate endpoint returned a certificate that is not for keep.test"),
    (with_junk_intermediate,
     "Failed to parse the TLS certificate chain from TLS endpoint response: certificate 2 of "
     "the chain is not a valid X.509 certificate"),
], ids=["expired", "not-yet-valid", "foreign", "junk-intermediate"])
def test_a_certificate_clients_would_refuse_does_not_replace_the_served_one(
        tmp_path, endpoint, make, message):
    pki = Pki(tmp_path / "pki")
    state = {"pair": signed_leaf(pki, ["keep.test", "www.keep.test"], -1, 1)}

    def script(domain):
        cert, key = state["pair"]
        return 200, json.dumps({"certificate": cert, "private_key": key}).encode()

    port, server = polled_server(tmp_path, "keep.test", endpoint(script))
    try:
        wait_for_port(port, server.proc)
        assert wait_for(lambda: subject(port, "keep.test", pki.ca[0]) == "subject=CN = keep.test")
        state["pair"] = make(pki)
        assert wait_for(lambda: message in server.output()), server.output()
        time.sleep(1.5)
        assert subject(port, "keep.test", pki.ca[0]) == "subject=CN = keep.test"
    finally:
        server.stop()


def on_demand_server(tmp_path, name, ep):
    """A server whose one host fetches certificates on demand from `ep`, refreshing each
    every second."""
    port = free_port()
    return port, Server(tmp_path, f"""{{
    console_log;
}}
{name}:{port} {{
    tls {{
        provider http
        url http://127.0.0.1:{ep.port}/cert
        on_demand
        refresh_interval 1
    }}
}}
""")


@pytest.mark.parametrize("serve", [polled_server, on_demand_server], ids=["polled", "on_demand"])
def test_a_fetched_certificate_is_not_served_past_its_end_while_the_endpoint_fails(
        tmp_path, endpoint, serve):
    pki = Pki(tmp_path / "pki")
    lifetime = 8
    cert, key = signed_leaf(pki, ["brief.test"], -1, lifetime / 86400)
    state = {"up": True}

    def script(domain):
        if not state["up"]:
            return 503, b"down"
        return 200, json.dumps({"certificate": cert, "private_key": key}).encode()

    port, server = serve(tmp_path, "brief.test", endpoint(script))
    try:
        started = time.monotonic()
        wait_for_port(port, server.proc)
        assert wait_for(lambda: subject(port, "brief.test", pki.ca[0]) == "subject=CN = brief.test")
        state["up"] = False
        assert wait_for(lambda: "returned unsuccessful status: 503" in server.output())
        assert subject(port, "brief.test", pki.ca[0]) == "subject=CN = brief.test"
        time.sleep(max(0.0, lifetime + 2 - (time.monotonic() - started)))
        assert subject(port, "brief.test", pki.ca[0]) is None
        assert server.proc.poll() is None
    finally:
        server.stop()


def test_on_demand_names_that_differ_in_case_or_a_final_dot_share_one_certificate(tmp_path,
                                                                                   endpoint):
    pki = Pki(tmp_path / "pki")
    cert, key = signed_leaf(pki, ["keep.test"], -1, 1)
    ep = endpoint(lambda domain: (200, json.dumps({"certificate": cert,
                                                   "private_key": key}).encode()))
    port, server = on_demand_server(tmp_path, "*", ep)
    try:
        wait_for_port(port, server.proc)
        subject(port, "keep.test", pki.ca[0])
        assert wait_for(lambda: subject(port, "keep.test", pki.ca[0]) == "subject=CN = keep.test")
        # The first handshake of each spelling is served at once, and the endpoint is asked
        # for keep.test alone.
        for spelling in ("KEEP.TEST", "keep.test.", "Keep.Test."):
            assert subject(port, spelling, pki.ca[0]) == "subject=CN = keep.test", spelling
        domains = {parse_qs(urlparse(path).query)["domain"][0] for path, _ in ep.queries}
        assert domains == {"keep.test"}, ep.queries
        assert "not for keep.test." not in server.output()
    finally:
        server.stop()
