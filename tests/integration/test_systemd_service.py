"""Black-box tests of the server as a systemd service, run without a systemd: a receiver on a
notification socket stands in for the manager, and `systemd-analyze verify` checks the unit
that `winservice install` writes."""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from support import free_port

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
TARVEX = BUILD / "bin" / "tarvex"
HAS_SYSTEM_LOG = os.path.exists("/dev/log") or os.path.exists("/run/systemd/journal/socket")


class Manager:
    """The service manager's side: the notification socket and the environment it gives the
    service (a state directory of its own, no INVOCATION_ID)."""

    def __init__(self, folder):
        # Socket paths are short: the test's own folder may be too deep for one.
        self.socket_dir = tempfile.mkdtemp(prefix="tvx-notify-")
        self.path = os.path.join(self.socket_dir, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.messages = []
        self.state = folder / "state"
        self.state.mkdir(exist_ok=True)
        self.env = {k: v for k, v in os.environ.items() if k != "INVOCATION_ID"}
        self.env.update(NOTIFY_SOCKET=self.path, STATE_DIRECTORY=str(self.state))

    def wait_for(self, message, proc, timeout=30):
        """True once `message` arrived; false when the service ended or the time ran out."""
        end = time.monotonic() + timeout
        while message not in self.messages:
            if proc.poll() is not None:
                self.sock.settimeout(0.2)
            else:
                self.sock.settimeout(max(0.01, min(0.2, end - time.monotonic())))
            try:
                self.messages.extend(self.sock.recv(4096).decode().split("\n"))
                continue
            except socket.timeout:
                pass
            if proc.poll() is not None or time.monotonic() >= end:
                return message in self.messages
        return True

    def close(self):
        self.sock.close()
        shutil.rmtree(self.socket_dir, ignore_errors=True)


@pytest.fixture
def manager(tmp_path):
    m = Manager(tmp_path)
    yield m
    m.close()


def start_service(manager, conf, folder):
    out = open(folder / "service.out", "wb")
    err = open(folder / "service.err", "wb")
    proc = subprocess.Popen([str(TARVEX), "run", "--service", "-c", str(conf)], cwd=folder,
                            env=manager.env, stdout=out, stderr=err)
    out.close()
    err.close()
    return proc


def site_conf(folder, port, extra=""):
    site = folder / "site"
    site.mkdir(exist_ok=True)
    (site / "index.html").write_text("hello")
    conf = folder / "t.conf"
    conf.write_text(f'127.0.0.1:{port} {{\n    root "{site}"\n{extra}}}\n')
    return conf


def test_ready_once_listening_and_routine_signals_do_not_stop_it(tmp_path, manager):
    port = free_port()
    proc = start_service(manager, site_conf(tmp_path, port), tmp_path)
    try:
        assert manager.wait_for("READY=1", proc), (tmp_path / "service.err").read_text()
        # READY means serving: the port takes a connection at once, without a retry.
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        for sig in (signal.SIGUSR1, signal.SIGUSR2, signal.SIGHUP):
            proc.send_signal(sig)
            time.sleep(0.3)
            assert proc.poll() is None, f"{sig!r} stopped the service"
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=15) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert manager.wait_for("STOPPING=1", proc, timeout=1)
    err = (tmp_path / "service.err").read_text()
    if not HAS_SYSTEM_LOG:
        # No system log to write to: the lines go to standard error, which the journal keeps.
        assert "Starting tarvex as a systemd service" in err
        assert "Tarvex service started" in err
        assert "Windows" not in err


