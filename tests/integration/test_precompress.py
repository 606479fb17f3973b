"""Black-box tests of tarvex-precompress: command line, walk and the side files it writes."""

import os
import random
import shutil
import subprocess
import tempfile
import time
import zlib
from pathlib import Path

import pytest

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
PROGRAM = BUILD / "bin" / "tarvex-precompress"
SUFFIXES = (".gz", ".deflate", ".br", ".zst")


def run(*args, cwd=None, timeout=60):
    return subprocess.run([str(PROGRAM), *map(os.fsdecode, args)], cwd=cwd, capture_output=True,
                          timeout=timeout)


def tool_decode(command, path):
    return subprocess.run([*command, str(path)], check=True, capture_output=True).stdout


def decoded_side_files(asset: Path):
    """Each side file of `asset`, decoded by an independent implementation."""
    return {
        ".gz": tool_decode(["gzip", "-dc"], asset.with_name(asset.name + ".gz")),
        ".deflate": zlib.decompress(asset.with_name(asset.name + ".deflate").read_bytes(), -15),
        ".br": tool_decode(["brotli", "-dc"], asset.with_name(asset.name + ".br")),
        ".zst": tool_decode(["zstd", "-qdc"], asset.with_name(asset.name + ".zst")),
    }


def progress_lines(result):
    return result.stdout.decode().splitlines()


@pytest.fixture
def site(tmp_path):
    rnd = random.Random(7)
    root = tmp_path / "site"
    files = {
        "index.html": b"<html><body>" + b"<p>hello</p>" * 2000 + b"</body></html>\n",
        "empty.txt": b"",
        "js/app.js": bytes(rnd.getrandbits(8) for _ in range(50000)) + b"x" * 50000,
        "js/vendor/lib.min.js": b"var a=1;" * 30000,
        "with space/read me": b"plain text without extension\n" * 100,
    }
    for name, content in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
    return root, files


def test_every_side_file_decodes_to_its_asset(site):
    root, files = site
    result = run(root)
    assert result.returncode == 0, result.stderr
    assert result.stderr == b""
    for name, content in files.items():
        for suffix, decoded in decoded_side_files(root / name).items():
            assert decoded == content, (name, suffix)
    gz = (root / "index.html.gz").read_bytes()
    assert gz[:10] == bytes.fromhex("1f8b08000000000000ff")
    assert (root / "empty.txt.gz").read_bytes() == bytes.fromhex(
        "1f8b08000000000000ff" "0300" "0000000000000000")
    # Nothing but the assets and their side files: no temporary file is left behind.
    expected = {name + suffix for name in files for suffix in ("",) + SUFFIXES}
    written = {str(p.relative_to(root)) for p in root.rglob("*") if p.is_file()}
    assert written == expected


def test_second_run_rewrites_side_files_and_never_compresses_them(site):
    root, files = site
    assert run(root).returncode == 0
    (root / "index.html.br").write_bytes(b"stale")
    second = run("-t", "1", root)
    assert second.returncode == 0, second.stderr
    assert len(progress_lines(second)) == len(files)
    assert decoded_side_files(root / "index.html")[".br"] == files["index.html"]
    assert not list(root.rglob("*.gz.gz"))


