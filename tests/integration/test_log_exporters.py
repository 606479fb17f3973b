"""Black-box tests of the log exporters: the console, log files with interpolated paths and
rotation, the text and JSON log formats, shutdown and crash behaviour, logrotate, and the
validator's messages, all through the running server and `tarvex validate`."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

from support import free_port, wait_for_port

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
TARVEX = BUILD / "bin" / "tarvex"

TRACE_ID = "4bf92f3577b34da6a3ce929d0e0e4736"
TRACEPARENT = f"00-{TRACE_ID}-00f067aa0ba902b7-01"
ACCESS_TIME = r"\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}"
LOGGER_PREFIX = r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (INFO|ERROR|WARN|DEBUG)\] "


class Server:
    """A tarvex process on one configuration; its standard output and error go to files."""

    def __init__(self, folder, global_text, host_text='root "{site}";', args=(), env=None):
        self.folder = Path(folder)
        self.site = self.folder / "site"
        self.site.mkdir(parents=True, exist_ok=True)
        (self.site / "index.html").write_text("hello")
        self.port = free_port()
        self.conf = self.folder / "tarvex.conf"
        self.args = list(args)
        self.env = env
        self.write(global_text, host_text)
        self.out = open(self.folder / "stdout.txt", "wb")
        self.err = open(self.folder / "stderr.txt", "wb")
        self.proc = subprocess.Popen(
            [str(TARVEX), "run", "--config", str(self.conf), *self.args],
            stdout=self.out, stderr=self.err, cwd=self.folder, env=env)
        wait_for_port(self.port, self.proc)

    def write(self, global_text, host_text='root "{site}";'):
        host = host_text.replace("{site}", str(self.site))
        self.conf.write_text(f"{{\n{global_text}\n}}\n127.0.0.1:{self.port} {{\n{host}\n}}\n")

    def reload(self, global_text, host_text='root "{site}";'):
        self.write(global_text, host_text)
        self.proc.send_signal(signal.SIGHUP)
        time.sleep(1.0)

    def stdout(self):
        return (self.folder / "stdout.txt").read_text(errors="replace")

    def stderr(self):
        return (self.folder / "stderr.txt").read_text(errors="replace")

    def threads(self):
        names = []
        for task in Path(f"/proc/{self.proc.pid}/task").iterdir():
            try:
                names.append((task / "comm").read_text().strip())
            except OSError:
                pass
        return names

    def stop(self, timeout=15):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()
        self.err.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def get(port, path="/", headers=None, host="example.test"):
    """One HTTP/1.1 request on its own connection; returns the status."""
    lines = [f"GET {path} HTTP/1.1", f"Host: {host}", "Connection: close"]
    for name, value in (headers or {}).items():
        lines.append(f"{name}: {value}")
    data = ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8", "surrogateescape")
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(data)
        reply = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    return int(reply.split(b" ", 2)[1])


def keepalive_requests(port, hosts, path="/"):
    """Many requests on one keep-alive connection, one per Host value."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        f = s.makefile("rb")
        for host in hosts:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
            status = f.readline()
            length = 0
            while True:
                line = f.readline()
                if line in (b"\r\n", b""):
                    break
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            f.read(length)
            assert status.startswith(b"HTTP/1.1 ")


def send_bad_proxy_header(port):
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(b"NOT A PROXY HEADER\r\n\r\n")
        try:
            s.recv(100)
        except ConnectionResetError:
            pass


# A host without files: its answers (404) carry no log fields, so lines have no prefix.
NO_FILES = ""


def wait_for(predicate, timeout=5.0, step=0.02):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def lines_of(path):
    return Path(path).read_text(errors="replace").splitlines() if Path(path).exists() else []


def wait_lines(path, count, timeout=5.0):
    return wait_for(lambda: len(lines_of(path)) >= count and lines_of(path), timeout)


def curl(port, path="/", *extra):
    subprocess.run(["curl", "-s", "-o", "/dev/null", *extra, f"http://127.0.0.1:{port}{path}"],
                   check=True, timeout=10)


# ---- console ----------------------------------------------------------------------------


def test_console_prints_each_block_in_its_own_format(tmp_path):
    conf = ('console_log;\n'
            'observability { provider console; format json; fields status method; }')
    with Server(tmp_path, conf) as server:
        get(server.port)
        out = wait_for(lambda: len(re.findall("GET", server.stdout())) >= 2 and server.stdout())
        assert "Console logging" in server.threads()
    access = [line for line in out.splitlines() if "GET" in line]
    assert len(access) == 2
    for line in access:
        assert re.match(LOGGER_PREFIX, line), line
    bodies = [re.sub(LOGGER_PREFIX, "", line) for line in access]
    json_line = next(b for b in bodies if b.endswith("}"))
    text_line = next(b for b in bodies if not b.endswith("}"))
    # The static module's log field is the text line's prefix; a JSON line is the object alone.
    prefix = f"[tarvex.static.file_path={server.site}/index.html] "
    assert json_line == '{"method":"GET","status":200}'
    assert re.fullmatch(re.escape(prefix) + r'(::ffff:)?127\.0\.0\.1 - - \[' + ACCESS_TIME +
                        r'\] "GET / HTTP/1.1" 200 5 "-" "-" "example.test" "[0-9a-f]{32}"',
                        text_line), text_line


