"""Black-box tests of the TLS settings and certificate providers through the `tarvex`
program: validation messages and best-practice advisories of `tls` blocks."""

import json
import os
import subprocess
import time
from pathlib import Path

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
TARVEX = BUILD / "bin" / "tarvex"


def run(*args, env=None):
    return subprocess.run([str(TARVEX), *args], capture_output=True, text=True, timeout=60,
                          env=env)


def private_env(tmp_path):
    """The local authority's folder goes below the test's own data folder."""
    env = dict(os.environ)
    env["XDG_DATA_HOME"] = str(tmp_path / "data")
    (tmp_path / "data").mkdir(exist_ok=True)
    return env


ADVISED = """\
example.com:8443 {
    tls {
        provider manual
        cert /nonexistent/cert.pem
        key /nonexistent/key.pem
        max_version TLSv1.2
        client_auth
        ocsp false
        ticket_keys {
            file /nonexistent/tickets.bin
            rotate 1
        }
    }
}
localhost:8444 {
    tls {
        provider local
    }
}
shop.example:8445 {
    tls {
        provider local
    }
}
"""


def test_doctor_lists_the_advisories_of_tls_blocks(tmp_path):
    ca = make_ca(tmp_path, "Test-CA")
    leaf = make_leaf(tmp_path, "example.com", ca, san="example.com")
    conf = tmp_path / "t.conf"
    conf.write_text(ADVISED.replace("/nonexistent/cert.pem", str(leaf[0]))
                    .replace("/nonexistent/key.pem", str(leaf[1])))
    result = run("doctor", "--json", "-c", str(conf), env=private_env(tmp_path))
    assert result.returncode == 0, result.stderr
    found = [(d["kind"], d["message"], d["span"]["line"] if d["span"] else None)
             for d in json.loads(result.stdout)["diagnostics"]]
    assert found == [
        ("Unknown directive", "`rotate` is unused in the block", 11),
        ("Best practice violation", "`max_version TLSv1.2` disables TLS 1.3; prefer allowing "
         "TLS 1.3 unless legacy clients require TLS 1.2 only", 6),
        ("Best practice violation", "`client_auth true` without `client_auth_ca` uses the "
         "default public webpki roots; prefer a private CA bundle file for mTLS", 2),
        ("Best practice violation", "`ocsp` is disabled; keep OCSP stapling enabled for better "
         "TLS privacy, performance, and revocation behavior", 8),
        ("Best practice violation", "`ticket_keys` is configured without `auto_rotate`; enable "
         "automatic rotation for production session ticket keys", 9),
        ("Best practice violation", "`provider local` is intended for loopback development and "
         "testing; use ACME or manual certificates for production hostnames", 21),
    ]


def test_validate_fails_on_the_first_faulty_tls_entry(tmp_path):
    conf = tmp_path / "t.conf"
    conf.write_text(ADVISED.replace("cert /nonexistent/cert.pem",
                                    "cert /nonexistent/cert.pem /second.pem")
                           .replace("ocsp false", "ocsp 1"))
    result = run("validate", "-j", "-c", str(conf), env=private_env(tmp_path))
    assert result.returncode == 1
    doc = json.loads(result.stdout)
    assert doc["valid"] is False
    errors = [d for d in doc["diagnostics"] if d["kind"] == "Invalid configuration"]
    assert [(e["message"], e["span"]["line"]) for e in errors] == [
        ("Invalid directive 'cert': expected 1 argument(s), got 2", 4)]
    # The shared names are the provider's even when one of them is wrong.
    assert not [d for d in doc["diagnostics"] if d["kind"] == "Unknown directive"
                and "for `tls` namespace" in d["message"]]


def test_validate_and_run_refuse_certificate_files_that_do_not_load(tmp_path):
    ca = make_ca(tmp_path, "Test-CA")
    cert, key = make_leaf(tmp_path, "a.test", ca, san="a.test")
    garbage = tmp_path / "garbage.pem"
    garbage.write_text("not a certificate\n")
    missing = tmp_path / "missing.pem"
    # Well-formed PEM, but the second certificate is none: no handshake could use the chain.
    junk_chain = tmp_path / "junk-chain.pem"
    junk_chain.write_text(Path(cert).read_text() + "-----BEGIN CERTIFICATE-----\nMAMCAQVqdW5r\n"
                          "-----END CERTIFICATE-----\n")
    # Keys behind a passphrase, in PKCS#8 and in the traditional form.
    encrypted = tmp_path / "encrypted.pem"
    subprocess.run(["openssl", "pkcs8", "-topk8", "-in", str(key), "-passout", "pass:secret",
                    "-out", str(encrypted)], check=True, capture_output=True)
    legacy = tmp_path / "legacy.pem"
    subprocess.run(["openssl", "ec", "-in", str(key), "-aes128", "-passout", "pass:secret",
                    "-out", str(legacy)], check=True, capture_output=True)
    unsupported = "encrypted private keys are not supported, give the key without a passphrase"
    cases = [
        # (cert, key, the message)
        (cert, encrypted, f'Cannot load the TLS private key file "{encrypted}" named by `key`: '
                          f"no items found: the only private key is an ENCRYPTED PRIVATE KEY; "
                          f"{unsupported}"),
        (cert, legacy, f'Cannot load the TLS private key file "{legacy}" named by `key`: '
                       f"encrypted section (Proc-Type: 4,ENCRYPTED) in EC PRIVATE KEY: "
                       f"{unsupported}"),
        (missing, key, f'Cannot load the TLS certificate file "{missing}" named by `cert`: '
                       "No such file or directory"),
        (garbage, key, f'Cannot load the TLS certificate file "{garbage}" named by `cert`: '
                       "it holds no certificate"),
        (junk_chain, key, f'Cannot load the TLS certificate file "{junk_chain}" named by `cert`: '
                          "certificate 2 of the chain is not a valid X.509 certificate: "),
        (cert, missing, f'Cannot load the TLS private key file "{missing}" named by `key`: '
                        "No such file or directory"),
        (cert, cert, f'Cannot load the TLS private key file "{cert}" named by `key`: '
                     "no items found"),
    ]
    conf = tmp_path / "t.conf"
    # The block form, and `tls CERT KEY` on one line.
    for (cert_file, key_file, message), short in [(c, s) for c in cases for s in (False, True)]:
        if short:
            line = 2
            conf.write_text(f"a.test:{free_port()} {{\n    tls {cert_file} {key_file}\n}}\n")
        else:
            line = 4 if cert_file != cert else 5
            conf.write_text(f"a.test:{free_port()} {{\n    tls {{\n        provider manual\n"
                            f"        cert {cert_file}\n        key {key_file}\n    }}\n}}\n")
        result = run("validate", "-j", "-c", str(conf), env=private_env(tmp_path))
        assert result.returncode == 1, result.stdout
        errors = [(d["message"], d["span"]["line"]) for d in json.loads(result.stdout)["diagnostics"]
                  if d["kind"] == "Invalid configuration"]
        # The library's reason may follow a message.
        assert len(errors) == 1 and errors[0][0].startswith(message) and errors[0][1] == line, \
            errors
        result = run("run", "-c", str(conf), env=private_env(tmp_path))
        assert result.returncode != 0
        assert message in result.stdout + result.stderr
        assert f"in file '{conf}' at line {line}" in result.stdout + result.stderr


# ---------------------------------------------------------------------------------------------
# Serving HTTPS: certificates from files and from the local authority, seen by real clients.

import signal
import socket
import time

import pytest

from support import free_port, free_ports, stop_process, wait_for_port


