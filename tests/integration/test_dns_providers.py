"""Black-box tests of the DNS record providers as an `acme` block's `dns` sub-block names them:
`validate` and `doctor` report the settings each kind needs, secrets written in plain text and
settings no kind knows."""

import json
import os
import subprocess
from pathlib import Path

import pytest

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
TARVEX = BUILD / "bin" / "tarvex"


def check(tmp_path, dns_lines, command="validate"):
    """Runs `command` on a host whose ACME block has a `dns` block of `dns_lines` (starting at
    line 6 of the file); the exit code and the diagnostics."""
    conf = tmp_path / "t.conf"
    body = "\n".join("            " + line for line in dns_lines)
    conf.write_text(
        "example.com:8443 {\n"
        "    tls {\n"
        "        provider acme\n"
        "        challenge dns-01\n"
        "        dns {\n"
        f"{body}\n"
        "        }\n"
        "    }\n"
        "}\n"
    )
    r = subprocess.run([str(TARVEX), command, "--json", "-c", str(conf)], capture_output=True, text=True,
                       timeout=60, env=dict(os.environ, XDG_DATA_HOME=str(tmp_path)))
    doc = json.loads(r.stdout)
    return r.returncode, [(d["kind"], d["message"], d["span"]["line"] if d.get("span") else None)
                          for d in doc["diagnostics"]]


FAILURES = [
    (["provider cloudflare"], "Missing or invalid directive 'api_key' for 'cloudflare' DNS provider", None),
    (["provider dnsimple", 'oauth_token "{{env.DNSIMPLE_TOKEN}}"', "account_id 42"],
     "Missing or invalid directive 'account_id' for 'dnsimple' DNS provider", 8),
    (["provider ovh", 'application_key "{{env.A}}"', 'application_secret "{{env.B}}"',
      'consumer_key "{{env.C}}"', "endpoint ovh-us"],
     "Invalid value 'ovh-us' for directive 'endpoint' in 'ovh' DNS provider: must be one of 'ovh-eu', "
     "'ovh-ca', 'kimsufi-eu', 'kimsufi-ca', 'soyoustart-eu', 'soyoustart-ca'", 10),
    (["provider rfc2136", "server udp://127.0.0.1:53", "key_name acme", 'key_secret "{{env.S}}"',
      "key_algorithm HMAC-MD5"],
     "Invalid value 'HMAC-MD5' for directive 'key_algorithm' in 'rfc2136' DNS provider: must be one of "
     "'HMAC-SHA256', 'HMAC-SHA384', 'HMAC-SHA512'", 10),
    (["provider Cloudflare", 'api_key "{{env.CF}}"'], "`dns` provider not found: Cloudflare", None),
    (["provider command"], "Missing or invalid `command` for 'command' DNS provider", None),
]


@pytest.mark.parametrize("lines,message,line", FAILURES)
def test_validate_reports_the_first_missing_or_invalid_setting(tmp_path, lines, message, line):
    code, diagnostics = check(tmp_path, lines)
    assert code == 1, diagnostics
    errors = [(m, at) for kind, m, at in diagnostics if kind == "Invalid configuration"]
    assert errors[0][0] == message, diagnostics
    if line is not None:
        assert errors[0][1] == line, diagnostics


def test_doctor_flags_plain_secrets_and_unused_settings(tmp_path):
    code, diagnostics = check(tmp_path, [
        "provider cloudflare",
        "api_key plain-text-key",
        'token "{{env.CF_TOKEN}}"',
        "zone_hint example.com",
    ], command="doctor")
    advice = [(m.split("`")[1], at) for kind, m, at in diagnostics if kind == "Best practice violation"
              and "DNS provider secret" in m]
    assert advice == [("api_key", 7)], diagnostics
    unknown = [m for kind, m, _ in diagnostics if kind == "Unknown directive"]
    assert any("`zone_hint` is unused" in m for m in unknown), diagnostics
    assert not any("`token`" in m for m in unknown if "unused" not in m)
    # The secret itself is never shown.
    assert all("plain-text-key" not in m for _, m, _ in diagnostics)