def test_console_thread_starts_with_the_generation_naming_it_and_outlives_it(tmp_path):
    with Server(tmp_path, "") as server:
        assert "Console logging" not in server.threads()
        server.reload("console_log;")
        assert wait_for(lambda: "Console logging" in server.threads())
        server.reload("")
        get(server.port)
        time.sleep(0.3)
        assert "Console logging" in server.threads()
        # The running console no longer gets records: no block names it.
        assert "GET / HTTP/1.1" not in server.stdout()


def test_console_application_records_go_to_standard_error(tmp_path):
    conf = "http { protocol_proxy; }\nconsole_log;"
    with Server(tmp_path, conf) as server:
        send_bad_proxy_header(server.port)
        err = wait_for(lambda: "Failed to read PROXY protocol header" in server.stderr() and
                       server.stderr())
    line = next(l for l in err.splitlines() if "PROXY" in l)
    assert re.match(LOGGER_PREFIX.replace("(INFO|ERROR|WARN|DEBUG)", "ERROR") +
                    "Failed to read PROXY protocol header: ", line)
    assert "PROXY protocol" not in server.stdout()


def test_a_console_nobody_reads_holds_up_no_request(tmp_path):
    # Standard output is a pipe that is never read: the console's writes stall, its queue
    # fills and events are dropped, yet every request is answered.
    site = tmp_path / "site"
    site.mkdir()
    (site / "index.html").write_text("hello")
    port = free_port()
    conf = tmp_path / "tarvex.conf"
    conf.write_text(f'{{\nconsole_log;\n}}\n127.0.0.1:{port} {{\nroot "{site}";\n}}\n')
    read_end, write_end = os.pipe()
    with open(tmp_path / "stderr.txt", "wb") as err:
        proc = subprocess.Popen([str(TARVEX), "run", "--config", str(conf)], stdout=write_end,
                                stderr=err, cwd=tmp_path)
    os.close(write_end)
    try:
        wait_for_port(port, proc)
        # More requests than the console queue holds.
        run = subprocess.run(["h2load", "--h1", "-n", "160000", "-c", "16", "-m", "4",
                              f"http://127.0.0.1:{port}/"],
                             capture_output=True, text=True, timeout=240)
        assert re.search(r"160000 succeeded", run.stdout), run.stdout[-1500:]
        status = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                 "--max-time", "5", f"http://127.0.0.1:{port}/"],
                                capture_output=True, text=True, timeout=10).stdout
        assert status == "200"
    finally:
        proc.kill()
        proc.wait()
        os.close(read_end)


# ---- text format ------------------------------------------------------------------------


def test_text_default_pattern_byte_for_byte(tmp_path):
    log = tmp_path / "access.log"
    with Server(tmp_path, f'log "{log}";', 
                'root "{site}"; http { trace { trust_request; } }') as server:
        curl(server.port, "/index.html?a=1", "-H", "Referer: http://ref.test/x",
             "-A", "agent/1.0", "-H", "Host: h.test", "-H", f"traceparent: {TRACEPARENT}")
        (line,) = wait_lines(log, 1)
    assert re.fullmatch(
        r"\[tarvex\.static\.file_path=\S+\] (::ffff:)?127\.0\.0\.1 - - \[" + ACCESS_TIME +
        r'\] "GET /index\.html\?a=1 HTTP/1\.1" 200 5 "http://ref\.test/x" "agent/1\.0" '
        r'"h\.test" "' + TRACE_ID + '"', line), line


PATTERN_CASES = [
    ("%%", "%"),
    ("a%", "a%"),
    ("100%!", "100%!"),
    ("%{Name}x", "%{Name}x"),
    ("x %{Name", "x %{Name"),
    ("%time", "-"),
    ("%status,", "404,"),
    ("%5", "%5"),
    ("[%{X-Request-Id}i|%{X-None}i]", "[rid-7|-]"),
    ("%{Content-Type}o", "text/html"),
    ("%{%H:%M}t", re.compile(r"\d\d:\d\d")),
    ("%t", re.compile(ACCESS_TIME)),
    ("%{X-Tab}i", "ab"),
]


def test_text_access_patterns(tmp_path):
    blocks = []
    for i, (pattern, _) in enumerate(PATTERN_CASES):
        quoted = pattern.replace("\\", "\\\\").replace('"', '\\"')
        blocks.append(f'observability {{ provider file; access_log "{tmp_path}/p{i}.log"; '
                      f'access_pattern "{quoted}"; }}')
    with Server(tmp_path, "\n".join(blocks), NO_FILES) as server:
        get(server.port, "/index.html", {"X-Request-Id": "rid-7", "X-Tab": "a\tb"})
        for i, (pattern, expected) in enumerate(PATTERN_CASES):
            (line,) = wait_lines(tmp_path / f"p{i}.log", 1)
            if isinstance(expected, str):
                assert line == expected, pattern
            else:
                assert expected.fullmatch(line), (pattern, line)


