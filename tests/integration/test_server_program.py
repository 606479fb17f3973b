"""Black-box tests of the `tarvex` program: its subcommands, exit statuses and the
configuration generation loop (reload on SIGHUP and on a watched file change, shutdown)."""

import json
import os
import select
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

from support import free_port

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
TARVEX = BUILD / "bin" / "tarvex"


def run(*args, cwd=None):
    return subprocess.run([str(TARVEX), *args], capture_output=True, text=True, timeout=60, cwd=cwd)


def test_version_prints_build_lines():
    result = run("version")
    assert result.returncode == 0
    lines = result.stdout.splitlines()
    assert lines[0].startswith("Tarvex ")
    assert lines[1].startswith("  Compiled on: ")
    commit = lines[2].removeprefix("  Git commit: ")
    assert len(commit) == 40 and all(c in "0123456789abcdef" for c in commit)
    assert lines[3].startswith("  Build target: ")
    assert lines[5].startswith("  Build host: ")


@pytest.mark.parametrize(
    "args,status,stream",
    [
        ([], 2, "stderr"),
        (["--help"], 0, "stdout"),
        (["help", "validate"], 0, "stdout"),
        (["run", "--config"], 2, "stderr"),
        (["serve"], 2, "stderr"),
        (["winservice"], 2, "stderr"),
    ],
)
def test_parser_statuses(args, status, stream):
    result = run(*args)
    assert result.returncode == status
    assert getattr(result, stream)
    other = "stdout" if stream == "stderr" else "stderr"
    assert not getattr(result, other)


@pytest.mark.parametrize(
    "args,named,usage",
    [
        (["serve"], "unrecognized subcommand 'serve'", "Usage: tarvex <COMMAND>"),
        (["--bogus"], "unexpected argument '--bogus' found", "Usage: tarvex <COMMAND>"),
        (["run", "--bogus"], "unexpected argument '--bogus' found", "Usage: tarvex run [OPTIONS]"),
        (["validate", "--nope", "x"], "unexpected argument '--nope' found",
         "Usage: tarvex validate [OPTIONS]"),
        (["winservice", "bogus"], "unrecognized subcommand 'bogus'",
         "Usage: tarvex winservice <COMMAND>"),
        (["help", "serve"], "unrecognized subcommand 'serve'", "Usage: tarvex <COMMAND>"),
    ],
)
def test_unknown_subcommand_or_option_is_named(args, named, usage):
    result = run(*args)
    assert result.returncode == 2
    assert result.stdout == ""
    lines = result.stderr.splitlines()
    assert lines[0] == "error: " + named
    assert usage in lines
    assert lines[-1] == "For more information, try '--help'."


def test_help_subcommand_prints_the_program_help():
    result = run("help")
    assert result.returncode == 0
    assert result.stdout == run("--help").stdout
    assert result.stdout.startswith("A fast, modern web server built for production debugging")
    assert "Starts the web server" in result.stdout
    named = run("help", "run")
    assert named.returncode == 0
    assert named.stdout == run("run", "--help").stdout
    assert "Usage: tarvex run" in named.stdout


def test_adapt_writes_exponents_without_leading_zeros(tmp_path):
    conf = write(tmp_path, "f.conf", "tiny 0.00000015\n")
    result = run("adapt", "-c", str(conf))
    assert result.returncode == 0, result.stderr
    assert "1.5e-7," in result.stdout
    assert "e-07" not in result.stdout
    # A large value given as JSON comes back with a plain positive exponent.
    saved = write(tmp_path, "f.json", result.stdout.replace("1.5e-7,", "12345e18,"))
    again = run("adapt", "-c", str(saved))
    assert again.returncode == 0, again.stderr
    assert "1.2345e+22," in again.stdout
    assert "e+022" not in again.stdout


def test_directives_is_json_with_documented_fields():
    result = run("directives")
    assert result.returncode == 0
    docs = json.loads(result.stdout)
    assert "default" in docs
    for entries in docs.values():
        for entry in entries:
            assert list(entry) == [
                "name", "usage", "description", "applicable_protocols", "global_only", "subblock_link"]


# Global directives stand in a top-level bare block; a word before a brace opens a host block.
GOOD = """\
{
    runtime {
        cpu_affinity 0
    }
}
"""

WITH_UNKNOWN = """\
{
    runtime {
        cpu_affinity 0
    }
    not_a_directive 1
}
"""

BROKEN = "{\n    runtime {\n"


