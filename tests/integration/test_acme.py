"""Black-box tests of ACME certificates: tarvex obtains a certificate from a real pebble,
answering its HTTP-01 challenge on its own HTTP port, serves it over TLS, and after a restart
serves the cached one without ordering again."""

import contextlib
import json
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from support import free_ports, stop_process, wait_for_port

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
TARVEX = BUILD / "bin" / "tarvex"

pytestmark = pytest.mark.skipif(shutil.which("pebble") is None, reason="pebble not installed")


def openssl(*args):
    r = subprocess.run(["openssl", *args], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return r


def make_listener_certificate(tmp_path):
    """A test CA and the certificate pebble's own HTTPS listener presents."""
    ca_key, ca_crt = tmp_path / "ca.key", tmp_path / "ca.crt"
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", str(ca_key), "-out", str(ca_crt), "-subj", "/CN=ACME test CA", "-days",
            "2", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign")
    key, csr, crt = tmp_path / "pebble.key", tmp_path / "pebble.csr", tmp_path / "pebble.crt"
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
            str(key), "-out", str(csr), "-subj", "/CN=pebble")
    ext = tmp_path / "pebble.ext"
    ext.write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", str(csr), "-CA", str(ca_crt), "-CAkey", str(ca_key),
            "-CAcreateserial", "-out", str(crt), "-days", "2", "-extfile", str(ext))
    return ca_crt, crt, key


class Pebble:
    def __init__(self, tmp_path, http_port, tls_port, dns_server=None, **settings):
        self.dns_server = dns_server
        self.port, self.management = free_ports(2)
        self.ca, crt, key = make_listener_certificate(tmp_path)
        config = tmp_path / "pebble.json"
        config.write_text(json.dumps({"pebble": {
            "listenAddress": f"127.0.0.1:{self.port}",
            "managementListenAddress": f"127.0.0.1:{self.management}",
            "certificate": str(crt), "privateKey": str(key),
            "httpPort": http_port, "tlsPort": tls_port,
            "ocspResponderURL": "", "externalAccountBindingRequired": False, **settings}}))
        self.config, self.tmp_path = config, tmp_path
        self.log = open(tmp_path / "pebble.log", "a")
        self.start()
        self.directory = f"https://127.0.0.1:{self.port}/dir"

    dns_server = None

    def start(self):
        env = dict(os.environ, PEBBLE_VA_NOSLEEP="1", PEBBLE_WFE_NONCEREJECT="0")
        argv = ["pebble", "-config", str(self.config)]
        if self.dns_server:
            argv += ["-dnsserver", self.dns_server]
        self.proc = subprocess.Popen(argv, cwd=self.tmp_path,
                                     env=env, stdout=self.log, stderr=subprocess.STDOUT)
        wait_for_port(self.port, self.proc)
        wait_for_port(self.management, self.proc)

    def restart(self):
        """A new pebble on the same ports: it knows none of the old accounts."""
        stop_process(self.proc)
        self.start()

    def root(self, tmp_path):
        out = tmp_path / "pebble-root.pem"
        r = subprocess.run(["curl", "-sS", "--cacert", str(self.ca), "-o", str(out),
                            f"https://127.0.0.1:{self.management}/roots/0"],
                           capture_output=True, text=True, timeout=30)
        assert r.returncode == 0, r.stderr
        return out

    def orders(self, tmp_path):
        return (tmp_path / "pebble.log").read_text().count("POST /order-plz")

    def stop(self):
        stop_process(self.proc)
        self.log.close()


@pytest.fixture
def pebble_and_ports(tmp_path):
    http_port, tls_port = free_ports(2)
    pebble = Pebble(tmp_path, http_port, tls_port)
    yield pebble, http_port, tls_port
    pebble.stop()


def start_tarvex(tmp_path, pebble, http_port, tls_port, extra="", directory=None):
    conf = tmp_path / "tarvex.conf"
    conf.write_text(f"""\
{{
    tcp {{
        listen 127.0.0.1
    }}
}}
localhost:{http_port} {{
    root "{tmp_path}"
}}
localhost:{tls_port} {{
    root "{tmp_path}"
    tls {{
        provider acme
        directory "{directory or pebble.directory}"
        contact ops@example.com
        {extra}
        cache "{tmp_path / 'acme-cache'}"
    }}
}}
""")
    (tmp_path / "index.html").write_text("hello over acme\n")
    env = dict(os.environ, SSL_CERT_FILE=str(pebble.ca), XDG_DATA_HOME=str(tmp_path / "data"))
    log = open(tmp_path / "tarvex.log", "a")
    proc = subprocess.Popen([str(TARVEX), "run", "--config", str(conf)], cwd=tmp_path, env=env,
                            stdout=log, stderr=subprocess.STDOUT)
    try:
        wait_for_port(http_port, proc)
    except RuntimeError as e:
        # The server writes into its log file, so the failure shows that file.
        log.flush()
        raise RuntimeError(f"{e}{(tmp_path / 'tarvex.log').read_text(errors='replace')}") from None
    return proc


def served_certificate(port, root):
    return subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}",
                           "-servername", "localhost", "-CAfile", str(root), "-showcerts",
                           "-verify_return_error"],
                          input="", capture_output=True, text=True, timeout=30, errors="replace")


def wait_for_certificate(port, root, proc, tmp_path, timeout=60):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        assert proc.poll() is None, (tmp_path / "tarvex.log").read_text()
        r = served_certificate(port, root)
        if "BEGIN CERTIFICATE" in r.stdout and "Verify return code: 0 (ok)" in r.stdout:
            return r
        time.sleep(0.5)
    raise AssertionError("no ACME certificate served:\n" + (tmp_path / "tarvex.log").read_text()
                         + (tmp_path / "pebble.log").read_text())