def test_text_fields_and_timestamp_format(tmp_path):
    conf = (f'observability {{ provider file; access_log "{tmp_path}/f.log"; '
            f'access_pattern "%client_ip %method %status"; fields method; fields status; }}\n'
            f'observability {{ provider file; access_log "{tmp_path}/t.log"; '
            f'access_pattern "[%t]"; timestamp_format "%Y-%m-%d %H:%M:%S%.3f"; }}')
    with Server(tmp_path, conf, NO_FILES) as server:
        get(server.port)
        assert wait_lines(tmp_path / "f.log", 1) == ["- GET 404"]
        (line,) = wait_lines(tmp_path / "t.log", 1)
    assert re.fullmatch(r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\]", line), line


def test_text_application_line(tmp_path):
    conf = f'http {{ protocol_proxy; }}\nerror_log "{tmp_path}/error.log";'
    with Server(tmp_path, conf) as server:
        send_bad_proxy_header(server.port)
        line = wait_lines(tmp_path / "error.log", 1)[0]
    assert re.fullmatch(r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} ERROR\] Failed to read PROXY "
                        r"protocol header: .+", line), line


# ---- JSON format ------------------------------------------------------------------------


def test_json_access_lines(tmp_path):
    conf = (f'observability {{ provider file; access_log "{tmp_path}/all.log"; format json; }}\n'
            f'observability {{ provider file; access_log "{tmp_path}/some.log"; format json; '
            f'fields status method; }}')
    with Server(tmp_path, conf, NO_FILES) as server:
        get(server.port, "/index.html", {"X-Odd": 'q"\\/\tz'})
        lines = wait_lines(tmp_path / "all.log", 1)
        assert wait_lines(tmp_path / "some.log", 1) == ['{"method":"GET","status":404}']
    first = json.loads(lines[0])
    assert list(first) == sorted(first, key=lambda k: k.encode())
    assert first["header_x_odd"] == 'q"\\/\tz'
    assert r'"header_x_odd":"q\"\\/\tz"' in lines[0]
    assert first["status"] == 404 and first["content_length"] == "-"
    assert isinstance(first["duration_secs"], float)
    assert first["header_host"] == "example.test"


def test_json_fields_of_a_static_file_answer(tmp_path):
    log = tmp_path / "some.log"
    conf = f'log "{log}" {{ format json; fields status method; }}'
    with Server(tmp_path, conf) as server:
        get(server.port, "/index.html")
        (line,) = wait_lines(log, 1)
    # Only the chosen fields: the static module's log field is left out with the others.
    assert line == '{"method":"GET","status":200}'


def test_every_json_access_line_is_one_object_in_a_file_and_on_the_console(tmp_path):
    log = tmp_path / "all.log"
    conf = f'log "{log}" {{ format json; }}\nconsole_log {{ format json; }}'
    paths = ["/index.html", "/", "/missing", "/index.html?x=1"]
    with Server(tmp_path, conf) as server:
        for path in paths:
            get(server.port, path)
        lines = wait_lines(log, len(paths))
        out = wait_for(lambda: server.stdout().count("GET") >= len(paths) and server.stdout())
    console = [re.sub(LOGGER_PREFIX, "", line) for line in out.splitlines() if "GET" in line]
    assert len(lines) == len(console) == len(paths)
    for records in (lines, console):
        objects = [json.loads(line) for line in records]
        # The static module's log field is a member of each object it served.
        served = [o for o in objects if o["status"] == 200]
        assert len(served) == 3, records
        assert all(o["tarvex.static.file_path"] == f"{server.site}/index.html" for o in served)


def test_json_application_objects(tmp_path):
    conf = (f'http {{ protocol_proxy; }}\n'
            f'error_log "{tmp_path}/error.log" {{ error_format json; }}')
    with Server(tmp_path, conf) as server:
        send_bad_proxy_header(server.port)
        line = wait_lines(tmp_path / "error.log", 1)[0]
    record = json.loads(line)
    assert list(record) == ["attributes", "level", "summary", "target", "timestamp",
                            "trace_context"]
    assert record["level"] == "ERROR"
    assert record["trace_context"] is None
    assert isinstance(record["timestamp"], int)
    assert "Failed to read PROXY" not in line  # the message itself is not written


# ---- log files ----------------------------------------------------------------------------


