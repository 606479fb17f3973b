"""Black-box tests of redirect locations built from request values: what the request supplies
is sent as text, never expanded as a reference to a pattern's captures, and never turns a local
location into one of another host."""

import os
import subprocess
from pathlib import Path

from support import free_port, stop_process, wait_for_port

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
TARVEX = BUILD / "bin" / "tarvex"


def location(port, path, *headers):
    out = subprocess.run(["curl", "-sS", "--max-time", "20", "-o", "/dev/null", "-D", "-",
                          "--path-as-is", *[a for h in headers for a in ("-H", h)],
                          f"http://127.0.0.1:{port}{path}"],
                         capture_output=True, check=True).stdout.decode("latin-1")
    lines = out.split("\r\n")
    found = [l.split(":", 1)[1].strip() for l in lines if l.lower().startswith("location:")]
    return lines[0].split()[1], found


def test_request_values_in_a_location_template_are_text(tmp_path):
    port = free_port()
    conf = tmp_path / "tarvex.conf"
    conf.write_text(f"""{{
    tcp {{
        listen 127.0.0.1
    }}
}}
localhost:{port} {{
    status 302 {{
        regex "^/h/(.*)$"
        location "/to/{{{{request.header.x-to}}}}/$1"
    }}
    status 302 {{
        url "/next"
        location "/{{{{request.header.x-next}}}}"
    }}
}}
""")
    proc = subprocess.Popen([str(TARVEX), "run", "--config", str(conf)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for_port(port, proc)
        assert location(port, "/h/abc", "Host: localhost", "X-To: $0${1}$$") == \
            ("302", ["/to/$0${1}$$/abc"])
        # Thousands of "$0" and a long path: once they copied the path into a location of many
        # megabytes; now the header goes out as sent.
        many = "$0" * 3000
        path = "/h/" + "a" * 6000
        assert location(port, path, "Host: localhost", f"X-To: {many}") == \
            ("302", [f"/to/{many}/{'a' * 6000}"])
        # Browsers drop tabs from a URL: "/<tab>/evil.example" would send them to that host.
        for sent in ["/\t/evil.example", "\\\t\\evil.example", "/evil.example"]:
            assert location(port, "/next", "Host: localhost", f"X-Next: {sent}") == \
                ("302", ["/evil.example"]), sent
    finally:
        stop_process(proc)