def leaf_of(s_client_result):
    return s_client_result.stdout.split("-----BEGIN CERTIFICATE-----")[1].split("-----END")[0]


def test_obtains_serves_and_caches_a_certificate(tmp_path, pebble_and_ports):
    pebble, http_port, tls_port = pebble_and_ports
    out = tmp_path / "out"
    out.mkdir()
    proc = start_tarvex(tmp_path, pebble, http_port, tls_port, extra=f'save "{out / "site.pem"}"')
    try:
        root = pebble.root(tmp_path)
        r = wait_for_certificate(tls_port, root, proc, tmp_path)
        # pebble's chain: our leaf for the name, then pebble's intermediate.
        assert r.stdout.count("-----BEGIN CERTIFICATE-----") == 2, r.stdout
        assert "Pebble Intermediate CA" in r.stdout
        body = subprocess.run(["curl", "-sS", "--cacert", str(root), "--resolve",
                               f"localhost:{tls_port}:127.0.0.1",
                               f"https://localhost:{tls_port}/index.html"],
                              capture_output=True, text=True, timeout=30)
        assert body.stdout == "hello over acme\n", body.stderr
        first_leaf = leaf_of(r)
    finally:
        stop_process(proc)

    cache = tmp_path / "acme-cache"
    entries = sorted(p.name for p in cache.iterdir())
    assert [e.split("_")[0] for e in entries] == ["account", "certificate"], entries
    assert oct(cache.stat().st_mode & 0o777) == "0o700"
    for entry in cache.iterdir():
        assert oct(entry.stat().st_mode & 0o777) == "0o600", entry

    # `save` wrote the chain and its key, the key private, nothing half written left over.
    assert sorted(p.name for p in out.iterdir()) == ["site.key", "site.pem"]
    assert oct((out / "site.key").stat().st_mode & 0o777) == "0o600"
    assert first_leaf in (out / "site.pem").read_text()
    assert "PRIVATE KEY" in (out / "site.key").read_text()

    orders = pebble.orders(tmp_path)
    assert orders == 1
    proc = start_tarvex(tmp_path, pebble, http_port, tls_port)
    try:
        r = wait_for_certificate(tls_port, root, proc, tmp_path)
        assert leaf_of(r) == first_leaf
        assert pebble.orders(tmp_path) == orders
    finally:
        stop_process(proc)


def test_a_reload_keeps_serving_the_certificate_without_a_new_order(tmp_path, pebble_and_ports):
    pebble, http_port, tls_port = pebble_and_ports
    proc = start_tarvex(tmp_path, pebble, http_port, tls_port)
    try:
        root = pebble.root(tmp_path)
        leaf = leaf_of(wait_for_certificate(tls_port, root, proc, tmp_path))
        log = tmp_path / "tarvex.log"
        proc.send_signal(signal.SIGHUP)
        end = time.monotonic() + 20
        while "Configuration reloaded" not in log.read_text():
            assert time.monotonic() < end, log.read_text()
            time.sleep(0.1)
        assert leaf_of(wait_for_certificate(tls_port, root, proc, tmp_path)) == leaf
        assert pebble.orders(tmp_path) == 1
    finally:
        stop_process(proc)


def test_key_algo_chooses_the_certificate_key(tmp_path, pebble_and_ports):
    pebble, http_port, tls_port = pebble_and_ports
    proc = start_tarvex(tmp_path, pebble, http_port, tls_port,
                        extra="key_algo PKCS_RSA_SHA256\n        key_size 3072")
    try:
        r = wait_for_certificate(tls_port, pebble.root(tmp_path), proc, tmp_path)
        assert "Server public key is 3072 bit" in r.stdout, r.stdout
    finally:
        stop_process(proc)


def test_a_dead_authority_is_retried_without_harm(tmp_path, pebble_and_ports):
    pebble, http_port, tls_port = pebble_and_ports
    dead = free_ports(1)[0]
    proc = start_tarvex(tmp_path, pebble, http_port, tls_port,
                        directory=f"https://127.0.0.1:{dead}/dir")
    try:
        end = time.monotonic() + 20
        log = tmp_path / "tarvex.log"
        while "ACME certificate provisioning error for localhost" not in log.read_text():
            assert time.monotonic() < end, log.read_text()
            assert proc.poll() is None, log.read_text()
            time.sleep(0.2)
        assert "WARN" in [line for line in log.read_text().splitlines()
                          if "ACME certificate provisioning error for localhost" in line][0]
        # No certificate yet: the handshake fails, the server keeps serving plain HTTP.
        r = served_certificate(tls_port, pebble.ca)
        assert "BEGIN CERTIFICATE" not in r.stdout
        r = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                            "Host: localhost", f"http://127.0.0.1:{http_port}/index.html"],
                           capture_output=True, text=True, timeout=30)
        assert r.stdout == "200", r.stderr
        assert proc.poll() is None
    finally:
        stop_process(proc)


def test_a_fallback_directory_serves_when_the_primary_is_down(tmp_path, pebble_and_ports):
    pebble, http_port, tls_port = pebble_and_ports
    dead = free_ports(1)[0]
    proc = start_tarvex(tmp_path, pebble, http_port, tls_port,
                        directory=f"https://127.0.0.1:{dead}/dir",
                        extra=f'fallback {{\n            directory "{pebble.directory}"\n        }}')
    try:
        wait_for_certificate(tls_port, pebble.root(tmp_path), proc, tmp_path)
        log = (tmp_path / "tarvex.log").read_text()
        assert "Failed to create account on primary provider" in log, log
    finally:
        stop_process(proc)


