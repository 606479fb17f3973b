"""Black-box tests of what a reload does when it cannot take effect, and of watch mode: a
reload is all or nothing (every new listener bound and every certificate loaded before any
port switches), every failed reload leaves one WARN with its cause in the log (one, not one
from each part that knows of it) and the next good one an INFO, and the watched files stay watched after any reload attempt, also when an
editor replaces them by rename or they are deleted and created again."""

import http.client
import os
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from support import free_ports, stop_process, wait_for_port

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
TARVEX = BUILD / "bin" / "tarvex"

FAILED = "Can't reload the server, continuing to run with the previous configuration: "
# How the main loop once worded the same failure, beside the line above.
FAILED_AGAIN = "Configuration reload failed"
RELOADED = "Configuration reloaded"


def host(port, generation, extra=""):
    # `OPTIONS *` answers with the configured methods: its Allow header names the generation
    # that served the request.
    return (f"127.0.0.1:{port} {{\n"
            f'    http {{ options_allowed_methods "GET, X-GEN{generation}" }}\n'
            f"{extra}}}\n")


def generation_of(port):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        connection.request("OPTIONS", "*")
        response = connection.getresponse()
        response.read()
        allow = response.getheader("Allow") or ""
        return allow.removeprefix("GET, X-GEN")
    finally:
        connection.close()


class Server:
    """A running `tarvex run` whose log a thread of the test collects line by line."""

    def __init__(self, args, cwd):
        self.proc = subprocess.Popen([str(TARVEX), "run", *args], cwd=cwd, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, bufsize=1)
        self.lines = []
        self.reader = threading.Thread(target=self._collect, daemon=True)
        self.reader.start()

    def _collect(self):
        for line in self.proc.stdout:
            self.lines.append(line)

    def read_for(self, seconds):
        """Lets the server log for `seconds` more."""
        time.sleep(seconds)

    def count(self, text):
        return sum(text in line for line in list(self.lines))

    def wait_for(self, text, count=1, timeout=15):
        deadline = time.monotonic() + timeout
        while self.count(text) < count:
            if time.monotonic() > deadline:
                raise AssertionError(f"no {count}x {text!r} in the log: {''.join(self.lines)}")
            if self.proc.poll() is not None and not self.reader.is_alive():
                raise AssertionError(f"server ended: {''.join(self.lines)}")
            time.sleep(0.02)

    def failures(self):
        """Every line that says a reload failed, whatever its wording."""
        return [line for line in list(self.lines) if FAILED in line or FAILED_AGAIN in line]


@pytest.fixture
def server_factory():
    servers = []

    def start(args, cwd):
        s = Server(args, cwd)
        servers.append(s)
        return s

    yield start
    for s in servers:
        stop_process(s.proc)


def make_cert(tmp_path):
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", str(key), "-out", str(cert),
                    "-subj", "/CN=localhost", "-days", "2"], check=True, capture_output=True)
    return cert, key


def reload_and_wait(server, marker, count):
    server.proc.send_signal(signal.SIGHUP)
    server.wait_for(marker, count=count)


def test_failed_reloads_warn_once_with_their_cause_and_keep_the_old_generation(
        tmp_path, server_factory):
    port, tls_port = free_ports(2)
    cert, key = make_cert(tmp_path)
    good = host(port, 0)
    conf = tmp_path / "tarvex.conf"
    conf.write_text(good)
    server = server_factory(["-c", str(conf)], tmp_path)
    wait_for_port(port, server.proc)
    tls = f"    tls {{\n        cert {cert}\n        key {{}}\n    }}\n"
    bad = [
        # (configuration, what the WARN must name)
        (f"127.0.0.1:{port} {{\n", "Failed to load configuration: "),
        (host(port, 9) + "{\n    strict_hosts 5\n}\n", "validation failed"),
        # Key files that do not load are refused by the validation, which names them.
        (host(port, 9) + host(tls_port, 9, tls.replace("{}", str(tmp_path / "missing.pem"))),
         "validation failed"),
        (host(port, 9) + host(tls_port, 9, tls.replace("{}", str(cert))), "validation failed"),
    ]
    for number, (text, cause) in enumerate(bad, start=1):
        conf.write_text(text)
        reload_and_wait(server, FAILED, number)
        server.read_for(0.5)
        failures = server.failures()
        assert len(failures) == number, failures
        assert " WARN]" in failures[-1] and cause in failures[-1], failures[-1]
        # The old generation serves whole, and nothing of the refused one listens.
        assert generation_of(port) == "0"
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", tls_port), timeout=1).close()
    assert server.count(RELOADED) == 0
    log = "".join(server.lines)
    assert (f'Cannot load the TLS private key file "{tmp_path / "missing.pem"}" named by `key`: '
            "No such file or directory") in log
    assert f'Cannot load the TLS private key file "{cert}" named by `key`: no items found' in log

    conf.write_text(host(port, 1) + host(tls_port, 1, tls.replace("{}", str(key))))
    reload_and_wait(server, RELOADED, 1)
    assert " INFO]" in next(line for line in server.lines if RELOADED in line)
    assert generation_of(port) == "1"
    wait_for_port(tls_port, server.proc)
    assert len(server.failures()) == len(bad)