@pytest.fixture
def serve(tmp_path):
    procs = []

    def start(text):
        conf = tmp_path / "tarvex.conf"
        conf.write_text(text)
        proc = subprocess.Popen([str(TARVEX), "run", "--config", str(conf)], cwd=tmp_path,
                                env=private_env(tmp_path), stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        procs.append(proc)
        return proc

    start.stop = stop_process
    yield start
    for p in procs:
        stop_process(p)


def openssl(*args, tmp_path=None):
    return subprocess.run(["openssl", *args], capture_output=True, text=True, timeout=30,
                          cwd=tmp_path)


def make_ca(tmp_path, name):
    key, crt = tmp_path / f"{name}.key", tmp_path / f"{name}.crt"
    r = openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", str(key), "-out", str(crt), "-subj", f"/CN={name}", "-days", "2",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign")
    assert r.returncode == 0, r.stderr
    return crt, key


def make_leaf(tmp_path, name, ca, usage="serverAuth", san=None, key_format=None):
    key, csr, crt = (tmp_path / f"{name}.key", tmp_path / f"{name}.csr", tmp_path / f"{name}.crt")
    r = openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", str(key), "-out", str(csr), "-subj", f"/CN={name}")
    assert r.returncode == 0, r.stderr
    ext = tmp_path / f"{name}.ext"
    ext.write_text(f"extendedKeyUsage={usage}\n" + (f"subjectAltName=DNS:{san}\n" if san else ""))
    r = openssl("x509", "-req", "-in", str(csr), "-CA", str(ca[0]), "-CAkey", str(ca[1]),
                "-CAcreateserial", "-out", str(crt), "-days", "2", "-extfile", str(ext))
    assert r.returncode == 0, r.stderr
    if key_format == "sec1":
        r = openssl("ec", "-in", str(key), "-out", str(key))
        assert r.returncode == 0, r.stderr
    return crt, key


def s_client(port, *args, request=True):
    text = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" if request else ""
    return subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-ign_eof",
                           *args], input=text, capture_output=True, text=True, timeout=30,
                          errors="replace")


def peer_subject(result):
    for line in result.stdout.splitlines():
        if line.startswith("subject="):
            return line
    return None


def test_manual_certificates_chosen_by_server_name(serve, tmp_path):
    ca = make_ca(tmp_path, "Test-CA")
    a = make_leaf(tmp_path, "a.test", ca, san="a.test")
    b = make_leaf(tmp_path, "b.test", ca, san="b.test", key_format="sec1")
    port = free_port()
    proc = serve(f"""\
a.test:{port} {{
    tls {{
        provider manual
        cert {a[0]}
        key {a[1]}
    }}
}}
b.test:{port} {{
    tls {b[0]} {b[1]}
}}
""")
    wait_for_port(port, proc)
    for name in ("a.test", "b.test"):
        r = subprocess.run(["curl", "-sS", "--max-time", "10", "-o", "/dev/null", "-w",
                            "%{http_code} %{http_version}", "--cacert", str(ca[0]), "--resolve",
                            f"{name}:{port}:127.0.0.1", f"https://{name}:{port}/"],
                           capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        r = s_client(port, "-servername", name, "-CAfile", str(ca[0]), "-verify_return_error")
        assert f"CN = {name}" in (peer_subject(r) or ""), r.stdout + r.stderr
        assert "Verify return code: 0 (ok)" in r.stdout


def dated_leaf(tmp_path, name, ca, days_from, days_to):
    """A leaf for `name` from `ca`, valid between the two day offsets from now."""
    import datetime
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    issuer = x509.load_pem_x509_certificate(Path(ca[0]).read_bytes())
    issuer_key = serialization.load_pem_private_key(Path(ca[1]).read_bytes(), None)
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)]))
            .issuer_name(issuer.subject).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now + datetime.timedelta(days=days_from))
            .not_valid_after(now + datetime.timedelta(days=days_to))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName(name)]), critical=False)
            .sign(issuer_key, hashes.SHA256()))
    crt, pem = tmp_path / f"{name}.crt", tmp_path / f"{name}.key"
    crt.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    pem.write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                      serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
    return crt, pem


@pytest.mark.parametrize("days, state", [((-3, -1), "expired"), ((1, 3), "not valid yet")])
def test_a_manual_certificate_out_of_its_validity_is_warned_of(serve, tmp_path, days, state):
    ca = make_ca(tmp_path, "Test-CA")
    dated = dated_leaf(tmp_path, "dated.test", ca, *days)
    fine = make_leaf(tmp_path, "fine.test", ca, san="fine.test")
    port = free_port()
    proc = serve(f"dated.test:{port} {{\n    tls {dated[0]} {dated[1]}\n}}\n"
                 f"fine.test:{port} {{\n    tls {fine[0]} {fine[1]}\n}}\n")
    wait_for_port(port, proc)
    r = s_client(port, "-servername", "dated.test")
    assert "CN = dated.test" in (peer_subject(r) or ""), r.stdout + r.stderr
    proc.terminate()
    out = proc.communicate(timeout=30)[0]
    warned = [line for line in out.splitlines() if "The TLS certificate " in line]
    assert len(warned) == 1, out
    assert " WARN]" in warned[0] and f'for "dated.test" is {state}' in warned[0], warned


def test_a_tls_block_without_provider_uses_manual_in_validate_and_run(serve, tmp_path):
    ca = make_ca(tmp_path, "Test-CA")
    leaf = make_leaf(tmp_path, "a.test", ca, san="a.test")
    port = free_port()
    text = f"""\
a.test:{port} {{
    tls {{
        cert {leaf[0]}
        key {leaf[1]}
    }}
}}
"""
    conf = tmp_path / "check.conf"
    conf.write_text(text)
    checked = run("validate", "-c", str(conf))
    assert checked.returncode == 0, checked.stderr
    proc = serve(text)
    wait_for_port(port, proc)
    r = subprocess.run(["curl", "-sS", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}",
                        "--cacert", str(ca[0]), "--resolve", f"a.test:{port}:127.0.0.1",
                        f"https://a.test:{port}/"], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "404"


def test_static_files_whole_over_tls(serve, tmp_path):
    """Small files held in memory go out with their head in one TLS write; larger ones as a
    stream. Every size arrives whole over HTTP/1.1 and HTTP/2, on one connection each."""
    ca = make_ca(tmp_path, "Test-CA")
    leaf = make_leaf(tmp_path, "s.test", ca, san="s.test")
    root = tmp_path / "site"
    root.mkdir()
    sizes = {"one.bin": 1, "small.bin": 1000, "edge.bin": 16 * 1024, "held.bin": 30000,
             "big.bin": 300000}
    for name, size in sizes.items():
        (root / name).write_bytes(os.urandom(size))
    time.sleep(1.2)  # unchanged long enough to be held in memory
    port = free_port()
    proc = serve(f"""\
s.test:{port} {{
    root "{root}"
    compressed false
    tls {leaf[0]} {leaf[1]}
}}
""")
    wait_for_port(port, proc)
    for version in ("--http1.1", "--http2"):
        args = ["curl", "-sS", "--max-time", "20", version, "--cacert", str(ca[0]), "--resolve",
                f"s.test:{port}:127.0.0.1"]
        for name in sizes:
            out = tmp_path / f"out-{name}"
            # The same file three times on one connection: opened, then reused from memory.
            urls = [f"https://s.test:{port}/{name}"] * 3
            r = subprocess.run([*args, *sum((["-o", f"{out}{i}", u] for i, u in enumerate(urls)),
                                            [])], capture_output=True, text=True)
            assert r.returncode == 0, r.stderr
            for i in range(3):
                assert Path(f"{out}{i}").read_bytes() == (root / name).read_bytes(), (version, name)