def test_an_account_the_authority_forgot_is_made_again(tmp_path, pebble_and_ports):
    pebble, http_port, tls_port = pebble_and_ports
    proc = start_tarvex(tmp_path, pebble, http_port, tls_port)
    try:
        wait_for_certificate(tls_port, pebble.root(tmp_path), proc, tmp_path)
    finally:
        stop_process(proc)
    cache = tmp_path / "acme-cache"
    account = [p for p in cache.iterdir() if p.name.startswith("account_")][0]
    old_account = json.loads(account.read_text())["id"]
    for entry in cache.iterdir():
        if entry.name.startswith("certificate_"):
            entry.unlink()
    pebble.restart()
    proc = start_tarvex(tmp_path, pebble, http_port, tls_port)
    try:
        wait_for_certificate(tls_port, pebble.root(tmp_path), proc, tmp_path)
        assert "ACME account not found on server" in (tmp_path / "tarvex.log").read_text()
        assert json.loads(account.read_text())["id"] != old_account
    finally:
        stop_process(proc)


def test_unknown_token_is_not_answered(tmp_path, pebble_and_ports):
    pebble, http_port, tls_port = pebble_and_ports
    proc = start_tarvex(tmp_path, pebble, http_port, tls_port)
    try:
        r = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                            f"http://127.0.0.1:{http_port}/.well-known/acme-challenge/nope"],
                           capture_output=True, text=True, timeout=30)
        assert r.stdout == "404", r.stderr
    finally:
        stop_process(proc)


VALIDATION_CASES = [
    ("eab kid", "Invalid directive 'eab': expected 2 argument(s), got 1", 3),
    ("eab kid true", "Invalid directive: argument type mismatch at position 1", 3),
    ("eab kid \"a+b/\"", "Invalid directive 'eab': the key is not URL-safe base64", 3),
    ("key_size \"2048\"", "Invalid directive: argument type mismatch at position 0", 3),
    ("key_size 2048\n        key_algo ecdsa", "RSA key sizes cannot be used with non-RSA keys",
     3),
    ("key_size 1024", "unsupported RSA key size", 3),
    ("key_size 1024\n        key_algo ecdsa", "unsupported RSA key size", 3),
    ("key_algo pkcs_ml_dsa_44", "unsupported private key signature algorithm", 3),
    ("on_demand 1", "Invalid directive 'on_demand': argument count or type mismatch (expected "
     "one of the valid signatures)", 3),
    ("fallback x", "Invalid directive 'fallback': expected 0 argument(s), got 1", 3),
    ("directory a b", "Invalid directive 'directory': expected 1 argument(s), got 2", 3),
    ("save a 1", "Invalid directive 'save': argument type mismatch at position 1", 3),
]


@pytest.mark.parametrize("line,message,at", VALIDATION_CASES)
def test_validate_reports_the_first_faulty_acme_directive(tmp_path, line, message, at):
    conf = tmp_path / "t.conf"
    conf.write_text(f"example.com:8443 {{\n    tls {{\n        {line}\n        provider acme\n"
                    "    }\n}\n")
    r = subprocess.run([str(TARVEX), "validate", "--json", "-c", str(conf)], capture_output=True,
                       text=True, timeout=60, env=dict(os.environ, XDG_DATA_HOME=str(tmp_path)))
    assert r.returncode == 1, r.stdout + r.stderr
    doc = json.loads(r.stdout)
    errors = [(d["message"], d["span"]["line"] if d["span"] else None)
              for d in doc["diagnostics"] if d["kind"] == "Invalid configuration"]
    assert errors[0][0] == message, doc
    if "key_algo" in line and "key_size" not in line:
        assert errors[0][1] == at


def test_validate_accepts_a_full_acme_block_and_flags_unknown_fallback_directives(tmp_path):
    conf = tmp_path / "t.conf"
    conf.write_text("""\
example.com:8443 {
    tls {
        provider acme
        challenge http-01
        contact ops@example.com
        directory "https://ca.example/dir"
        eab kid "c2VjcmV0=="
        cache /var/lib/tarvex-acme
        no_verification false
        key_algo PKCS_ECDSA_P384_SHA384
        fallback {
            directory "https://other.example/dir"
            bogus 1
            bogus 2
        }
    }
}
""")
    r = subprocess.run([str(TARVEX), "validate", "--json", "-c", str(conf)], capture_output=True,
                       text=True, timeout=60, env=dict(os.environ, XDG_DATA_HOME=str(tmp_path)))
    doc = json.loads(r.stdout)
    assert r.returncode == 0, doc
    unknown = [d["message"] for d in doc["diagnostics"] if d["kind"] == "Unknown directive"]
    assert unknown == ["`bogus` is not a valid `fallback` provider directive"]


