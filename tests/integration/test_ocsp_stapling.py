"""OCSP stapling against a real responder (`openssl ocsp`): the first handshake queues the
certificate, later ones staple the cached response; bad answers are refused and logged."""

import http.server
import os
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest

from peers import start_peer
from support import free_port, free_tcp_udp_port, stop_process, wait_for_port

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
TARVEX = BUILD / "bin" / "tarvex"


def openssl(*args, cwd=None, check=True):
    r = subprocess.run(["openssl", *args], capture_output=True, text=True, timeout=30, cwd=cwd)
    if check:
        assert r.returncode == 0, r.stderr
    return r


class Pki:
    """A CA, a delegated responder, an unrelated CA and leaves naming a responder port."""

    def __init__(self, folder):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.ca = self.make_ca("Test-OCSP-CA")
        self.other_ca = self.make_ca("Other-CA")

    def make_ca(self, name):
        key, crt = self.folder / f"{name}.key", self.folder / f"{name}.crt"
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", str(key), "-out", str(crt), "-subj", f"/CN={name}", "-days", "2",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign,digitalSignature")
        return crt, key

    def make_leaf(self, name, ocsp_port=None, ca=None, extensions=""):
        ca = ca or self.ca
        key, csr, crt = (self.folder / f"{name}.key", self.folder / f"{name}.csr",
                         self.folder / f"{name}.crt")
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", str(key), "-out", str(csr), "-subj", f"/CN={name}")
        ext = self.folder / f"{name}.ext"
        text = f"subjectAltName=DNS:{name}\n" + extensions
        if ocsp_port:
            text += f"authorityInfoAccess=OCSP;URI:http://127.0.0.1:{ocsp_port}/\n"
        ext.write_text(text)
        openssl("x509", "-req", "-in", str(csr), "-CA", str(ca[0]), "-CAkey", str(ca[1]),
                "-CAcreateserial", "-out", str(crt), "-days", "2", "-extfile", str(ext))
        chain = self.folder / f"{name}.chain.pem"
        chain.write_text(crt.read_text() + Path(ca[0]).read_text())
        return chain, key, crt

    def serial(self, crt):
        out = openssl("x509", "-in", str(crt), "-noout", "-serial").stdout.strip()
        return out.split("=", 1)[1]

    def index(self, entries):
        """entries: (crt, revoked) pairs."""
        path = self.folder / "index.txt"
        lines = []
        for crt, revoked in entries:
            subject = openssl("x509", "-in", str(crt), "-noout", "-subject",
                              "-nameopt", "compat").stdout.strip().split("=", 1)[1]
            status = "R" if revoked else "V"
            when = "260101000000Z" if revoked else ""
            lines.append(f"{status}\t301231000000Z\t{when}\t{self.serial(crt)}\tunknown\t{subject}")
        path.write_text("\n".join(lines) + "\n")
        (self.folder / "index.txt.attr").write_text("unique_subject = no\n")
        return path


RUNNING = []


@pytest.fixture(autouse=True)
def stop_responders():
    yield
    while RUNNING:
        RUNNING.pop().stop()


def responder(pki, port, index, signer=None, extra=()):
    signer = signer or pki.ca
    require_openssl = ["openssl", "ocsp", "-index", str(index), "-port", str(port),
                       "-CA", str(pki.ca[0]), "-rsigner", str(signer[0]), "-rkey", str(signer[1]),
                       "-ndays", "1", *extra]
    folder = pki.folder / f"ocsp-{port}"
    # Probing the port would hold up the responder: it serves one connection at a time and
    # waits on an empty one. Its own line says when it listens.
    peer = start_peer("openssl-ocsp", require_openssl, folder,
                      ready=lambda: "waiting for OCSP client connections" in (
                          (folder / "peer.log").read_text(errors="replace")
                          if (folder / "peer.log").exists() else ""))
    RUNNING.append(peer)
    return peer


class Server:
    def __init__(self, folder, text):
        self.folder = Path(folder)
        conf = self.folder / "tarvex.conf"
        conf.write_text(text)
        self.log = self.folder / "tarvex.log"
        self.proc = subprocess.Popen([str(TARVEX), "run", "--config", str(conf)],
                                     cwd=self.folder, stdout=open(self.log, "wb"),
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def output(self):
        return self.log.read_text(errors="replace")

    def stop(self):
        stop_process(self.proc)


@pytest.fixture
def servers():
    started = []

    def start(folder, text, port):
        s = Server(folder, text)
        started.append(s)
        wait_for_port(port, s.proc)
        return s

    yield start
    for s in started:
        s.stop()


def s_client_status(port, name, ca, tls="-tls1_3"):
    r = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername",
                        name, "-status", "-CAfile", str(ca), tls],
                       input="", capture_output=True, text=True, timeout=30, errors="replace")
    return r.stdout