def test_alpn_and_version_limits(serve, tmp_path):
    ca = make_ca(tmp_path, "Test-CA")
    leaf = make_leaf(tmp_path, "v.test", ca, san="v.test")
    port12, port13 = free_ports(2)
    proc = serve(f"""\
v.test:{port12} {{
    tls {{
        provider manual
        cert {leaf[0]}
        key {leaf[1]}
        max_version TLSv1.2
    }}
}}
v.test:{port13} {{
    tls {{
        provider manual
        cert {leaf[0]}
        key {leaf[1]}
        min_version TLSv1.3
    }}
}}
""")
    wait_for_port(port12, proc)
    wait_for_port(port13, proc)
    for alpn in ("h2", "http/1.1"):
        r = s_client(port13, "-servername", "v.test", "-alpn", alpn)
        assert f"ALPN protocol: {alpn}" in r.stdout, r.stdout + r.stderr
    assert "Protocol  : TLSv1.3" in s_client(port13, "-servername", "v.test").stdout
    assert s_client(port13, "-servername", "v.test", "-tls1_2").returncode != 0
    assert "Protocol  : TLSv1.2" in s_client(port12, "-servername", "v.test").stdout
    assert s_client(port12, "-servername", "v.test", "-tls1_3").returncode != 0


def test_cipher_suites_and_groups_follow_the_chosen_host(serve, tmp_path):
    # Hosts on one port with different suites and groups: each connection gets those of the
    # host its server name chose, whichever host a connection before it had.
    ca = make_ca(tmp_path, "Test-CA")
    leaves = {n: make_leaf(tmp_path, n, ca, san=n) for n in ("a.test", "b.test", "c.test")}
    port = free_port()
    proc = serve(f"""\
a.test:{port} {{
    tls {{
        cert {leaves["a.test"][0]}
        key {leaves["a.test"][1]}
        cipher_suite TLS_AES_128_GCM_SHA256
        ecdh_curve secp384r1
    }}
}}
b.test:{port} {{
    tls {{
        cert {leaves["b.test"][0]}
        key {leaves["b.test"][1]}
    }}
}}
c.test:{port} {{
    tls {{
        cert {leaves["c.test"][0]}
        key {leaves["c.test"][1]}
        cipher_suite TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256
        cipher_suite TLS_AES_128_GCM_SHA256
        ecdh_curve secp384r1
        ecdh_curve secp256r1
    }}
}}
""")
    wait_for_port(port, proc)
    cases = [
        # server name, extra client options, negotiated suite (None: refused), key exchange
        ("a.test", [], "TLS_AES_128_GCM_SHA256", "secp384r1"),
        ("b.test", [], "TLS_AES_256_GCM_SHA384", "prime256v1"),
        ("a.test", ["-ciphersuites", "TLS_AES_256_GCM_SHA384"], None, None),
        ("a.test", ["-groups", "P-256"], None, None),
        ("a.test", ["-tls1_2"], None, None),
        ("b.test", ["-tls1_2"], "ECDHE-ECDSA-AES256-GCM-SHA384", "prime256v1"),
        ("c.test", ["-tls1_2"], "ECDHE-ECDSA-AES128-GCM-SHA256", "secp384r1"),
        ("c.test", [], "TLS_AES_128_GCM_SHA256", "secp384r1"),
        ("c.test", ["-groups", "P-256"], "TLS_AES_128_GCM_SHA256", "prime256v1"),
        ("b.test", ["-ciphersuites", "TLS_AES_128_GCM_SHA256"], "TLS_AES_128_GCM_SHA256",
         "prime256v1"),
    ]
    for _ in range(2):
        for name, options, suite, group in cases:
            # The client's own offer is named: the group a server picks depends on the key
            # share the client sends first, and a machine's OpenSSL configuration can change
            # the client's default list.
            if "-groups" not in options:
                options = [*options, "-groups", "X25519:P-256:P-384"]
            r = s_client(port, "-servername", name, *options)
            seen = (name, options, r.stdout[-2000:] + r.stderr[-500:])
            if suite is None:
                assert r.returncode != 0 or "Cipher is (NONE)" in r.stdout, seen
                continue
            assert f"Cipher is {suite}" in r.stdout, seen
            assert f"Server Temp Key: ECDH, {group}," in r.stdout, seen
            assert "HTTP/1.1" in r.stdout, seen


def test_client_certificates_required_and_refused(serve, tmp_path):
    ca = make_ca(tmp_path, "Server-CA")
    leaf = make_leaf(tmp_path, "m.test", ca, san="m.test")
    client_ca = make_ca(tmp_path, "Client-CA")
    alice = make_leaf(tmp_path, "alice", client_ca, usage="clientAuth")
    stranger_ca = make_ca(tmp_path, "Stranger-CA")
    mallory = make_leaf(tmp_path, "mallory", stranger_ca, usage="clientAuth")
    port = free_port()
    proc = serve(f"""\
m.test:{port} {{
    tls {{
        provider manual
        cert {leaf[0]}
        key {leaf[1]}
        client_auth true
        client_auth_ca {client_ca[0]}
    }}
}}
""")
    wait_for_port(port, proc)

    def fetch(*extra):
        return subprocess.run(["curl", "-sS", "--max-time", "10", "-o", "/dev/null", "-w",
                               "%{http_code}", "--cacert", str(ca[0]), "--resolve",
                               f"m.test:{port}:127.0.0.1", *extra, f"https://m.test:{port}/"],
                              capture_output=True, text=True)

    ok = fetch("--cert", str(alice[0]), "--key", str(alice[1]))
    assert ok.returncode == 0 and ok.stdout.isdigit(), ok.stderr
    assert fetch().returncode != 0
    assert fetch("--cert", str(mallory[0]), "--key", str(mallory[1])).returncode != 0


MTLS_HOSTS = {
    # name: the `tls` block's client-certificate lines
    "open.test": "",
    "opt.test": "client_auth true\n        client_auth_required false\n"
                "        client_auth_ca {one}",
    "one.test": "client_auth true\n        client_auth_ca {one}",
    "also-one.test": "client_auth true\n        client_auth_ca {one}",
    "two.test": "client_auth true\n        client_auth_ca {two}",
}


@pytest.fixture
def mtls_site(serve, tmp_path):
    """One port whose hosts ask for client certificates in different ways, all under one
    certificate (so that clients may coalesce them); each host's /who names it. `tls_extra`
    goes into every host's `tls` block."""
    ca = make_ca(tmp_path, "Server-CA")
    names = list(MTLS_HOSTS)
    leaf = make_leaf(tmp_path, "site", ca, san=",DNS:".join(names))
    one = make_ca(tmp_path, "One-CA")
    two = make_ca(tmp_path, "Two-CA")
    clients = {"alice": make_leaf(tmp_path, "alice", one, usage="clientAuth"),
               "bob": make_leaf(tmp_path, "bob", two, usage="clientAuth")}
    port = free_port()

    def start(tls_extra=""):
        blocks = []
        for name, auth in MTLS_HOSTS.items():
            root = tmp_path / "roots" / name
            root.mkdir(parents=True, exist_ok=True)
            (root / "who").write_text(name)
            lines = auth.format(one=one[0], two=two[0])
            blocks.append(f"""\
{name}:{port} {{
    root "{root}"
    tls {{
        provider manual
        cert {leaf[0]}
        key {leaf[1]}
        {lines}
        {tls_extra}
    }}
}}
""")
        proc = serve("".join(blocks))
        wait_for_port(port, proc)
        return proc

    return start, port, ca, clients


MISDIRECTED = [
    # (server name, client certificate, Host, status)
    ("open.test", None, "one.test", 421),
    ("open.test", None, "opt.test", 200),
    ("opt.test", None, "one.test", 421),
    ("opt.test", "alice", "one.test", 200),
    ("opt.test", "alice", "two.test", 421),
    ("one.test", "alice", "two.test", 421),
    ("one.test", "alice", "also-one.test", 200),
    ("one.test", "alice", "open.test", 200),
    ("two.test", "bob", "one.test", 421),
    ("two.test", "bob", "opt.test", 421),
]