def test_directive_docs_list_the_acme_directives_under_tls():
    r = subprocess.run([str(TARVEX), "directives"], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    tls = {d["name"]: d for d in json.loads(r.stdout)["tls"]}
    acme = ["challenge", "contact", "directory", "profile", "eab", "cache", "save",
            "post_obtain_command", "no_verification", "on_demand", "on_demand_ask",
            "on_demand_ask_auth", "on_demand_ask_no_verification", "dns", "fallback", "key_algo",
            "key_size"]
    assert all(name in tls for name in acme), sorted(tls)
    assert tls["dns"]["usage"] == "dns [bool] | dns { ... }"
    assert tls["eab"]["usage"] == "eab <key_id> <mac_key>"
    assert tls["key_size"]["description"].endswith("non-RSA key signature algorithms")
    assert all(tls[n]["applicable_protocols"] is None and tls[n]["subblock_link"] is None
               for n in acme)


# --- the rest of the certificate life: TLS-ALPN-01, addresses, renewal, peers, locks, hooks ---

import base64
import ctypes
import re
import struct


class _Hash128(ctypes.Structure):
    _fields_ = [("low64", ctypes.c_uint64), ("high64", ctypes.c_uint64)]


def cache_key_hash(text):
    """The cache's 22-character name hash: XXH3-128, canonical bytes, base64url."""
    lib = ctypes.CDLL("libxxhash.so.0")
    lib.XXH3_128bits.restype = _Hash128
    lib.XXH3_128bits.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    data = text.encode()
    h = lib.XXH3_128bits(data, len(data))
    return base64.urlsafe_b64encode(struct.pack(">QQ", h.high64, h.low64)).decode().rstrip("=")


def write_config(tmp_path, name, body):
    conf = tmp_path / name
    conf.write_text(body)
    return conf


def run_server(tmp_path, pebble, conf, port, log_name="tarvex.log", env=None):
    (tmp_path / "index.html").write_text("hello over acme\n")
    environment = dict(os.environ, SSL_CERT_FILE=str(pebble.ca),
                       XDG_DATA_HOME=str(tmp_path / "data"), **(env or {}))
    log = open(tmp_path / log_name, "a")
    proc = subprocess.Popen([str(TARVEX), "run", "--config", str(conf)], cwd=tmp_path,
                            env=environment, stdout=log, stderr=subprocess.STDOUT)
    wait_for_port(port, proc)
    return proc


def acme_host(name, port, tmp_path, pebble, extra="", cache=None):
    return f"""\
{name}:{port} {{
    root "{tmp_path}"
    tls {{
        provider acme
        directory "{pebble.directory}"
        contact ops@example.com
        cache "{cache or tmp_path / 'acme-cache'}"
        {extra}
    }}
}}
"""


LISTEN = "{\n    tcp {\n        listen 127.0.0.1\n    }\n}\n"


def s_client(port, *args):
    return subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", *args],
                          input="", capture_output=True, text=True, timeout=30, errors="replace")


def wait_until(predicate, timeout, what, proc=None, log=None):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if proc is not None:
            assert proc.poll() is None, log.read_text() if log else "server ended"
        value = predicate()
        if value:
            return value
        time.sleep(0.3)
    raise AssertionError(f"timed out waiting for {what}:\n" + (log.read_text() if log else ""))


def wait_for_leaf(port, root, proc, tmp_path, servername="localhost", timeout=60,
                  log_name="tarvex.log"):
    args = ["-CAfile", str(root), "-verify_return_error"]
    if servername:
        args += ["-servername", servername]

    def served():
        r = s_client(port, *args)
        if "BEGIN CERTIFICATE" in r.stdout and "Verify return code: 0 (ok)" in r.stdout:
            return leaf_of(r)
        return None

    return wait_until(served, timeout, "an ACME certificate", proc, tmp_path / log_name)


def test_tls_alpn01_issues_without_plain_http_and_answers_only_exact_acme_tls(tmp_path):
    _, tls_port = free_ports(2)
    # No plain HTTP listener at all: only TLS-ALPN-01 can get this certificate.
    pebble = Pebble(tmp_path, free_ports(1)[0], tls_port)
    try:
        conf = write_config(tmp_path, "tarvex.conf", LISTEN + acme_host(
            "localhost", tls_port, tmp_path, pebble, "challenge tls-alpn-01"))
        proc = run_server(tmp_path, pebble, conf, tls_port)
        try:
            root = pebble.root(tmp_path)
            wait_for_leaf(tls_port, root, proc, tmp_path)
            # A hello offering "acme-tls/1" next to another protocol is an ordinary handshake.
            both = s_client(tls_port, "-servername", "localhost", "-alpn", "acme-tls/1,h2",
                            "-CAfile", str(root))
            assert "BEGIN CERTIFICATE" in both.stdout, both.stdout
            assert "Verify return code: 0 (ok)" in both.stdout, both.stdout
            # Only "acme-tls/1", with no challenge in flight: refused, nothing served.
            only = s_client(tls_port, "-servername", "localhost", "-alpn", "acme-tls/1")
            assert "BEGIN CERTIFICATE" not in only.stdout
            body = subprocess.run(["curl", "-sS", "--cacert", str(root), "--resolve",
                                   f"localhost:{tls_port}:127.0.0.1",
                                   f"https://localhost:{tls_port}/index.html"],
                                  capture_output=True, text=True, timeout=30)
            assert body.stdout == "hello over acme\n", body.stderr
        finally:
            stop_process(proc)
    finally:
        pebble.stop()
    # The challenge record was removed once the authorization was valid.
    assert not [p for p in (tmp_path / "acme-cache").iterdir()
                if p.name.startswith("challenge_")]


def test_tls_alpn01_for_an_address_answers_the_reverse_name(tmp_path):
    _, tls_port = free_ports(2)
    pebble = Pebble(tmp_path, free_ports(1)[0], tls_port)
    try:
        conf = write_config(tmp_path, "tarvex.conf", LISTEN + acme_host(
            "127.0.0.1", tls_port, tmp_path, pebble, "challenge tls-alpn-01"))
        proc = run_server(tmp_path, pebble, conf, tls_port)
        try:
            root = pebble.root(tmp_path)
            wait_for_leaf(tls_port, root, proc, tmp_path, servername=None)
            r = s_client(tls_port, "-CAfile", str(root), "-verify_ip", "127.0.0.1",
                         "-verify_return_error")
            assert "BEGIN CERTIFICATE" in r.stdout, r.stdout
            assert "Verify return code: 0 (ok)" in r.stdout, r.stdout
        finally:
            stop_process(proc)
    finally:
        pebble.stop()