def wait_for(check, timeout=15.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(0.2)
    return check()


def site(name, port, chain, key, extra=""):
    return f"""\
{name}:{port} {{
    tls {{
        cert {chain}
        key {key}
        {extra}
    }}
}}
"""


def test_stapled_after_the_first_handshake_on_tls12_and_tls13(tmp_path, servers):
    pki = Pki(tmp_path / "pki")
    ocsp_port, port = free_port(), free_port()
    good = pki.make_leaf("good.test", ocsp_port)
    revoked = pki.make_leaf("revoked.test", ocsp_port)
    responder(pki, ocsp_port, pki.index([(good[2], False), (revoked[2], True)]))
    server = servers(tmp_path, "{\n    console_log;\n}\n" + site("good.test", port, good[0], good[1]) +
                     site("revoked.test", port, revoked[0], revoked[1]), port)
    for tls in ("-tls1_2", "-tls1_3"):
        out = wait_for(lambda: "Cert Status: good" in (o := s_client_status(
            port, "good.test", pki.ca[0], tls)) and o)
        assert out and "OCSP Response Status: successful" in out, out
    out = wait_for(lambda: "Cert Status: revoked" in (o := s_client_status(
        port, "revoked.test", pki.ca[0])) and o)
    assert out, s_client_status(port, "revoked.test", pki.ca[0])
    log = server.output()
    assert "OCSP response cached for " in log and "(good.test), valid until " in log, log


def test_ocsp_false_and_responderless_leaves_are_not_stapled(tmp_path, servers):
    pki = Pki(tmp_path / "pki")
    ocsp_port, port = free_port(), free_port()
    off = pki.make_leaf("off.test", ocsp_port)
    bare = pki.make_leaf("bare.test")
    responder(pki, ocsp_port, pki.index([(off[2], False)]))
    servers(tmp_path, "{\n    console_log;\n}\n" +
            site("off.test", port, off[0], off[1], "ocsp false") +
            site("bare.test", port, bare[0], bare[1]), port)
    s_client_status(port, "bare.test", pki.ca[0])
    time.sleep(1.5)
    for name in ("off.test", "bare.test"):
        out = s_client_status(port, name, pki.ca[0])
        assert "OCSP response: no response sent" in out, out


def test_delegated_responder_needs_the_ocsp_signing_usage(tmp_path, servers):
    pki = Pki(tmp_path / "pki")
    ocsp_port, port = free_port(), free_port()
    leaf = pki.make_leaf("delegated.test", ocsp_port)
    signer = pki.make_leaf("signer", extensions="extendedKeyUsage=OCSPSigning\n")
    responder(pki, ocsp_port, pki.index([(leaf[2], False)]), signer=(signer[2], signer[1]),
              extra=["-resp_key_id"])
    servers(tmp_path, "{\n    console_log;\n}\n" + site("delegated.test", port, leaf[0], leaf[1]), port)
    assert wait_for(lambda: "Cert Status: good" in s_client_status(port, "delegated.test",
                                                                  pki.ca[0]))


class ScriptedResponder(http.server.BaseHTTPRequestHandler):
    answers = {}
    # Requests received, by responder port.
    hits = {}

    def do_POST(self):
        self.rfile.read(int(self.headers.get("content-length", "0")))
        port = self.server.server_port
        ScriptedResponder.hits[port] = ScriptedResponder.hits.get(port, 0) + 1
        status, body, headers = self.answers[self.server.server_port]
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def fetch_response(pki, leaf_crt, port, index, signer=None):
    """A real response for `leaf_crt`, asked of a responder started for it."""
    peer = responder(pki, port, index, signer=signer)
    try:
        out = pki.folder / f"resp-{port}.der"
        openssl("ocsp", "-sha256", "-issuer", str(pki.ca[0]), "-cert", str(leaf_crt), "-url",
                f"http://127.0.0.1:{port}/", "-respout", str(out), "-noverify")
        return out.read_bytes()
    finally:
        peer.stop()


def test_bad_answers_are_refused_with_their_warning(tmp_path, servers):
    pki = Pki(tmp_path / "pki")
    port = free_port()
    cases = {}
    helper_port = free_port()
    other = pki.make_leaf("someone-else.test")
    other_response = fetch_response(pki, other[2], helper_port, pki.index([(other[2], False)]))
    forged_port = free_port()
    forged_leaf = pki.make_leaf("forged.test", forged_port)
    forged = fetch_response(pki, forged_leaf[2], free_port(),
                            pki.index([(forged_leaf[2], False)]), signer=pki.other_ca)
    scripted = [
        ("garbage.test", 200, b"not DER at all", "Failed to decode OCSP response: "),
        ("redirect.test", 302, b"", "OCSP request failed with status 302 Found for URL: "),
        ("trylater.test", 200, bytes([0x30, 0x03, 0x0a, 0x01, 0x03]),
         "OCSP response status unsuccessful: TryLater"),
        ("unauthorised.test", 200, bytes([0x30, 0x03, 0x0a, 0x01, 0x06]),
         "OCSP response status unsuccessful: Unauthorized"),
        ("serial.test", 200, other_response, "Serial number mismatch in OCSP response"),
    ]
    scripted.append(("forged.test", 200, forged, "Signature verification failed"))
    httpds = []
    try:
        for name, status, body, expected in scripted:
            ocsp_port = forged_port if name == "forged.test" else free_port()
            leaf = forged_leaf if name == "forged.test" else pki.make_leaf(name, ocsp_port)
            ScriptedResponder.answers[ocsp_port] = (status, body, {"location": "http://x/"})
            httpd = http.server.ThreadingHTTPServer(("127.0.0.1", ocsp_port), ScriptedResponder)
            threading.Thread(target=httpd.serve_forever, daemon=True).start()
            httpds.append(httpd)
            port = free_port()
            folder = tmp_path / name
            folder.mkdir()
            server = servers(folder, "{\n    console_log;\n}\n" +
                             site(name, port, leaf[0], leaf[1]), port)
            assert wait_for(lambda: any(expected in line and "OCSP fetch failed for " in line
                                        for line in server.output().splitlines())), \
                (name, expected, server.output())
            out = s_client_status(port, name, pki.ca[0])
            assert "OCSP response: no response sent" in out, (name, out)
            assert server.proc.poll() is None
            server.stop()
    finally:
        for h in httpds:
            h.shutdown()


PROBE = BUILD / "bin" / "tarvex-h3-probe"


def h3_stapled(port, name):
    """The OCSP response (DER) stapled to an HTTP/3 handshake, or None."""
    r = subprocess.run([str(PROBE), "--ocsp", str(port), name,
                        f":method: GET\n:scheme: https\n:authority: {name}\n:path: /"],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    first = r.stdout.splitlines()[0]
    assert first.startswith("ocsp "), r.stdout
    value = first.split(" ", 1)[1]
    return None if value == "-" else bytes.fromhex(value)


def response_text(pki, der):
    path = pki.folder / f"h3-{len(der)}.der"
    path.write_bytes(der)
    return openssl("ocsp", "-respin", str(path), "-resp_text", "-noverify").stdout


def test_http3_handshakes_staple_the_cached_response(tmp_path, servers):
    pki = Pki(tmp_path / "pki")
    ocsp_port = free_port()
    port = free_tcp_udp_port(avoid=(ocsp_port,))
    good = pki.make_leaf("good.test", ocsp_port)
    off = pki.make_leaf("off.test", ocsp_port)
    responder(pki, ocsp_port, pki.index([(good[2], False), (off[2], False)]))
    servers(tmp_path, "{\n    console_log;\n}\n" + site("good.test", port, good[0], good[1]) +
            site("off.test", port, off[0], off[1], "ocsp false"), port)
    # The first QUIC handshake queues the certificate like a TCP one.
    h3_stapled(port, "good.test")
    der = wait_for(lambda: h3_stapled(port, "good.test"))
    assert der, "no response stapled over HTTP/3"
    text = response_text(pki, der)
    assert "Cert Status: good" in text and pki.serial(good[2]) in text.replace(":", ""), text
    assert h3_stapled(port, "off.test") is None


def built_response(pki, leaf_crt, this_update, next_update, algorithm=None):
    """A response for `leaf_crt` signed by the CA, with the given times and CertID hash."""
    import datetime
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.x509 import ocsp

    leaf = x509.load_pem_x509_certificate(Path(leaf_crt).read_bytes())
    ca = x509.load_pem_x509_certificate(Path(pki.ca[0]).read_bytes())
    key = serialization.load_pem_private_key(Path(pki.ca[1]).read_bytes(), None)
    now = datetime.datetime.utcnow()
    builder = ocsp.OCSPResponseBuilder().add_response(
        cert=leaf, issuer=ca, algorithm=algorithm or hashes.SHA256(),
        cert_status=ocsp.OCSPCertStatus.GOOD, this_update=now + this_update,
        next_update=now + next_update if next_update is not None else None,
        revocation_time=None, revocation_reason=None,
    ).responder_id(ocsp.OCSPResponderEncoding.HASH, ca)
    return builder.sign(key, hashes.SHA256()).public_bytes(serialization.Encoding.DER)


def scripted_responder(port, status, body):
    ScriptedResponder.answers[port] = (status, body, {})
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), ScriptedResponder)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    return httpd


