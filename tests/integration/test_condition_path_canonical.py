"""Black-box tests with curl: an `if` block on request.uri.path sees the same path that routing
and the file lookup use, so spelling the path with encoded dot segments or encoded slashes does
not step around the block's access control."""

import os
import subprocess
from pathlib import Path

from support import free_port, stop_process, wait_for_port

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
TARVEX = BUILD / "bin" / "tarvex"


def status(port, path):
    out = subprocess.run(["curl", "-sS", "--max-time", "20", "--path-as-is", "-o", "/dev/null",
                          "-w", "%{http_code}", "-H", "Host: localhost", f"http://127.0.0.1:{port}{path}"],
                         capture_output=True, check=True, timeout=30).stdout.decode()
    return int(out)


def test_condition_on_the_path_sees_the_canonical_path(tmp_path):
    site = tmp_path / "site"
    (site / "private").mkdir(parents=True)
    (site / "private" / "secret.html").write_text("secret\n")
    (site / "index.html").write_text("public\n")
    port = free_port()
    conf = tmp_path / "tarvex.conf"
    # The form a path matcher takes: the path itself or anything below it.
    conf.write_text(f"""localhost:{port} {{
    root "{site}"
    match private {{ request.uri.path ~ "^/private(?:$|/)" }}
    if private {{
        status 403 {{
            body "refused"
        }}
    }}
}}
""")
    proc = subprocess.Popen([str(TARVEX), "run", "--config", str(conf)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for_port(port, proc)
        assert status(port, "/index.html") == 200
        for path in ["/private/secret.html",
                     "/%2e/private/secret.html",        # an encoded "." segment
                     "/%2E/%2e/private/secret.html",
                     "/a/%2e%2e/private/secret.html",   # an encoded ".." segment
                     "/%2F%2Fprivate/secret.html",      # encoded slashes
                     "/private/%2e/secret.html",
                     "/%70rivate/secret.html"]:
            assert status(port, path) == 403, path
    finally:
        stop_process(proc)