def test_a_save_that_cannot_write_the_key_leaves_the_old_pair_whole(tmp_path, pebble_and_ports):
    pebble, http_port, tls_port = pebble_and_ports
    out = tmp_path / "out"
    out.mkdir()
    # The pair a previous run left.
    old = tmp_path / "old"
    old.mkdir()
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", str(old / "site.key"), "-out", str(old / "site.pem"), "-subj",
            "/CN=localhost", "-days", "2")
    (out / "site.pem").write_bytes((old / "site.pem").read_bytes())
    missing = tmp_path / "no-such-folder" / "site.key"
    proc = start_tarvex(tmp_path, pebble, http_port, tls_port,
                        extra=f'save "{out / "site.pem"}"\n        save "{missing}"')
    try:
        wait_for_certificate(tls_port, pebble.root(tmp_path), proc, tmp_path)
        log = tmp_path / "tarvex.log"
        assert wait_until(lambda: "no-such-folder" in log.read_text(), 30,
                          "the failed save", proc, log)
    finally:
        stop_process(proc)
    # The certificate file still goes with the key it had: the new chain is not put beside a
    # key that was never written, and nothing half written is left.
    assert (out / "site.pem").read_bytes() == (old / "site.pem").read_bytes()
    assert sorted(p.name for p in out.iterdir()) == ["site.pem"]


def test_a_short_lived_certificate_is_renewed_before_it_runs_out(tmp_path):
    http_port, tls_port = free_ports(2)
    pebble = Pebble(tmp_path, http_port, tls_port, certificateValidityPeriod=120)
    out = tmp_path / "out"
    out.mkdir()
    marker = tmp_path / "hook-runs"
    hook = tmp_path / "hook.sh"
    hook.write_text(f'#!/bin/sh\necho "$TARVEX_ACME_DOMAIN $TARVEX_ACME_CERT_PATH" >> "{marker}"\n')
    hook.chmod(0o755)
    try:
        conf = write_config(tmp_path, "tarvex.conf", LISTEN + f"localhost:{http_port} {{\n"
                            f'    root "{tmp_path}"\n}}\n' + acme_host(
                                "localhost", tls_port, tmp_path, pebble,
                                f'save "{out / "site.pem"}"\n'
                                f'        post_obtain_command "{hook}"'))
        proc = run_server(tmp_path, pebble, conf, http_port)
        try:
            root = pebble.root(tmp_path)
            first = wait_for_leaf(tls_port, root, proc, tmp_path)
            # Under a third of 120 seconds left (after 80 seconds): a new certificate.
            second = wait_until(lambda: (lambda leaf: leaf if leaf != first else None)(
                leaf_of(s_client(tls_port, "-servername", "localhost", "-showcerts"))),
                120, "the renewed certificate", proc, tmp_path / "tarvex.log")
            assert second != first
            assert pebble.orders(tmp_path) == 2
            assert second in (out / "site.pem").read_text()
            runs = wait_until(lambda: marker.exists() and
                              len(marker.read_text().splitlines()) == 2 and marker.read_text(),
                              10, "two post-obtain runs")
            assert runs.splitlines() == [f"localhost {out / 'site.pem'}"] * 2
        finally:
            stop_process(proc)
    finally:
        pebble.stop()


def scrape(port):
    r = subprocess.run(["curl", "-sS", f"http://127.0.0.1:{port}/metrics"], capture_output=True,
                       text=True, timeout=10)
    return r.stdout


def counter(text, name):
    total = 0.0
    for line in text.splitlines():
        if line.startswith(name + "{") or line.startswith(name + " "):
            total += float(line.rsplit(" ", 1)[1])
    return total


def test_two_processes_share_a_cache_folder_one_orders_the_other_answers(tmp_path):
    http_port, tls_a, tls_b, http_a, metrics_a, metrics_b = free_ports(6)
    pebble = Pebble(tmp_path, http_port, tls_a)
    cache = tmp_path / "shared-cache"
    cache.mkdir(mode=0o700)
    # The certificate's lock file name, as the servers will form it.
    lock = cache / ("lock_certificate_" + cache_key_hash(f"localhost;{pebble.directory}"))
    now = int(time.time())
    header = {"owner": "peer-host-1-1", "started_at_unix": now, "heartbeat_at_unix": now,
              "label": "localhost", "directory": pebble.directory}
    lock.write_text(json.dumps(header))

    def config(metrics, http, tls):
        return ("{\n    tcp {\n        listen 127.0.0.1\n    }\n"
                f'    observability {{ provider prometheus; endpoint_listen "127.0.0.1:{metrics}" }}\n'
                "}\n" + f'localhost:{http} {{\n    root "{tmp_path}"\n}}\n'
                + acme_host("localhost", tls, tmp_path, pebble, cache=cache))

    try:
        # B owns the port the authority validates on. A live peer's lock keeps it from ordering.
        conf_b = write_config(tmp_path, "b.conf", config(metrics_b, http_port, tls_b))
        proc_b = run_server(tmp_path, pebble, conf_b, http_port, log_name="b.log")
        proc_a = None
        try:
            wait_until(lambda: counter(scrape(metrics_b), "tarvex_acme_lock_contention_total")
                       >= 1, 30, "B to meet the peer's lock", proc_b, tmp_path / "b.log")
            assert lock.exists() and json.loads(lock.read_text())["owner"] == "peer-host-1-1"
            # That peer died long ago: A breaks its lock and orders while B waits for its next
            # pass. The authority's HTTP-01 request reaches B, which answers from A's record.
            header["heartbeat_at_unix"] = now - 400
            lock.write_text(json.dumps(header))
            conf_a = write_config(tmp_path, "a.conf", config(metrics_a, http_a, tls_a))
            proc_a = run_server(tmp_path, pebble, conf_a, http_a, log_name="a.log")
            root = pebble.root(tmp_path)
            leaf_a = wait_for_leaf(tls_a, root, proc_a, tmp_path, log_name="a.log")
            leaf_b = wait_for_leaf(tls_b, root, proc_b, tmp_path, log_name="b.log", timeout=40)
            assert leaf_a == leaf_b
            assert pebble.orders(tmp_path) == 1
            metrics = scrape(metrics_a)
            assert counter(metrics, "tarvex_acme_lock_breaks_total") == 1, metrics
            assert counter(metrics, "tarvex_acme_lock_acquired_total") == 1, metrics
            assert "Broke a stale ACME provisioning lock for localhost" in \
                (tmp_path / "a.log").read_text()
            assert counter(scrape(metrics_b), "tarvex_acme_lock_acquired_total") == 0
            # A released its lock; the shared records are gone.
            assert not lock.exists()
            assert not [p for p in cache.iterdir() if p.name.startswith("challenge_")]
        finally:
            if proc_a is not None:
                stop_process(proc_a)
            stop_process(proc_b)
    finally:
        pebble.stop()