def test_progress_lines_follow_argument_order_and_skip_rules(tmp_path):
    www = tmp_path / "www"
    (www / "images.zip").mkdir(parents=True)
    (www / "images.zip" / "inside.txt").write_text("x")
    for name in ("app.js", "logo.png", "app.js.gz", ".gz", "data.", "photo.JPG",
                 "bundle.deflate", "archive.tar.gz"):
        (www / name).write_text("content")
    single = tmp_path / "photo.png"
    single.write_bytes(b"not really a png")

    result = run("www", "photo.png", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    lines = progress_lines(result)
    assert lines[-1] == "Compressing asset at photo.png..."
    assert sorted(lines[:-1]) == sorted(
        f"Compressing asset at www/{name}..." for name in ("app.js", ".gz", "data.", "photo.JPG"))
    assert (tmp_path / "photo.png.zst").exists()
    assert not (www / "images.zip" / "inside.txt.gz").exists()


def test_names_that_are_not_utf8_are_shown_with_replacement_characters(tmp_path):
    root = tmp_path / "d"
    root.mkdir()
    raw = os.fsencode(root) + b"/caf\xff.txt"
    with open(raw, "wb") as f:
        f.write(b"bytes")
    result = run(root)
    assert result.returncode == 0, result.stderr
    assert progress_lines(result) == [f"Compressing asset at {root}/caf\ufffd.txt..."]
    assert os.path.exists(raw + b".gz")


def test_named_pipe_is_skipped_without_hanging(tmp_path):
    root = tmp_path / "site"
    root.mkdir()
    (root / "page.css").write_text("body { color: red }\n" * 50)
    os.mkfifo(root / "pipe.js")
    result = run("-t", "2", root, timeout=30)
    assert result.returncode == 0, result.stderr
    assert progress_lines(result) == [f"Compressing asset at {root}/page.css..."]
    assert result.stderr.decode() == f"Skipping asset at {root}/pipe.js: not a regular file\n"
    assert not (root / "pipe.js.gz").exists()
    assert (root / "page.css.br").exists()


@pytest.mark.parametrize("args, status", [
    ([], 2),
    (["-t", "-3", "."], 2),
    (["-t", "many", "."], 2),
    (["-t", "0x10", "."], 2),
    (["-t", "99999999999999999999999", "."], 2),
    (["--bogus", "."], 2),
    ([b"\xff"], 2),  # an argument that is not Unicode text
    (["-t", "0", "."], 0),
    (["-t", "1", "."], 0),
    (["-t", "+2", "."], 0),
    (["-t", "4", "-t", "8", "."], 0),
    (["--threads=3", "."], 0),
])
def test_command_line_statuses(tmp_path, args, status):
    (tmp_path / "a.txt").write_text("abc" * 100)
    result = run(*args, cwd=tmp_path)
    assert result.returncode == status, result.stderr
    if status == 2:
        assert result.stdout == b""
        assert b"--help" in result.stderr  # the usage hint
    else:
        assert progress_lines(result) == ["Compressing asset at ./a.txt..."]
        assert zlib.decompress((tmp_path / "a.txt.deflate").read_bytes(), -15) == b"abc" * 100


def test_help_and_version():
    help_result = run("--help")
    assert help_result.returncode == 0
    text = help_result.stdout.decode()
    assert "A utility that precompresses static files for Tarvex" in text
    assert "The path to the static assets (it can be a directory or a file)" in text
    assert "The number of threads to use for compression" in text
    assert "64" in text
    for flag in ("-V", "--version"):
        version = run(flag)
        assert (version.returncode, version.stdout) == (0, b"tarvex-precompress 3.0.0\n")


def test_invalid_path_stops_before_any_side_file_is_written(tmp_path):
    (tmp_path / "good").mkdir()
    (tmp_path / "good" / "a.txt").write_text("abc")
    result = run("good", "missing", cwd=tmp_path)
    assert result.returncode == 1
    assert result.stdout == b""
    assert result.stderr == b"Error obtaining paths at missing: Invalid path\n"
    assert sorted(p.name for p in (tmp_path / "good").iterdir()) == ["a.txt"]


def test_directory_with_nothing_to_compress_prints_nothing(tmp_path):
    (tmp_path / "media").mkdir()
    (tmp_path / "media" / "movie.mp4").write_bytes(b"\0" * 100)
    result = run(tmp_path / "media")
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")


def test_failing_job_is_reported_and_ends_with_status_one(tmp_path):
    (tmp_path / "a.js").write_text("let a = 1;\n")
    (tmp_path / "a.js.br").mkdir()  # the side file's name is taken
    result = run(tmp_path / "a.js")
    assert result.returncode == 1
    assert result.stderr.decode() == f"Error compressing asset at {tmp_path}/a.js: Is a directory\n"
    # The side files written before the failure are complete; no temporary file remains.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.js", "a.js.br", "a.js.deflate",
                                                          "a.js.gz"]
    assert zlib.decompress((tmp_path / "a.js.deflate").read_bytes(), -15) == b"let a = 1;\n"


def test_same_asset_twice_still_gives_complete_side_files(site):
    # Nested or repeated arguments queue two jobs for one file; each writes its own
    # temporary file, so whichever is renamed last, the side file is whole.
    root, files = site
    result = run(root, root, root / "js", "-t", "8")
    assert result.returncode == 0, result.stderr
    lines = progress_lines(result)
    assert len(lines) == 2 * len(files) + 2
    for name, content in files.items():
        assert set(decoded_side_files(root / name).values()) == {content}
    written = {str(p.relative_to(root)) for p in root.rglob("*") if p.is_file()}
    assert written == {name + suffix for name in files for suffix in ("",) + SUFFIXES}