def test_paths_per_host_unresolved_and_env(tmp_path):
    env = dict(os.environ, LOGDIR=str(tmp_path / "fromenv"))
    env.pop("TARVEX_UNSET_VARIABLE", None)
    conf = (f'log "{tmp_path}/hosts/{{{{accesslog.header_host}}}}.log";\n'
            f'log "{tmp_path}/u/{{{{accesslog.nosuch}}}}-{{{{env.TARVEX_UNSET_VARIABLE}}}}.log";\n'
            f'log "{{{{env.LOGDIR}}}}/e.log";')
    with Server(tmp_path, conf, env=env) as server:
        for host in ["a.test", "b.test", "a.test", "..", "a/../../x", "."]:
            get(server.port, host=host)
        assert len(wait_lines(tmp_path / "hosts" / "a.test.log", 2)) == 2
        assert len(wait_lines(tmp_path / "hosts" / "b.test.log", 1)) == 1
        assert len(wait_lines(tmp_path / "hosts" / "a_.._.._x.log", 1)) == 1
        assert len(wait_lines(tmp_path / "hosts" / "...log", 1)) == 1
        assert len(wait_lines(tmp_path / "hosts" / "..log", 1)) == 1
        unresolved = tmp_path / "u" / "{{accesslog.nosuch}}-{{env.TARVEX_UNSET_VARIABLE}}.log"
        assert len(wait_lines(unresolved, 6)) == 6
        assert len(wait_lines(tmp_path / "fromenv" / "e.log", 6)) == 6
    # Nothing was written outside the configured folders.
    written = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*.log"))
    assert all(p.startswith(("hosts/", "u/", "fromenv/")) for p in written), written


def test_record_value_forming_a_directory_component_is_refused(tmp_path):
    conf = f'log "{tmp_path}/hosts/{{{{accesslog.header_host}}}}/access.log";'
    with Server(tmp_path, conf) as server:
        for host in ["..", ".", "ok.test"]:
            get(server.port, host=host)
        assert len(wait_lines(tmp_path / "hosts" / "ok.test" / "access.log", 1)) == 1
        time.sleep(0.3)
        err = server.stderr()
    assert sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("access.log")) == [
        "hosts/ok.test/access.log"]
    assert err.count("Log record dropped") == 1


def test_two_blocks_on_one_path_share_one_file(tmp_path):
    path = tmp_path / "shared.log"
    conf = (f'log "{path}";\n'
            f'observability {{ provider file; access_log "{path}"; format json; }}')
    with Server(tmp_path, conf, NO_FILES) as server:
        for _ in range(3):
            get(server.port)
        lines = wait_lines(path, 6)
    assert len(lines) == 6
    assert sum(1 for l in lines if l.startswith("{")) == 3


def test_lines_reach_the_file_within_300ms(tmp_path):
    log = tmp_path / "access.log"
    with Server(tmp_path, f'log "{log}";') as server:
        for n in range(1, 4):
            get(server.port)
            start = time.monotonic()
            assert wait_for(lambda: len(lines_of(log)) == n, timeout=0.3, step=0.005), n
            assert time.monotonic() - start <= 0.3


def allowed_cpus(pid, tid):
    for line in Path(f"/proc/{pid}/task/{tid}/status").read_text().splitlines():
        if line.startswith("Cpus_allowed_list:"):
            cpus = set()
            for part in line.split(":", 1)[1].strip().split(","):
                low, _, high = part.partition("-")
                cpus.update(range(int(low), int(high or low) + 1))
            return cpus
    return set()


def cpus_or_skip():
    """The CPUs this process may use, when there are two or more."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        pytest.skip("needs two CPUs")
    return cpus


def threads_after_a_logged_request(server, log):
    """The server's thread ids by thread name, once one request has reached the log."""
    get(server.port)
    assert wait_for(lambda: len(lines_of(log)) == 1)
    tasks = {}
    for task in Path(f"/proc/{server.proc.pid}/task").iterdir():
        tasks.setdefault((task / "comm").read_text().strip(), []).append(task.name)
    return tasks


def test_writer_keeps_off_the_pinned_request_cores(tmp_path):
    cpus = cpus_or_skip()
    log = tmp_path / "access.log"
    with Server(tmp_path, f'runtime {{ cpu_affinity {cpus[0]}; }}\nlog "{log}";') as server:
        tasks = threads_after_a_logged_request(server, log)
        [primary] = tasks["Primary runtime"]
        [writer] = tasks["Log file writer"]
        assert allowed_cpus(server.proc.pid, primary) == {cpus[0]}
        assert allowed_cpus(server.proc.pid, writer) == set(cpus[1:])


def test_background_threads_are_not_held_on_a_request_threads_core(tmp_path):
    # Without cpu_affinity every core has its primary thread, so no core is free of them: the
    # blocking pool, started by whichever pinned request thread first opened a file, must not
    # keep that thread's one core, nor the log writer.
    cpus = cpus_or_skip()
    log = tmp_path / "access.log"
    with Server(tmp_path, f'log "{log}";') as server:
        tasks = threads_after_a_logged_request(server, log)
        assert sorted(len(allowed_cpus(server.proc.pid, tid))
                      for tid in tasks["Primary runtime"]) == [1] * len(cpus)
        for name in ("Secondary rt", "Blocking pool", "Log file writer"):
            assert tasks[name], name
            for tid in tasks[name]:
                assert allowed_cpus(server.proc.pid, tid) == set(cpus), name