def test_eab_binds_the_account_the_authority_requires(tmp_path):
    http_port, tls_port = free_ports(2)
    mac = base64.urlsafe_b64encode(b"a shared secret of 32 bytes long").decode().rstrip("=")
    pebble = Pebble(tmp_path, http_port, tls_port, externalAccountBindingRequired=True,
                    externalAccountMACKeys={"kid-1": mac})
    try:
        conf = write_config(tmp_path, "tarvex.conf", LISTEN + f"localhost:{http_port} {{\n"
                            f'    root "{tmp_path}"\n}}\n' + acme_host(
                                "localhost", tls_port, tmp_path, pebble, f'eab kid-1 "{mac}"'))
        proc = run_server(tmp_path, pebble, conf, http_port)
        try:
            wait_for_leaf(tls_port, pebble.root(tmp_path), proc, tmp_path)
        finally:
            stop_process(proc)
    finally:
        pebble.stop()


def test_handshake_failures_name_the_provisioning_error(tmp_path):
    http_port, tls_port = free_ports(2)
    dead = free_ports(1)[0]
    pebble = Pebble(tmp_path, http_port, tls_port)
    try:
        global_block = LISTEN.replace("\n}\n", "\n    console_log\n}\n")
        conf = write_config(tmp_path, "tarvex.conf", global_block + f"localhost:{http_port} {{\n"
                            f'    root "{tmp_path}"\n}}\n' + acme_host(
                                "localhost", tls_port, tmp_path, pebble).replace(
                                    pebble.directory, f"https://127.0.0.1:{dead}/dir"))
        proc = run_server(tmp_path, pebble, conf, http_port)
        try:
            log = tmp_path / "tarvex.log"
            wait_until(lambda: "ACME certificate provisioning error for localhost" in
                       log.read_text(), 20, "the provisioning error", proc, log)
            s_client(tls_port, "-servername", "localhost")
            text = wait_until(lambda: "Possible cause: ACME certificate provisioning error for "
                              "localhost" in log.read_text() and log.read_text(), 10,
                              "the hint in the handshake error", proc, log)
            assert "connection refused" in text.lower(), text
        finally:
            stop_process(proc)
    finally:
        pebble.stop()


def test_dns01_through_the_command_provider_against_bind9(request, tmp_path):
    from bind9_peer import Zone, rerun_in_namespace, start_bind9, tsig_key
    if shutil.which("named") is None or shutil.which("nsupdate") is None:
        pytest.skip("bind9 not installed")
    if rerun_in_namespace(request, tmp_path):
        return
    # Inside a network namespace of its own: bind9 answers on 127.0.0.1:53, the address this
    # namespace's resolv.conf names, so tarvex's propagation check and pebble's validation both
    # ask it.
    key = tsig_key(tmp_path, "acme-key", "hmac-sha256")
    calls = tmp_path / "dns-calls"
    script = tmp_path / "dns-hook.sh"
    script.write_text(f"""#!/bin/sh
echo "$TARVEX_DNS_ACTION $TARVEX_DNS_DOMAIN $TARVEX_DNS_RECORD_TTL" >> "{calls}"
if [ "$TARVEX_DNS_ACTION" = add ]; then
    line="update add $TARVEX_DNS_DOMAIN. $TARVEX_DNS_RECORD_TTL TXT $TARVEX_DNS_RECORD_VALUE"
else
    line="update delete $TARVEX_DNS_DOMAIN. TXT"
fi
printf 'server 127.0.0.1 53\n%s\nsend\n' "$line" | nsupdate -y "{key.nsupdate_arg()}"
""")
    script.chmod(0o755)
    with start_bind9(tmp_path / "named", {"example.test": Zone()}, [key], port=53):
        _, tls_port = free_ports(2)
        pebble = Pebble(tmp_path, free_ports(1)[0], tls_port, dns_server="127.0.0.1:53")
        try:
            global_block = LISTEN.replace("\n}\n", "\n    console_log\n}\n")
            conf = write_config(tmp_path, "tarvex.conf", global_block + acme_host(
                "www.example.test", tls_port, tmp_path, pebble,
                f'challenge dns-01\n        dns {{\n            provider command\n'
                f'            command "{script}"\n        }}'))
            proc = run_server(tmp_path, pebble, conf, tls_port)
            try:
                start = time.monotonic()
                wait_for_leaf(tls_port, pebble.root(tmp_path), proc, tmp_path,
                              servername="www.example.test", timeout=90)
                # The propagation check saw the record at once: no 60-second wait.
                assert time.monotonic() - start < 30
            finally:
                stop_process(proc)
        finally:
            pebble.stop()
    name = "_acme-challenge.www.example.test"
    assert calls.read_text().splitlines() == [f"delete {name} ", f"add {name} 60",
                                              f"delete {name} "]