@pytest.mark.parametrize("case, cause", [
    ("syntax", "Failed to load configuration: "),
    ("missing certificate", "TLS certificate"),
    ("port in use", "Address already in use"),
])
def test_a_start_that_fails_ends_with_a_failure_status_and_no_ready(tmp_path, manager, case,
                                                                    cause):
    port = free_port()
    holder = None
    if case == "syntax":
        conf = site_conf(tmp_path, port, "    {{{\n")
    elif case == "missing certificate":
        conf = site_conf(tmp_path, port, "    tls {\n        provider manual\n"
                                         f"        cert {tmp_path}/none.crt\n"
                                         f"        key {tmp_path}/none.key\n    }}\n")
    else:
        holder = socket.socket()
        holder.bind(("127.0.0.1", port))
        holder.listen()
        conf = site_conf(tmp_path, port)
    proc = start_service(manager, conf, tmp_path)
    try:
        status = proc.wait(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        if holder:
            holder.close()
    assert status != 0
    assert not manager.wait_for("READY=1", proc, timeout=0.5)
    if not HAS_SYSTEM_LOG:
        # The cause is the error itself or a configuration diagnostic the validation writes
        # just before its closing error.
        errors = [line for line in (tmp_path / "service.err").read_text().splitlines()
                  if "ERROR]" in line or "WARN]" in line]
        assert any(cause in line for line in errors), errors


def test_service_keeps_its_local_authority_in_the_state_directory(tmp_path, manager):
    port = free_port()
    conf = tmp_path / "t.conf"
    conf.write_text(f"localhost:{port} {{\n    tls {{\n        provider local\n    }}\n}}\n")
    authorities = []
    for _ in range(2):
        proc = start_service(manager, conf, tmp_path)
        try:
            assert manager.wait_for("READY=1", proc), (tmp_path / "service.err").read_text()
            manager.messages.clear()
            folder = manager.state / "tarvex-local-tls"
            assert (folder / "ca.key").stat().st_mode & 0o777 == 0o600
            r = subprocess.run(["curl", "-sS", "--max-time", "10", "-o", "/dev/null",
                                "--cacert", str(folder / "ca.crt"), "--resolve",
                                f"localhost:{port}:127.0.0.1", f"https://localhost:{port}/"],
                               capture_output=True, text=True)
            assert r.returncode == 0, r.stderr
            authorities.append((folder / "ca.crt").read_bytes())
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=15)
    assert authorities[0] == authorities[1]


def install(args, units, cwd):
    env = dict(os.environ, TARVEX_SYSTEMD_UNIT_DIR=str(units))
    return subprocess.run([str(TARVEX), "winservice", "install", *args], capture_output=True,
                          text=True, timeout=60, cwd=cwd, env=env)


def test_install_writes_the_absolute_path_and_refuses_what_would_not_start(tmp_path):
    units = tmp_path / "units"
    unit = units / "Tarvex.service"
    conf = site_conf(tmp_path, free_port())

    missing = install(["-c", "nowhere.conf"], units, tmp_path)
    assert missing.returncode == 1 and missing.stdout == ""
    assert f"{tmp_path}/nowhere.conf does not exist" in missing.stderr
    invalid = tmp_path / "bad.conf"
    invalid.write_text('{\n    observability { provider file; access_log "a" "b"; }\n}\n'
                       f"127.0.0.1:{free_port()} {{\n}}\n")
    refused = install(["-c", "bad.conf"], units, tmp_path)
    assert refused.returncode == 1
    assert "Invalid directive 'access_log': expected 1 argument(s), got 2" in refused.stdout
    assert "installed successfully" not in refused.stdout
    assert "the service was not installed" in refused.stderr
    assert not unit.exists()

    installed = install(["-c", conf.name], units, tmp_path)
    assert installed.returncode == 0, installed.stderr
    text = unit.read_text()
    assert f"run --service --config {conf}\n" in text
    for step in ("systemctl daemon-reload", "systemctl enable Tarvex", "systemctl start Tarvex"):
        assert step in installed.stdout

    again = install(["-c", str(conf)], units, tmp_path)
    assert again.returncode == 1 and again.stdout == ""
    problem = [line for line in again.stderr.splitlines() if line.strip()]
    assert len(problem) == 1 and "already installed" in problem[0], again.stderr
    assert unit.read_text() == text

    analyze = shutil.which("systemd-analyze")
    if analyze is None:
        pytest.skip("systemd-analyze is not installed")
    verified = subprocess.run([analyze, "verify", "--man=no", str(unit)], capture_output=True,
                              text=True, timeout=60)
    assert verified.returncode == 0, verified.stderr
    assert "Tarvex.service" not in verified.stderr, verified.stderr