def test_open_and_rotate_errors(tmp_path):
    (tmp_path / "plainfile").write_text("x")
    rotated = tmp_path / "r.log"
    (tmp_path / "r.log.1").mkdir()
    rotated.write_text("0123456789\n")
    conf = (f'log "{tmp_path}/plainfile/a.log";\n'
            f'log "{rotated}" {{ access_log_rotate_size 5; access_log_rotate_keep 1; }}')
    with Server(tmp_path, conf) as server:
        for _ in range(20):
            get(server.port)
        err = wait_for(lambda: "Failed to rotate" in server.stderr() and
                       "Failed to open log file" in server.stderr() and server.stderr())
        assert err
        # Every line tries the path again, but the failure is reported once, not per line.
        time.sleep(0.5)
        err = server.stderr()
        assert err.count("Failed to open log file") == 1, err
        assert f"Failed to open log file {tmp_path}/plainfile/a.log: Not a directory" in err
        assert f"Failed to rotate log file {rotated}: Is a directory" in err
        assert (tmp_path / "r.log.1").is_dir()
        # The path can be opened again: said once, with the lines lost, and written to.
        (tmp_path / "plainfile").unlink()
        get(server.port)
        # A WARN: on standard output.
        assert wait_for(lambda: "is open again" in server.stdout())
        assert wait_for(lambda: (tmp_path / "plainfile" / "a.log").exists() and
                        len(lines_of(tmp_path / "plainfile" / "a.log")) == 1)
        recovered = next(line for line in server.stdout().splitlines() if "is open again" in line)
        assert f"Log file {tmp_path}/plainfile/a.log is open again; 20 lines were lost" in \
            recovered, recovered


def test_a_log_that_cannot_be_written_is_reported_once_not_every_flush(tmp_path):
    """Lines to a file that takes no bytes (a full disk) fail at every flush, ten a second
    under traffic: the failure is reported once, and the server goes on serving."""
    with Server(tmp_path, 'log "/dev/full";') as server:
        deadline = time.monotonic() + 1.5
        while time.monotonic() < deadline:
            assert get(server.port) == 200
            time.sleep(0.02)
        err = wait_for(lambda: "Failed to flush log files" in server.stderr() and server.stderr())
        assert err
        time.sleep(0.3)
        err = server.stderr()
        assert err.count("Failed to flush log files") == 1, err
        assert "Failed to flush log files: No space left on device" in err


def test_rotation_through_the_server(tmp_path):
    log = tmp_path / "a.log"
    conf = f'log "{log}" {{ access_log_rotate_size 1; access_log_rotate_keep 2; }}'
    with Server(tmp_path, conf) as server:
        for n in range(4):
            get(server.port, path=f"/index.html?n={n}")
            time.sleep(0.15)
        wait_for(lambda: "n=3" in (lines_of(log) or [""])[0])
    assert [p.name for p in sorted(tmp_path.glob("a.log*"))] == ["a.log", "a.log.1", "a.log.2"]
    for name, n in [("a.log", 3), ("a.log.1", 2), ("a.log.2", 1)]:
        (line,) = lines_of(tmp_path / name)
        assert f"n={n} " in line


def test_restart_appends_and_counts_the_existing_length(tmp_path):
    log = tmp_path / "a.log"
    log.write_text("x" * 90 + "\n")
    conf = f'log "{log}" {{ access_log_rotate_size 100; }}'
    with Server(tmp_path, conf) as server:
        get(server.port)
        wait_lines(log, 2)
        get(server.port)
        wait_for(lambda: (tmp_path / "a.log.1").exists())
    assert lines_of(tmp_path / "a.log.1")[0] == "x" * 90
    assert len(lines_of(tmp_path / "a.log.1")) == 2
    assert len(lines_of(log)) == 1


def test_sigterm_leaves_every_answered_line_on_disk(tmp_path):
    log = tmp_path / "access.log"
    server = Server(tmp_path, f'log "{log}";')
    try:
        keepalive_requests(server.port, [f"h{i}.test" for i in range(2000)])
    finally:
        server.proc.send_signal(signal.SIGTERM)
        server.proc.wait(15)
        server.stop()
    assert len(lines_of(log)) == 2000


def test_shutdown_wait_is_bounded_when_the_writer_is_stuck(tmp_path):
    fifo = tmp_path / "fifo.log"
    os.mkfifo(fifo)
    server = Server(tmp_path, f'log "{fifo}";')
    try:
        get(server.port)
        time.sleep(0.3)
        start = time.monotonic()
        server.proc.send_signal(signal.SIGTERM)
        server.proc.wait(12)
        assert time.monotonic() - start < 8
    finally:
        server.stop()