def test_doctor_gives_acme_advice_in_order_and_validate_keeps_it_valid(tmp_path):
    conf = tmp_path / "t.conf"
    conf.write_text("""\
printer.lan:8443 {
    tls {
        provider acme
        no_verification
        on_demand
        on_demand_ask "  "
        on_demand_ask_no_verification false
        domains localhost "shop.COM." 10.0.0.5 "xn--p1ai"
    }
}
shop.example.com:8443 {
    tls {
        provider acme
        contact ops@example.com
        no_verification false
    }
}
""")
    env = dict(os.environ, XDG_DATA_HOME=str(tmp_path))
    r = subprocess.run([str(TARVEX), "doctor", "-c", str(conf)], capture_output=True, text=True,
                       timeout=60, env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    advice = [line.split("): ", 1)[1] for line in (r.stdout + r.stderr).splitlines()
              if "Best practice violation" in line and "host printer.lan" in line]
    unlikely = "is unlikely to be publicly resolvable; automatic TLS certificate issuance may fail"
    assert [a for a in advice if "TLS" not in a.split(";")[0] or "ACME" in a] == [
        "`no_verification` disables TLS certificate verification for the ACME directory; use it "
        "only for testing or tightly controlled internal ACME services",
        "`on_demand` is enabled without `on_demand_ask`; configure an approval endpoint to "
        "prevent certificate issuance for arbitrary hostnames",
        "`contact` is not configured; set an ACME account email so the certificate authority "
        "can send expiry or account notices",
        f"Domain `localhost` {unlikely}",
        f"Domain `10.0.0.5` {unlikely}",
        f"Domain `printer.lan` {unlikely}",
    ], advice
    assert not [line for line in (r.stdout + r.stderr).splitlines()
                if "Best practice violation" in line and "shop.example.com" in line and
                ("ACME" in line or "contact" in line or "Domain" in line)]
    v = subprocess.run([str(TARVEX), "validate", "--json", "-c", str(conf)], capture_output=True,
                       text=True, timeout=60, env=env)
    assert json.loads(v.stdout)["valid"] is True


def test_a_kill_mid_order_leaves_no_partial_entry_and_the_restart_recovers(tmp_path,
                                                                          pebble_and_ports):
    pebble, http_port, tls_port = pebble_and_ports
    cache = tmp_path / "acme-cache"
    proc = start_tarvex(tmp_path, pebble, http_port, tls_port)
    try:
        lock = wait_until(lambda: next((p for p in cache.iterdir()
                                        if p.name.startswith("lock_")), None)
                          if cache.exists() else None, 20, "the provisioning lock", proc,
                          tmp_path / "tarvex.log")
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait()
    # Every entry a reader can see is whole; only hidden temporary files may be left over.
    for entry in cache.iterdir():
        if not entry.name.startswith("."):
            json.loads(entry.read_text())
    if lock.exists():
        # The killed holder's lock stays until it is stale; age it instead of waiting.
        header = json.loads(lock.read_text())
        header["heartbeat_at_unix"] -= 400
        lock.write_text(json.dumps(header))
    proc = start_tarvex(tmp_path, pebble, http_port, tls_port)
    try:
        leaf = leaf_of(wait_for_certificate(tls_port, pebble.root(tmp_path), proc, tmp_path))
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait()
    orders = pebble.orders(tmp_path)
    proc = start_tarvex(tmp_path, pebble, http_port, tls_port)
    try:
        assert leaf_of(wait_for_certificate(tls_port, pebble.root(tmp_path), proc,
                                            tmp_path)) == leaf
        assert pebble.orders(tmp_path) == orders
    finally:
        stop_process(proc)


BROKEN_CA = r'''
import http.server, json, ssl, sys
port, cert, key, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def reply(self, status, body, kind="application/json"):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Replay-Nonce", "bm9uY2U")
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        base = f"https://127.0.0.1:{port}"
        if mode == "garbage":
            self.reply(200, '{"newNonce": [1, 2, ' + "x" * 5000)
        else:
            self.reply(200, json.dumps({"newNonce": base + "/nonce", "newAccount": base + "/acct",
                                        "newOrder": base + "/order"}))
    def do_HEAD(self):
        self.reply(200, "")
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.reply(403, json.dumps({"type": "urn:ietf:params:acme:error:unauthorized",
                                    "detail": "Account creation is not allowed here",
                                    "status": 403}), "application/problem+json")
server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
'''


@contextlib.contextmanager
def server_of_a_broken_authority(tmp_path, pebble_and_ports, mode):
    """The server ordering from the scripted authority BROKEN_CA in `mode`: (process, log)."""
    pebble, http_port, tls_port = pebble_and_ports
    ca_port = free_ports(1)[0]
    script = tmp_path / "broken_ca.py"
    script.write_text(BROKEN_CA)
    ca = subprocess.Popen([sys.executable, str(script), str(ca_port), str(tmp_path / "pebble.crt"),
                           str(tmp_path / "pebble.key"), mode])
    try:
        wait_for_port(ca_port, ca)
        proc = start_tarvex(tmp_path, pebble, http_port, tls_port,
                            directory=f"https://127.0.0.1:{ca_port}/dir")
        try:
            yield proc, tmp_path / "tarvex.log"
        finally:
            stop_process(proc)
    finally:
        stop_process(ca)


@pytest.mark.parametrize("mode,expected", [
    ("garbage", ["malformed directory from the ACME server"]),
    # The class, then (on the logger's continuation line) the authority's problem document.
    ("problem", ["Failed to create ACME account: forbidden by policy",
                 "Full error: API error: Account creation is not allowed here "
                 "(urn:ietf:params:acme:error:unauthorized)"]),
])
def test_a_broken_authority_gives_a_classed_warning_and_a_retry(tmp_path, pebble_and_ports, mode,
                                                               expected):
    with server_of_a_broken_authority(tmp_path, pebble_and_ports, mode) as (proc, log):
        warning = "ACME certificate provisioning error for localhost"
        wait_until(lambda: log.read_text().count(warning) >= 2, 30, "two passes", proc, log)
        text = log.read_text()
        assert all(part in text for part in expected), text
        assert [line for line in text.splitlines() if warning in line][0].split("]")[0] \
            .endswith("WARN")
        assert proc.poll() is None


def test_a_cached_certificate_with_a_foreign_key_is_not_served_but_ordered_again(
        tmp_path, pebble_and_ports):
    pebble, http_port, tls_port = pebble_and_ports
    cache = tmp_path / "acme-cache"
    proc = start_tarvex(tmp_path, pebble, http_port, tls_port)
    try:
        root = pebble.root(tmp_path)
        first = leaf_of(wait_for_certificate(tls_port, root, proc, tmp_path))
    finally:
        stop_process(proc)
    # The stored record's key no longer belongs to its certificate.
    entry = next(p for p in cache.iterdir() if p.name.startswith("certificate_"))
    record = json.loads(entry.read_text())
    foreign = tmp_path / "foreign.key"
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
            str(foreign))
    record["private_key_pem"] = foreign.read_text()
    entry.write_text(json.dumps(record))
    proc = start_tarvex(tmp_path, pebble, http_port, tls_port)
    try:
        second = leaf_of(wait_for_certificate(tls_port, root, proc, tmp_path))
        assert second != first
        assert pebble.orders(tmp_path) == 2
        # The new pair replaced the broken record.
        stored = json.loads(entry.read_text())
        assert stored["private_key_pem"] != foreign.read_text()
    finally:
        stop_process(proc)