def test_stale_and_sha1_responses_are_refused(tmp_path, servers):
    import datetime
    from cryptography.hazmat.primitives import hashes

    day = datetime.timedelta(days=1)
    pki = Pki(tmp_path / "pki")
    cases = [
        ("stale.test", dict(this_update=-2 * day, next_update=-day),
         "OCSP response is not current"),
        ("future.test", dict(this_update=day, next_update=2 * day),
         "OCSP response is not current"),
        ("sha1.test", dict(this_update=-day, next_update=day, algorithm=hashes.SHA1()),
         "Unsupported hash algorithm OID in OCSP response: 1.3.14.3.2.26"),
    ]
    for name, times, expected in cases:
        ocsp_port = free_port()
        leaf = pki.make_leaf(name, ocsp_port)
        httpd = scripted_responder(ocsp_port, 200, built_response(pki, leaf[2], **times))
        try:
            port = free_port()
            folder = tmp_path / name
            folder.mkdir()
            server = servers(folder, "{\n    console_log;\n}\n" +
                             site(name, port, leaf[0], leaf[1]), port)
            s_client_status(port, name, pki.ca[0])
            assert wait_for(lambda: any("OCSP fetch failed for " in line and expected in line
                                        for line in server.output().splitlines())), \
                (name, server.output())
            assert "OCSP response: no response sent" in s_client_status(port, name, pki.ca[0])
            server.stop()
        finally:
            httpd.shutdown()