def test_a_reload_that_cannot_bind_a_new_port_switches_nothing(tmp_path, server_factory):
    port, taken = free_ports(2)
    conf = tmp_path / "tarvex.conf"
    conf.write_text(host(port, 0))
    server = server_factory(["-c", str(conf)], tmp_path)
    wait_for_port(port, server.proc)

    blocker = socket.socket()
    blocker.bind(("127.0.0.1", taken))
    blocker.listen()
    conf.write_text(host(port, 1) + host(taken, 1))
    reload_and_wait(server, FAILED, 1)
    failure = server.failures()[0]
    assert " WARN]" in failure and str(taken) in failure and "Address already in use" in failure
    assert generation_of(port) == "0"
    # The refused generation's listener is gone with it: only the blocker holds the port.
    blocker.close()
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", taken), timeout=1).close()

    reload_and_wait(server, RELOADED, 1)
    assert generation_of(port) == "1"
    wait_for_port(taken, server.proc)
    assert generation_of(taken) == "1"


def test_watched_files_stay_watched_after_any_reload_attempt(tmp_path, server_factory):
    (port,) = free_ports(1)
    conf = tmp_path / "tarvex.conf"
    conf.write_text(host(port, 0))
    server = server_factory(["--config-params", f"file={conf};watch=1"], tmp_path)
    wait_for_port(port, server.proc)
    time.sleep(0.3)

    def sed(expression):
        subprocess.run(["sed", "-i", expression, str(conf)], check=True)

    # Saved by rename (as sed -i and editors save): a broken file is refused ...
    sed("s/X-GEN0\" }/X-GEN1\" /")
    server.wait_for(FAILED, 1)
    assert generation_of(port) == "0"
    # ... and the file that replaced it is still watched: the repair takes effect.
    sed("s/X-GEN1\" /X-GEN1\" }/")
    server.wait_for(RELOADED, 1)
    assert generation_of(port) == "1"
    sed("s/X-GEN1/X-GEN2/")
    server.wait_for(RELOADED, 2)
    assert generation_of(port) == "2"

    # Deleted: the reload fails and the old generation serves; created again: picked up.
    conf.unlink()
    server.wait_for(FAILED, 2)
    assert generation_of(port) == "2"
    conf.write_text(host(port, 3))
    server.wait_for(RELOADED, 3)
    assert generation_of(port) == "3"

    # Only the access time changes: nothing is reloaded.
    time.sleep(0.3)
    subprocess.run(["touch", "-a", str(conf)], check=True)
    server.read_for(1.0)
    assert server.count(RELOADED) == 3 and len(server.failures()) == 2, "".join(server.lines)
    assert generation_of(port) == "3"


def block(name, setting):
    return "{\n    %s {\n        %s\n    }\n}\n" % (name, setting)


@pytest.mark.parametrize("first, same, changed, notice, says", [
    # The runtime's threads and loops are made once per process.
    ("", block("runtime", "io_uring false"), block("runtime", "cpu_affinity 0"),
     "differ from those the server started with", "next start"),
    # A port's listening sockets keep the tcp settings they were opened with.
    (block("tcp", "backlog 64"), block("tcp", "backlog 64"), block("tcp", "backlog 512"),
     "The global `tcp` settings changed", "port {port} keeps"),
], ids=["runtime", "tcp"])
def test_a_reload_that_changes_settings_read_once_says_they_wait(tmp_path, server_factory, first,
                                                                 same, changed, notice, says):
    port, = free_ports(1)
    conf = tmp_path / "tarvex.conf"
    conf.write_text(first + host(port, 0))
    server = server_factory(["-c", str(conf)], tmp_path)
    wait_for_port(port, server.proc)
    # The same settings written out: nothing to say.
    conf.write_text(same + host(port, 1))
    reload_and_wait(server, RELOADED, 1)
    assert server.count(notice) == 0
    conf.write_text(changed + host(port, 2))
    reload_and_wait(server, RELOADED, 2)
    assert generation_of(port) == "2"
    lines = [line for line in server.lines if notice in line]
    assert len(lines) == 1 and " WARN]" in lines[0] and says.format(port=port) in lines[0], lines