@pytest.mark.parametrize("version", ["--http1.1", "--http2"])
def test_misdirected_requests_to_hosts_that_check_client_certificates_another_way(
        mtls_site, version):
    """A client certificate checked by one host's authorities, or its absence, says nothing to a
    host that trusts other authorities or requires one: a request naming such a host on the
    connection gets 421, so that the client connects to it under its own name."""
    start, port, ca, clients = mtls_site
    start()
    for sni, client, host, status in MISDIRECTED:
        cert = ["--cert", str(clients[client][0]), "--key", str(clients[client][1])] \
            if client else []
        r = subprocess.run(["curl", "-sS", "--max-time", "10", version, "--cacert", str(ca[0]),
                            "--resolve", f"{sni}:{port}:127.0.0.1", *cert, "-H", f"Host: {host}",
                            "-w", " %{http_code}", f"https://{sni}:{port}/who"],
                           capture_output=True, text=True)
        assert r.returncode == 0, (sni, client, host, r.stderr)
        body, _, code = r.stdout.rpartition(" ")
        assert int(code) == status, (sni, client, host, r.stdout)
        if status == 200:
            assert body == host


POLICY_HOSTS = {
    # name: its `tls` block's policy lines
    "any.test": "",
    "only13.test": "min_version TLSv1.3",
    "only12.test": "max_version TLSv1.2",
    "aes128.test": "cipher_suite TLS_AES_128_GCM_SHA256\n"
                   "        cipher_suite TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
}

POLICY_CASES = [
    # (server name, curl's TLS options, Host, status)
    ("any.test", ["--tls-max", "1.2"], "only13.test", 421),
    ("any.test", ["--tlsv1.3"], "only13.test", 200),
    ("any.test", ["--tlsv1.3"], "only12.test", 421),
    ("any.test", ["--tls-max", "1.2"], "only12.test", 200),
    ("any.test", ["--tls13-ciphers", "TLS_AES_256_GCM_SHA384"], "aes128.test", 421),
    ("any.test", ["--tls-max", "1.2", "--ciphers", "ECDHE-ECDSA-AES256-GCM-SHA384"],
     "aes128.test", 421),
    ("any.test", ["--tls13-ciphers", "TLS_AES_128_GCM_SHA256"], "aes128.test", 200),
    ("only13.test", [], "any.test", 200),
]


@pytest.mark.parametrize("version", ["--http1.1", "--http2"])
def test_misdirected_requests_to_hosts_whose_tls_policy_refuses_the_connection(
        serve, tmp_path, version):
    """A host that limits protocol versions or cipher suites is not reached over a connection
    that another host's policy let through with what it refuses: such a request gets 421."""
    ca = make_ca(tmp_path, "Server-CA")
    leaf = make_leaf(tmp_path, "site", ca, san=",DNS:".join(POLICY_HOSTS))
    port = free_port()
    blocks = []
    for name, policy in POLICY_HOSTS.items():
        root = tmp_path / "roots" / name
        root.mkdir(parents=True)
        (root / "who").write_text(name)
        blocks.append(f"""\
{name}:{port} {{
    root "{root}"
    tls {{
        provider manual
        cert {leaf[0]}
        key {leaf[1]}
        {policy}
    }}
}}
""")
    proc = serve("".join(blocks))
    wait_for_port(port, proc)
    for sni, options, host, status in POLICY_CASES:
        r = subprocess.run(["curl", "-sS", "--max-time", "10", version, *options, "--cacert",
                            str(ca[0]), "--resolve", f"{sni}:{port}:127.0.0.1", "-H",
                            f"Host: {host}", "-w", " %{http_code}", f"https://{sni}:{port}/who"],
                           capture_output=True, text=True)
        assert r.returncode == 0, (sni, options, host, r.stderr)
        body, _, code = r.stdout.rpartition(" ")
        assert int(code) == status, (sni, options, host, r.stdout)
        if status == 200:
            assert body == host


RESUMPTION = [
    # (protocol version, extra `tls` lines for every host, extra s_client options)
    ("-tls1_2", "", ["-no_ticket"]),  # sessions by ID, in the cache every host shares
    ("-tls1_3", "ticket_keys {{\n            file {absent}\n            auto_rotate false\n"
                "        }}", []),  # stateful tickets
    ("-tls1_3", "ticket_keys {{\n            file {shared}\n        }}", []),  # one key file
    ("-tls1_2", "ticket_keys {{\n            file {shared}\n        }}", []),
]


@pytest.mark.parametrize("version,extra,options", RESUMPTION)
def test_a_session_resumes_only_under_the_client_authentication_it_was_made_with(
        mtls_site, tmp_path, version, extra, options):
    """A session made with a host that asks for no client certificate (or checks it against
    other authorities) does not resume with a host that requires one: the resumed handshake
    would skip the certificate check."""
    start, port, ca, clients = mtls_site
    start(extra.format(absent=tmp_path / "absent.bin", shared=tmp_path / "keys" / "t.bin"))
    session = tmp_path / "session.pem"

    def fetch(sni, *args):
        text = f"GET /who HTTP/1.1\r\nHost: {sni}\r\nConnection: close\r\n\r\n"
        return subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}",
                               "-servername", sni, "-ign_eof", version, *options, *args],
                              input=text, capture_output=True, text=True, timeout=30,
                              errors="replace")

    alice = ["-cert", str(clients["alice"][0]), "-key", str(clients["alice"][1])]
    bob = ["-cert", str(clients["bob"][0]), "-key", str(clients["bob"][1])]
    for made_with, tried, credentials in [("open.test", "one.test", []),
                                          ("opt.test", "one.test", []),
                                          ("two.test", "one.test", bob),
                                          ("one.test", "two.test", alice)]:
        first = fetch(made_with, "-sess_out", str(session), *credentials)
        assert "New, TLSv1." in first.stdout and made_with in first.stdout, first.stdout
        # The session does resume with its own host.
        again = fetch(made_with, "-sess_in", str(session))
        assert "Reused, TLSv1." in again.stdout, again.stdout
        other = fetch(tried, "-sess_in", str(session))
        assert "Reused, TLSv1." not in other.stdout, (made_with, tried, other.stdout)
        assert f"\n{tried}" not in other.stdout.replace("\r", ""), (made_with, tried, other.stdout)