def test_every_kind_validates_when_complete_and_the_algorithm_in_any_case(tmp_path):
    env = lambda n: f'"{{{{env.{n}}}}}"'
    complete = {
        "bunny": ["api_key " + env("K")],
        "cloudflare": ["api_key " + env("K")],
        "desec": ["auth_token " + env("K")],
        "digitalocean": ["auth_token " + env("K")],
        "dnsimple": ["oauth_token " + env("K"), 'account_id "1010"'],
        "googlecloud": ["service_account_json " + env("K"), "project_id p", "managed_zone z",
                        "private_zone true", "impersonate_service_account a@b"],
        "ovh": ["application_key " + env("A"), "application_secret " + env("B"), "consumer_key " + env("C"),
                "endpoint kimsufi-ca"],
        "porkbun": ["api_key " + env("A"), "secret_key " + env("B")],
        "rfc2136": ["server udp://127.0.0.1:53", "key_name acme", "key_secret c2VjcmV0",
                    "key_algorithm hmac-sha512"],
        "route53": ["access_key_id " + env("A"), "secret_access_key " + env("B"), "region eu-west-1",
                    "hosted_zone_id Z1", "private_zone_only true", "endpoint https://r53.example"],
        "spaceship": ["api_key " + env("A"), "api_secret " + env("B")],
        "command": ["command /usr/local/bin/dns-hook", "min_ttl 120"],
    }
    for kind, lines in complete.items():
        code, diagnostics = check(tmp_path, ["provider " + kind] + lines, command="doctor")
        assert code == 0, (kind, diagnostics)
        dns = [d for d in diagnostics if "DNS" in d[1] or "unused" in d[1] or "PATH" in d[1]]
        assert dns == [], (kind, diagnostics)


def test_a_command_outside_an_absolute_path_gets_advice(tmp_path):
    code, diagnostics = check(tmp_path, ["provider command", "command dns-hook"], command="doctor")
    assert code == 0, diagnostics
    assert any(kind == "Best practice violation" and "prefer an absolute, trusted path" in m
               for kind, m, _ in diagnostics), diagnostics


STANDIN_HOSTS = ("api.bunny.net api.cloudflare.com desec.io api.digitalocean.com api.dnsimple.com "
                 "dns.googleapis.com iamcredentials.googleapis.com oauth2.googleapis.com eu.api.ovh.com "
                 "api.porkbun.com route53.amazonaws.com spaceship.dev")


def env(name):
    return f'"{{{{env.{name}}}}}"'


# Each hosted kind's `dns` settings (secrets through the environment) and the credentials its
# stand-in checks.
API_KINDS = {
    "cloudflare": ["api_key " + env("SECRET_A")],
    "digitalocean": ["auth_token " + env("SECRET_A")],
    "dnsimple": ["oauth_token " + env("SECRET_A"), 'account_id "1010"'],
    "bunny": ["api_key " + env("SECRET_A")],
    "desec": ["auth_token " + env("SECRET_A")],
    "porkbun": ["api_key " + env("SECRET_A"), "secret_key " + env("SECRET_B")],
    "spaceship": ["api_key " + env("SECRET_A"), "api_secret " + env("SECRET_B")],
    "ovh": ["application_key " + env("SECRET_A"), "application_secret " + env("SECRET_B"),
            "consumer_key " + env("SECRET_C"), "endpoint ovh-eu"],
    "route53": ["access_key_id " + env("SECRET_A"), "secret_access_key " + env("SECRET_B"),
                "session_token " + env("SECRET_C")],
    "googlecloud": ["service_account_json " + env("GOOGLE_ACCOUNT"), "project_id test-project",
                    "impersonate_service_account deployer@test-project.iam.gserviceaccount.com"],
}
SECRETS = {"SECRET_A": "secret-a-1", "SECRET_B": "secret-b-2", "SECRET_C": "secret-c-3"}


def standin_credentials(public_key):
    a, b, c = SECRETS["SECRET_A"], SECRETS["SECRET_B"], SECRETS["SECRET_C"]
    return {
        "cloudflare": a, "digitalocean": a, "dnsimple": [a, "1010"], "bunny": a, "desec": a,
        "porkbun": [a, b], "spaceship": [a, b], "ovh": [a, b, c], "route53": [a, b, "us-east-1"],
        "route53_session_token": c,
        "googlecloud": {"email": "dns@test-project.iam.gserviceaccount.com", "public_key": public_key,
                        "token_uri": "https://oauth2.googleapis.com/token", "project": "test-project",
                        "impersonate": "deployer@test-project.iam.gserviceaccount.com"},
    }


