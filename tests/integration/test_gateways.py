"""Black-box tests of the CGI, FastCGI and SCGI gateways: CGI scripts (sh, python3, perl)
written here, php-fpm started with a pool of its own, a Python FastCGI responder that checks
the wire, uwsgi and a Python SCGI server that checks the netstring."""

from http.client import HTTPConnection
import json
import os
import re
import shutil
import signal
import socket
import socketserver
import struct
import subprocess
import threading
import time
from pathlib import Path

import pytest

from support import free_port, free_ports, stop_process, wait_for_port

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
TARVEX = BUILD / "bin" / "tarvex"
PHP_FPM = shutil.which("php-fpm8.2")
UWSGI = shutil.which("uwsgi")


def http(port, path, method="GET", headers=(), body=None, raw=None, timeout=15):
    """One HTTP/1.1 request on a new connection; (status, headers dict of lists, body)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        if raw is None:
            lines = [f"{method} {path} HTTP/1.1", "Host: localhost", "Connection: close"]
            lines += [f"{k}: {v}" for k, v in headers]
            if body is not None and not any(k.lower() == "transfer-encoding" for k, _ in headers):
                lines.append(f"Content-Length: {len(body)}")
            raw = ("\r\n".join(lines) + "\r\n\r\n").encode() + (body or b"")
        s.sendall(raw)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    finally:
        s.close()
    head, _, rest = data.partition(b"\r\n\r\n")
    status_line, *header_lines = head.decode("latin-1").split("\r\n")
    hdrs = {}
    for line in header_lines:
        k, _, v = line.partition(":")
        hdrs.setdefault(k.strip().lower(), []).append(v.strip())
    if "chunked" in hdrs.get("transfer-encoding", [""])[0]:
        out = b""
        while rest:
            size_line, _, rest = rest.partition(b"\r\n")
            size = int(size_line.split(b";")[0], 16)
            if size == 0:
                break
            out += rest[:size]
            rest = rest[size + 2:]
        rest = out
    return int(status_line.split()[1]), hdrs, rest


def start_server(base, config, ports, env=None):
    conf = base / "tarvex.conf"
    conf.write_text(config)
    log = open(base / "server.log", "wb")
    proc = subprocess.Popen([str(TARVEX), "run", "--config", str(conf)], stdout=log,
                            stderr=subprocess.STDOUT, cwd=base, env=env)
    for port in ports:
        wait_for_port(port, proc)
    return proc


def server_log(base):
    return (base / "server.log").read_text(errors="replace")


# --------------------------------------------------------------------------------------------
# CGI

DUMP_PY = """#!/usr/bin/env python3
import os, sys
body = sys.stdin.buffer.read()
sys.stdout.write("Content-Type: text/plain\\r\\n\\r\\n")
for k in sorted(os.environ):
    sys.stdout.write(k + "=" + os.environ[k] + "\\n")