def test_local_authority_serves_localhost_and_is_reused(serve, tmp_path):
    port = free_port()
    conf = f"localhost:{port} {{\n    tls {{\n        provider local\n    }}\n}}\n"
    proc = serve(conf)
    wait_for_port(port, proc)
    folder = tmp_path / "data" / "tarvex-local-tls"
    ca = folder / "ca.crt"
    assert ca.exists()
    assert (folder.stat().st_mode & 0o777) == 0o700
    assert (folder / "ca.key").stat().st_mode & 0o777 == 0o600
    r = subprocess.run(["curl", "-sS", "--max-time", "10", "-o", "/dev/null", "-w",
                        "%{http_code}", "--cacert", str(ca), "--resolve",
                        f"localhost:{port}:127.0.0.1", f"https://localhost:{port}/"],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    first = s_client(port, "-servername", "localhost", "-showcerts")
    assert "Tarvex Local Root CA" in first.stdout
    # A restart keeps the authority and the leaf.
    before = {p.name: p.read_bytes() for p in folder.iterdir()}
    serve.stop(proc)
    proc = serve(conf)
    wait_for_port(port, proc)
    assert {p.name: p.read_bytes() for p in folder.iterdir()} == before
    r = subprocess.run(["curl", "-sS", "--max-time", "10", "-o", "/dev/null", "--cacert", str(ca),
                        f"https://localhost:{port}/"], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr


def _drop_authority(folder, tmp_path):
    (folder / "ca.crt").unlink()
    (folder / "ca.key").unlink()


def _foreign_leaf_key(folder, tmp_path):
    for key in folder.glob("*.key"):
        if key.name != "ca.key":
            r = openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-out", str(key))
            assert r.returncode == 0, r.stderr


def _other_authority(folder, tmp_path):
    # Another authority's files, as a second process writing the folder would leave them.
    ca = make_ca(tmp_path, "Tarvex Local Root CA")
    (folder / "ca.crt").write_bytes(ca[0].read_bytes())
    r = openssl("pkcs8", "-topk8", "-nocrypt", "-in", str(ca[1]), "-out", str(folder / "ca.key"))
    assert r.returncode == 0, r.stderr
    (folder / "ca.key").chmod(0o600)


@pytest.mark.parametrize("damage", [_drop_authority, _foreign_leaf_key, _other_authority],
                         ids=["authority-made-again", "leaf-key-replaced", "authority-replaced"])
def test_a_cached_local_leaf_is_served_only_with_its_key_and_its_authority(serve, tmp_path,
                                                                           damage):
    port = free_port()
    conf = f"localhost:{port} {{\n    tls {{\n        provider local\n    }}\n}}\n"
    folder = tmp_path / "data" / "tarvex-local-tls"
    proc = serve(conf)
    wait_for_port(port, proc)
    serve.stop(proc)
    damage(folder, tmp_path)
    proc = serve(conf)
    wait_for_port(port, proc)
    # Whatever is served now verifies against the authority certificate in the folder.
    r = subprocess.run(["curl", "-sS", "--max-time", "10", "-o", "/dev/null", "-w",
                        "%{http_code}", "--cacert", str(folder / "ca.crt"),
                        f"https://localhost:{port}/"], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert (folder / "ca.key").stat().st_mode & 0o777 == 0o600


def test_local_authority_files_replace_links_instead_of_writing_through_them(serve, tmp_path):
    port = free_port()
    conf = f"localhost:{port} {{\n    tls {{\n        provider local\n    }}\n}}\n"
    folder = tmp_path / "data" / "tarvex-local-tls"
    proc = serve(conf)
    wait_for_port(port, proc)
    serve.stop(proc)
    for entry in folder.iterdir():
        entry.unlink()
    # A key name that leads to a file elsewhere: the new authority's key must not land in it.
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "ca.key").write_text("someone else's file\n")
    (folder / "ca.key").symlink_to(outside / "ca.key")
    proc = serve(conf)
    wait_for_port(port, proc)
    assert (outside / "ca.key").read_text() == "someone else's file\n"
    assert not (folder / "ca.key").is_symlink()
    assert (folder / "ca.key").stat().st_mode & 0o777 == 0o600
    r = subprocess.run(["curl", "-sS", "--max-time", "10", "-o", "/dev/null", "--cacert",
                        str(folder / "ca.crt"), f"https://localhost:{port}/"],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    # Nothing half written is left beside them.
    assert not [p.name for p in folder.iterdir() if p.name.startswith(".")]


def _key_of_another_authority(folder, tmp_path):
    ca = make_ca(tmp_path, "Tarvex Local Root CA")
    r = openssl("pkcs8", "-topk8", "-nocrypt", "-in", str(ca[1]), "-out", str(folder / "ca.key"))
    assert r.returncode == 0, r.stderr


def _certificate_of_another_authority(folder, tmp_path):
    ca = make_ca(tmp_path, "Tarvex Local Root CA")
    (folder / "ca.crt").write_bytes(ca[0].read_bytes())


def _certificate_lost(folder, tmp_path):
    (folder / "ca.crt").write_text("restored from a broken backup\n")


@pytest.mark.parametrize("tear, message", [
    (_key_of_another_authority, 'the key in "{folder}/ca.key" does not belong to the certificate '
                                'in "{folder}/ca.crt"'),
    (_certificate_of_another_authority, 'the key in "{folder}/ca.key" does not belong to the '
                                        'certificate in "{folder}/ca.crt"'),
    (_certificate_lost, '"{folder}/ca.crt" holds no certificate'),
], ids=["key-replaced", "certificate-replaced", "certificate-unreadable"])
def test_a_torn_local_authority_pair_is_refused_and_left_in_place(serve, tmp_path, tear, message):
    port = free_port()
    conf = f"localhost:{port} {{\n    tls {{\n        provider local\n    }}\n}}\n"
    folder = tmp_path / "data" / "tarvex-local-tls"
    proc = serve(conf)
    wait_for_port(port, proc)
    serve.stop(proc)
    tear(folder, tmp_path)
    # The host needs a new leaf, which only the authority can sign.
    for leaf in folder.iterdir():
        if not leaf.name.startswith("ca."):
            leaf.unlink()
    before = {p.name: p.read_bytes() for p in folder.iterdir()}
    (tmp_path / "tarvex.conf").write_text(conf)
    result = run("run", "-c", str(tmp_path / "tarvex.conf"), env=private_env(tmp_path))
    assert result.returncode != 0
    assert ("CA certificate generation failed: " + message.format(folder=folder)
            in result.stdout + result.stderr), result.stdout + result.stderr
    # The operator's files are neither used nor replaced by a new authority.
    assert {p.name: p.read_bytes() for p in folder.iterdir()} == before


def short_local_leaf(folder, seconds):
    """A leaf for localhost from the folder's authority, valid from now for `seconds`, put in
    the cache where the server finds it."""
    import datetime
    import ipaddress
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    ca_key = serialization.load_pem_private_key((folder / "ca.key").read_bytes(), None)
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.utcnow().replace(microsecond=0)
    names = [x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
             x509.IPAddress(ipaddress.ip_address("::1")), x509.DNSName("localhost")]
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Tarvex Local TLS")]))
            .issuer_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME,
                                                       "Tarvex Local Root CA")]))
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now).not_valid_after(now + datetime.timedelta(seconds=seconds))
            .add_extension(x509.SubjectAlternativeName(names), critical=False)
            .sign(ca_key, hashes.SHA256()))
    (folder / "564001b2567d05f0.crt").write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    (folder / "564001b2567d05f0.key").write_bytes(key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption()))
    return cert.serial_number


def test_a_local_leaf_is_renewed_in_the_running_server_before_it_expires(serve, tmp_path):
    port = free_port()
    conf = f"localhost:{port} {{\n    tls {{\n        provider local\n    }}\n}}\n"
    folder = tmp_path / "data" / "tarvex-local-tls"
    proc = serve(conf)
    wait_for_port(port, proc)
    serve.stop(proc)
    # Due halfway through its 30 seconds; the server is never reloaded.
    lifetime = 30
    placed = short_local_leaf(folder, lifetime)
    expires = time.monotonic() + lifetime
    proc = serve(conf)
    wait_for_port(port, proc)

    def serial_of(pem):
        x = subprocess.run(["openssl", "x509", "-noout", "-serial"], input=pem,
                           capture_output=True, text=True)
        return int(x.stdout.strip().split("=")[-1], 16) if x.returncode == 0 else None

    def served_serial():
        r = s_client(port, "-servername", "localhost", "-CAfile", str(folder / "ca.crt"),
                     "-verify_return_error")
        if r.returncode != 0:
            return None
        return serial_of(r.stdout[r.stdout.find("-----BEGIN CERTIFICATE-----"):])

    assert served_serial() == placed
    renewed = None
    while time.monotonic() < expires - 2 and renewed is None:
        serial = served_serial()
        if serial is not None and serial != placed:
            renewed = serial
        time.sleep(0.5)
    assert renewed is not None, proc.poll()
    # The new leaf is the one cached for the next start, and it lives the normal year.
    cached = folder / "564001b2567d05f0.crt"
    assert serial_of(cached.read_text()) == renewed
    end = openssl("x509", "-noout", "-checkend", str(300 * 86400), "-in", str(cached))
    assert end.returncode == 0, end.stdout
    assert proc.poll() is None