def test_a_cached_response_is_stapled_only_until_its_next_update(tmp_path, servers):
    import datetime

    pki = Pki(tmp_path / "pki")
    ocsp_port, port = free_port(), free_port()
    leaf = pki.make_leaf("brief.test", ocsp_port)
    lifetime = 8
    body = built_response(pki, leaf[2], datetime.timedelta(minutes=-1),
                          datetime.timedelta(seconds=lifetime))
    httpd = scripted_responder(ocsp_port, 200, body)
    try:
        servers(tmp_path, "{\n    console_log;\n}\n" + site("brief.test", port, leaf[0], leaf[1]),
                port)
        started = time.monotonic()
        s_client_status(port, "brief.test", pki.ca[0])
        assert wait_for(lambda: "Cert Status: good" in s_client_status(port, "brief.test",
                                                                      pki.ca[0]))
        # The responder now has nothing better; past its nextUpdate the old one is withheld.
        ScriptedResponder.answers[ocsp_port] = (404, b"", {})
        time.sleep(max(0.0, lifetime + 1.5 - (time.monotonic() - started)))
        out = s_client_status(port, "brief.test", pki.ca[0])
        assert "OCSP response: no response sent" in out, out
    finally:
        httpd.shutdown()


def test_reload_keeps_cached_responses_and_a_restart_fetches_them_again(tmp_path, servers):
    pki = Pki(tmp_path / "pki")
    ocsp_port, second_ocsp, port = free_port(), free_port(), free_port()
    first = pki.make_leaf("first.test", ocsp_port)
    second = pki.make_leaf("second.test", second_ocsp)
    index = pki.index([(first[2], False), (second[2], False)])
    peer = responder(pki, ocsp_port, index)
    head = "{\n    console_log;\n}\n"
    server = servers(tmp_path, head + site("first.test", port, first[0], first[1]), port)
    s_client_status(port, "first.test", pki.ca[0])
    assert wait_for(lambda: "Cert Status: good" in s_client_status(port, "first.test", pki.ca[0]))
    # With its responder gone, the cached response outlives the generation that fetched it,
    # and a host the reload adds is stapled by the same service.
    peer.stop()
    responder(pki, second_ocsp, index)
    (tmp_path / "tarvex.conf").write_text(head + site("first.test", port, first[0], first[1]) +
                                          site("second.test", port, second[0], second[1]))
    server.proc.send_signal(signal.SIGHUP)
    assert wait_for(lambda: "Configuration reloaded" in server.output()), server.output()
    assert "Cert Status: good" in s_client_status(port, "first.test", pki.ca[0])
    s_client_status(port, "second.test", pki.ca[0])
    assert wait_for(lambda: "Cert Status: good" in s_client_status(port, "second.test",
                                                                  pki.ca[0]))
    # Nothing is kept on disk: a restarted server fetches again, within seconds.
    server.stop()
    responder(pki, ocsp_port, index)
    restarted = tmp_path / "restarted"
    restarted.mkdir()
    servers(restarted, (tmp_path / "tarvex.conf").read_text(), port)
    started = time.monotonic()
    s_client_status(port, "first.test", pki.ca[0])
    assert wait_for(lambda: "Cert Status: good" in s_client_status(port, "first.test", pki.ca[0]))
    assert time.monotonic() - started < 10