def test_kill_9_cuts_at_most_the_last_line_and_a_restart_ends_it(tmp_path):
    log = tmp_path / "access.log"
    server = Server(tmp_path, f'log "{log}" {{ format json; }}', NO_FILES)
    try:
        procs = [subprocess.Popen(
            [sys_python(), "-c", KEEPALIVE_LOOP, str(server.port)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for _ in range(4)]
        wait_for(lambda: log.exists() and log.stat().st_size > 200_000, timeout=20)
        server.proc.kill()
        server.proc.wait()
        for p in procs:
            p.kill()
            p.wait()
    finally:
        server.stop()
    # The kernel ends a write to a file early when its process is killed, so the line that was
    # being written can be cut short; every line before it is whole.
    data = log.read_bytes()
    whole = data[:data.rfind(b"\n") + 1]
    for line in whole.splitlines():
        json.loads(line)
    cut = data[len(whole):]
    # A restart begins on a line of its own, so what it writes does not run into a cut line.
    def added():
        return log.read_bytes()[len(data):]
    with Server(tmp_path, f'log "{log}" {{ format json; }}', NO_FILES) as server:
        get(server.port)
        assert wait_for(lambda: added().endswith(b"}\n"))
    line = added()
    if cut:
        assert line.startswith(b"\n")
        line = line[1:]
    assert json.loads(line)["status"] == 404


def sys_python():
    return "/usr/bin/python3"


KEEPALIVE_LOOP = """
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
f = s.makefile("rb")
while True:
    s.sendall(b"GET / HTTP/1.1\\r\\nHost: k.test\\r\\n\\r\\n")
    n = 0
    f.readline()
    while True:
        l = f.readline()
        if l in (b"\\r\\n", b""):
            break
        if l.lower().startswith(b"content-length:"):
            n = int(l.split(b":")[1])
    f.read(n)
"""


def test_open_files_stay_under_the_cap(tmp_path):
    conf = f'log "{tmp_path}/hosts/{{{{accesslog.header_host}}}}.log";'
    with Server(tmp_path, conf) as server:
        keepalive_requests(server.port, ["warmup.test"])
        time.sleep(0.3)
        rss_before = rss_kib(server.proc.pid)
        fds_before = len(os.listdir(f"/proc/{server.proc.pid}/fd"))
        keepalive_requests(server.port, [f"h{i}.test" for i in range(10000)])
        wait_for(lambda: len(lines_of(tmp_path / "hosts" / "h9999.test.log")) == 1)
        fds = len(os.listdir(f"/proc/{server.proc.pid}/fd"))
        rss_after = rss_kib(server.proc.pid)
        keepalive_requests(server.port, ["h0.test"])
        assert wait_for(lambda: len(lines_of(tmp_path / "hosts" / "h0.test.log")) == 2)
    assert len(list((tmp_path / "hosts").iterdir())) == 10001
    assert fds - fds_before <= 256 + 8
    assert rss_after - rss_before < 40 * 1024


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("RssAnon:"):
            return int(line.split()[1])
    return 0


# ---- logrotate ------------------------------------------------------------------------------


def logrotate(tmp_path, log, options):
    conf = tmp_path / "logrotate.conf"
    conf.write_text(f"{log} {{\n    {options}\n    rotate 3\n    missingok\n}}\n")
    subprocess.run([shutil.which("logrotate") or "/usr/sbin/logrotate", "-f", "-s",
                    str(tmp_path / "logrotate.state"), str(conf)], check=True, timeout=30)


def test_logrotate_copytruncate_loses_nothing_after_the_truncation(tmp_path):
    log = tmp_path / "access.log"
    with Server(tmp_path, f'log "{log}";') as server:
        for _ in range(5):
            get(server.port)
        wait_lines(log, 5)
        logrotate(tmp_path, log, "copytruncate")
        for _ in range(3):
            get(server.port)
        wait_lines(log, 3)
        time.sleep(0.3)
    assert len(lines_of(tmp_path / "access.log.1")) == 5
    data = log.read_bytes()
    assert not data.startswith(b"\0")
    assert len(data.splitlines()) == 3


def test_logrotate_rename_keeps_writing_to_the_renamed_file(tmp_path):
    log = tmp_path / "access.log"
    with Server(tmp_path, f'log "{log}";') as server:
        get(server.port)
        wait_lines(log, 1)
        logrotate(tmp_path, log, "create")
        get(server.port)
        wait_lines(tmp_path / "access.log.1", 2)
    assert len(lines_of(tmp_path / "access.log.1")) == 2
    assert lines_of(log) == []


def test_sigusr1_reopens_the_log_after_a_rename_and_loses_no_line(tmp_path):
    log = tmp_path / "access.log"
    with Server(tmp_path, f'log "{log}";') as server:
        for _ in range(4):
            get(server.port)
        wait_lines(log, 4)
        # What Debian's logrotate scripts do: rename, create, then SIGUSR1 from postrotate.
        logrotate(tmp_path, log, f"create\n    postrotate\n        kill -USR1 {server.proc.pid}\n"
                                 "    endscript")
        time.sleep(0.5)  # the signal is taken on its own thread, a moment after kill returns
        for _ in range(3):
            get(server.port)
        assert wait_lines(log, 3), "no line reached the file at the log's path"
        assert server.proc.poll() is None
        # Neither SIGUSR2 nor a second SIGUSR1 stops the server; SIGHUP still reloads.
        server.proc.send_signal(signal.SIGUSR2)
        server.proc.send_signal(signal.SIGUSR1)
        server.proc.send_signal(signal.SIGHUP)
        time.sleep(0.5)
        assert server.proc.poll() is None
        get(server.port)
        assert wait_lines(log, 4)
        time.sleep(0.3)
    assert len(lines_of(tmp_path / "access.log.1")) == 4
    assert len(lines_of(log)) == 4
    assert server.proc.returncode == 0



def test_sigusr1_when_the_log_folder_cannot_be_opened_keeps_every_line(tmp_path):
    # Rotation moved the folder away and something else took its name: the reopen fails, is
    # reported, and the lines go on into the file that was open; a later reopen moves on.
    folder = tmp_path / "logs"
    folder.mkdir()
    log = folder / "access.log"
    with Server(tmp_path, f'log "{log}";') as server:
        for _ in range(2):
            get(server.port)
        wait_lines(log, 2)
        folder.rename(tmp_path / "logs.old")
        folder.write_text("not a folder")
        server.proc.send_signal(signal.SIGUSR1)
        time.sleep(0.5)  # the signal is taken on its own thread, a moment after kill returns
        for _ in range(3):
            get(server.port)
        assert wait_lines(tmp_path / "logs.old" / "access.log", 5), "lines dropped"
        assert "Not a directory" in server.stderr() + server.stdout()
        folder.unlink()
        server.proc.send_signal(signal.SIGUSR1)
        time.sleep(0.5)
        get(server.port)
        assert wait_lines(log, 1)
        assert server.proc.poll() is None
    assert len(lines_of(tmp_path / "logs.old" / "access.log")) == 5
    assert len(lines_of(log)) == 1
    assert server.proc.returncode == 0

# ---- validation -----------------------------------------------------------------------------

VALIDATION_CASES = [
    ('observability { provider file; access_log "a" "b"; }',
     "Invalid directive 'access_log': expected 1 argument(s), got 2"),
    ('observability { provider file; access_log 5; }',
     "Invalid directive: argument type mismatch at position 0"),
    ('observability { provider file; access_log_rotate_size "10M"; }',
     "Invalid directive: argument type mismatch at position 0"),
    ('observability { provider file; access_log_rotate_keep 1.5; }',
     "Invalid directive: argument type mismatch at position 0"),
    ('observability { provider file; error_log_rotate_size 1 2; }',
     "Invalid directive 'error_log_rotate_size': expected 1 argument(s), got 2"),
    ('observability { provider file; error_log true; }',
     "Invalid directive: argument type mismatch at position 0"),
    ('observability { provider file; format yaml; }', "`logformat` provider not found: yaml"),
    ('observability { provider file; error_format yaml; }',
     "`logformat_application` provider not found: yaml"),
    ('observability { provider console; format yaml; }', "`logformat` provider not found: yaml"),
    ('observability { provider console; access_pattern "a" "b"; }',
     "Invalid directive 'access_pattern': expected 1 argument(s), got 2"),
    ('observability { provider console; access_pattern 5; }',
     "Invalid directive: argument type mismatch at position 0"),
    ('observability { provider console; timestamp_format "a" "b"; }',
     "Invalid directive 'timestamp_format': expected 1 argument(s), got 2"),
    ('observability { provider console; timestamp_format true; }',
     "Invalid directive: argument type mismatch at position 0"),
    ('observability { provider console; fields 5; }',
     "Invalid directive 'fields': argument type mismatch at position 0"),
    ('observability { provider console; fields a b 5; }',
     "Invalid directive 'fields': argument type mismatch at position 2"),
    ('observability { provider console; format json; fields status 1.5; }',
     "Invalid directive 'fields': argument type mismatch at position 1"),
    ('console_log { format json; fields 5; }',
     "Invalid directive 'fields': argument type mismatch at position 0"),
    ('log "a.log" { access_log_rotate_size "1G"; }',
     "Invalid directive: argument type mismatch at position 0"),
]


def validate(tmp_path, global_text):
    conf = tmp_path / "v.conf"
    conf.write_text(f"{{\n{global_text}\n}}\nlocalhost:8080 {{ root \"{tmp_path}\"; }}\n")
    run = subprocess.run([str(TARVEX), "validate", "--json", "--config", str(conf)],
                         capture_output=True, text=True, timeout=30)
    return run.returncode, json.loads(run.stdout)


@pytest.mark.parametrize("conf,message", VALIDATION_CASES)
def test_validator_messages(tmp_path, conf, message):
    code, report = validate(tmp_path, conf)
    assert code == 1
    assert [d["message"] for d in report["diagnostics"] if d["kind"] ==
            "Invalid configuration"] == [message]


ACCEPTED = [
    'observability { provider file; access_log; }',
    'observability { provider file; access_log "a"; access_log "b"; }',
    'observability { provider file; format; access_log_rotate_size 0; access_log_rotate_keep -1; }',
    'observability { provider console; access_pattern; fields a "b{{env.X}}"; }',
    'observability { provider console; format json; }',
    'console_log { format json; fields status; }',
]


@pytest.mark.parametrize("conf", ACCEPTED)
def test_validator_accepts(tmp_path, conf):
    code, report = validate(tmp_path, conf)
    assert code == 0, report
    assert report["diagnostics"] == []


def test_json_format_leaves_text_options_unclaimed(tmp_path):
    code, report = validate(
        tmp_path, 'observability { provider console; format json; access_pattern "%t"; }')
    assert code == 0
    assert [d["kind"] for d in report["diagnostics"]] == ["Unknown directive"]
    assert "access_pattern" in report["diagnostics"][0]["message"]


# Paths (decoded) and headers of requests that put control characters into log fields, with
# the text the field keeps of each.
LOG_FIELD_INJECTION_CASES = [
    ("/a%0aforged", "/aforged"),
    ("/b%0d%0a127.0.0.1%20-%20-%20x", "/b127.0.0.1 - - x"),
    ("/c%1b[31mred", "/c[31mred"),
    ("/d%C2%85next", "/dnext"),
    ("/e%7f%00f", None),  # a NUL is refused before any stage: the request has no field
]


@pytest.mark.parametrize("sink", ["file", "console"])
def test_log_field_values_with_control_characters_injection(tmp_path, sink):
    """A log field holds request data: its control characters never reach the access line, so
    a line break in it cannot start a forged line of its own."""
    log = tmp_path / "access.log"
    conf = f'log "{log}";' if sink == "file" else "console_log;"
    host = 'root "{site}";\nlog_field tag "{{request.uri.path}}";'
    with Server(tmp_path, conf, host) as server:
        for path, _ in LOG_FIELD_INJECTION_CASES:
            get(server.port, path)
        # Split at line feeds only: the other line breaks of Unicode are what is looked for.
        text = (lambda: log.read_text(errors="replace") if log.exists() else "") \
            if sink == "file" else server.stdout
        read = lambda: [l for l in text().split("\n") if "HTTP/1.1" in l]
        lines = wait_for(lambda: len(read()) >= len(LOG_FIELD_INJECTION_CASES) and read())
        time.sleep(0.3)
        lines = read()
    if sink == "console":
        lines = [re.sub(LOGGER_PREFIX, "", line) for line in lines]
    assert len(lines) == len(LOG_FIELD_INJECTION_CASES), lines
    for line, (path, kept) in zip(lines, LOG_FIELD_INJECTION_CASES):
        assert not re.search(r"[\x00-\x1f\x7f\x80-\x9f]", line), line
        if kept is not None:
            assert re.match(r"\[[^\]]*\btag=" + re.escape(kept) + r"[ \]]", line), line
        assert f'"GET {path} HTTP/1.1"' in line, line


# The default line's quoted fields, read the way a log reader splits them: a quote inside a
# field is one behind a backslash.
QUOTED_FIELD = r'"((?:[^"\\]|\\.)*)"'
DEFAULT_LINE = re.compile(r"\S+ - - \[[^\]]+\] " + QUOTED_FIELD + r" (\d+) \S+ " +
                          " ".join([QUOTED_FIELD] * 4))


def test_quotes_from_a_request_cannot_forge_the_fields_after_them(tmp_path):
    """A User-Agent, Referer or path holding double quotes or backslashes stays inside its own
    field of the default line: the Host and trace id after it are the request's own."""
    log = tmp_path / "access.log"
    agent = f'evil" "-" "forged.host" "{TRACE_ID}'
    with Server(tmp_path, f'log "{log}";', NO_FILES) as server:
        get(server.port, '/a"b', {"User-Agent": agent, "Referer": 'r\\'}, host="real.test")
        (line,) = wait_lines(log, 1)
    match = DEFAULT_LINE.fullmatch(line)
    assert match, line
    request, status, referer, user_agent, host, trace = match.groups()
    unescape = lambda text: re.sub(r"\\(.)", r"\1", text)
    assert (unescape(request), status) == ('GET /a"b HTTP/1.1', "404")
    assert (unescape(referer), unescape(user_agent), host) == ("r\\", agent, "real.test")
    assert re.fullmatch("[0-9a-f]{32}", trace) and trace != TRACE_ID, line


def test_console_labels_records_without_log_fields_with_control_plane_metadata(tmp_path):
    conf = "control_plane { metadata { region eu; app web; } }\nconsole_log;"
    with Server(tmp_path, conf, NO_FILES) as server:
        get(server.port)
        out = wait_for(lambda: "GET / HTTP/1.1" in server.stdout() and server.stdout())
    (line,) = [l for l in out.splitlines() if "GET / HTTP/1.1" in l]
    assert re.sub(LOGGER_PREFIX, "", line).startswith("[app=web region=eu] ")
