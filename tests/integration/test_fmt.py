"""Black-box tests of tarvex-fmt: its options, output targets, messages and statuses, and
that a failed write never damages the file it was to replace."""

import json
import os
import random
import shutil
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


def test_malformed_link_circle_is_an_error_and_stays_links(tmp_path):
    (tmp_path / "in.conf").write_text(MESSY)
    (tmp_path / "a").symlink_to("b")
    (tmp_path / "b").symlink_to("a")
    for args in (["-o", "a", "in.conf"], ["-i", "a"]):
        r = fmt(*args, cwd=tmp_path)
        assert r.returncode == 1
        assert r.stderr.decode().endswith("Too many levels of symbolic links\n")
        assert (tmp_path / "a").is_symlink() and (tmp_path / "b").is_symlink()
        assert sorted(p.name for p in tmp_path.iterdir()) == ["a", "b", "in.conf"]


def test_in_place_on_a_name_near_the_length_limit(tmp_path):
    long_name = tmp_path / ("n" * 250 + ".conf")
    long_name.write_text(MESSY)
    r = fmt("-i", str(long_name))
    assert (r.returncode, r.stderr) == (0, b"")
    assert long_name.read_text() == TIDY
    assert [p.name for p in tmp_path.iterdir()] == [long_name.name]


def test_malformed_directive_continued_over_many_lines_formats_without_a_collapse(tmp_path):
    # Each continuation was placed by counting the directive's words from its start, which
    # took minutes for a directive continued over a few hundred thousand lines.
    count = 200_000
    src = tmp_path / "long.conf"
    src.write_text("a" + "".join(f" \\\n  v{i}" for i in range(count)) + "\n")
    r = subprocess.run([str(FMT), str(src)], capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.decode().splitlines()
    assert len(lines) == count + 1
    assert lines[0] == "a \\" and lines[1] == "v0 \\" and lines[-1] == f"v{count - 1}"


def test_a_read_only_file_is_refused_and_kept():
    # Replacing a file through its directory would rewrite a file its owner made read-only;
    # writing into it, as an editor would, is refused. Root may write any file, so the
    # program runs as an unprivileged user.
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        pytest.skip("needs root and setpriv to run the program as an unprivileged user")
    import tempfile
    root = Path(tempfile.mkdtemp(prefix="tarvex-fmt-"))
    try:
        os.chown(root, 65534, 65534)
        src = root / "locked.conf"
        src.write_text(MESSY)
        os.chown(src, 65534, 65534)
        os.chmod(src, 0o444)
        for args in (["-i", str(src)], ["-o", str(src)]):
            r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                str(FMT), *args], input=MESSY.encode(), capture_output=True,
                               timeout=30)
            assert (r.returncode, r.stderr.decode()) == (
                1, f"Error writing {src}: Permission denied\n")
            assert src.read_text() == MESSY
            assert [p.name for p in root.iterdir()] == ["locked.conf"]
    finally:
        shutil.rmtree(root)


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


def without_positions(value):
    """An adapted configuration without source positions, which formatting moves."""
    if isinstance(value, dict):
        if set(value) == {"line", "column", "file"}:
            return None
        return {k: without_positions(v) for k, v in value.items() if k != "span"}
    if isinstance(value, list):
        return [without_positions(v) for v in value]
    return value


def adapted(conf):
    r = subprocess.run([str(TARVEX), "adapt", "-c", str(conf)], capture_output=True,
                       cwd=conf.parent, timeout=60)
    if r.returncode != 0:
        return ("error", r.returncode)
    return without_positions(json.loads(r.stdout))


