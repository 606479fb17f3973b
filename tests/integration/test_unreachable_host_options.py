"""Black-box tests of `http` options that a host block may hold but that no connection of its
port can pick up: the server accepts them and says, with the directive's position, that they
have no effect; the same options where they do apply are used and not warned about."""

import os
import subprocess
import time
from pathlib import Path

from support import free_ports, wait_for_port

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
TARVEX = BUILD / "bin" / "tarvex"


def run_briefly(tmp_path, text, ports):
    conf = tmp_path / "tarvex.conf"
    conf.write_text(text)
    proc = subprocess.Popen([str(TARVEX), "run", "-c", str(conf)], cwd=tmp_path,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        for port in ports:
            wait_for_port(port, proc)
        h2c = {}
        for port in ports:
            r = subprocess.run(["curl", "-sS", "--max-time", "10", "--http2-prior-knowledge",
                                "-o", "/dev/null", "-w", "%{http_version}",
                                f"http://127.0.0.1:{port}/"], capture_output=True, text=True)
            h2c[port] = r.stdout
    finally:
        proc.terminate()
        output, _ = proc.communicate(timeout=30)
    assert proc.returncode == 0, output
    return conf, output, h2c


def warnings_of(output):
    return [line for line in output.splitlines() if "WARN]" in line and "has no effect" in line]


def test_connection_options_of_a_named_host_on_a_plain_port_are_reported(tmp_path):
    named, addressed = free_ports(2)
    text = (f"localhost:{named} {{\n"
            "    http {\n"
            "        protocols h2c\n"
            "        trace {\n"
            "            generate false\n"
            "        }\n"
            "    }\n"
            "}\n"
            f"127.0.0.1:{addressed} {{\n"
            "    http {\n"
            "        protocols h2c\n"
            "        protocol_proxy false\n"
            "    }\n"
            "}\n")
    conf, output, h2c = run_briefly(tmp_path, text, [named, addressed])
    found = warnings_of(output)
    assert len(found) == 2, output
    # The named host's connections never see its protocols: it is answered in HTTP/1.1 only.
    assert f"`http.protocols` of host 'localhost' (in file '{conf}' at line 3, column 9)" \
        in found[0], found
    assert f"port {named} serves no TLS" in found[0], found
    assert h2c[named] != "2", h2c
    # A host chosen by address alone does get them.
    assert h2c[addressed] == "2", h2c
    # The PROXY switch of any filtered host is never read: the port's decides.
    assert f"`http.protocol_proxy` of host 127.0.0.1 (in file '{conf}' at line 12, column 9)" \
        in found[1], found
    # `trace` is looked up per request, by the request's host: nothing to say about it.
    assert not [line for line in found if "trace" in line], found


def test_options_that_apply_are_not_reported(tmp_path):
    port, = free_ports(1)
    text = ("{\n    http {\n        protocols h2c\n    }\n}\n"
            f"127.0.0.1:{port} {{\n    http {{\n        timeout 30\n    }}\n}}\n"
            f"localhost:{port} {{\n    http {{\n        trace {{\n            generate false\n"
            "        }\n    }\n}\n")
    _, output, h2c = run_briefly(tmp_path, text, [port])
    assert warnings_of(output) == [], output
    assert h2c[port] == "2", h2c


def test_tls_and_connection_options_in_nested_blocks_are_reported_by_validate(tmp_path):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", str(tmp_path / "k.pem"),
                    "-out", str(tmp_path / "c.pem"), "-subj", "/CN=x", "-days", "2"],
                   check=True, capture_output=True)
    port, = free_ports(1)
    conf = tmp_path / "tarvex.conf"
    conf.write_text(f"127.0.0.1:{port} {{\n"
                    "    location /a {\n"
                    f"        tls \"{tmp_path / 'c.pem'}\" \"{tmp_path / 'k.pem'}\"\n"
                    "        http {\n"
                    "            timeout 1\n"
                    "            options_allowed_methods \"GET\"\n"
                    "        }\n"
                    "    }\n"
                    "    location /b {\n"
                    "        http {\n"
                    "            protocols h2c\n"
                    "        }\n"
                    "        tls false\n"
                    "    }\n"
                    "}\n")
    r = subprocess.run([str(TARVEX), "validate", "-c", str(conf)], capture_output=True,
                       text=True, timeout=30, cwd=tmp_path)
    output = r.stdout + r.stderr
    # Accepted, with a finding for each setting that cannot apply there, at its line.
    assert r.returncode == 0, output
    found = [line for line in output.splitlines() if "is unused in the block:" in line]
    assert len(found) == 3, output
    assert any(f"location' in file '{conf}' at line 3, column 9): `tls` is unused" in line
               for line in found), found
    assert any("at line 5, column 13): `http.timeout` is unused" in line for line in found), found
    assert any("at line 11, column 13): `http.protocols` is unused" in line
               for line in found), found
    # What a nested block may set (a per-request option, TLS switched off) is not reported.
    assert "options_allowed_methods" not in output and "`tls false`" not in output


def test_a_plain_host_without_a_plain_protocol_is_reported(tmp_path):
    refused, served = free_ports(2)
    text = (f"127.0.0.1:{refused} {{\n    http {{\n        protocols h2 h3\n    }}\n}}\n"
            f"127.0.0.1:{served} {{\n    http {{\n        protocols h1\n    }}\n}}\n")
    conf, output, _ = run_briefly(tmp_path, text, [refused, served])
    found = [line for line in output.splitlines() if "leaves its connections no protocol" in line]
    assert len(found) == 1 and " WARN]" in found[0], output
    assert f"of host 127.0.0.1 (in file '{conf}' at line 3, column 9)" in found[0], found
    assert f"port {refused} serves no TLS" in found[0], found
