"""Black-box tests of the configuration adapters through the server's `adapt` and `validate`
subcommands: includes, the JSON form read back, and the error texts users see."""

import json
import os
import subprocess
from pathlib import Path

import pytest

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
PROGRAM = BUILD / "bin" / "tarvex"


def tarvex(*args, cwd=None):
    return subprocess.run([str(PROGRAM), *args], capture_output=True, text=True, cwd=cwd, timeout=60)


@pytest.fixture
def site(tmp_path):
    (tmp_path / "conf.d").mkdir()
    (tmp_path / "main.conf").write_text('include "conf.d/*.conf"\n')
    (tmp_path / "conf.d" / "b.conf").write_text("b.example.com:8081 {\n    root /srv/b\n}\n")
    (tmp_path / "conf.d" / "A.conf").write_text("a.example.com:8080 {\n    root /srv/a\n}\n")
    return tmp_path


def test_adapt_prints_json_that_loads_back_unchanged(site):
    native = tarvex("adapt", "--config", str(site / "main.conf"))
    assert native.returncode == 0, native.stderr
    model = json.loads(native.stdout)
    ports = model["ports"]["http"]
    assert [p["port"] for p in ports] == [8080, 8081]
    # Spans name the canonical file each block was written in.
    block = ports[0]["hosts"][0][1]
    assert block["span"]["file"] == str((site / "conf.d" / "A.conf").resolve())

    (site / "adapted.json").write_text(native.stdout)
    again = tarvex("adapt", "--config", "adapted.json", cwd=site)
    assert again.returncode == 0, again.stderr
    assert json.loads(again.stdout) == model


@pytest.mark.parametrize(
    "files, main, message",
    [
        ({"a.conf": "include b.conf\n", "b.conf": "include a.conf\n"}, "a.conf",
         "Include cycle detected: {d}/a.conf -> {d}/b.conf -> {d}/a.conf"),
        ({"main.conf": "include one.conf two.conf\n"}, "main.conf",
         "Top-level include directives require exactly one string argument "
         "(file '{d}/main.conf' at line 1, column 1)"),
        ({}, "missing.conf",
         "Failed to resolve configuration file '{d}/missing.conf': No such file or directory"),
        ({"broken.json": '{"global_config": {"directives": {}, "matchers": {}}}'}, "broken.json",
         "Failed to parse configuration file '{d}/broken.json': missing field `ports` at line 1 column 53"),
        ({"empty.json": ""}, "empty.json",
         "Failed to parse configuration file '{d}/empty.json': EOF while parsing a value at line 1 column 0"),
    ],
)
def test_load_failures_are_reported(tmp_path, files, main, message):
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    d = str(tmp_path.resolve())
    result = tarvex("validate", "--config", f"{d}/{main}")
    assert result.returncode == 1
    assert "Failed to load configuration: " + message.format(d=d) in result.stderr + result.stdout


@pytest.mark.parametrize("text, place", [
    # The root would reach the C library as /srv/www.
    ('localhost:8080 {\n    root "/srv/www\0/etc"\n}\n', "line 2, column 19"),
    ('localhost:8080 {\n    root r"/srv/www\0/etc"\n}\n', "line 2, column 20"),
    ("localhost:8080 {\n    root /srv/www\0/etc\n}\n", "line 2, column 18"),
])
def test_a_nul_in_the_native_configuration_is_refused_with_its_place(tmp_path, text, place):
    (tmp_path / "nul.conf").write_bytes(text.encode())
    d = str(tmp_path.resolve())
    result = tarvex("validate", "--config", f"{d}/nul.conf")
    assert result.returncode == 1
    assert (f"Failed to load configuration: Failed to parse configuration file '{d}/nul.conf': "
            f"Parse error at {place}: NUL character (U+0000) is not allowed"
            in result.stderr + result.stdout), result.stderr + result.stdout


def test_a_nul_escape_in_the_json_configuration_is_refused(site):
    adapted = tarvex("adapt", "--config", "main.conf", cwd=site)
    assert adapted.returncode == 0, adapted.stderr
    assert '"/srv/a"' in adapted.stdout
    (site / "nul.json").write_text(adapted.stdout.replace('"/srv/a"', '"/srv/a\\u0000/etc"'))
    result = tarvex("validate", "--config", "nul.json", cwd=site)
    assert result.returncode == 1
    assert "NUL character (U+0000) is not allowed at line" in result.stderr + result.stdout


def test_file_parameter_is_required_when_parameters_are_given(tmp_path):
    result = tarvex("validate", "--config", str(tmp_path / "x.json"), "--config-params", "watch=1")
    assert result.returncode == 1
    assert ("Failed to load configuration: 'file' parameter is required for 'json' configuration adapter"
            in result.stderr + result.stdout)


def test_a_header_of_many_names_loads_without_a_collapse(tmp_path):
    # Each name of a header was checked against every earlier one of the same header, which
    # took minutes for a header of a hundred thousand names; a repeated name still counts once.
    count = 150_000
    names = [f"h{i}.example" for i in range(count)] + ["h7.example"]
    (tmp_path / "many.conf").write_text(", ".join(names) + " {\n    root /srv\n}\n")
    result = subprocess.run([str(PROGRAM), "adapt", "--config", str(tmp_path / "many.conf")],
                            capture_output=True, text=True, timeout=40)
    assert result.returncode == 0, result.stderr
    hosts = json.loads(result.stdout)["ports"]["http"][0]["hosts"]
    assert len(hosts) == count
    assert {host[0]["host"] for host in hosts} == set(names)


def memory_limit():
    """A preexec function that keeps a build reading without end from taking the machine's
    memory. A sanitizer build reserves terabytes of address space for its shadow memory, so
    it goes unlimited."""
    linked = subprocess.run(["ldd", str(PROGRAM)], capture_output=True, text=True).stdout
    if "libasan" in linked:
        return None

    def limit():
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
    return limit


@pytest.mark.parametrize("target", ["/dev/zero", "fifo"])
def test_malformed_include_of_a_device_or_pipe_fails_at_once(tmp_path, target):
    # An include that names (or a pattern that matches) an endless device or a named pipe
    # took all memory or waited for a writer for ever.
    if target == "fifo":
        os.mkfifo(tmp_path / "fifo")
        target = str(tmp_path / "fifo")
    (tmp_path / "main.conf").write_text(f'include "{target}"\n')
    result = subprocess.run([str(PROGRAM), "validate", "--config", str(tmp_path / "main.conf")],
                            capture_output=True, text=True, timeout=30, preexec_fn=memory_limit())
    assert result.returncode == 1
    assert f"Failed to read configuration file '{target}'" in result.stdout + result.stderr


def test_malformed_json_configuration_from_an_endless_device_fails_at_once(tmp_path):
    (tmp_path / "zero.json").symlink_to("/dev/zero")
    result = subprocess.run([str(PROGRAM), "validate", "--config", str(tmp_path / "zero.json")],
                            capture_output=True, text=True, timeout=30, preexec_fn=memory_limit())
    assert result.returncode == 1
    assert "the file is larger than 64 MiB" in result.stdout + result.stderr