@pytest.mark.parametrize("variable", ["XDG_DATA_HOME", "HOME"])
def test_local_authority_folder_is_made_when_missing_and_kept_across_restarts(tmp_path, variable):
    port = free_port()
    conf = tmp_path / "tarvex.conf"
    conf.write_text(f"localhost:{port} {{\n    tls {{\n        provider local\n    }}\n}}\n")
    temp = tmp_path / "tmp"
    temp.mkdir()
    env = dict(os.environ, TMPDIR=str(temp))
    env.pop("XDG_DATA_HOME")
    if variable == "XDG_DATA_HOME":
        env["XDG_DATA_HOME"] = str(tmp_path / "fresh" / "share")
        folder = tmp_path / "fresh" / "share" / "tarvex-local-tls"
    else:
        env["HOME"] = str(tmp_path / "home")
        folder = tmp_path / "home" / ".local" / "share" / "tarvex-local-tls"
    authorities = []
    for _ in range(2):
        proc = subprocess.Popen([str(TARVEX), "run", "--config", str(conf)], cwd=tmp_path, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            wait_for_port(port, proc)
            r = subprocess.run(["curl", "-sS", "--max-time", "10", "-o", "/dev/null", "--cacert",
                                str(folder / "ca.crt"), f"https://localhost:{port}/"],
                               capture_output=True, text=True)
            assert r.returncode == 0, r.stderr
            assert (folder / "ca.key").stat().st_mode & 0o777 == 0o600
            authorities.append((folder / "ca.crt").read_bytes())
        finally:
            stop_process(proc)
    # Trusting ca.crt once is enough, and no key is left in a temporary folder.
    assert authorities[0] == authorities[1]
    assert list(temp.iterdir()) == []


@pytest.mark.parametrize("version", ["-tls1_3", "-tls1_2"])
def test_session_resumption_with_shared_ticket_keys(serve, tmp_path, version):
    ca = make_ca(tmp_path, "Test-CA")
    leaf = make_leaf(tmp_path, "r.test", ca, san="r.test")
    keys = tmp_path / "keys" / "tickets.bin"
    port = free_port()
    conf = f"""\
r.test:{port} {{
    tls {{
        provider manual
        cert {leaf[0]}
        key {leaf[1]}
        ticket_keys {{
            file {keys}
            auto_rotate true
        }}
    }}
}}
"""
    proc = serve(conf)
    wait_for_port(port, proc)
    assert keys.stat().st_size == 240 and keys.stat().st_mode & 0o777 == 0o600
    session = tmp_path / "session.pem"
    first = s_client(port, "-servername", "r.test", version, "-sess_out", str(session))
    assert first.returncode == 0, first.stderr
    assert "New, TLSv1." in first.stdout
    second = s_client(port, "-servername", "r.test", version, "-sess_in", str(session))
    assert "Reused, TLSv1." in second.stdout, second.stdout
    # Another server process with the same key file opens the same tickets.
    serve.stop(proc)
    proc = serve(conf)
    wait_for_port(port, proc)
    third = s_client(port, "-servername", "r.test", version, "-sess_in", str(session))
    assert "Reused, TLSv1." in third.stdout, third.stdout


def rotating_ticket_site(tmp_path, keys, interval):
    ca = make_ca(tmp_path, "Test-CA")
    leaf = make_leaf(tmp_path, "r.test", ca, san="r.test")
    port = free_port()
    return port, f"""\
r.test:{port} {{
    tls {{
        provider manual
        cert {leaf[0]}
        key {leaf[1]}
        ticket_keys {{
            file {keys}
            auto_rotate true
            rotation_interval {interval}
        }}
    }}
}}
"""


@pytest.mark.parametrize("version", ["-tls1_3", "-tls1_2"])
def test_a_ticket_outlives_one_rotation_and_not_two(serve, tmp_path, version):
    keys = tmp_path / "keys" / "tickets.bin"
    port, conf = rotating_ticket_site(tmp_path, keys, 2)
    proc = serve(conf)
    wait_for_port(port, proc)
    session = tmp_path / "session.pem"
    first = s_client(port, "-servername", "r.test", version, "-sess_out", str(session))
    assert "New, TLSv1." in first.stdout, first.stdout
    made = keys.read_bytes()
    # Rotations happen at the first ticket after they fall due, in whole seconds.
    time.sleep(3.5)
    once = s_client(port, "-servername", "r.test", version, "-sess_in", str(session))
    assert "Reused, TLSv1." in once.stdout, once.stdout
    rotated = keys.read_bytes()
    assert len(rotated) == 240 and rotated[80:] == made[:160]
    time.sleep(3.5)
    # Its key has gone: a full handshake, not a failed one.
    twice = s_client(port, "-servername", "r.test", version, "-sess_in", str(session))
    assert twice.returncode == 0, twice.stderr
    assert "New, TLSv1." in twice.stdout, twice.stdout
    assert "Verify return code" in twice.stdout
    serve.stop(proc)
    # No key material in what the server wrote.
    output = proc.stdout.read()
    import base64
    records = made + keys.read_bytes()
    for i in range(0, len(records), 16):
        chunk = records[i:i + 16]
        assert chunk.hex() not in output.lower() and base64.b64encode(chunk).decode() not in output


def test_a_key_file_turned_into_a_pipe_holds_up_no_handshake(serve, tmp_path):
    keys = tmp_path / "keys" / "tickets.bin"
    port, conf = rotating_ticket_site(tmp_path, keys, 1)
    proc = serve(conf)
    wait_for_port(port, proc)
    keys.unlink()
    os.mkfifo(keys)
    time.sleep(2.5)
    # The due rotation finds no file it can read, and goes on with a key of its own.
    for _ in range(3):
        r = s_client(port, "-servername", "r.test", "-tls1_3")
        assert r.returncode == 0 and "New, TLSv1.3" in r.stdout, (r.stdout, r.stderr)
    assert proc.poll() is None
    serve.stop(proc)


def _record(seed):
    return bytes([seed]) * 16 + bytes([seed + 1]) * 32 + bytes([seed + 2]) * 32


@pytest.mark.parametrize("content, messages", [
    (b"\x01" * 81, ["Invalid ticket keys file: TLS ticket key file size (81) is not a multiple "
                     "of 80 bytes"]),
    (b"", ["Invalid ticket keys file: TLS ticket key file is empty"]),
    (b"\0" * 80, ["Failed to load ticket keys: No valid ticket keys found in file"]),
    (b"".join(_record(i) for i in range(1, 6)),
     ["TLS ticket key file contains 5 keys, but only the first 3 will be used."] * 2
     + ["Loaded 3 ticket keys from "]),
    (_record(1) * 820, ["Failed to load ticket keys: TLS ticket key file is too large (65600 "
                        "bytes, at most 65536)"]),
], ids=["short", "empty", "no-key", "long", "not-a-key-file"])
def test_an_odd_ticket_key_file_is_named_and_handshakes_go_on(serve, tmp_path, content,
                                                              messages):
    keys = tmp_path / "tickets.bin"
    keys.write_bytes(content)
    port, conf = rotating_ticket_site(tmp_path, keys, 3600)
    proc = serve(conf)
    wait_for_port(port, proc)
    r = s_client(port, "-servername", "r.test")
    assert r.returncode == 0 and "Verify return code" in r.stdout, r.stderr
    serve.stop(proc)
    output = proc.stdout.read()
    for message in set(messages):
        assert output.count(message) == messages.count(message), output
    # The operator's file is not rewritten by a server that could not use it.
    assert keys.read_bytes() == content


@pytest.mark.parametrize("with_file", [True, False], ids=["key-file", "built-in"])
def test_a_reload_resumes_sessions_of_a_key_file_and_not_of_built_in_keys(serve, tmp_path,
                                                                           with_file):
    keys = tmp_path / "keys" / "tickets.bin"
    port, conf = rotating_ticket_site(tmp_path, keys, 3600)
    if not with_file:
        conf = conf.replace(conf[conf.index("        ticket_keys"):conf.index("    }\n}")], "")
    proc = serve(conf)
    wait_for_port(port, proc)
    session = tmp_path / "session.pem"
    s_client(port, "-servername", "r.test", "-sess_out", str(session))
    proc.send_signal(signal.SIGHUP)
    # The reload is seen once the new generation serves; give it a moment.
    time.sleep(2)
    again = s_client(port, "-servername", "r.test", "-sess_in", str(session))
    assert again.returncode == 0, again.stderr
    assert ("Reused, TLSv1." in again.stdout) == with_file, again.stdout
    assert ("New, TLSv1." in again.stdout) != with_file, again.stdout


@pytest.mark.parametrize("version,tickets", [("-tls1_2", True), ("-tls1_3", False)])
def test_sessions_by_id_resume_on_any_thread(serve, tmp_path, version, tickets):
    """Sessions kept by the server (TLS 1.2 clients without tickets, TLS 1.3 stateful tickets
    of a host without ticket keys) resume whichever of the server's threads takes the next
    connection: each connection may land on another thread."""
    ca = make_ca(tmp_path, "Test-CA")
    leaf = make_leaf(tmp_path, "r.test", ca, san="r.test")
    port = free_port()
    no_tickets = "" if tickets else f"""
        ticket_keys {{
            file {tmp_path / "absent.bin"}
            auto_rotate false
        }}"""
    conf = f"""\
{{
    runtime {{
        cpu_affinity 0 1 2 3
    }}
}}
r.test:{port} {{
    tls {{
        provider manual
        cert {leaf[0]}
        key {leaf[1]}{no_tickets}
    }}
}}
"""
    proc = serve(conf)
    wait_for_port(port, proc)
    session = tmp_path / "session.pem"
    first = s_client(port, "-servername", "r.test", version, "-no_ticket", "-sess_out",
                     str(session))
    assert first.returncode == 0, first.stderr
    assert "New, TLSv1." in first.stdout
    for _ in range(12):
        again = s_client(port, "-servername", "r.test", version, "-sess_in", str(session))
        assert "Reused, TLSv1." in again.stdout, again.stdout


# ---------------------------------------------------------------------------------------------
# OCSP stapling: a certificate that carries a response staples it for clients that ask.

FIXTURE = BUILD / "bin" / "tarvex-http-fixture"


def ocsp_response(tmp_path, ca, leaf, status):
    """A response signed by `ca` that tells `status` ("good" or "revoked") for `leaf`, made by
    `openssl ocsp` from an index file."""
    serial = openssl("x509", "-in", str(leaf[0]), "-noout", "-serial").stdout.strip()
    serial = serial.split("=", 1)[1]
    end = openssl("x509", "-in", str(leaf[0]), "-noout", "-enddate").stdout.strip()
    expiry = time.strftime("%y%m%d%H%M%SZ",
                           time.strptime(end.split("=", 1)[1], "%b %d %H:%M:%S %Y %Z"))
    revoked = time.strftime("%y%m%d%H%M%SZ", time.gmtime(time.time() - 3600))
    index = tmp_path / f"{leaf[0].stem}.index"
    if status == "good":
        index.write_text(f"V\t{expiry}\t\t{serial}\tunknown\t/CN={leaf[0].stem}\n")
    else:
        index.write_text(f"R\t{expiry}\t{revoked}\t{serial}\tunknown\t/CN={leaf[0].stem}\n")
    out = tmp_path / f"{leaf[0].stem}.ocsp.der"
    r = openssl("ocsp", "-index", str(index), "-rsigner", str(ca[0]), "-rkey", str(ca[1]),
                "-CA", str(ca[0]), "-issuer", str(ca[0]), "-cert", str(leaf[0]), "-respout",
                str(out), "-ndays", "1")
    assert r.returncode == 0 and out.stat().st_size > 0, r.stderr
    return out, serial


@pytest.fixture
def fixture_server():
    procs = []

    def start(*args):
        port = free_port()
        proc = subprocess.Popen([str(FIXTURE), "--port", str(port), "--threads", "2", "--listen",
                                 "127.0.0.1", *args], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        procs.append(proc)
        seen = ""
        while not (line := proc.stdout.readline()).startswith("READY"):
            seen += line
            if not line:
                raise RuntimeError("fixture did not start: " + seen)
        return port

    yield start
    for p in procs:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            p.wait(10)


@pytest.mark.parametrize("version", ["-tls1_3", "-tls1_2"])
def test_ocsp_responses_are_stapled_per_certificate(fixture_server, tmp_path, version):
    ca = make_ca(tmp_path, "OCSP-CA")
    good = make_leaf(tmp_path, "good.test", ca, san="good.test")
    revoked = make_leaf(tmp_path, "revoked.test", ca, san="revoked.test")
    plain = make_leaf(tmp_path, "plain.test", ca, san="plain.test")
    good_response, good_serial = ocsp_response(tmp_path, ca, good, "good")
    revoked_response, revoked_serial = ocsp_response(tmp_path, ca, revoked, "revoked")
    port = fixture_server(
        "--tls-host", f"good.test={good[0]},{good[1]}", "--tls-ocsp", f"good.test={good_response}",
        "--tls-host", f"revoked.test={revoked[0]},{revoked[1]}",
        "--tls-ocsp", f"revoked.test={revoked_response}",
        "--tls-host", f"plain.test={plain[0]},{plain[1]}")

    def stapled(name):
        r = s_client(port, "-servername", name, "-status", version, "-CAfile", str(ca[0]))
        assert r.returncode == 0 and "HTTP/1.1 200" in r.stdout, r.stdout + r.stderr
        return r.stdout

    for name, serial, status in (("good.test", good_serial, "good"),
                                 ("revoked.test", revoked_serial, "revoked")):
        out = stapled(name)
        assert "OCSP Response Status: successful (0x0)" in out, out
        assert f"Serial Number: {serial}" in out
        assert f"Cert Status: {status}" in out
    assert "OCSP response: no response sent" in stapled("plain.test")
    # A client that does not ask gets nothing stapled, and the handshake is unchanged.
    r = s_client(port, "-servername", "good.test", version)
    assert r.returncode == 0 and "HTTP/1.1 200" in r.stdout
    assert "OCSP response" not in r.stdout



# Sends the first flight of a TLS 1.3 client (P-256, the server's first group: no retry) on new
# connections from several threads, for the given seconds: the server signs a handshake for
# each, and closes it when it finds the client gone.
FLOOD = """
import socket, ssl, sys, threading, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
context = ssl._create_unverified_context()
context.minimum_version = ssl.TLSVersion.TLSv1_3
context.set_ecdh_curve("prime256v1")
incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
tls = context.wrap_bio(incoming, outgoing, server_hostname="f.test")
try:
    tls.do_handshake()
except ssl.SSLWantReadError:
    pass
hello = outgoing.read()
end = time.monotonic() + seconds
def flood():
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
                s.sendall(hello)
        except OSError:
            pass
threads = [threading.Thread(target=flood) for _ in range(6)]
for t in threads:
    t.start()
for t in threads:
    t.join()
"""


def test_connections_keep_being_served_while_new_ones_keep_arriving(serve, tmp_path):
    """A one-thread server under a flood of new connections, more than it can take: the
    connection that is already open still gets its answer while the flood goes on (before,
    the thread kept accepting as long as connections were waiting, and served nothing else)."""
    import socket
    import ssl
    import sys
    ca = make_ca(tmp_path, "Flood-CA")
    leaf = make_leaf(tmp_path, "f.test", ca, san="f.test")
    (tmp_path / "site").mkdir()
    (tmp_path / "site" / "index.html").write_text("still here")
    port = free_port()
    proc = serve(f"""\
{{
    runtime {{
        cpu_affinity 0
    }}
}}
f.test:{port} {{
    root "{tmp_path / 'site'}"
    tls {{
        cert "{leaf[0]}"
        key "{leaf[1]}"
        ocsp false
    }}
}}
""")
    wait_for_port(port, proc)
    context = ssl.create_default_context(cafile=str(ca[0]))
    held = context.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10),
                               server_hostname="f.test")
    flood_seconds = 8
    flooders = [subprocess.Popen([sys.executable, "-c", FLOOD, str(port), str(flood_seconds)])
                for _ in range(3)]
    try:
        time.sleep(1.5)  # the queue of incoming connections is full by now
        started = time.monotonic()
        held.sendall(b"GET / HTTP/1.1\r\nHost: f.test\r\nConnection: close\r\n\r\n")
        answer = b""
        held.settimeout(flood_seconds + 5)
        try:
            while chunk := held.recv(4096):
                answer += chunk
        except (socket.timeout, ssl.SSLError):
            pass
        waited = time.monotonic() - started
    finally:
        for f in flooders:
            f.wait(timeout=flood_seconds + 10)
        held.close()
    assert answer.startswith(b"HTTP/1.1 200") and answer.endswith(b"still here"), answer
    # Answered while the flood went on, not once it was over.
    assert waited < 3, waited