@pytest.fixture
def unprivileged_tree():
    """A directory owned by an unprivileged user, for the permission failures that root
    would not meet. Yields the directory and a runner that starts the program as that user."""
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        pytest.skip("needs root and setpriv to run the program as an unprivileged user")
    root = Path(tempfile.mkdtemp(prefix="tarvex-precompress-"))
    os.chmod(root, 0o755)
    os.chown(root, 65534, 65534)

    def run_unprivileged(*args):
        return subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                               str(PROGRAM), *map(str, args)], capture_output=True, timeout=60)

    try:
        yield root, run_unprivileged
    finally:
        shutil.rmtree(root)


def test_unreadable_nested_directory_fails_the_whole_argument(unprivileged_tree):
    root, run_unprivileged = unprivileged_tree
    (root / "a.txt").write_text("abc")
    (root / "private").mkdir(mode=0o000)
    os.chmod(root / "private", 0o000)
    result = run_unprivileged(root)
    assert result.returncode == 1
    assert result.stdout == b""
    assert result.stderr.decode() == f"Error obtaining paths at {root}: Permission denied\n"
    assert not (root / "a.txt.gz").exists()


def test_read_only_side_file_is_reported_and_kept(unprivileged_tree):
    root, run_unprivileged = unprivileged_tree
    for name, content in (("app.js", "let x = 1;\n"), ("app.js.gz", "kept")):
        (root / name).write_text(content)
        os.chown(root / name, 65534, 65534)
    os.chmod(root / "app.js.gz", 0o444)
    result = run_unprivileged(root / "app.js")
    assert result.returncode == 1
    assert result.stderr.decode() == (
        f"Error compressing asset at {root}/app.js: Permission denied\n")
    assert (root / "app.js.gz").read_text() == "kept"
    assert sorted(p.name for p in root.iterdir()) == ["app.js", "app.js.gz"]


def umask_022():
    os.umask(0o022)


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o604, 0o644, 0o400])
def test_side_files_are_readable_by_no_one_the_asset_keeps_out(tmp_path, mode):
    asset = tmp_path / "notes.txt"
    asset.write_text("only for the owner\n" * 50)
    os.chmod(asset, mode)
    result = subprocess.run([str(PROGRAM), str(asset)], capture_output=True, timeout=60,
                            preexec_fn=umask_022)
    assert result.returncode == 0, result.stderr
    for suffix in SUFFIXES:
        side = os.stat(asset.with_name(asset.name + suffix))
        assert oct(side.st_mode & 0o7777) == oct(mode & 0o644)
        assert (side.st_uid, side.st_gid) == (os.getuid(), os.getgid())
    assert decoded_side_files(asset)[".gz"] == asset.read_bytes()


def test_side_files_take_the_owner_and_group_of_their_asset(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("only a privileged process may give files away")
    asset = tmp_path / "page.html"
    asset.write_text("<p>x</p>\n" * 100)
    os.chown(asset, 65534, 65534)
    os.chmod(asset, 0o640)
    result = run(asset)
    assert result.returncode == 0, result.stderr
    for suffix in SUFFIXES:
        side = os.stat(asset.with_name(asset.name + suffix))
        assert (side.st_uid, side.st_gid, side.st_mode & 0o777) == (65534, 65534, 0o640)


def test_side_file_group_gets_no_more_than_others_when_the_group_cannot_be_kept(
        unprivileged_tree):
    root, run_unprivileged = unprivileged_tree
    asset = root / "team.txt"
    asset.write_text("for the group only\n" * 40)
    os.chown(asset, 65534, 0)
    os.chmod(asset, 0o640)
    result = run_unprivileged(asset)
    assert result.returncode == 0, result.stderr
    for suffix in SUFFIXES:
        side = os.stat(asset.with_name(asset.name + suffix))
        assert side.st_gid != 0
        assert side.st_mode & 0o077 == 0


def test_a_later_run_removes_what_a_killed_run_left(tmp_path):
    root = tmp_path / "site"
    root.mkdir()
    # Large enough that the encodings take a while, so the kill finds one half written.
    (root / "big.txt").write_bytes(os.urandom(8 << 20))
    (root / "small.txt").write_bytes(b"small text\n" * 100)
    proc = subprocess.Popen([str(PROGRAM), str(root)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    deadline = time.time() + 30
    left = []
    while not left and time.time() < deadline and proc.poll() is None:
        left = [p for p in root.iterdir() if ".tmp-" in p.name]
        time.sleep(0.01)
    proc.kill()
    proc.wait()
    left = [p.name for p in root.iterdir() if ".tmp-" in p.name]
    assert left, "the run ended before a temporary file was seen"
    (root / "big.txt").unlink()
    result = run(root)
    assert result.returncode == 0, result.stderr
    assert [p.name for p in root.iterdir() if ".tmp-" in p.name] == []
    assert decoded_side_files(root / "small.txt")[".br"] == b"small text\n" * 100