def generated_configurations(count, seed=7):
    """Blocks that mix snippet references, bare blocks, header, response and routing rules and
    plain directives, several of one name among them, in random order."""
    rng = random.Random(seed)
    n = 0

    def statement(depth):
        nonlocal n
        n += 1
        kinds = ["header", "header2", "use", "root", "status", "rewrite", "index", "respond",
                 "compressed"] + (["bare", "location"] if depth < 2 else [])
        kind = rng.choice(kinds)
        if kind == "header":
            return [f"header X-{rng.choice('AB')} v{n}"]
        if kind == "header2":
            return [f"header +X-{rng.choice('AB')} w{n}"]
        if kind == "use":
            return [f"use s{rng.randrange(3)}"]
        if kind == "root":
            return [f"root /srv/{n}"]
        if kind == "status":
            return [f"status {rng.choice([404, 410, 418])} {{", f'    url "/p{rng.randrange(3)}"',
                    "}"]
        if kind == "rewrite":
            return [f'rewrite "^/r{rng.randrange(3)}$" "/t{n}"']
        if kind == "index":
            return [f"index i{n}.html"]
        if kind == "respond":
            return [f'respond "/q{rng.randrange(3)}" 200 {{', f'    body "b{n}"', "}"]
        if kind == "compressed":
            return [f"compressed {rng.choice(['true', 'false'])}"]
        inner = []
        for _ in range(rng.randrange(1, 4)):
            inner += ["    " + line for line in statement(depth + 1)]
        opener = "{" if kind == "bare" else f"location /l{rng.randrange(3)} {{"
        return [opener, *inner, "}"]

    for _ in range(count):
        lines = []
        for s in range(3):
            lines.append(f"snippet s{s} {{")
            for _ in range(rng.randrange(1, 4)):
                lines += ["    " + line for line in statement(2)]
            lines.append("}")
        lines.append("example.test {")
        for _ in range(rng.randrange(3, 9)):
            lines += ["    " + line for line in statement(0)]
        lines.append("}")
        yield "\n".join(lines) + "\n"


def test_sorting_directives_never_changes_what_a_configuration_does(tmp_path):
    repo = Path(__file__).resolve().parents[2]
    tracked = subprocess.run(["git", "ls-files", "*.conf"], cwd=repo, capture_output=True,
                             text=True, check=True).stdout.split()
    # Each file in a copy of its folder, with every configuration there sorted, so that the
    # files it includes are sorted as well.
    cases = []
    for i, name in enumerate(tracked):
        source = repo / name
        copy = tmp_path / f"repo-{i}"
        shutil.copytree(source.parent, copy)
        cases.append((source, copy / source.name))
    for i, text in enumerate(generated_configurations(150)):
        folder = tmp_path / f"gen-{i}"
        folder.mkdir()
        (folder / "original.conf").write_text(text)
        (folder / "sorted.conf").write_text(text)
        cases.append((folder / "original.conf", folder / "sorted.conf"))
    compared = 0
    for original, target in cases:
        before = adapted(original)
        if isinstance(before, tuple):
            continue  # not a configuration the server reads
        for conf in target.parent.glob("*.conf"):
            if conf.name != "original.conf":
                r = fmt("--sort-directives", "-i", str(conf))
                assert r.returncode == 0 or conf != target, (conf, r.stderr)
        assert adapted(target) == before, (original, target.read_text())
        compared += 1
    assert compared > 150


def test_sorting_keeps_a_snippet_reference_where_it_splices_its_directives():
    source = ("snippet common {\n    header X-A spliced\n}\n"
              "a.test {\n    root /srv\n    use common\n    index a.html\n"
              "    header X-A block\n    compressed false\n}\n")
    # The reference stays where it splices the snippet's header in, before the block's own.
    assert fmt("--sort-directives", stdin=source).stdout.decode() == (
        "snippet common {\n    header X-A spliced\n}\n"
        "a.test {\n    root /srv\n    use common\n    compressed false\n"
        "    header X-A block\n    index a.html\n}\n")


