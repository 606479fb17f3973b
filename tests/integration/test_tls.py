"""Black-box tests of the TLS settings and certificate providers through the `tarvex`
program: validation messages and best-practice advisories of `tls` blocks."""

import json
import os
import subprocess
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
    conf = tmp_path / "t.conf"
    conf.write_text(ADVISED)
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
