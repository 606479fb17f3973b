"""What an operator runs around the server program: the scripts that build and start it."""

import shutil
import subprocess
from pathlib import Path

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