def test_texts_describe_the_linux_service_and_both_version_forms_agree():
    def out(*args):
        result = subprocess.run([str(TARVEX), *args], capture_output=True, text=True, timeout=30)
        assert result.returncode == 0, result.stderr
        return result.stdout

    for args in (["run", "--help"], ["winservice", "--help"], ["winservice", "install", "--help"],
                 ["--help"]):
        text = out(*args)
        assert "Windows" not in text, text
    assert "systemd" in out("run", "--help")
    assert "TARVEX_SYSTEMD_UNIT_DIR" in out("winservice", "install", "--help")
    assert out("-V") == out("version") == out("--version")


def unit_settings(text):
    settings = {}
    for line in text.splitlines():
        if "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            settings.setdefault(key, []).append(value)
    return settings


# systemd reads C escapes in every ExecStart word, quoted or not: a backslash in a path has to
# be written doubled, or the service starts on another path (or, for "\t", silently).
@pytest.mark.parametrize("name, word", [
    ("a b\\c", '"{}/a b\\\\c/t.conf"'),
    ("tab\\there", '"{}/tab\\\\there/t.conf"'),
])
def test_unit_keeps_backslashes_of_the_configuration_path(tmp_path, name, word):
    folder = tmp_path / name
    folder.mkdir()
    (tmp_path / "index.html").write_text("hello")
    conf = folder / "t.conf"
    conf.write_text(f'127.0.0.1:{free_port()} {{\n    root "{tmp_path}"\n}}\n')
    units = tmp_path / "units"
    installed = install(["-c", str(conf)], units, tmp_path)
    assert installed.returncode == 0, installed.stderr
    text = (units / "Tarvex.service").read_text()
    assert unit_settings(text)["ExecStart"] == [
        f"{TARVEX.resolve()} run --service --config " + word.format(tmp_path)], text
    analyze = shutil.which("systemd-analyze")
    if analyze is None:
        pytest.skip("systemd-analyze is not installed")
    verified = subprocess.run([analyze, "verify", "--man=no", str(units / "Tarvex.service")],
                              capture_output=True, text=True, timeout=60)
    assert verified.returncode == 0, verified.stderr
    assert "Tarvex.service" not in verified.stderr, verified.stderr

def test_unit_stops_gracefully_reloads_by_hangup_and_keeps_odd_paths_intact(tmp_path):
    # A folder whose name a unit file would otherwise read as a specifier and a variable.
    folder = tmp_path / "50%n$HOME"
    folder.mkdir()
    conf = site_conf(folder, free_port())
    units = tmp_path / "units"
    installed = install(["-c", str(conf)], units, tmp_path)
    assert installed.returncode == 0, installed.stderr
    text = (units / "Tarvex.service").read_text()
    unit = unit_settings(text)
    assert unit["ExecStart"] == [f"{TARVEX.resolve()} run --service --config "
                                 f"{str(conf).replace('%', '%%').replace('$', '$$')}"], text
    assert unit["ExecReload"] == ["/bin/kill -HUP $MAINPID"]
    assert unit["KillSignal"] == ["SIGTERM"]
    # SIGTERM to the server alone: the children of requests in progress finish with them.
    assert unit["KillMode"] == ["mixed"]
    # The manager waits longer than the server's own shutdown timeout before it kills it.
    help_text = subprocess.run([str(TARVEX), "run", "--help"], capture_output=True, text=True,
                               timeout=30).stdout
    grace = int(re.search(r"--shutdown-timeout [^\n]*=(\d+)", help_text).group(1))
    assert int(unit["TimeoutStopSec"][0]) >= grace + 10, text
    assert unit["Restart"] == ["on-failure"]
    assert "network-online.target" in unit["After"][0]
    analyze = shutil.which("systemd-analyze")
    if analyze is None:
        pytest.skip("systemd-analyze is not installed")
    verified = subprocess.run([analyze, "verify", "--man=no", str(units / "Tarvex.service")],
                              capture_output=True, text=True, timeout=60)
    assert verified.returncode == 0, verified.stderr
    assert "Tarvex.service" not in verified.stderr, verified.stderr