def write(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(text)
    return path


def test_validate_good_configuration(tmp_path):
    conf = write(tmp_path, "t.conf", GOOD)
    result = run("validate", "-c", str(conf))
    assert result.returncode == 0, result.stderr
    assert "All good! Configuration check passed with no issues." in result.stdout


def test_validate_reports_unknown_directive_located(tmp_path):
    conf = write(tmp_path, "t.conf", WITH_UNKNOWN)
    result = run("validate", "-c", str(conf))
    assert result.returncode == 0
    assert (f"Unknown directive (global configuration in file '{conf}' at line 5, column 5): "
            "`not_a_directive` is unused in the block") in result.stdout
    assert "All good" not in result.stdout

    as_json = run("validate", "-j", "-c", str(conf))
    assert as_json.returncode == 0
    doc = json.loads(as_json.stdout)
    assert doc["valid"] is True
    assert doc["diagnostics"] == [{
        "kind": "Unknown directive",
        "message": "`not_a_directive` is unused in the block",
        "span": {"line": 5, "column": 5, "file": str(conf)},
        "scope": None,
    }]
    assert as_json.stderr == ""


def test_validate_broken_configuration(tmp_path):
    conf = write(tmp_path, "t.conf", BROKEN)
    result = run("validate", "-c", str(conf))
    assert result.returncode == 1
    assert "Failed to load configuration: " in result.stderr

    as_json = run("doctor", "--json", "-c", str(conf))
    assert as_json.returncode == 1
    doc = json.loads(as_json.stdout)
    assert doc["valid"] is False
    assert doc["diagnostics"][0]["kind"] == "Invalid configuration"
    assert doc["diagnostics"][0]["span"]["line"] >= 1


@pytest.mark.parametrize("tcp,message", [
    ('listen "999.1.1.1"', "Invalid tcp.listen address '999.1.1.1'"),
    ('listen "127.0.0.1" "[::1]"', "Invalid tcp.listen address '[::1]'"),
    ("backlog 3000000000", "tcp.backlog must be a non-negative integer"),
    ("send_buf -1", "tcp.send_buf must be a non-negative integer"),
    ('listen "127.0.0.1" "::1"', None),
])
def test_validate_refuses_the_tcp_settings_that_run_refuses(tmp_path, tcp, message):
    conf = write(tmp_path, "t.conf", "{\n    tcp {\n        " + tcp + "\n    }\n}\n"
                 f"127.0.0.1:{free_port()} {{\n    root \"{tmp_path}\"\n}}\n")
    result = run("validate", "-j", "-c", str(conf))
    doc = json.loads(result.stdout)
    if message is None:
        assert (result.returncode, doc) == (0, {"valid": True, "diagnostics": []})
        return
    assert result.returncode == 1 and doc["valid"] is False
    assert doc["diagnostics"][-1]["message"] == message
    assert doc["diagnostics"][-1]["span"]["line"] == 2
    # The same words as the server's own refusal.
    served = subprocess.run([str(TARVEX), "run", "-c", str(conf)], capture_output=True,
                            text=True, timeout=30)
    assert served.returncode == 1 and message in served.stdout + served.stderr


def test_empty_configuration_is_invalid(tmp_path):
    conf = write(tmp_path, "t.conf", "# nothing\n")
    result = run("validate", "-j", "-c", str(conf))
    assert result.returncode == 1
    assert json.loads(result.stdout) == {"valid": False, "diagnostics": [{
        "kind": "Invalid configuration", "message": "Empty configuration provided",
        "span": None, "scope": None}]}


def test_adapt_round_trips_through_the_json_adapter(tmp_path):
    conf = write(tmp_path, "t.conf", WITH_UNKNOWN)
    first = run("adapt", "-c", str(conf))
    assert first.returncode == 0, first.stderr
    saved = write(tmp_path, "t.json", first.stdout)
    second = run("adapt", "-c", str(saved))
    assert second.returncode == 0, second.stderr
    assert json.loads(second.stdout) == json.loads(first.stdout)
    forced = run("adapt", "--config-adapter", "json", "-c", str(saved))
    assert forced.returncode == 0
    assert json.loads(forced.stdout) == json.loads(first.stdout)


def test_adapt_failure_is_logged_with_status_1(tmp_path):
    result = run("adapt", "-c", str(tmp_path / "missing.conf"))
    assert result.returncode == 1
    assert "[" in result.stderr and "ERROR]" in result.stderr
    assert "Failed to load configuration: " in result.stderr


class Server:
    """A running `tarvex run` whose output is read line by line."""

    def __init__(self, args, cwd):
        self.proc = subprocess.Popen([str(TARVEX), "run", *args], cwd=cwd, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.lines = []
        self.partial = b""

    # The servers here run on CPU 0, which the other tests' servers share when the suite runs
    # in parallel: a reload can wait there for seconds.
    def wait_for(self, text, count=1, timeout=30):
        deadline = time.monotonic() + timeout
        while sum(text in line for line in self.lines) < count:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError(f"no {count}x {text!r} in output: {self.lines}")
            # Lines that came in one read wait in the file object's buffer, where select cannot
            # see them: read what the pipe holds straight from its descriptor instead.
            ready, _, _ = select.select([self.proc.stdout], [], [], remaining)
            if ready:
                data = os.read(self.proc.stdout.fileno(), 65536)
                if not data:
                    raise AssertionError(f"server ended: {self.lines}")
                self.partial += data
                *whole, self.partial = self.partial.split(b"\n")
                self.lines.extend(line.decode(errors="replace") + "\n" for line in whole)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)


@pytest.fixture
def server_factory():
    servers = []

    def start(args, cwd):
        s = Server(args, cwd)
        servers.append(s)
        return s

    yield start
    for s in servers:
        s.stop()


UNKNOWN = "`not_a_directive` is unused in the block"


def test_reload_on_sighup_and_shutdown_on_sigterm(tmp_path, server_factory):
    conf = write(tmp_path, "t.conf", WITH_UNKNOWN)
    server = server_factory(["-c", str(conf)], tmp_path)
    server.wait_for(UNKNOWN)  # the first generation's diagnostics
    server.proc.send_signal(signal.SIGHUP)
    server.wait_for(UNKNOWN, count=2)  # a second generation validated the file again
    server.proc.send_signal(signal.SIGTERM)
    assert server.proc.wait(timeout=10) == 0
    server.wait_for("Shutting down the server...", timeout=2)


def test_watched_edit_reloads_and_broken_edit_keeps_running(tmp_path, server_factory):
    conf = write(tmp_path, "t.conf", WITH_UNKNOWN)
    server = server_factory(["--config-params", f"file={conf};watch=1"], tmp_path)
    server.wait_for(UNKNOWN)
    time.sleep(0.3)
    conf.write_text(WITH_UNKNOWN + "# edited\n")
    server.wait_for(UNKNOWN, count=2)

    conf.write_text(BROKEN)  # the old generation keeps serving
    time.sleep(1.0)
    assert server.proc.poll() is None

    conf.write_text(WITH_UNKNOWN)  # the file is still watched after the failed reload
    server.wait_for(UNKNOWN, count=3)
    server.proc.send_signal(signal.SIGINT)
    assert server.proc.wait(timeout=10) == 0


def test_watched_folder_removed_and_made_again_is_still_watched(tmp_path, server_factory):
    # A deployment that replaces the configuration's whole folder: the reload while it is
    # missing fails and the old generation serves on; the file in the new folder is watched.
    folder = tmp_path / "conf"
    folder.mkdir()
    conf = write(folder, "t.conf", WITH_UNKNOWN)
    server = server_factory(["--config-params", f"file={conf};watch=1"], tmp_path)
    server.wait_for(UNKNOWN)
    shutil.rmtree(folder)
    time.sleep(0.5)
    folder.mkdir()
    write(folder, "t.conf", WITH_UNKNOWN)
    server.wait_for(UNKNOWN, count=2)
    time.sleep(0.3)
    conf.write_text(WITH_UNKNOWN + "# edited\n")
    server.wait_for(UNKNOWN, count=3)
    assert server.proc.poll() is None


def test_first_generation_failure_ends_the_server(tmp_path):
    conf = write(tmp_path, "t.conf", BROKEN)
    result = subprocess.run([str(TARVEX), "run", "-c", str(conf)], capture_output=True, text=True,
                            timeout=30)
    assert result.returncode == 1
    assert "Failed to load configuration: " in result.stderr


def test_service_mode_outside_a_service_manager_fails(tmp_path):
    env = {k: v for k, v in os.environ.items() if k not in ("INVOCATION_ID", "NOTIFY_SOCKET")}
    conf = write(tmp_path, "t.conf", GOOD)
    result = subprocess.run([str(TARVEX), "run", "--service", "-c", str(conf)], capture_output=True,
                            text=True, timeout=30, env=env)
    assert result.returncode == 1
    assert result.stdout == ""


def test_service_install_and_uninstall_write_a_unit(tmp_path):
    env = dict(os.environ, TARVEX_SYSTEMD_UNIT_DIR=str(tmp_path / "units"))
    conf = write(tmp_path, "my conf.conf", GOOD)
    installed = subprocess.run([str(TARVEX), "winservice", "install", "-c", str(conf), "-v"],
                               capture_output=True, text=True, timeout=30, env=env)
    assert installed.returncode == 0, installed.stderr
    assert installed.stdout.startswith("Service 'Tarvex' installed successfully\n")
    unit = (tmp_path / "units" / "Tarvex.service").read_text()
    assert f'run --service --config "{conf}" --verbose' in unit
    again = subprocess.run([str(TARVEX), "winservice", "install", "-c", str(conf)],
                           capture_output=True, text=True, timeout=30, env=env)
    assert again.returncode == 1 and again.stdout == ""
    removed = subprocess.run([str(TARVEX), "winservice", "uninstall"], capture_output=True,
                             text=True, timeout=60, env=env)
    assert removed.returncode == 0, removed.stderr
    assert removed.stdout.endswith("Service 'Tarvex' uninstalled successfully\n")
    assert not (tmp_path / "units" / "Tarvex.service").exists()
