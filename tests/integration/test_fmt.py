"""Black-box tests of tarvex-fmt: its options, output targets, messages and statuses, and
that a failed write never damages the file it was to replace."""

import os
import stat
import subprocess
from pathlib import Path

import pytest

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
FMT = BUILD / "bin" / "tarvex-fmt"
TARVEX = BUILD / "bin" / "tarvex"

MESSY = "example.com   {\n  root   \"/srv\"\n\n\n\n  gzip  on # compress\n}\n"
TIDY = "example.com {\n    root /srv\n\n\n    gzip on # compress\n}\n"


def fmt(*args, stdin="", cwd=None, preexec=None):
    return subprocess.run([str(FMT), *args], input=stdin.encode() if isinstance(stdin, str) else stdin,
                          capture_output=True, timeout=30, cwd=cwd, preexec_fn=preexec)


def test_formats_stdin_to_stdout_and_checks():
    r = fmt(stdin=MESSY)
    assert (r.returncode, r.stdout.decode(), r.stderr) == (0, TIDY, b"")
    assert fmt("--check", stdin=TIDY).returncode == 0
    assert fmt("--check", stdin=MESSY).returncode == 1
    # An empty input stays empty and is formatted; blank lines alone are not.
    assert (fmt(stdin="").stdout, fmt("--check", stdin="").returncode) == (b"", 0)
    assert fmt("--check", stdin="\n \n").returncode == 1
    # No final line feed, CRLF line ends.
    assert fmt("--check", stdin=TIDY.rstrip("\n")).returncode == 1
    assert fmt("--check", "--no-trailing-newline", stdin=TIDY.rstrip("\n")).returncode == 0
    assert fmt("--check", stdin=TIDY.replace("\n", "\r\n")).returncode == 1
    assert fmt(stdin=TIDY.replace("\n", "\r\n")).stdout.decode() == TIDY


@pytest.mark.parametrize("args, status", [
    (["--indent-width", "+4"], 0),
    (["--indent-width", "0"], 0),
    (["--indent-width", "-1"], 2),
    (["--indent-width", "+"], 2),
    (["--indent-width", "4 "], 2),
    (["--indent-width", "18446744073709551616"], 2),
    (["--max-blank-lines", "x"], 2),
    (["--indent-style", "Tabs"], 2),
    (["--indent-style", "tabs"], 0),
    (["--quote-style", "always-double"], 0),
    (["--quote-style", "Auto"], 2),
    (["--no-such-option"], 2),
    (["--check=true"], 2),
    (["--help"], 0),
])
def test_option_values(args, status):
    r = fmt(*args, stdin=TIDY)
    assert r.returncode == status, (args, r.stderr)
    if status == 2:
        assert r.stderr and not r.stdout


def test_options_change_the_layout():
    assert fmt("--indent-width", "+4", stdin=MESSY).stdout.decode() == TIDY
    assert fmt("--indent-style", "tabs", stdin=MESSY).stdout.decode() == TIDY.replace("    ", "\t")
    assert fmt("--max-blank-lines", "0", stdin=MESSY).stdout.decode() == TIDY.replace("\n\n\n", "\n")
    assert fmt("--quote-style", "always-double", stdin=MESSY).stdout.decode() == \
        TIDY.replace("root /srv", 'root "/srv"').replace("gzip on", 'gzip "on"')
    assert fmt("--no-trailing-newline", stdin=MESSY).stdout.decode() == TIDY[:-1]
    assert fmt("--sort-directives", stdin="a.test {\n z 1\n a 2\n}\n").stdout.decode() == \
        "a.test {\n    a 2\n    z 1\n}\n"


def test_read_and_parse_errors(tmp_path):
    missing = tmp_path / "missing.conf"
    r = fmt(str(missing))
    assert r.returncode == 1
    assert r.stderr.decode() == f"Error reading {missing}: No such file or directory\n"
    r = fmt(stdin=b"a \xff\n")
    assert (r.returncode, r.stderr.decode()) == (1, "Error reading stdin: stream did not contain valid UTF-8\n")
    bad = tmp_path / "bad.conf"
    bad.write_bytes(b"a.test {\n")
    r = fmt(str(bad))
    assert r.returncode == 1
    assert r.stderr.decode().startswith("Parse error: Parse error at line ")
    # A parse error leaves an existing output file alone.
    out = tmp_path / "out.conf"
    out.write_text("keep\n")
    assert fmt(str(bad), "-o", str(out)).returncode == 1
    assert out.read_text() == "keep\n"


def test_output_targets_and_their_precedence(tmp_path):
    src = tmp_path / "a.conf"
    out = tmp_path / "out.conf"
    src.write_text(MESSY)
    # --check writes nothing, whatever else is asked.
    assert fmt("--check", "-i", "-o", str(out), str(src)).returncode == 1
    assert src.read_text() == MESSY and not out.exists()
    # --in-place wins over --output.
    assert fmt("-i", "-o", str(out), str(src)).returncode == 0
    assert src.read_text() == TIDY and not out.exists()
    assert fmt("-o", str(out), str(src)).returncode == 0
    assert out.read_text() == TIDY
    # --in-place needs a file; standard input is read and parsed first.
    r = fmt("-i", stdin=TIDY)
    assert (r.returncode, r.stderr.decode()) == (1, "--in-place requires a file argument\n")
    r = fmt("-i", stdin="a.test {")
    assert r.returncode == 1 and r.stderr.decode().startswith("Parse error: ")


def test_in_place_keeps_mode_and_follows_symlinks(tmp_path):
    real = tmp_path / "real.conf"
    real.write_text(MESSY)
    real.chmod(0o640)
    link = tmp_path / "link.conf"
    link.symlink_to("real.conf")
    assert fmt("-i", str(link)).returncode == 0
    assert link.is_symlink() and real.read_text() == TIDY
    assert stat.S_IMODE(real.stat().st_mode) == 0o640
    assert sorted(p.name for p in tmp_path.iterdir()) == ["link.conf", "real.conf"]


def test_a_failed_write_leaves_the_file_whole(tmp_path):
    import resource
    big = "".join(f"h{i}.test {{\n  root   /srv/{i}\n}}\n" for i in range(4000))
    src = tmp_path / "big.conf"
    src.write_text(big)

    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))

    r = fmt("-i", str(src), preexec=limit)
    assert r.returncode == 1
    assert r.stderr.decode().startswith(f"Error writing {src}: ")
    assert src.read_text() == big
    assert [p.name for p in tmp_path.iterdir()] == ["big.conf"]


def test_output_of_the_example_configuration_still_validates(tmp_path):
    example = Path(__file__).resolve().parents[2] / "examples" / "tarvex.conf"
    formatted = tmp_path / "tarvex.conf"
    assert fmt(str(example), "-o", str(formatted)).returncode == 0
    assert fmt("--check", str(formatted)).returncode == 0
    before = subprocess.run([str(TARVEX), "adapt", "-c", str(example)], capture_output=True,
                            cwd=example.parent, timeout=60)
    after = subprocess.run([str(TARVEX), "adapt", "-c", str(formatted)], capture_output=True,
                           cwd=example.parent, timeout=60)
    assert before.returncode == 0, before.stderr
    assert after.returncode == 0, after.stderr
