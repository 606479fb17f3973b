"""What an operator runs around the server program: the scripts that build and start it."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

from support import free_port, stop_process, wait_for_port

ROOT = Path(__file__).resolve().parents[2]


def test_run_script_fails_when_the_build_leaves_no_server(tmp_path):
    # A tree whose build step succeeds without producing the program: scripts/run must not
    # report that as a successful run.
    scripts = tmp_path / "scripts"
    scripts.mkdir()
    shutil.copy(ROOT / "scripts" / "run", scripts / "run")
    for stub in ("deps", "build"):
        (scripts / stub).write_text("#!/usr/bin/env bash\nexit 0\n")
        (scripts / stub).chmod(0o755)
    r = subprocess.run(["bash", str(scripts / "run")], capture_output=True, text=True,
                       timeout=30)
    assert r.returncode != 0, r.stdout + r.stderr
    assert "build/bin/tarvex" in r.stderr


TARVEX = Path(os.environ.get("TARVEX_BUILD", ROOT / "build")) / "bin" / "tarvex"


@pytest.mark.parametrize("args", [
    ["version"],
    ["--help"],
    ["directives"],
    ["adapt", "-c", "examples/tarvex.conf"],
    ["validate", "--json", "-c", "examples/tarvex.conf"],
], ids=" ".join)
def test_output_that_cannot_be_written_fails_the_command(args):
    # `tarvex adapt -c site.conf > site.json` on a full disk must not end with status 0 and an
    # empty or cut file.
    with open("/dev/full", "w") as full:
        r = subprocess.run([str(TARVEX), *args], cwd=ROOT, stdout=full, stderr=subprocess.PIPE,
                           text=True, timeout=60)
    assert r.returncode == 1, r.stderr
    assert "cannot write to standard output" in r.stderr


def test_server_started_with_standard_descriptors_closed_keeps_them_off_its_own(tmp_path):
    # Started as `tarvex run ... <&- >&- 2>&-`, the console lines must not land in whatever
    # the server opens first (its loops' wake-up descriptors, sockets, log files).
    port = free_port()
    conf = tmp_path / "site.conf"
    conf.write_text(f"127.0.0.1:{port} {{\n    root \"{tmp_path}\"\n}}\n")
    (tmp_path / "page.txt").write_text("page\n")
    proc = subprocess.Popen(["sh", "-c", f'exec "{TARVEX}" run -c "{conf}" <&- >&- 2>&-'])
    try:
        wait_for_port(port, proc)
        r = subprocess.run(["curl", "-sS", "--max-time", "10", f"http://127.0.0.1:{port}/page.txt"],
                           capture_output=True, text=True, timeout=30)
        assert r.stdout == "page\n", r.stderr
        for fd in (1, 2):
            assert os.readlink(f"/proc/{proc.pid}/fd/{fd}") == "/dev/null"
    finally:
        stop_process(proc)