# ---------------------------------------------------------------------------------------------
# Large transfers over TLS: bodies far larger than the socket buffers, read and written by a
# client that keeps up, so that most reads and writes of the TLS stream are done at once.

import hashlib
import http.server
import threading

MIB = 1024 * 1024


def make_large_file(path, size):
    """A sparse file of `size` bytes with a block of random bytes and its index at every MiB,
    so that a body that lost, doubled or reordered records does not match. Returns its digest."""
    with open(path, "wb") as f:
        f.truncate(size)
        for i in range(0, size, MIB):
            f.seek(i)
            f.write(i.to_bytes(8, "big") + os.urandom(4096))
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(4 * MIB):
            digest.update(chunk)
    return digest.hexdigest()


def curl_digest(*args, timeout=120):
    """Runs curl with the body on its standard output: exit code, body length and digest,
    and its error text."""
    proc = subprocess.Popen(["curl", "-sS", "--max-time", str(timeout), *args, "-o", "-"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    digest, length = hashlib.sha256(), 0
    while chunk := proc.stdout.read(MIB):
        digest.update(chunk)
        length += len(chunk)
    error = proc.stderr.read().decode(errors="replace")
    return proc.wait(), length, digest.hexdigest(), error


@pytest.fixture(scope="module")
def large_site(tmp_path_factory):
    d = tmp_path_factory.mktemp("large")
    ca = make_ca(d, "Large-CA")
    leaf = make_leaf(d, "l.test", ca, san="l.test")
    (d / "site").mkdir()
    sizes = {"200m.bin": 200 * MIB, "20m.bin": 20 * MIB}
    digests = {name: make_large_file(d / "site" / name, size) for name, size in sizes.items()}
    return d, ca, leaf, sizes, digests


def alive(proc, port, ca, name):
    """The server still runs and answers a new connection."""
    assert proc.poll() is None, "the server ended"
    r = subprocess.run(["curl", "-sS", "--max-time", "10", "-o", "/dev/null", "-w",
                        "%{http_code}", "--cacert", str(ca[0]), "--resolve",
                        f"{name}:{port}:127.0.0.1", f"https://{name}:{port}/none"],
                       capture_output=True, text=True)
    assert r.stdout == "404", r.stderr


@pytest.mark.parametrize("version", ["--http1.1", "--http2"], ids=["http1", "http2"])
def test_http1_and_http2_file_of_200_mb_over_tls(serve, large_site, version):
    d, ca, leaf, sizes, digests = large_site
    port = free_port()
    proc = serve(f"""\
l.test:{port} {{
    root "{d / 'site'}"
    compressed false
    tls {leaf[0]} {leaf[1]}
}}
""")
    wait_for_port(port, proc)
    code, length, digest, error = curl_digest(
        version, "--cacert", str(ca[0]), "--resolve", f"l.test:{port}:127.0.0.1",
        f"https://l.test:{port}/200m.bin")
    assert code == 0, error
    assert (length, digest) == (sizes["200m.bin"], digests["200m.bin"])
    alive(proc, port, ca, "l.test")


class DigestingBackend(http.server.BaseHTTPRequestHandler):
    """Answers a POST with the length and digest of the body it read."""
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        digest, length = hashlib.sha256(), 0
        remaining = int(self.headers.get("content-length", "0"))
        while remaining > 0:
            chunk = self.rfile.read(min(remaining, MIB))
            if not chunk:
                break
            digest.update(chunk)
            length += len(chunk)
            remaining -= len(chunk)
        body = f"{length} {digest.hexdigest()}".encode()
        self.send_response(200)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture
def proxied(serve, large_site):
    """A TLS host whose /upload goes to a back end that digests what it reads, and everything
    else to a static host of the same server."""
    d, ca, leaf, sizes, digests = large_site
    uploads = http.server.ThreadingHTTPServer(("127.0.0.1", free_port()), DigestingBackend)
    threading.Thread(target=uploads.serve_forever, daemon=True).start()
    port, static = free_ports(2)
    proc = serve(f"""\
127.0.0.1:{static} {{
    root "{d / 'site'}"
    compressed false
}}
l.test:{port} {{
    tls {leaf[0]} {leaf[1]}
    location /upload {{
        proxy "http://127.0.0.1:{uploads.server_address[1]}"
    }}
    proxy "http://127.0.0.1:{static}"
}}
""")
    wait_for_port(port, proc)
    wait_for_port(static, proc)
    yield proc, port, ["--cacert", str(ca[0]), "--resolve", f"l.test:{port}:127.0.0.1"]
    uploads.shutdown()
    uploads.server_close()


def test_http1_and_http2_proxied_answer_of_20_mb_over_tls(proxied, large_site):
    proc, port, client = proxied
    d, ca, leaf, sizes, digests = large_site
    for version in ("--http1.1", "--http2"):
        for _ in range(3):
            code, length, digest, error = curl_digest(version, *client,
                                                      f"https://l.test:{port}/20m.bin")
            assert code == 0, (version, error)
            assert (length, digest) == (sizes["20m.bin"], digests["20m.bin"]), version
    alive(proc, port, ca, "l.test")


def test_http1_and_http2_upload_of_100_mb_to_a_proxied_location_over_tls(proxied, large_site,
                                                                          tmp_path):
    proc, port, client = proxied
    ca = large_site[1]
    upload = tmp_path / "upload.bin"
    expected = make_large_file(upload, 100 * MIB)
    for version in ("--http1.1", "--http2"):
        r = subprocess.run(["curl", "-sS", "--max-time", "120", version, *client,
                            "-H", "Content-Type: application/octet-stream",
                            "--data-binary", f"@{upload}", f"https://l.test:{port}/upload"],
                           capture_output=True, text=True)
        assert r.returncode == 0, (version, r.stderr)
        assert r.stdout == f"{100 * MIB} {expected}", version
    alive(proc, port, ca, "l.test")