@pytest.mark.parametrize("kind", ["rfc2136"] + list(API_KINDS))
def test_dns01_issuance_through_an_api_kind(request, tmp_path, kind):
    """A certificate from pebble by DNS-01, the TXT record written by the `rfc2136` client to bind9
    directly, or by a hosted kind's client to its stand-in (reached under the service's public host
    name), which copies it to bind9. bind9 is the namespace's resolver on 127.0.0.1:53, for tarvex's
    zone lookups and propagation check as for pebble's validation."""
    import shutil
    import time

    from bind9_peer import Zone, dig, rerun_in_namespace, start_bind9, tsig_key
    from support import free_ports, stop_process
    from test_acme import LISTEN, Pebble, acme_host, run_server, wait_for_leaf, write_config

    if shutil.which("pebble") is None:
        pytest.skip("pebble not installed")
    if rerun_in_namespace(request, tmp_path, hosts=f"127.0.0.1 localhost {STANDIN_HOSTS}\n"):
        return
    key = tsig_key(tmp_path, "acme-key", "hmac-sha256")
    named = start_bind9(tmp_path / "named", {"example.test": Zone()}, [key], port=53)
    standin = None
    environment = dict(SECRETS, TSIG_SECRET=key.secret)
    try:
        if kind != "rfc2136":
            folder = tmp_path / "standin"
            folder.mkdir()
            subprocess.run(["openssl", "genrsa", "-out", str(folder / "sa.key"), "2048"], check=True,
                           capture_output=True)
            public = subprocess.run(["openssl", "rsa", "-in", str(folder / "sa.key"), "-pubout"], check=True,
                                    capture_output=True, text=True).stdout
            environment["GOOGLE_ACCOUNT"] = json.dumps({
                "type": "service_account", "client_email": "dns@test-project.iam.gserviceaccount.com",
                "private_key": (folder / "sa.key").read_text(),
                "token_uri": "https://oauth2.googleapis.com/token"})
            (folder / "config.json").write_text(json.dumps({
                "zone": "example.test",
                "nsupdate": {"server": "127.0.0.1", "port": 53, "key": key.nsupdate_arg()},
                "credentials": standin_credentials(public)}))
            standin = subprocess.Popen(
                ["/usr/bin/python3", str(Path(__file__).parent / "dns_api_standin.py"), "--folder", str(folder),
                 "--port", "443", "--config", str(folder / "config.json")])
            end = time.monotonic() + 30
            while not (folder / "ready").exists():
                assert time.monotonic() < end and standin.poll() is None, "the stand-in did not start"
                time.sleep(0.05)
            settings = [f"provider {kind}"] + API_KINDS[kind]
        else:
            settings = ["provider rfc2136", "server udp://127.0.0.1:53", f"key_name {key.name}",
                        "key_secret " + env("TSIG_SECRET"), "key_algorithm hmac-sha256"]
        provider = "\n            ".join(settings)
        _, tls_port = free_ports(2)
        pebble = Pebble(tmp_path, free_ports(1)[0], tls_port, dns_server="127.0.0.1:53")
        try:
            if standin is not None:
                # tarvex trusts pebble's listener and the stand-in's CA.
                bundle = tmp_path / "trust.pem"
                bundle.write_text(Path(pebble.ca).read_text() + (tmp_path / "standin" / "ca.pem").read_text())
                pebble.ca = bundle
            conf = write_config(tmp_path, "tarvex.conf", LISTEN + acme_host(
                "www.example.test", tls_port, tmp_path, pebble,
                f"challenge dns-01\n        dns {{\n            {provider}\n        }}"))
            proc = run_server(tmp_path, pebble, conf, tls_port, env=environment)
            try:
                wait_for_leaf(tls_port, pebble.root(tmp_path), proc, tmp_path, servername="www.example.test",
                              timeout=120)
            finally:
                stop_process(proc)
        finally:
            pebble.stop()
        # The record is gone once the certificate is installed.
        assert dig(named, "_acme-challenge.www.example.test", "TXT") == []
        if standin is not None:
            requests = (tmp_path / "standin" / "requests.log").read_text()
            assert f" {kind} " in requests, requests
            assert " 401" not in requests and " 403" not in requests, requests
        log = (tmp_path / "tarvex.log").read_text()
        assert all(secret not in log for secret in environment.values()), log
    finally:
        if standin is not None:
            standin.terminate()
            standin.wait()
        named.stop()