def test_a_cached_certificate_for_other_names_is_not_served_but_ordered_again(
        tmp_path, pebble_and_ports):
    pebble, http_port, tls_port = pebble_and_ports
    cache = tmp_path / "acme-cache"
    proc = start_tarvex(tmp_path, pebble, http_port, tls_port)
    try:
        root = pebble.root(tmp_path)
        wait_for_certificate(tls_port, root, proc, tmp_path)
    finally:
        stop_process(proc)
    # The stored record is a good pair, long valid, but for a name the host never asked for.
    entry = next(p for p in cache.iterdir() if p.name.startswith("certificate_"))
    other_key, other_cert = tmp_path / "other.key", tmp_path / "other.pem"
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", str(other_key), "-out", str(other_cert), "-days", "90",
            "-subj", "/CN=other.example", "-addext", "subjectAltName=DNS:other.example")
    entry.write_text(json.dumps({"certificate_chain_pem": other_cert.read_text(),
                                 "private_key_pem": other_key.read_text()}))
    proc = start_tarvex(tmp_path, pebble, http_port, tls_port)
    try:
        wait_for_certificate(tls_port, root, proc, tmp_path)
        assert pebble.orders(tmp_path) == 2
        assert "other.example" not in entry.read_text()
    finally:
        stop_process(proc)


def test_a_failed_renewal_keeps_the_certificate_until_it_expires_and_no_longer(tmp_path):
    http_port, tls_port = free_ports(2)
    lifetime = 30
    pebble = Pebble(tmp_path, http_port, tls_port, certificateValidityPeriod=lifetime)
    try:
        conf = write_config(tmp_path, "tarvex.conf", LISTEN + f"localhost:{http_port} {{\n"
                            f'    root "{tmp_path}"\n}}\n' +
                            acme_host("localhost", tls_port, tmp_path, pebble))
        proc = run_server(tmp_path, pebble, conf, http_port)
        log = tmp_path / "tarvex.log"
        try:
            root = pebble.root(tmp_path)
            leaf = wait_for_leaf(tls_port, root, proc, tmp_path)
            served = s_client(tls_port, "-servername", "localhost", "-showcerts")
            pem = "-----BEGIN CERTIFICATE-----" + leaf + "-----END CERTIFICATE-----\n"
            (tmp_path / "leaf.pem").write_text(pem)
            end = openssl("x509", "-in", str(tmp_path / "leaf.pem"), "-noout", "-enddate")
            assert "BEGIN CERTIFICATE" in served.stdout
            # The authority goes away: renewing fails, and says so, while the certificate
            # in hand is served as long as it is valid.
            pebble.stop()
            warning = "ACME certificate provisioning error for localhost"
            wait_until(lambda: warning in log.read_text(), 60, "a failed renewal", proc, log)
            assert [line for line in log.read_text().splitlines()
                    if warning in line][0].split("]")[0].endswith("WARN")
            not_after = subprocess.run(["date", "-d", end.stdout.strip().split("=", 1)[1],
                                        "+%s"], capture_output=True, text=True).stdout
            if time.time() < int(not_after) - 2:
                assert leaf_of(s_client(tls_port, "-servername", "localhost",
                                        "-showcerts")) == leaf
            # Past its end it is no longer handed out; the server keeps running.
            time.sleep(max(0.0, int(not_after) + 2 - time.time()))
            r = s_client(tls_port, "-servername", "localhost", "-showcerts")
            assert "BEGIN CERTIFICATE" not in r.stdout, r.stdout
            assert proc.poll() is None
            # And a restart does not bring the expired one back from the cache.
            stop_process(proc)
            proc = run_server(tmp_path, pebble, conf, http_port)
            time.sleep(1)
            r = s_client(tls_port, "-servername", "localhost", "-showcerts")
            assert "BEGIN CERTIFICATE" not in r.stdout, r.stdout
        finally:
            stop_process(proc)
    finally:
        pebble.stop()


def test_a_refusing_authority_is_asked_less_and_less_often(tmp_path, pebble_and_ports):
    with server_of_a_broken_authority(tmp_path, pebble_and_ports, "problem") as (proc, log):
        warning = "ACME certificate provisioning error for localhost"
        wait_until(lambda: warning in log.read_text(), 20, "the first failure", proc, log)
        started = time.monotonic()
        # A pass every 10 to 12 seconds would try five times in 55 seconds; the second
        # failure in a row holds the next attempt back for half a minute, the third for
        # a minute.
        time.sleep(55)
        count = log.read_text().count(warning)
        assert 2 <= count <= 3, (count, time.monotonic() - started, log.read_text())
        assert proc.poll() is None