def test_a_hung_responder_stalls_no_handshake_and_its_death_is_a_warning(tmp_path, servers):
    import socket

    pki = Pki(tmp_path / "pki")
    ocsp_port, port = free_port(), free_port()
    leaf = pki.make_leaf("hung.test", ocsp_port)
    listener = socket.socket()
    listener.bind(("127.0.0.1", ocsp_port))
    listener.listen(8)
    server = servers(tmp_path, "{\n    console_log;\n}\n" + site("hung.test", port, leaf[0],
                                                                  leaf[1]), port)
    s_client_status(port, "hung.test", pki.ca[0])
    listener.settimeout(15)
    held, _ = listener.accept()
    held.recv(65536)
    # The exchange hangs on our side; handshakes go on, quickly and unstapled.
    for _ in range(5):
        started = time.monotonic()
        out = s_client_status(port, "hung.test", pki.ca[0])
        assert "OCSP response: no response sent" in out and "Verify return code: 0" in out, out
        assert time.monotonic() - started < 5
    # The responder dies mid-exchange.
    held.close()
    listener.close()
    assert wait_for(lambda: " WARN] OCSP fetch failed for " in server.output()), server.output()
    assert server.proc.poll() is None
    assert "Verify return code: 0" in s_client_status(port, "hung.test", pki.ca[0])


def test_stapling_metrics(tmp_path, servers):
    import urllib.request

    pki = Pki(tmp_path / "pki")
    ocsp_port, port, metrics_port = free_port(), free_port(), free_port()
    good = pki.make_leaf("good.test", ocsp_port)
    bare = pki.make_leaf("bare.test")
    responder(pki, ocsp_port, pki.index([(good[2], False)]))
    servers(tmp_path, "{\n    console_log;\n    observability { provider prometheus; "
                      f'endpoint_listen "127.0.0.1:{metrics_port}" }}\n}}\n' +
            site("good.test", port, good[0], good[1]) + site("bare.test", port, bare[0], bare[1]),
            port)
    s_client_status(port, "bare.test", pki.ca[0])
    assert wait_for(lambda: "Cert Status: good" in s_client_status(port, "good.test", pki.ca[0]))
    for _ in range(3):
        s_client_status(port, "good.test", pki.ca[0])
        s_client_status(port, "bare.test", pki.ca[0])

    def scrape():
        with urllib.request.urlopen(f"http://127.0.0.1:{metrics_port}/metrics", timeout=10) as r:
            return r.read().decode()

    def value(text, name, **labels):
        for line in text.splitlines():
            if line.startswith(name + "{") or line.startswith(name + " "):
                if all(f'{k}="{v}"' in line for k, v in labels.items()):
                    return float(line.rsplit(" ", 1)[1])
        return None

    text = scrape()
    # Each stapled handshake counts under the host's label; the unstapled ones count nothing.
    hits = value(text, "tarvex_ocsp_stapling_hit_total", tarvex_host="good.test")
    assert hits is not None and hits >= 4, text
    assert value(text, "tarvex_ocsp_stapling_hit_total", tarvex_host="bare.test") is None
    assert value(text, "tarvex_ocsp_fetches_total", tarvex_ocsp_status="success",
                 tarvex_host="good.test") == 1, text
    assert value(text, "tarvex_ocsp_fetches_total", tarvex_ocsp_status="skipped",
                 tarvex_host="bare.test") == 1, text
    assert value(text, "tarvex_ocsp_certificates_with_stapling") == 1, text
    assert value(text, "tarvex_ocsp_cached_certificates") == 2, text