sys.stdout.write("BODY=" + body.decode() + "\\n")
"""

SCRIPTS = {
    "cgi-bin/dump.py": DUMP_PY,
    "cgi-bin/status.sh": "#!/bin/sh\nprintf 'Status: 201 Created\\r\\nContent-Type: text/plain\\r\\nX-A: 1\\r\\n\\r\\nmade'\n",
    "cgi-bin/redirect.sh": "#!/bin/sh\nprintf 'Location: /elsewhere\\n\\n'\n",
    "cgi-bin/redirect301.sh": "#!/bin/sh\nprintf 'Status: 301\\nLocation: /moved\\n\\n'\n",
    "cgi-bin/fail.sh": "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\nignored'\necho 'it broke badly' >&2\nexit 3\n",
    "cgi-bin/warn.sh": "#!/bin/sh\necho '  a warning  ' >&2\nprintf 'Content-Type: text/plain\\n\\nfine'\n",
    "cgi-bin/nohead.sh": "#!/bin/sh\nprintf 'hello'\n",
    "cgi-bin/badstatus.sh": "#!/bin/sh\nprintf 'Status: 1000\\n\\n'\n",
    "cgi-bin/badvalue.sh": "#!/bin/sh\nprintf 'X-A: a\\001b\\n\\n'\n",
    "cgi-bin/huge.sh": "#!/bin/sh\ni=0\nwhile [ $i -lt 2000 ]; do printf 'X-Filler-%05d: %s\\n' $i 0123456789012345678901234567890123456789; i=$((i+1)); done\nprintf '\\n'\n",
    "cgi-bin/stream.sh": "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\nfirst\\n'\nwhile [ ! -e \"$GO_FILE\" ]; do sleep 0.05; done\nprintf 'second\\n'\n",
    "cgi-bin/hang.sh": "#!/bin/sh\ntrap 'echo term > \"$MARK_FILE\"; exit 0' TERM\ntrap '' PIPE\nprintf 'Content-Type: text/plain\\n\\nstart\\n'\nwhile true; do printf 'tick\\n'; sleep 0.05; done\n",
    "cgi-bin/perl.pl": "#!/usr/bin/perl\nprint \"Content-Type: text/plain\\n\\nperl ok\";\n",
    "cgi-bin/noshebang.py": "import sys\nsys.stdout.write('Content-Type: text/plain\\n\\nby table')\n",
    "cgi-bin/plain.txt": "not a script\n",
    "cgi-bin/cwd.sh": "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n'\ncat ./neighbour.txt\n",
    "cgi-bin/neighbour.txt": "next to the script\n",
    "app/run.cgi": "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\nby extension'\n",
    "app/page.cgi.txt": "static\n",
    "idx/index.cgi": "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\nindex script'\n",
    "static/run.cgi": "#!/bin/sh\necho never\n",
    # More on stderr than a pipe holds, before the head.
    "cgi-bin/loud.sh": "#!/bin/sh\nhead -c 300000 /dev/zero | tr '\\0' e >&2\nprintf 'Content-Type: text/plain\\n\\nloud but fine'\n",
    "cgi-bin/loudfail.sh": "#!/bin/sh\nhead -c 300000 /dev/zero | tr '\\0' e >&2\nprintf 'Content-Type: text/plain\\n\\nignored'\nexit 4\n",
    # More than is kept for the log, of three-byte characters: the bound cuts one of them.
    "cgi-bin/loudeuro.py": "#!/usr/bin/env python3\nimport sys\nsys.stderr.write('\u20ac' * 30000)\n"
                           "sys.stderr.flush()\nsys.stdout.write('Content-Type: text/plain\\n\\nfine')\n",
    # Informational statuses are no final answer.
    "cgi-bin/continue.sh": "#!/bin/sh\nprintf 'Status: 100 Continue\\n\\nbody'\n",
    "cgi-bin/switch.sh": "#!/bin/sh\nprintf 'Status: 101 Switching Protocols\\nUpgrade: websocket\\nConnection: Upgrade\\n\\nraw'\n",
    "cgi-bin/hints.sh": "#!/bin/sh\nprintf 'Status: 103\\nLink: </style.css>\\n\\nbody'\n",
    "cgi-bin/fds.sh": "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n'\nfor f in /proc/$$/fd/*; do printf '%s %s\\n' \"${f##*/}\" \"$(readlink \"$f\")\"; done\n",
}


@pytest.fixture(scope="module")
def cgi(tmp_path_factory):
    base = tmp_path_factory.mktemp("cgi")
    www = base / "www"
    for name, text in SCRIPTS.items():
        path = www / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        path.chmod(0o755)
    (www / "cgi-bin" / "adir.cgi").mkdir()
    port, ext_port, off_port = free_ports(3)
    config = f"""{{
    admin_email "ops@example.test"
    console_log
}}
127.0.0.1:{port} {{
    root "{www}"
    cgi {{
        environment "custom_var" "{{{{request.method}}}}-x"
        environment "GO_FILE" "{base}/go"
        environment "MARK_FILE" "{base}/mark"
    }}
}}
127.0.0.1:{ext_port} {{
    root "{www}"
    cgi {{
        extension ".CGI"
    }}
}}
127.0.0.1:{off_port} {{
    root "{www}"
    cgi {{
        extension ".cgi"
    }}
    location "/static" {{
        cgi false
    }}
}}
"""
    env = dict(os.environ, SECRET_TOKEN="hunter2")
    proc = start_server(base, config, [port, ext_port, off_port], env=env)
    try:
        yield {"port": port, "ext": ext_port, "off": off_port, "base": base, "proc": proc}
    finally:
        stop_process(proc)


def parse_dump(body):
    out = {}
    for line in body.decode().splitlines():
        k, _, v = line.partition("=")
        out[k] = v
    return out


def test_cgi_variables(cgi):
    status, _, body = http(cgi["port"], "/cgi-bin/dump.py/x/y?a=1&b=", method="POST", body=b"hello",
                           headers=[("Cookie", "a=1"), ("Cookie", "b=2"), ("Accept", "x"),
                                    ("Accept", "y"), ("Proxy", "evil"), ("X_Forwarded_For", "6.6.6.6"),
                                    ("X-Forwarded-For", "1.2.3.4"), ("Content-Type", "text/plain")])
    assert status == 200
    env = parse_dump(body)
    www = str(cgi["base"] / "www")
    assert env["REQUEST_URI"] == "/cgi-bin/dump.py/x/y?a=1&b="
    assert env["QUERY_STRING"] == "a=1&b="
    assert env["PATH_INFO"] == "/x/y"
    assert env["PATH_TRANSLATED"] == www + "/cgi-bin/dump.py/x/y"
    assert env["SCRIPT_NAME"] == "/cgi-bin/dump.py"
    assert env["SCRIPT_FILENAME"] == www + "/cgi-bin/dump.py"
    assert env["DOCUMENT_ROOT"] == www
    assert env["HTTP_COOKIE"] == "a=1; b=2"
    assert env["HTTP_ACCEPT"] == "x, y"
    # A client cannot merge into the variable of a header a proxy sets.
    assert env["HTTP_X_FORWARDED_FOR"] == "1.2.3.4"
    assert "HTTP_PROXY" not in env
    assert env["CONTENT_LENGTH"] == "5" and env["CONTENT_TYPE"] == "text/plain"
    assert env["REQUEST_METHOD"] == "POST" and env["SERVER_PROTOCOL"] == "HTTP/1.1"
    assert env["GATEWAY_INTERFACE"] == "CGI/1.1" and env["SERVER_SOFTWARE"] == "Tarvex"
    assert env["REMOTE_ADDR"] == "127.0.0.1" and env["SERVER_PORT"] == str(cgi["port"])
    assert env["SERVER_NAME"] == "localhost"
    assert env["SERVER_ADMIN"] == "ops@example.test"
    assert env["CUSTOM_VAR"] == "POST-x"
    assert env["BODY"] == "hello"
    # The server's own environment stays out, apart from PATH and the locale.
    assert "SECRET_TOKEN" not in env and "PATH" in env


def test_cgi_remote_addr_of_an_ipv4_client_on_a_dual_stack_listener(tmp_path):
    www = tmp_path / "www" / "cgi-bin"
    www.mkdir(parents=True)
    (www / "dump.py").write_text(DUMP_PY)
    (www / "dump.py").chmod(0o755)
    port = free_port()
    # A host named by name listens on [::], where IPv4 clients arrive as ::ffff:a.b.c.d.
    proc = start_server(tmp_path, f"localhost:{port} {{\n root \"{tmp_path / 'www'}\"\n cgi\n}}\n",
                        [port])
    try:
        status, _, body = http(port, "/cgi-bin/dump.py")
        assert status == 200, body
        assert parse_dump(body)["REMOTE_ADDR"] == "127.0.0.1"
    finally:
        stop_process(proc)


def test_cgi_chunked_body_gets_its_length(cgi):
    raw = (b"POST /cgi-bin/dump.py HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
           b"Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n")
    status, _, body = http(cgi["port"], "", raw=raw)
    env = parse_dump(body)
    assert status == 200 and env["CONTENT_LENGTH"] == "5" and env["BODY"] == "abcde"


@pytest.mark.parametrize("path,status,header,body", [
    ("/cgi-bin/status.sh", 201, ("x-a", "1"), b"made"),
    ("/cgi-bin/redirect.sh", 302, ("location", "/elsewhere"), b""),
    ("/cgi-bin/redirect301.sh", 301, ("location", "/moved"), b""),
    ("/cgi-bin/nohead.sh", 200, None, b"hello"),
    ("/cgi-bin/perl.pl", 200, None, b"perl ok"),
    ("/cgi-bin/noshebang.py", 200, None, b"by table"),
    ("/cgi-bin/cwd.sh", 200, None, b"next to the script\n"),
    ("/cgi-bin/plain.txt", 500, None, None),
    ("/cgi-bin/missing.sh", 404, None, None),
    ("/cgi-bin/badstatus.sh", 500, None, None),
    ("/cgi-bin/badvalue.sh", 500, None, None),
    ("/cgi-bin/huge.sh", 500, None, None),
])
def test_cgi_responses(cgi, path, status, header, body):
    got, headers, content = http(cgi["port"], path)
    assert got == status
    if header:
        assert headers[header[0]] == [header[1]]
    if body is not None:
        assert content == body
    assert "status" not in headers


def test_cgi_failure_texts_and_stderr(cgi):
    assert http(cgi["port"], "/cgi-bin/fail.sh")[0] == 500
    assert http(cgi["port"], "/cgi-bin/warn.sh")[2] == b"fine"
    # The failures whose texts are checked below, asked for here so that the test does not
    # depend on which other tests of the module ran before it (or on the same worker).
    for path in ("/cgi-bin/plain.txt", "/cgi-bin/badstatus.sh", "/cgi-bin/badvalue.sh",
                 "/cgi-bin/huge.sh"):
        assert http(cgi["port"], path)[0] == 500
    time.sleep(0.5)
    log = server_log(cgi["base"])
    assert "There were CGI errors: it broke badly" in log
    assert "There were CGI errors: a warning" in log
    assert "The CGI program is not executable" in log
    assert "HTTP response error: invalid status code" in log
    assert "HTTP response error: failed to parse header value" in log
    assert "HTTP response error: header block too large" in log


@pytest.mark.parametrize("path,status,body,logged", [
    ("/cgi-bin/loud.sh", 200, b"loud but fine", "eeee"),
    ("/cgi-bin/loudfail.sh", 500, None, "eeee"),
    ("/cgi-bin/loudeuro.py", 200, b"fine", "\u20ac" * 4),
])
def test_cgi_stderr_flood_before_the_head_is_read_alongside(cgi, path, status, body, logged):
    got, _, content = http(cgi["port"], path, timeout=20)
    assert got == status
    if body is not None:
        assert content == body
    time.sleep(0.3)
    assert "There were CGI errors: " + logged in server_log(cgi["base"])


def pipelined_statuses(port, first, second, timeout=15):
    """Sends two requests at once on one connection, the second with Connection: close, and
    returns the status of every response head that came back."""
    raw = (f"GET {first} HTTP/1.1\r\nHost: localhost\r\n\r\n"
           f"GET {second} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n").encode()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(raw)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return [int(m) for m in re.findall(rb"HTTP/1\.1 (\d{3}) ", data)]


@pytest.mark.parametrize("path", ["/cgi-bin/continue.sh", "/cgi-bin/switch.sh",
                                  "/cgi-bin/hints.sh"])
def test_cgi_malformed_informational_status_is_no_final_answer(cgi, path):
    # Relayed, the 1xx would leave the client waiting for the final answer, which would then be
    # taken from the next request's: one answer per request, the first a failure.
    assert pipelined_statuses(cgi["port"], path, "/cgi-bin/status.sh") == [500, 201]


def test_cgi_by_extension_and_off(cgi):
    assert http(cgi["ext"], "/app/run.cgi")[2] == b"by extension"
    # Outside cgi-bin only the listed extensions run; others are static files.
    assert http(cgi["port"], "/app/run.cgi")[2].startswith(b"#!/bin/sh")
    # A directory named like a script is never run.
    assert http(cgi["ext"], "/cgi-bin/adir.cgi/")[0] != 500
    # cgi false in a location turns it off there.
    assert b"never" not in http(cgi["off"], "/static/run.cgi")[2]
    # index.cgi is found for a directory.
    assert http(cgi["off"], "/idx/")[2] == b"index script"


def test_cgi_output_is_streamed_before_the_script_ends(cgi):
    go = cgi["base"] / "go"
    if go.exists():
        go.unlink()
    s = socket.create_connection(("127.0.0.1", cgi["port"]), timeout=10)
    s.sendall(b"GET /cgi-bin/stream.sh HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
    data = b""
    while b"first" not in data:
        data += s.recv(4096)
    # The script still waits for the file: what came is what it wrote so far.
    assert b"second" not in data
    go.write_text("go")
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    s.close()
    assert b"second" in data


def test_abandoned_script_is_terminated(cgi):
    mark = cgi["base"] / "mark"
    if mark.exists():
        mark.unlink()
    s = socket.create_connection(("127.0.0.1", cgi["port"]), timeout=10)
    s.sendall(b"GET /cgi-bin/hang.sh HTTP/1.1\r\nHost: localhost\r\n\r\n")
    data = b""
    while b"start" not in data:
        data += s.recv(4096)
    s.close()
    deadline = time.time() + 10
    while not mark.exists() and time.time() < deadline:
        time.sleep(0.05)
    assert mark.exists() and mark.read_text().strip() == "term"


def test_scripts_inherit_no_connection_of_the_server(cgi):
    # Another client's idle connection and the script's own connection are both open while
    # the script runs: neither, nor any other socket of the server, may reach the script.
    idle = socket.create_connection(("127.0.0.1", cgi["port"]), timeout=10)
    try:
        idle.sendall(b"GET /cgi-bin/status.sh HTTP/1.1\r\nHost: localhost\r\n\r\n")
        idle.recv(4096)
        status, _, body = http(cgi["port"], "/cgi-bin/fds.sh")
    finally:
        idle.close()
    assert status == 200
    links = dict(line.split(" ", 1) for line in body.decode().splitlines() if " " in line)
    assert {"0", "1", "2"} <= set(links), links
    assert not [fd for fd, target in links.items() if target.startswith("socket:")], links


def test_children_are_reaped(cgi):
    for _ in range(20):
        http(cgi["port"], "/cgi-bin/status.sh")
    time.sleep(1)
    pid = cgi["proc"].pid
    children = subprocess.run(["ps", "--ppid", str(pid), "-o", "stat="], capture_output=True,
                              text=True).stdout.split()
    assert not [c for c in children if c.startswith("Z")]


def test_concurrent_scripts_under_a_low_descriptor_soft_limit(tmp_path):
    """Started with the conventional soft limit far below its hard limit, the server raises it:
    concurrent scripts, each holding a client socket, three pipes and a pidfd, all answer."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 4096:
        pytest.skip("the hard descriptor limit is too low to raise to")
    bin_dir = tmp_path / "www" / "cgi-bin"
    bin_dir.mkdir(parents=True)
    script = bin_dir / "nap.sh"
    script.write_text("#!/bin/sh\nsleep 1\nprintf 'Content-Type: text/plain\\n\\nrested'\n")
    script.chmod(0o755)
    port = free_port()
    conf = tmp_path / "tarvex.conf"
    conf.write_text(f"127.0.0.1:{port} {{\n root \"{tmp_path / 'www'}\"\n cgi\n}}\n")
    low = 160
    with open(tmp_path / "server.log", "wb") as log:
        proc = subprocess.Popen(
            [str(TARVEX), "run", "--config", str(conf)], stdout=log, stderr=subprocess.STDOUT,
            cwd=tmp_path,
            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (low, hard)))
    try:
        wait_for_port(port, proc)
        answers = [None] * 120

        def one(i):
            try:
                answers[i] = http(port, "/cgi-bin/nap.sh", timeout=60)
            except Exception as error:  # noqa: BLE001 (a closed connection reads as no head)
                answers[i] = error

        threads = [threading.Thread(target=one, args=(i,)) for i in range(len(answers))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        bad = [a for a in answers if isinstance(a, Exception) or a[0] != 200 or a[2] != b"rested"]
        assert not bad, (len(bad), bad[:2], server_log(tmp_path)[-2000:])
    finally:
        stop_process(proc)


# --------------------------------------------------------------------------------------------
# FastCGI against php-fpm

PHP_INFO = """<?php
header("X-Php: yes");
$keys = ["REQUEST_URI", "QUERY_STRING", "REQUEST_METHOD", "SCRIPT_FILENAME", "SCRIPT_NAME",
         "DOCUMENT_ROOT", "PATH_INFO", "CONTENT_LENGTH", "CONTENT_TYPE", "GATEWAY_INTERFACE",
         "SERVER_SOFTWARE", "HTTP_COOKIE", "REMOTE_ADDR", "SERVER_PROTOCOL", "CUSTOM"];
$out = [];
foreach ($keys as $k) { $out[$k] = $_SERVER[$k] ?? null; }
$out["body"] = file_get_contents("php://input");
$out["pid"] = getmypid();
echo json_encode($out);
"""


def start_fpm(base, children=2):
    port = free_port()
    sock = base / "fpm.sock"
    conf = base / "fpm.conf"
    conf.write_text(f"""[global]
error_log = {base}/fpm.log
daemonize = no
[tcp]
listen = 127.0.0.1:{port}
pm = static
pm.max_children = {children}
catch_workers_output = yes
security.limit_extensions = .php .PHP
php_admin_flag[log_errors] = on
php_admin_flag[display_errors] = off
[unix]
listen = {sock}
pm = static
pm.max_children = 1
""")
    proc = subprocess.Popen([PHP_FPM, "-F", "-y", str(conf), "-R"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    wait_for_port(port, proc)
    return proc, port, sock


@pytest.fixture(scope="module")
def php(tmp_path_factory):
    if PHP_FPM is None:
        pytest.skip("php-fpm8.2 is not installed")
    base = tmp_path_factory.mktemp("php")
    www = base / "www"
    www.mkdir()
    (www / "index.php").write_text(PHP_INFO)
    (www / "INFO.PHP").write_text(PHP_INFO)
    (www / "sleep.php").write_text("<?php usleep(700000); echo getmypid();")
    (www / "span.php").write_text(
        "<?php $s = microtime(true); usleep(300000); echo $s, ' ', microtime(true);")
    (www / "warn.php").write_text("<?php trigger_error('careful now', E_USER_WARNING); echo 'ok';")
    (www / "big.php").write_text("<?php echo str_repeat('x', 200000);")
    (www / "static.txt").write_text("plain file\n")
    # Enough workers that, besides the one a kept connection binds, requests could overlap.
    fpm, fpm_port, sock = start_fpm(base, children=4)
    p_php, p_keep, p_limit, p_unix, p_pass, p_down = free_ports(6)
    dead = free_port()
    config = f"""{{
    console_log
}}
127.0.0.1:{p_php} {{
    root "{www}"
    fcgi_php "tcp://127.0.0.1:{fpm_port}"
}}
127.0.0.1:{p_keep} {{
    root "{www}"
    fcgi {{
        backend "tcp://127.0.0.1:{fpm_port}"
        pass false
        extension ".php"
        keepalive
        environment "CUSTOM" "{{{{request.method}}}}"
    }}
}}
127.0.0.1:{p_limit} {{
    root "{www}"
    fcgi {{
        backend "tcp://localhost:{fpm_port}"
        pass false
        extension ".php"
        limit 1
    }}
}}
127.0.0.1:{p_unix} {{
    root "{www}"
    fcgi_php "unix://{sock}"
}}
127.0.0.1:{p_pass} {{
    root "{www}"
    fcgi {{
        backend "tcp://127.0.0.1:{fpm_port}"
        environment "SCRIPT_FILENAME" "{www}/index.php"
    }}
}}
127.0.0.1:{p_down} {{
    root "{www}"
    fcgi_php "tcp://127.0.0.1:{dead}"
}}
"""
    proc = start_server(base, config, [p_php, p_keep, p_limit, p_unix, p_pass, p_down])
    state = {"php": p_php, "keep": p_keep, "limit": p_limit, "unix": p_unix, "pass": p_pass,
             "down": p_down, "base": base, "www": www, "fpm": fpm, "fpm_port": fpm_port}
    try:
        yield state
    finally:
        stop_process(proc)
        stop_process(state["fpm"])


def test_php_server_variables(php):
    status, headers, body = http(php["php"], "/index.php/extra?q=1", headers=[("Cookie", "a=1"),
                                                                            ("Cookie", "b=2")])
    assert status == 200 and headers["x-php"] == ["yes"]
    info = json.loads(body)
    assert info["REQUEST_URI"] == "/index.php/extra?q=1"
    assert info["QUERY_STRING"] == "q=1"
    assert info["SCRIPT_FILENAME"] == str(php["www"] / "index.php")
    assert info["SCRIPT_NAME"] == "/index.php"
    assert info["PATH_INFO"] == "/extra"
    assert info["DOCUMENT_ROOT"] == str(php["www"])
    assert info["HTTP_COOKIE"] == "a=1; b=2"
    assert info["GATEWAY_INTERFACE"] == "CGI/1.1" and info["SERVER_SOFTWARE"] == "Tarvex"
    assert info["REMOTE_ADDR"] == "127.0.0.1" and info["SERVER_PROTOCOL"] == "HTTP/1.1"
    # A directory resolves to index.php; an upper-case extension matches too.
    assert json.loads(http(php["php"], "/")[2])["SCRIPT_FILENAME"].endswith("/index.php")
    assert json.loads(http(php["php"], "/INFO.PHP")[2])["REQUEST_METHOD"] == "GET"
    assert http(php["php"], "/static.txt")[2] == b"plain file\n"


def test_php_request_bodies(php):
    info = json.loads(http(php["php"], "/index.php", method="POST", body=b"a=1&b=2",
                           headers=[("Content-Type", "application/x-www-form-urlencoded")])[2])
    assert (info["body"], info["CONTENT_LENGTH"]) == ("a=1&b=2", "7")
    raw = (b"POST /index.php HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
           b"Transfer-Encoding: chunked\r\n\r\n4\r\nwiki\r\n5\r\npedia\r\n0\r\n\r\n")
    info = json.loads(http(php["php"], "", raw=raw)[2])
    assert (info["body"], info["CONTENT_LENGTH"]) == ("wikipedia", "9")
    big = b"z" * 300000
    info = json.loads(http(php["keep"], "/index.php", method="PUT", body=big)[2])
    assert info["body"] == big.decode() and info["CUSTOM"] == "PUT"
    assert len(http(php["php"], "/big.php")[2]) == 200000


def test_a_script_changed_just_before_a_request_is_resolved_anew(php):
    """The resolution of a script is cached; a change to what it resolved, completed before a
    request was sent, shows in that request on the same kept connection however soon it comes:
    the script moved away leaves the directory's index to the page and its own path missing.
    (A failed open is remembered for 200 ms, so the script comes back only after that.)"""
    site = php["www"] / "swapped"
    site.mkdir()
    script = site / "index.php"
    aside = site / "index.php.off"
    script.write_text("<?php echo 'from the script';")
    (site / "index.html").write_text("from the page")
    conn = HTTPConnection("127.0.0.1", php["keep"], timeout=15)

    def get(path):
        conn.request("GET", path, headers={"Host": "localhost"})
        answer = conn.getresponse()
        return answer.status, answer.read()

    try:
        for _ in range(4):
            for _ in range(3):
                assert get("/swapped/") == (200, b"from the script")
                assert get("/swapped/index.php") == (200, b"from the script")
            os.rename(script, aside)
            assert get("/swapped/") == (200, b"from the page")
            assert get("/swapped/index.php")[0] == 404
            time.sleep(0.25)  # past the memory of the failed opens
            os.rename(aside, script)
            # Past the pause after a change too, so that the next round's paths are watched
            # again and its change must show through the watches.
            time.sleep(0.15)
    finally:
        conn.close()
        shutil.rmtree(site)


def fpm_connections(port):
    out = subprocess.run(["ss", "-tnH", "state", "established", f"( sport = :{port} )"],
                         capture_output=True, text=True).stdout
    return len([l for l in out.splitlines() if l.strip()])


def test_keepalive_reuses_one_connection(php):
    pids = {json.loads(http(php["keep"], "/index.php")[2])["pid"] for _ in range(8)}
    # One kept connection binds one worker: every request lands on it.
    assert len(pids) == 1
    assert fpm_connections(php["fpm_port"]) == 1


def run_serialised(port, count=3):
    """Fires `count` requests at once at span.php; returns their (start, end) at the back end."""
    results = []
    threads = [threading.Thread(target=lambda: results.append(http(port, "/span.php")))
               for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert [r[0] for r in results] == [200] * count
    return sorted(tuple(map(float, r[2].split())) for r in results)


def assert_one_at_a_time(spans):
    # Each request starts at the back end only after the one before it ended.
    for (_, end), (start, _) in zip(spans, spans[1:]):
        assert start >= end, spans


def test_limit_makes_requests_wait(php):
    assert_one_at_a_time(run_serialised(php["limit"]))


def test_global_connection_limit_serialises_requests(php, tmp_path):
    port = free_port()
    proc = start_server(tmp_path, f"""{{
    fcgi_concurrent_conns 1
}}
127.0.0.1:{port} {{
    root "{php['www']}"
    fcgi_php "tcp://127.0.0.1:{php['fpm_port']}"
}}
""", [port])
    try:
        assert_one_at_a_time(run_serialised(port))
    finally:
        stop_process(proc)


def test_unix_socket_and_pass_mode(php):
    assert json.loads(http(php["unix"], "/index.php")[2])["REQUEST_METHOD"] == "GET"
    # pass mode sends every request, static files too, without path variables of its own.
    info = json.loads(http(php["pass"], "/static.txt?z=9")[2])
    assert info["REQUEST_URI"] == "/static.txt?z=9" and info["PATH_INFO"] is None


def test_php_stderr_is_logged(php):
    assert http(php["php"], "/warn.php")[2] == b"ok"
    deadline = time.time() + 10
    while "There were FastCGI errors: " not in server_log(php["base"]) and time.time() < deadline:
        time.sleep(0.05)
    assert "There were FastCGI errors: PHP message: PHP Warning:  careful now" in server_log(php["base"])


def test_backend_down_gives_503(php):
    status, headers, body = http(php["down"], "/index.php")
    assert status == 503
    assert headers["content-type"] == ["text/html"]
    assert b"<title>503 Service Unavailable</title>" in body
    # The log line is written by the log thread, just after the answer.
    deadline = time.time() + 10
    while "Service unavailable: " not in server_log(php["base"]) and time.time() < deadline:
        time.sleep(0.05)
    assert "Service unavailable: " in server_log(php["base"])


def test_fpm_restart_costs_no_request(php):
    assert http(php["keep"], "/index.php")[0] == 200
    stop_process(php["fpm"])
    fpm, port, _ = None, php["fpm_port"], None
    conf = php["base"] / "fpm.conf"
    php["fpm"] = subprocess.Popen([PHP_FPM, "-F", "-y", str(conf), "-R"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for_port(port, php["fpm"])
    # The kept connection died with the old master; the next request gets a new one.
    assert http(php["keep"], "/index.php")[0] == 200


# --------------------------------------------------------------------------------------------
# A FastCGI responder of our own: what goes on the wire

def read_record(conn):
    head = b""
    while len(head) < 8:
        more = conn.recv(8 - len(head))
        if not more:
            return None
        head += more
    version, rtype, rid, length, padding, _ = struct.unpack(">BBHHBB", head)
    body = b""
    while len(body) < length + padding:
        more = conn.recv(length + padding - len(body))
        if not more:
            return None
        body += more
    return rtype, rid, body[:length], length, padding


def read_request_params(conn):
    """The request id and parameters of the next request on `conn`, read through its empty
    STDIN record (a small body is skipped); None when the connection ends first."""
    params = b""
    while True:
        rec = read_record(conn)
        if rec is None:
            return None
        rtype, rid, content, _, _ = rec
        if rtype == 4:
            params += content
        elif rtype == 5 and not content:
            return rid, parse_pairs(params)


def record(rtype, rid, content, padding=0):
    return struct.pack(">BBHHBB", 1, rtype, rid, len(content), padding, 0) + content + b"\0" * padding


def parse_pairs(data):
    out, i = {}, 0
    while i < len(data):
        lens = []
        for _ in range(2):
            if data[i] & 0x80:
                lens.append(struct.unpack(">I", data[i:i + 4])[0] & 0x7FFFFFFF)
                i += 4
            else:
                lens.append(data[i])
                i += 1
        name = data[i:i + lens[0]].decode()
        i += lens[0]
        out[name] = data[i:i + lens[1]].decode()
        i += lens[1]
    return out


class Responder(socketserver.BaseRequestHandler):
    seen = None

    def handle(self):
        self.seen["connections"] += 1
        while True:
            params, stdin, begin, records, answered = b"", [], None, [], False
            while True:
                rec = read_record(self.request)
                if rec is None:
                    return
                rtype, rid, content, length, padding = rec
                records.append((rtype, length, padding))
                if rtype == 1:
                    begin = content
                elif rtype == 4:
                    params += content
                    if not content and parse_pairs(params).get("REQUEST_URI") == "/early":
                        # Answers before it reads the body, which it drains later.
                        self.request.sendall(record(6, rid, b"Status: 202\r\n\r\nearly")
                                             + record(3, rid, b"\0" * 8))
                        answered = True
                        time.sleep(0.5)
                elif rtype == 5:
                    if not content:
                        break
                    stdin.append(content)
            env = parse_pairs(params)
            self.seen["requests"].append({"env": env, "stdin": b"".join(stdin), "flags": begin[2],
                                          "records": records})
            if answered:
                continue
            mode = env.get("REQUEST_URI", "/")
            out = b""
            if mode.startswith("/noout"):
                out += record(3, rid, b"\0" * 8)
            elif mode.startswith("/close"):
                out += record(6, rid, b"Content-Type: text/plain\r\n\r\npartial")
                self.request.sendall(out)
                return
            elif mode.startswith("/late-end"):
                # The output is over at its empty record; the request ends a while later.
                self.request.sendall(record(6, rid, b"Content-Type: text/plain\r\n\r\n")
                                     + record(6, rid, b"ended early") + record(6, rid, b""))
                time.sleep(3)
                out += record(7, rid, b"after the output")
                out += record(3, rid, b"\0" * 8)
                self.request.sendall(out)
                self.seen["late_ends"] += 1
                continue
            else:
                out += record(11, rid, b"\0" * 8)         # unknown type: skipped
                out += record(6, rid ^ 0x4000, b"Status: 500\r\n\r\n")  # another request id
                out += record(7, rid, b"  oops  \n")
                out += record(6, rid, b"Status: 202\r\nContent-Type: text/plain\r\n\r\n", 3)
                out += record(6, rid, b"wire ok")
                out += record(6, rid, b"")
                out += record(3, rid, b"\0" * 8)
            self.request.sendall(out)
            if not begin[2] & 1:
                return


@pytest.fixture(scope="module")
def wire(tmp_path_factory):
    base = tmp_path_factory.mktemp("wire")
    seen = {"connections": 0, "requests": [], "late_ends": 0}
    handler = type("H", (Responder,), {"seen": seen})
    server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    p_keep, p_close = free_ports(2)
    big = "v" * 70000
    backend = f"tcp://127.0.0.1:{server.server_address[1]}"
    config = f"""{{
    console_log
}}
127.0.0.1:{p_keep} {{
    fcgi {{
        backend "{backend}"
        keepalive
        environment "BIG" "{big}"
    }}
}}
127.0.0.1:{p_close} {{
    fcgi "{backend}"
}}
"""
    proc = start_server(base, config, [p_keep, p_close])
    try:
        yield {"keep": p_keep, "close": p_close, "seen": seen, "base": base}
    finally:
        stop_process(proc)
        server.shutdown()


def test_fastcgi_wire(wire):
    seen = wire["seen"]
    seen["requests"].clear()
    status, headers, body = http(wire["keep"], "/a?x=1", method="POST", body=b"q" * 70000)
    assert (status, body) == (202, b"wire ok")
    req = seen["requests"][-1]
    assert req["flags"] == 1 and req["stdin"] == b"q" * 70000
    assert req["env"]["BIG"] == "v" * 70000 and req["env"]["CONTENT_LENGTH"] == "70000"
    params = [(l, p) for t, l, p in req["records"] if t == 4]
    assert params[0][0] == 65535 and params[-1] == (0, 0) and len(params) == 3
    assert all((l + p) % 8 == 0 for _, l, p in req["records"])
    stdin = [l for t, l, _ in req["records"] if t == 5]
    assert sum(stdin) == 70000 and max(stdin) <= 65535 and stdin[-1] == 0
    # keepalive: the requests that follow come over one connection.
    assert http(wire["keep"], "/b")[0] == 202
    before = seen["connections"]
    assert http(wire["keep"], "/b")[0] == 202
    assert http(wire["keep"], "/b")[0] == 202
    assert seen["connections"] == before
    time.sleep(0.3)
    assert "There were FastCGI errors: oops" in server_log(wire["base"])


def test_early_answer_keeps_the_connection_for_the_next_request(wire):
    # The back end answers before it reads the body and reads it only later: the connection
    # may serve again only once the whole body is written, and it must be back in the cache
    # before the answer's last byte, or the request that follows the answer opens another.
    seen = wire["seen"]
    assert http(wire["keep"], "/b")[0] == 202
    before = seen["connections"]
    body = b"e" * (8 << 20)
    s = socket.create_connection(("127.0.0.1", wire["keep"]), timeout=15)
    head = (f"POST /early HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode()

    def send():
        try:
            s.sendall(head + body)
        except OSError:
            pass

    sender = threading.Thread(target=send)
    sender.start()
    data = b""
    while chunk := s.recv(65536):
        data += chunk
    sender.join()
    s.close()
    assert data.startswith(b"HTTP/1.1 202") and data.endswith(b"early")
    assert http(wire["keep"], "/b")[0] == 202
    assert seen["connections"] == before
    assert [r["stdin"] == body for r in seen["requests"] if r["env"]["REQUEST_URI"] == "/early"] \
        == [True]


def test_output_is_whole_at_its_empty_record_before_the_request_ends(wire):
    seen = wire["seen"]
    assert http(wire["keep"], "/b")[0] == 202
    before, ended = seen["connections"], seen["late_ends"]
    # The client has its whole answer while the back end still holds the request open.
    rc, body, err = curl_gateway(wire["keep"], "/late-end", "--max-time", "2")
    assert (rc, body) == (0, b"ended early"), (rc, err)
    # Once the back end ends the request, the kept connection serves the next one, and what
    # came on standard error after the output is logged.
    deadline = time.time() + 10
    while seen["late_ends"] == ended and time.time() < deadline:
        time.sleep(0.05)
    time.sleep(0.3)
    assert http(wire["keep"], "/b")[0] == 202
    assert seen["connections"] == before
    assert "There were FastCGI errors: after the output" in server_log(wire["base"])


def test_fastcgi_shutdown_with_idle_kept_connections_is_clean(tmp_path):
    # The connections kept idle for the next request outlive the event loops that made them;
    # the server must still end cleanly (a sanitizer build reports any use of the loops'
    # freed parts, and exits non-zero).
    seen = {"connections": 0, "requests": []}
    handler = type("H", (Responder,), {"seen": seen})
    server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = free_port()
    proc = start_server(tmp_path, f"""127.0.0.1:{port} {{
    fcgi {{
        backend "tcp://127.0.0.1:{server.server_address[1]}"
        keepalive
    }}
}}
""", [port])
    try:
        for _ in range(3):
            assert http(port, "/kept")[0] == 202
        assert seen["connections"] >= 1
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(30) == 0, server_log(tmp_path)
    finally:
        stop_process(proc)
        server.shutdown()


def test_fastcgi_without_keepalive_and_odd_endings(wire):
    seen = wire["seen"]
    status, _, body = http(wire["close"], "/c")
    assert status == 202 and seen["requests"][-1]["flags"] == 0
    # END_REQUEST without any STDOUT: an empty 200.
    assert http(wire["close"], "/noout")[:3:2] == (200, b"")
    # The back end closes mid-body: the client gets what came, the server goes on.
    status, _, body = http(wire["close"], "/close")
    assert status == 200 and body == b"partial"
    assert http(wire["close"], "/c")[0] == 202


# --------------------------------------------------------------------------------------------
# SCGI

class ScgiHandler(socketserver.BaseRequestHandler):
    seen = None

    def handle(self):
        data = b""
        while b":" not in data:
            data += self.request.recv(4096)
        length, _, rest = data.partition(b":")
        while len(rest) < int(length) + 1:
            rest += self.request.recv(4096)
        block, body = rest[:int(length)], rest[int(length) + 1:]
        assert rest[int(length):int(length) + 1] == b","
        fields = block.split(b"\0")[:-1]
        env = dict(zip(fields[::2], fields[1::2]))
        want = int(env[b"CONTENT_LENGTH"])
        while len(body) < want and not env[b"REQUEST_URI"].startswith(b"/cl9"):
            body += self.request.recv(4096)
        self.seen.append({"raw": data[:len(length) + 1 + int(length) + 1] if False else block,
                          "first": fields[0], "env": env, "body": body})
        if env[b"REQUEST_URI"].startswith(b"/silent"):
            # Closes without a word, after the server has started waiting for the answer.
            time.sleep(0.2)
            return
        if env[b"REQUEST_URI"].startswith(b"/interim"):
            self.request.sendall(b"Status: 101 Switching Protocols\r\nUpgrade: x\r\n\r\nraw")
        elif env[b"REQUEST_URI"].startswith(b"/missing"):
            self.request.sendall(b"Status: 404 Not Found\r\n\r\n")
        else:
            self.request.sendall(b"Content-Type: text/plain\r\n\r\nscgi:" + body)


@pytest.fixture(scope="module")
def scgi(tmp_path_factory):
    base = tmp_path_factory.mktemp("scgi")
    seen = []
    handler = type("S", (ScgiHandler,), {"seen": seen})
    server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sock = str(base / "scgi.sock")
    userver = socketserver.ThreadingUnixStreamServer(sock, handler)
    userver.daemon_threads = True
    threading.Thread(target=userver.serve_forever, daemon=True).start()
    p_tcp, p_unix, p_down, p_uwsgi = free_ports(4)
    dead, uwsgi_port = free_port(), free_port()
    config = f"""{{
    console_log
}}
127.0.0.1:{p_tcp} {{
    scgi "tcp://127.0.0.1:{server.server_address[1]}"
    location "/cl9" {{
        scgi "tcp://127.0.0.1:{server.server_address[1]}" {{
            environment "content_length" "9"
        }}
    }}
    location "/off" {{
        scgi false
    }}
}}
127.0.0.1:{p_unix} {{
    scgi "unix://{sock}"
}}
127.0.0.1:{p_down} {{
    scgi "tcp://127.0.0.1:{dead}"
}}
127.0.0.1:{p_uwsgi} {{
    scgi {{
        backend "tcp://localhost:{uwsgi_port}"
    }}
}}
"""
    proc = start_server(base, config, [p_tcp, p_unix, p_down, p_uwsgi])
    try:
        yield {"tcp": p_tcp, "unix": p_unix, "down": p_down, "uwsgi": p_uwsgi,
               "uwsgi_port": uwsgi_port, "seen": seen, "base": base}
    finally:
        stop_process(proc)
        server.shutdown()
        userver.shutdown()


GATEWAY_TARGETS = {
    "cgi": (lambda f: f["port"], "/cgi-bin/status.sh"),
    "fastcgi": (lambda f: f["keep"], "/a"),
    "scgi": (lambda f: f["tcp"], "/app"),
}
GATEWAY_FIXTURES = {"cgi": "cgi", "fastcgi": "wire", "scgi": "scgi"}
BROKEN_BODIES = {
    "bad chunk size": b"5\r\nhello\r\nzz\r\n",
    "chunk without its end": b"5\r\nhelloXX",
    "oversized chunk size": b"fffffffffffffffffff\r\n",
}


@pytest.mark.parametrize("gateway", GATEWAY_TARGETS)
@pytest.mark.parametrize("body", BROKEN_BODIES)
def test_malformed_request_body_to_a_gateway_is_the_clients_fault(request, gateway, body):
    """A chunked body the client breaks is answered 400, not as a failure of the gateway, and
    what follows on the connection is never taken for a request."""
    fixture = request.getfixturevalue(GATEWAY_FIXTURES[gateway])
    port_of, path = GATEWAY_TARGETS[gateway]
    follow = f"GET {path} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode()
    raw = (f"POST {path} HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
           .encode() + BROKEN_BODIES[body] + follow)
    with socket.create_connection(("127.0.0.1", port_of(fixture)), timeout=15) as s:
        s.sendall(raw)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    assert [int(m) for m in re.findall(rb"HTTP/1\.1 (\d{3}) ", data)] == [400]


def test_scgi_netstring(scgi):
    status, _, body = http(scgi["tcp"], "/app?x=1", method="POST", body=b"hello")
    assert (status, body) == (200, b"scgi:hello")
    got = scgi["seen"][-1]
    assert got["first"] == b"CONTENT_LENGTH" and got["env"][b"CONTENT_LENGTH"] == b"5"
    assert got["env"][b"SCGI"] == b"1" and got["env"][b"GATEWAY_INTERFACE"] == b"CGI/1.1"
    assert b"SCRIPT_FILENAME" not in got["env"] and got["env"][b"QUERY_STRING"] == b"x=1"
    # Chunked: read first, so CONTENT_LENGTH is the real length.
    raw = (b"POST /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
           b"3\r\nabc\r\n0\r\n\r\n")
    assert http(scgi["tcp"], "", raw=raw)[2] == b"scgi:abc"
    assert scgi["seen"][-1]["env"][b"CONTENT_LENGTH"] == b"3"
    assert http(scgi["tcp"], "/missing")[0] == 404
    assert http(scgi["unix"], "/u", method="POST", body=b"via unix")[2] == b"scgi:via unix"
    assert http(scgi["tcp"], "/off/x")[0] == 404


def test_scgi_malformed_informational_status_is_no_final_answer(scgi):
    assert pipelined_statuses(scgi["tcp"], "/interim", "/missing") == [500, 404]


def test_scgi_back_end_that_closes_without_answering(scgi):
    # No head at all: an empty answer, at once, not a wait for the read timeout.
    start = time.monotonic()
    status, _, body = http(scgi["tcp"], "/silent", timeout=10)
    assert (status, body) == (200, b"")
    assert time.monotonic() - start < 5


def test_scgi_configured_length_and_down(scgi):
    scgi["seen"].clear()
    http(scgi["tcp"], "/cl9/get", timeout=5)
    # A configured CONTENT_LENGTH stands for a request without one (a GET).
    assert scgi["seen"][-1]["env"][b"CONTENT_LENGTH"] == b"9"
    assert http(scgi["down"], "/")[0] == 503


@pytest.mark.skipif(UWSGI is None, reason="uwsgi is not installed")
def test_scgi_against_uwsgi(scgi, tmp_path):
    app = tmp_path / "app.py"
    app.write_text("def application(env, start):\n"
                   "    body = env['wsgi.input'].read()\n"
                   "    start('200 OK', [('Content-Type', 'text/plain')])\n"
                   "    return [b'uwsgi ' + env['REQUEST_METHOD'].encode() + b' ' + body]\n")
    proc = subprocess.Popen([UWSGI, "--plugin", "python3", "--scgi-socket",
                             f"127.0.0.1:{scgi['uwsgi_port']}", "--wsgi-file", str(app),
                             "--master", "--processes", "1"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=tmp_path)
    try:
        wait_for_port(scgi["uwsgi_port"], proc)
        assert http(scgi["uwsgi"], "/", method="POST", body=b"data")[2] == b"uwsgi POST data"
    finally:
        stop_process(proc)


# --------------------------------------------------------------------------------------------
# Back ends that stop before the end of what they announced: the client must see a cut answer

SHORT_HEAD = b"Content-Type: text/plain\r\nContent-Length: 1000\r\n\r\n"
ANSWERS = {
    # path: (what the back end writes, whether a FastCGI back end ends the request)
    "/short": (SHORT_HEAD + b"x" * 400, False),          # announced 1000, sends 400, closes
    "/shortended": (SHORT_HEAD + b"x" * 400, True),      # the same, but ends the request
    "/unannounced": (b"Content-Type: text/plain\r\n\r\n" + b"x" * 400, False),
    "/long": (b"Content-Length: 5\r\n\r\nhello and more", True),
    "/whole": (b"Content-Length: 5\r\n\r\nhello", True),
    "/tabstatus": (b"Status: 404\tNot Found\r\n\r\n", True),
    "/nocode": (b"Status: abc\r\nContent-Type: text/plain\r\n\r\nhi", True),
}


# CGI scripts that write a head and part of a body without a length, then end: how they end
# is all that says whether the answer is whole.
SCRIPT_ENDINGS = {"crashes": "kill -9 $$", "fails": "exit 1", "succeeds": "exit 0"}


class CuttingFastCgi(socketserver.BaseRequestHandler):
    def handle(self):
        request = read_request_params(self.request)
        if request is None:
            return
        rid, params = request
        out, ends = ANSWERS["/" + params["REQUEST_URI"].rsplit("/", 1)[1]]
        data = record(6, rid, out)
        if ends:
            data += record(6, rid, b"") + record(3, rid, b"\0" * 8)
        self.request.sendall(data)


class CuttingScgi(socketserver.BaseRequestHandler):
    def handle(self):
        data = b""
        while b"," not in data:
            data += self.request.recv(4096)
        fields = data.split(b":", 1)[1].split(b"\0")
        env = dict(zip(fields[::2], fields[1::2]))
        self.request.sendall(ANSWERS["/" + env[b"REQUEST_URI"].decode().rsplit("/", 1)[1]][0])


@pytest.fixture(scope="module")
def cutting(tmp_path_factory):
    base = tmp_path_factory.mktemp("cutting")
    www = base / "www"
    (www / "cgi-bin").mkdir(parents=True)
    for path, (out, _) in ANSWERS.items():
        script = www / "cgi-bin" / (path[1:] + ".sh")
        script.write_bytes(b"#!/bin/sh\nprintf '" + out.replace(b"\r\n", b"\\r\\n") + b"'\n")
        script.chmod(0o755)
    for name, ending in SCRIPT_ENDINGS.items():
        script = www / "cgi-bin" / (name + ".sh")
        # The pause lets the head be relayed before the script ends.
        script.write_text("#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\npart\\n'\n"
                          f"sleep 0.5\n{ending}\n")
        script.chmod(0o755)
    servers = []
    for handler in (CuttingFastCgi, CuttingScgi):
        server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), handler)
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        servers.append(server)
    fcgi_port, scgi_port = (s.server_address[1] for s in servers)
    h1, h2c = free_ports(2)
    hosts = ""
    for port, protocol in ((h1, "h1"), (h2c, "h2c")):
        hosts += f"""127.0.0.1:{port} {{
    http {{
        protocols {protocol}
    }}
    location "/fcgi" {{
        fcgi {{
            backend "tcp://127.0.0.1:{fcgi_port}"
            keepalive
        }}
    }}
    location "/scgi" {{
        scgi "tcp://127.0.0.1:{scgi_port}"
    }}
    location "/cgi" {{
        root "{www}"
        cgi
    }}
}}
"""
    proc = start_server(base, "{\n    console_log\n}\n" + hosts, [h1, h2c])
    try:
        yield {"h1": h1, "h2c": h2c, "proc": proc}
    finally:
        stop_process(proc)
        for server in servers:
            server.shutdown()


def curl_gateway(port, path, *options):
    out = subprocess.run(["curl", "-sS", "-o", "-", *options, f"http://127.0.0.1:{port}{path}"],
                         capture_output=True, timeout=30)
    return out.returncode, out.stdout, out.stderr.decode(errors="replace")


@pytest.mark.parametrize("gateway", ["fcgi", "scgi", "cgi"])
def test_status_value_is_read_alike_by_every_gateway(cutting, gateway):
    # A tab may part the code from its reason; a value that names no code fails the answer
    # instead of passing for a 200.
    for name, status in (("/tabstatus", 404), ("/nocode", 500)):
        path = f"/cgi/cgi-bin{name}.sh" if gateway == "cgi" else f"/{gateway}{name}"
        assert http(cutting["h1"], path)[0] == status, name


@pytest.mark.parametrize("gateway", ["fcgi", "scgi", "cgi"])
def test_answer_cut_short_by_the_back_end_is_not_complete(cutting, gateway):
    def path(name):
        return f"/cgi/cgi-bin{name}.sh" if gateway == "cgi" else f"/{gateway}{name}"

    cut = ["/short"] + (["/shortended"] if gateway == "fcgi" else [])
    # Only FastCGI says where its output ends without a length.
    if gateway == "fcgi":
        cut.append("/unannounced")
    for name in cut:
        rc, body, err = curl_gateway(cutting["h1"], path(name))
        assert rc == 18 and body == b"x" * 400, (name, rc, err)
        if name != "/unannounced":
            assert "transfer closed with 600 bytes remaining" in err, (name, err)
        rc, body, err = curl_gateway(cutting["h2c"], path(name), "--http2-prior-knowledge")
        # A reset may overtake data frames still queued: some of the bytes, never more.
        assert rc in (18, 92) and body == b"x" * len(body) and len(body) <= 400, (name, rc, err)
    for port, options in ((cutting["h1"], ()), (cutting["h2c"], ("--http2-prior-knowledge",))):
        # A back end that writes more than it announced is cut at its length.
        assert curl_gateway(port, path("/long"), *options)[:2] == (0, b"hello")
        assert curl_gateway(port, path("/whole"), *options)[:2] == (0, b"hello")
    assert cutting["proc"].poll() is None


@pytest.mark.parametrize("name", SCRIPT_ENDINGS)
def test_script_that_fails_after_its_head_gives_a_cut_answer(cutting, name):
    path = f"/cgi/cgi-bin/{name}.sh"
    rc, body, err = curl_gateway(cutting["h1"], path)
    assert body == b"part\n", (rc, body, err)
    # Chunked without the last chunk when the script failed; whole when it exited with 0.
    assert rc == (0 if name == "succeeds" else 18), (rc, err)
    rc, body, err = curl_gateway(cutting["h2c"], path, "--http2-prior-knowledge")
    if name == "succeeds":
        assert (rc, body) == (0, b"part\n"), (rc, err)
    else:
        assert rc in (18, 92) and b"part\n".startswith(body), (rc, body, err)


class ClosingAtOnce(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.recv(65536)


class MalformedHead(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.recv(65536)
        self.request.sendall(b"no colon in this line\r\n\r\n")


@pytest.mark.parametrize("logs", ["", "error_log"])
def test_a_back_end_that_fails_reaches_the_journal_once(tmp_path, logs):
    """A gateway whose back end answers nothing is a 5xx; without an observability block that
    records application logs the process logger says so once, naming the back end."""
    backends, addresses = [], []
    for handler in (ClosingAtOnce, MalformedHead):
        backend = socketserver.ThreadingTCPServer(("127.0.0.1", 0), handler)
        backend.daemon_threads = True
        threading.Thread(target=backend.serve_forever, daemon=True).start()
        backends.append(backend)
        addresses.append(f"tcp://127.0.0.1:{backend.server_address[1]}")
    port = free_port()
    error_log = tmp_path / "error.log"
    observability = f'{{\n    error_log "{error_log}"\n}}\n' if logs else ""
    proc = start_server(tmp_path, observability + f"""127.0.0.1:{port} {{
    location "/fcgi" {{
        fcgi "{addresses[0]}"
    }}
    location "/scgi" {{
        scgi "{addresses[1]}"
    }}
}}
""", [port])
    try:
        for gateway, name, address in (("fcgi", "FastCGI", addresses[0]),
                                       ("scgi", "SCGI", addresses[1])):
            status = http(port, f"/{gateway}/x")[0]
            assert status >= 500, (gateway, status)
            wanted = f"{name} backend {address}: "
            deadline = time.time() + 5
            # The log file is made by its first write, a moment after the answer.
            def written():
                return error_log.read_text() if error_log.exists() else ""
            while logs and wanted not in written() and time.time() < deadline:
                time.sleep(0.05)
            time.sleep(0.3)
            lines = [line for line in server_log(tmp_path).splitlines() if wanted in line]
            if logs:
                assert lines == [], lines
                assert wanted in written()
            else:
                assert len(lines) == 1 and "WARN]" in lines[0], lines
    finally:
        stop_process(proc)
        for backend in backends:
            backend.shutdown()


# --------------------------------------------------------------------------------------------
# Validation

INVALID, UNKNOWN = "Invalid configuration", "Unknown directive"
BAD_ADDRESS = ("Invalid directive '{}': the {} backend address `{}` is not usable ({}); accepted "
               "forms are tcp://HOST:PORT and unix:///PATH/TO/SOCKET")

VALIDATION = [
    ("cgi", []),
    ("cgi true", []),
    ("cgi false", []),
    ('cgi {\n extension ".cgi" ".pl"\n}', []),
    ('cgi "on"', [(INVALID, "Invalid directive: argument type mismatch at position 0")]),
    ("cgi true false", [(INVALID, "Invalid directive 'cgi': expected 1 argument(s), got 2")]),
    ('cgi {\n extension ".cgi" 5\n}',
     [(INVALID, "Invalid directive 'cgi': invalid type for 'extension' subdirective at position 1")]),
    ('cgi {\n interpreter ".py"\n}',
     [(INVALID, "Invalid directive 'cgi': 'interpreter' subdirective requires at least two arguments")]),
    ('cgi {\n interpreter ".exe" false\n}', []),
    ('cgi {\n interpreter 5 "perl"\n}',
     [(INVALID, "Invalid directive 'cgi': invalid type for 'interpreter' subdirective at position 0")]),
    ('cgi {\n interpreter ".pl" "perl" 5\n}',
     [(INVALID, "Invalid directive 'cgi': invalid type for 'interpreter' subdirective at position 1")]),
    ('cgi {\n environment "A" "x"\n}', []),
    ('cgi {\n environment "A"\n}',
     [(INVALID, "Invalid directive 'cgi': expected 2 argument(s) in 'environment' subdirective, got 1")]),
    ('cgi {\n environment "A" true\n}',
     [(INVALID, "Invalid directive 'cgi': invalid type for 'environment' subdirective at position 1")]),
    ("cgi {\n timeout 5\n}", [(UNKNOWN, "`timeout` is unused in the block")]),
    ('fcgi "tcp://127.0.0.1:9000"', []),
    ('fcgi {\n backend "tcp://127.0.0.1:9000"\n limit 10\n}', []),
    ("fcgi 9000", [(INVALID, "Invalid directive: argument type mismatch at position 0")]),
    ('fcgi "a" "b"', [(INVALID, "Invalid directive 'fcgi': expected 1 argument(s), got 2")]),
    ("fcgi {\n backend 9000\n}",
     [(INVALID, "Invalid directive 'fcgi': invalid type for 'backend' subdirective at position 0")]),
    ("fcgi {\n backend\n}",
     [(INVALID, "Invalid directive 'fcgi': expected 1 argument(s) in 'backend' subdirective, got 0")]),
    ('fcgi {\n extension ".php" 7\n}',
     [(INVALID, "Invalid directive 'fcgi': invalid type for 'extension' subdirective at position 1")]),
    ('fcgi {\n environment "A" 1\n}',
     [(INVALID, "Invalid directive 'fcgi': invalid type for 'environment' subdirective at position 1")]),
    ('fcgi {\n pass "x"\n}',
     [(INVALID, "Invalid directive 'fcgi': argument count or type mismatch in 'pass' subdirective "
                "(expected one of the valid signatures)")]),
    ("fcgi {\n keepalive true false\n}",
     [(INVALID, "Invalid directive 'fcgi': argument count or type mismatch in 'keepalive' subdirective "
                "(expected one of the valid signatures)")]),
    ('fcgi {\n backend "tcp://a:1"\n timeout 5\n}', [(UNKNOWN, "`timeout` is unused in the block")]),
    ('fcgi_php "tcp://127.0.0.1:9000"', []),
    ("fcgi_php false", []),
    ("fcgi_php", [(INVALID, "Invalid directive 'fcgi_php': expected 1 argument(s), got 0")]),
    ("fcgi_php true", [(INVALID, "Invalid directive: argument type mismatch at position 0")]),
    ('scgi "tcp://127.0.0.1:4000"', []),
    ("scgi false", []),
    ('scgi true {\n backend "tcp://127.0.0.1:4000"\n}', []),
    ('scgi {\n backend "tcp://{{env.HOST}}:1"\n}', []),
    ("scgi 4000", [(INVALID, "Invalid directive: argument type mismatch at position 0")]),
    ('scgi "a" "b"', [(INVALID, "Invalid directive 'scgi': expected 1 argument(s), got 2")]),
    ('scgi "{{env.X}}"', [(INVALID, "Invalid directive: argument type mismatch at position 0")]),
    ("scgi {\n backend 1\n}",
     [(INVALID, "Invalid directive 'scgi': invalid type for 'backend' subdirective at position 0")]),
    ('scgi {\n environment "A" true\n}',
     [(INVALID, "Invalid directive 'scgi': invalid type for 'environment' subdirective at position 1")]),
    ('scgi "tcp://a:1" {\n keepalive\n}', [(UNKNOWN, "`keepalive` is unused in the block")]),
    # Back-end addresses no request could connect to.
    ('fcgi "unix:///run/php.sock"', []),
    ('fcgi "127.0.0.1:9000"', [(INVALID, BAD_ADDRESS.format(
        "fcgi", "FastCGI", "127.0.0.1:9000", "relative URL without a base"))]),
    ('fcgi {\n backend "unix:/run/php.sock"\n}', [(INVALID, BAD_ADDRESS.format(
        "fcgi", "FastCGI", "unix:/run/php.sock", "relative URL without a base"))]),
    ('fcgi_php "tcp://127.0.0.1"', [(INVALID, BAD_ADDRESS.format(
        "fcgi_php", "FastCGI", "tcp://127.0.0.1", "The FastCGI URL doesn't include the port"))]),
    ('scgi "localhost:4000"', [(INVALID, BAD_ADDRESS.format(
        "scgi", "SCGI", "localhost:4000", "relative URL without a base"))]),
    ('scgi true {\n backend "http://a:1"\n}', [(INVALID, BAD_ADDRESS.format(
        "scgi", "SCGI", "http://a:1", "Only TCP and Unix socket URLs are supported."))]),
]


def validate(tmp_path, text):
    conf = tmp_path / "tarvex.conf"
    conf.write_text(text)
    out = subprocess.run([str(TARVEX), "validate", "--json", "--config", str(conf)],
                         capture_output=True, timeout=30)
    report = json.loads(out.stdout[out.stdout.find(b"{"):])
    return out.returncode, [(d["kind"], d["message"]) for d in report["diagnostics"]]


@pytest.mark.parametrize("body,expected", VALIDATION)
def test_gateway_validation(tmp_path, body, expected):
    rc, found = validate(tmp_path, "localhost:28998 {\n" + body + "\n}\n")
    assert found == expected
    assert rc == (1 if any(k == INVALID for k, _ in expected) else 0)


def test_run_refuses_a_backend_address_without_scheme(tmp_path):
    port = free_port()
    conf = tmp_path / "tarvex.conf"
    conf.write_text(f"127.0.0.1:{port} {{\n    location \"/php\" {{\n"
                    "        fcgi \"127.0.0.1:9000\"\n    }\n}\n")
    out = subprocess.run([str(TARVEX), "run", "--config", str(conf)], capture_output=True,
                         text=True, timeout=30)
    text = out.stdout + out.stderr
    assert out.returncode != 0
    assert f"in file '{conf}' at line 3" in text and BAD_ADDRESS.format(
        "fcgi", "FastCGI", "127.0.0.1:9000", "relative URL without a base") in text, text


@pytest.mark.parametrize("value,message", [
    ("512", None), ("false", None),
    ("0", "Invalid directive 'fcgi_concurrent_conns': invalid type"),
    ("true", "Invalid directive 'fcgi_concurrent_conns': invalid type"),
    ('"512"', "Invalid directive 'fcgi_concurrent_conns': invalid type"),
    ("1 2", "Invalid directive 'fcgi_concurrent_conns': expected 1 argument(s), got 2"),
])
def test_global_fastcgi_limit(tmp_path, value, message):
    rc, found = validate(tmp_path, "{\n fcgi_concurrent_conns " + value + "\n}\nlocalhost:28998 {\n}\n")
    assert found == ([] if message is None else [(INVALID, message)])


def test_directives_document_the_gateways():
    out = subprocess.run([str(TARVEX), "directives"], capture_output=True, check=True).stdout
    docs = json.loads(out[out.find(b"{"):])
    top = {d["name"]: d for d in docs["default"]}
    assert top["cgi"]["subblock_link"] == "http_cgi"
    assert top["fcgi"]["subblock_link"] == "http_fcgi"
    assert top["scgi"]["subblock_link"] == "http_scgi"
    assert top["fcgi_concurrent_conns"]["global_only"] is True
    assert [d["name"] for d in docs["http_cgi"]] == ["extension", "interpreter", "environment"]
    assert [d["name"] for d in docs["http_fcgi"]] == ["backend", "extension", "environment", "pass",
                                                     "keepalive", "limit"]
    assert [d["name"] for d in docs["http_scgi"]] == ["backend", "environment"]


def alive(pid):
    """Whether the process runs (a zombie, waiting for its new parent to reap it, does not)."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().split(")")[-1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def test_scripts_stop_with_the_server(tmp_path):
    www = tmp_path / "www" / "cgi-bin"
    www.mkdir(parents=True)
    mark = tmp_path / "mark"
    script = www / "sleepy.sh"
    # The pipes close as the server stops: a shell reporting its killed `sleep` on stderr
    # would die of SIGPIPE before its trap ran.
    script.write_text(f"#!/bin/sh\ntrap 'echo term > {mark}; exit 0' TERM\ntrap '' PIPE\n"
                      "printf 'Content-Type: text/plain\\n\\nstart\\n'\nwhile true; do sleep 0.05; done\n")
    script.chmod(0o755)
    stubborn = www / "stubborn.sh"
    stubborn.write_text("#!/bin/sh\ntrap '' TERM PIPE\nprintf 'Content-Type: text/plain\\n\\n'\n"
                        "echo pid=$$.\nwhile true; do sleep 0.05; done\n")
    stubborn.chmod(0o755)
    port = free_port()
    proc = start_server(tmp_path, f"127.0.0.1:{port} {{\n root \"{tmp_path / 'www'}\"\n cgi\n}}\n", [port])
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"GET /cgi-bin/sleepy.sh HTTP/1.1\r\nHost: localhost\r\n\r\n")
    data = b""
    while b"start" not in data:
        data += s.recv(4096)
    # One that ignores SIGTERM is killed a few seconds later, still with the server.
    s2 = socket.create_connection(("127.0.0.1", port), timeout=10)
    s2.sendall(b"GET /cgi-bin/stubborn.sh HTTP/1.1\r\nHost: localhost\r\n\r\n")
    data = b""
    while not re.search(rb"pid=(\d+)\.", data):
        data += s2.recv(4096)
    stubborn_pid = int(re.search(rb"pid=(\d+)\.", data).group(1))
    # A loaded machine may take a while over the graceful stop; a kill would leave the
    # script without its SIGTERM.
    stop_process(proc, 60)
    s.close()
    s2.close()
    deadline = time.time() + 20
    while not mark.exists() and time.time() < deadline:
        time.sleep(0.05)
    assert mark.exists()
    assert not alive(stubborn_pid)


def test_cgi_malformed_lengths_reach_an_http3_client_as_the_body_they_frame(tmp_path):
    """A script's Content-Length fields are not the framing: HTTP/1.1 and HTTP/2 announce the
    length of the body that goes out (or none). HTTP/3 sent the script's fields as they came,
    two lengths that disagree, or one the body falls short of, so that the client refused the
    answer or took a short body for whole."""
    from support import free_tcp_udp_port

    www = tmp_path / "www" / "cgi-bin"
    www.mkdir(parents=True)
    scripts = {
        "two.sh": "printf 'Content-Length: 3\\nContent-Length: 5\\n\\nhello'",
        "short.sh": "printf 'Content-Length: 10\\n\\nabc'",
        "plain.sh": "printf 'Content-Length: 5\\n\\nhello'",
    }
    for name, text in scripts.items():
        (www / name).write_text("#!/bin/sh\n" + text + "\n")
        (www / name).chmod(0o755)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", str(tmp_path / "k.pem"),
                    "-out", str(tmp_path / "c.pem"), "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost"], check=True, capture_output=True)
    port = free_tcp_udp_port()
    proc = start_server(tmp_path, f"""localhost:{port} {{
    tls "{tmp_path / 'c.pem'}" "{tmp_path / 'k.pem'}"
    root "{tmp_path / 'www'}"
    cgi
}}
""", [port])
    try:
        requests = [f":method: GET\n:scheme: https\n:authority: localhost\n:path: /cgi-bin/{n}"
                    .encode() for n in scripts]
        r = subprocess.run([str(BUILD / "bin" / "tarvex-h3-probe"), str(port), "localhost",
                            *requests], capture_output=True, timeout=60)
        assert r.returncode == 0, r.stderr
        two, short, plain = [line.split(b" ") for line in r.stdout.splitlines()]
        assert two == [b"200", b"-", b"hello".hex().encode()], r.stdout
        assert short[1] == b"258", r.stdout  # reset: the body ended short
        assert plain == [b"200", b"-", b"hello".hex().encode()], r.stdout
    finally:
        stop_process(proc)