@pytest.mark.parametrize("source", ["link to /dev/zero", "endless stdin"])
def test_an_endless_input_is_refused_in_bounded_memory(tmp_path, source):
    import resource

    def limit():
        # Far above what the largest accepted input needs, far below what reading
        # /dev/zero to its end would take.
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))

    if source == "endless stdin":
        with open("/dev/zero", "rb") as zero:
            r = subprocess.run([str(FMT)], stdin=zero, capture_output=True, timeout=60,
                               preexec_fn=limit)
        name = "stdin"
    else:
        link = tmp_path / "zero.conf"
        link.symlink_to("/dev/zero")
        r = subprocess.run([str(FMT), "-i", str(link)], capture_output=True, timeout=60,
                           preexec_fn=limit)
        name = str(link)
        assert link.is_symlink() and os.readlink(link) == "/dev/zero"
    assert (r.returncode, r.stderr.decode()) == (
        1, f"Error reading {name}: the input is larger than 16 MiB\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == (
        [] if source == "endless stdin" else ["zero.conf"])


def test_output_into_a_named_pipe_keeps_the_pipe(tmp_path):
    # A device or a pipe (/dev/stdout, /dev/null, a FIFO) is written into, never replaced by
    # a regular file renamed over it.
    import threading
    src = tmp_path / "a.conf"
    src.write_text(MESSY)
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    got = []

    def read():
        with open(pipe, "rb") as reader:
            got.append(reader.read())

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    r = fmt(str(src), "-o", str(pipe))
    if r.returncode != 0:
        # Let the reader go, whatever the program did to the pipe.
        if stat.S_ISFIFO(os.stat(pipe).st_mode):
            os.close(os.open(pipe, os.O_WRONLY | os.O_NONBLOCK))
    reader.join(10)
    assert r.returncode == 0, r.stderr
    assert stat.S_ISFIFO(os.stat(pipe).st_mode)
    assert got == [TIDY.encode()]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.conf", "pipe"]


def test_a_variable_on_the_right_of_a_condition_stays_a_variable(tmp_path):
    # After an operator, a word that starts a line names a request variable; one on the
    # operator's line is a string.
    original = tmp_path / "original.conf"
    original.write_text('match m {\n    "en" in\n    request.header.accept_language\n}\n'
                        'example.com {\n    if m {\n        respond 403\n    }\n}\n')
    formatted = tmp_path / "formatted.conf"
    assert fmt(str(original), "-o", str(formatted)).returncode == 0
    before = adapted(original)
    assert before["global_config"]["matchers"]["m"]["exprs"][0]["right"] == {
        "Identifier": "request.header.accept_language"}
    assert adapted(formatted) == before, formatted.read_text()
    assert fmt("--check", str(formatted)).returncode == 0


def test_a_variable_name_with_a_quote_or_backslash_is_written_escaped(tmp_path):
    conf = tmp_path / "tarvex.conf"
    conf.write_text('example.com {\n    header X-A "{{a\\"b}}{{c\\\\d}}"\n}\n')
    before = adapted(conf)
    assert before != ("error", 1)
    assert fmt("-i", str(conf)).returncode == 0
    assert fmt("--check", str(conf)).returncode == 0, conf.read_text()
    assert adapted(conf) == before, conf.read_text()


def test_a_top_level_directive_with_a_float_and_a_block_stays_a_directive(tmp_path):
    # Written bare, "a 1.5 x {" reads as a host block: protocol word a, hosts 1.5 and x.
    conf = tmp_path / "tarvex.conf"
    conf.write_text('a 1.5 "x" {\n    root /x\n}\nh.test {\n}\n')
    before = adapted(conf)
    assert "a" in before["global_config"]["directives"]
    assert fmt("-i", str(conf)).returncode == 0
    assert adapted(conf) == before, conf.read_text()
    assert fmt("--check", str(conf)).returncode == 0


@pytest.mark.parametrize("header", ["127.0.0.1", "*:8080", "[::1]:8080"])
def test_a_directive_before_a_host_block_keeps_its_semicolon(tmp_path, header):
    # A number, a "*" or a "[" at the start of the next line would be one more value of
    # the directive, and the host block its children.
    conf = tmp_path / "tarvex.conf"
    conf.write_text(f'log "stdout";\n{header} {{\n    root /x\n}}\n')
    before = adapted(conf)
    assert before != ("error", 1)
    assert fmt("-i", str(conf)).returncode == 0
    assert adapted(conf) == before, conf.read_text()