@pytest.mark.parametrize("this_update,next_update", [
    # Windows shorter than the refresh margin: the next refresh would be due at once.
    (-600, 120),
    (-300, 40),
    (-3600, 300),
])
def test_a_response_with_a_short_window_is_not_fetched_over_and_over(tmp_path, servers,
                                                                    this_update, next_update):
    import datetime

    pki = Pki(tmp_path / "pki")
    ocsp_port, port = free_port(), free_port()
    leaf = pki.make_leaf("short.test", ocsp_port)
    body = built_response(pki, leaf[2], datetime.timedelta(seconds=this_update),
                          datetime.timedelta(seconds=next_update))
    httpd = scripted_responder(ocsp_port, 200, body)
    try:
        servers(tmp_path, "{\n    console_log;\n}\n" + site("short.test", port, leaf[0], leaf[1]),
                port)
        s_client_status(port, "short.test", pki.ca[0])
        assert wait_for(lambda: "Cert Status: good" in s_client_status(port, "short.test",
                                                                      pki.ca[0]))
        time.sleep(3)
        assert "Cert Status: good" in s_client_status(port, "short.test", pki.ca[0])
        assert ScriptedResponder.hits.get(ocsp_port, 0) <= 2, ScriptedResponder.hits
    finally:
        httpd.shutdown()


def test_a_revoked_answer_is_stapled_and_warned_of(tmp_path, servers):
    pki = Pki(tmp_path / "pki")
    ocsp_port, port = free_port(), free_port()
    good = pki.make_leaf("good.test", ocsp_port)
    revoked = pki.make_leaf("revoked.test", ocsp_port)
    responder(pki, ocsp_port, pki.index([(good[2], False), (revoked[2], True)]))
    server = servers(tmp_path, "{\n    console_log;\n}\n" +
                     site("good.test", port, good[0], good[1]) +
                     site("revoked.test", port, revoked[0], revoked[1]), port)
    for name, status in (("good.test", "good"), ("revoked.test", "revoked")):
        s_client_status(port, name, pki.ca[0])
        assert wait_for(lambda: f"Cert Status: {status}" in s_client_status(port, name,
                                                                           pki.ca[0]))
    lines = [line for line in server.output().splitlines() if "OCSP response cached for " in line]
    warned = [line for line in lines if " WARN]" in line]
    assert len(lines) == 2 and len(warned) == 1, lines
    assert "(revoked.test)" in warned[0] and "reports the certificate revoked" in warned[0]


@pytest.mark.parametrize("comes_back", [True, False], ids=["responder-back", "responder-dead"])
def test_a_failed_refresh_is_retried_before_the_cached_answer_ends(tmp_path, servers,
                                                                    comes_back):
    import datetime

    pki = Pki(tmp_path / "pki")
    ocsp_port, port = free_port(), free_port()
    leaf = pki.make_leaf("soon.test", ocsp_port)
    lifetime = 30
    body = built_response(pki, leaf[2], datetime.timedelta(minutes=-5),
                          datetime.timedelta(seconds=lifetime))
    httpd = scripted_responder(ocsp_port, 200, body)
    try:
        server = servers(tmp_path, "{\n    console_log;\n}\n" +
                         site("soon.test", port, leaf[0], leaf[1]), port)
        started = time.monotonic()
        s_client_status(port, "soon.test", pki.ca[0])
        assert wait_for(lambda: "Cert Status: good" in s_client_status(port, "soon.test",
                                                                      pki.ca[0]))
        ScriptedResponder.answers[ocsp_port] = (500, b"", {})
        assert wait_for(lambda: "OCSP fetch failed for " in server.output(), timeout=lifetime)
        failed_hits = ScriptedResponder.hits[ocsp_port]
        if comes_back:
            ScriptedResponder.answers[ocsp_port] = (200, built_response(
                pki, leaf[2], datetime.timedelta(minutes=-1), datetime.timedelta(days=1)), {})
        time.sleep(max(0.0, lifetime + 2 - (time.monotonic() - started)))
        out = s_client_status(port, "soon.test", pki.ca[0])
        if comes_back:
            # The answer fetched on a retry took over before the first one ended.
            assert "Cert Status: good" in out, (out, server.output())
            assert ScriptedResponder.hits[ocsp_port] > failed_hits
        else:
            # Never the ended answer, and the dead responder was asked a few times only.
            assert "OCSP response: no response sent" in out, out
            assert ScriptedResponder.hits[ocsp_port] <= failed_hits + 4, ScriptedResponder.hits
    finally:
        httpd.shutdown()
