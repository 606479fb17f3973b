"""Black-box tests of tarvex-kdl2tarvex: its command line and statuses, the output file
with its note lines, warnings only after a successful write, and converted output that
the server accepts."""

import json
import os
import subprocess
from pathlib import Path

import pytest

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
CONVERT = BUILD / "bin" / "tarvex-kdl2tarvex"
TARVEX = BUILD / "bin" / "tarvex"


def convert(*args, cwd=None):
    return subprocess.run([str(CONVERT), *map(str, args)], capture_output=True, timeout=30, cwd=cwd)


def test_usage_help_and_version():
    assert convert("only-one").returncode == 2
    assert convert().returncode == 2
    assert convert("a", "b", "c").returncode == 2
    r = convert("--help")
    assert r.returncode == 0 and b"Tarvex 2 KDL configuration" in r.stdout
    r = convert("-V")
    assert (r.returncode, r.stdout.strip()) == (0, b"3.0.0")


def test_empty_input_gives_an_empty_file(tmp_path):
    (tmp_path / "in.kdl").write_text("// nothing here\n")
    out = tmp_path / "out.conf"
    r = convert(tmp_path / "in.kdl", out)
    assert (r.returncode, r.stdout, r.stderr, out.read_bytes()) == (0, b"", b"", b"")


def test_notes_statements_and_warnings(tmp_path):
    (tmp_path / "in.kdl").write_text(
        'a.example {\n  root "/a"\n  foo 1\n}\nb.example {\n  header "X"\n}\n')
    out = tmp_path / "out.conf"
    r = convert(tmp_path / "in.kdl", out)
    assert r.returncode == 0
    assert out.read_text() == (
        "# TODO(tarvex-kdl2tarvex): Unsupported directive: foo\n\n"
        'a.example {\n    root "/a"\n}\n\nb.example {\n}')
    assert r.stderr.decode() == (
        "Warning: Directive 'foo' is not supported and was ignored.\n"
        "Warning: Directive 'header' was ignored because it is missing a name or value.\n")
    assert r.stdout == b""


@pytest.mark.parametrize("child, reported", [
    ('is_host "admin.example"', "Condition 'is_host' is not supported and was ignored."),
    ('is_remote_ip "10.0.0.0/8"',
     "Condition 'is_remote_ip' holds the address range '10.0.0.0/8', which is matched as "
     "literal text, not as a range. Please verify manual conversion."),
    ("is_not_forwarded_for",
     "Condition 'is_not_forwarded_for' lists no address, so it is converted to a pattern that "
     "every address matches. Please verify manual conversion."),
    ('is_remote_ip "10.0.0.1" 7',
     "Condition 'is_remote_ip' has a value that is not a string, which was ignored."),
])
def test_conditions_that_change_what_they_select_are_reported(tmp_path, child, reported):
    # A condition dropped or matched differently widens or narrows the match block: the
    # conversion still succeeds, but says so on standard error and in the file.
    (tmp_path / "in.kdl").write_text(
        f'h.example {{\n  condition "c" {{\n    is_equal "{{method}}" "GET"\n    {child}\n  }}\n'
        f'  if "c" {{\n    root "/srv"\n  }}\n}}\n')
    out = tmp_path / "out.conf"
    r = convert(tmp_path / "in.kdl", out)
    assert r.returncode == 0
    assert r.stderr.decode().splitlines() == [f"Warning: {reported}"]
    text = out.read_text()
    note = "Unsupported condition: is_host" if child.startswith("is_host") else reported
    assert text.startswith(f"# TODO(tarvex-kdl2tarvex): {note}\n\n")
    assert 'request.method == "GET"' in text


@pytest.mark.parametrize("node", [
    'rewrite "^/old/(.*)"',
    "header_remove",
    "tls_client_certificate 5",
    'user "carol"',
    'log_rotate_size "10M"',
    'allow 5',
    "auto_tls_on_demand",
])
def test_directives_with_malformed_values_are_reported(tmp_path, node):
    (tmp_path / "in.kdl").write_text(f'h.example {{\n  root "/srv"\n  {node}\n}}\n')
    out = tmp_path / "out.conf"
    r = convert(tmp_path / "in.kdl", out)
    assert r.returncode == 0
    name = node.split()[0]
    assert r.stderr.decode() == (
        f"Warning: Directive '{name}' was ignored because a value it needs is missing or of "
        "the wrong kind.\n")
    assert out.read_text() == 'h.example {\n    root "/srv"\n}'


def test_notes_without_statements(tmp_path):
    (tmp_path / "in.kdl").write_text("snippet s { globals { foo } }\n")
    out = tmp_path / "out.conf"
    assert convert(tmp_path / "in.kdl", out).returncode == 0
    assert out.read_text() == ""
    (tmp_path / "in.kdl").write_text("globals {\n  foo\n}\n")
    assert convert(tmp_path / "in.kdl", out).returncode == 0
    assert out.read_text() == "# TODO(tarvex-kdl2tarvex): Unsupported directive: foo\n\n{\n}"


@pytest.mark.parametrize("kdl, message", [
    ('a {', "Error reading the input KDL configuration: line 1, column 4: expected '}' to close the children\n"),
    # The whole file is read before anything converts: a late syntax error wins.
    ("globals\nh {", "Error reading the input KDL configuration: line 2, column 4: expected '}' to close the children\n"),
    ("/- kdl-version 2\nglobals\nh {", "Error reading the input KDL configuration: line 3, column 4: expected '}' to close the children\n"),
    ("globals\n", "Error converting the server configuration: block node must have children\n"),
    ("h { status \"x\" }\n", "Error converting the server configuration: status code must be an integer\n"),
    ('include "in.kdl"\n', "Error converting the server configuration: include cycle: in.kdl\n"),
    # A '{{' beside a double quote has no form that reads back as the same string.
    ('h {\n  root "a{{b\\"c"\n}\n', "Error converting the server configuration: the converted "
     "text cannot be read back: Parse error at line 2, column 10: Expected { ... } pair, got "
     "{{b\"c\n"),
    # Nor does one with a later '}}', which would read back as an interpolation, nor a raw
    # string over two lines, whose second line would take the block's indentation.
    ('h {\n  root "a{{b}}\\"c"\n}\n', "Error converting the server configuration: the converted "
     'text would be read back as something else: root "a{{b}}\\"c"\n'),
    ('h {\n  header "X-A" "{path}{{x}}"\n}\n', "Error converting the server configuration: the "
     'converted text would be read back as something else: header "X-A" '
     '"{{request.uri.path}}{{x}}"\n'),
    ('h {\n  root "/a{{b\\nc"\n}\n', "Error converting the server configuration: the converted "
     'text would be read back as something else: root r"/a{{b\n'),
])
def test_failures_write_nothing(tmp_path, kdl, message):
    (tmp_path / "in.kdl").write_text(kdl)
    r = convert("in.kdl", "out.conf", cwd=tmp_path)
    assert (r.returncode, r.stderr.decode()) == (1, message)
    assert not (tmp_path / "out.conf").exists()


def test_missing_input(tmp_path):
    r = convert(tmp_path / "missing.kdl", tmp_path / "out.conf")
    assert r.returncode == 1
    assert r.stderr.decode().startswith("Error reading the input KDL configuration: ")
    assert "No such file or directory" in r.stderr.decode()


def test_failed_write_prints_no_warning_and_keeps_the_old_file(tmp_path):
    (tmp_path / "in.kdl").write_text("h {\n  foo\n}\n")
    r = convert(tmp_path / "in.kdl", tmp_path / "no-such-dir" / "out.conf")
    assert r.returncode == 1
    assert r.stderr.decode().startswith("Error writing the server configuration: ")
    assert b"Warning" not in r.stderr
    # Under a file-size limit the existing output stays whole and no temporary remains.
    (tmp_path / "in.kdl").write_text("h {\n" + '  root "/srv"\n' * 5000 + "}\n")
    out = tmp_path / "out.conf"
    out.write_text("previous\n")
    r = subprocess.run(["/bin/sh", "-c", f"ulimit -f 8; exec {CONVERT} in.kdl out.conf"],
                       capture_output=True, cwd=tmp_path, timeout=30)
    assert r.returncode == 1, r.stderr
    assert r.stderr.decode().startswith("Error writing the server configuration: ")
    assert out.read_text() == "previous\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.kdl", "out.conf"]


def test_includes_relative_to_the_working_directory_and_versions(tmp_path):
    conf = tmp_path / "conf.d"
    conf.mkdir()
    (conf / "b.kdl").write_text('b.example {\n  root "/b"\n}\n')
    # A KDL 1 file (bare booleans) beside a KDL 2 one.
    (conf / "a.kdl").write_text('a.example {\n  etag false\n}\n')
    (tmp_path / "in.kdl").write_text('include "conf.d/*.kdl"\nc.example {\n  etag #true\n}\n')
    r = convert("in.kdl", "out.conf", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "out.conf").read_text() == (
        'a.example {\n    etag false\n}\n\nb.example {\n    root "/b"\n}\n\n'
        'c.example {\n    etag true\n}')


def test_converted_configuration_validates(tmp_path):
    (tmp_path / "in.kdl").write_text(
        'globals {\n  default_http_port 8080\n}\n'
        '"[::1]:8443,example.com:8080" {\n  root "/srv"\n  index "index.html"\n  etag\n'
        '  header "X-Path" "{path}"\n  header_remove "Server"\n'
        '  location "/api/" { root "/api" }\n  condition api { is_equal "{method}" "GET" }\n'
        '  if api { status 403 }\n  wwwredirect\n}\n')
    out = tmp_path / "out.conf"
    r = convert(tmp_path / "in.kdl", out)
    assert r.returncode == 0, r.stderr
    v = subprocess.run([str(TARVEX), "validate", "-c", str(out)], capture_output=True, timeout=60,
                       cwd=tmp_path)
    assert v.returncode == 0, v.stdout + v.stderr
    assert b"Invalid configuration" not in v.stdout + v.stderr


@pytest.mark.parametrize("kdl_text, value", [
    ("it's {path}", None),
    ("caf\\u{e9} \\u{2764}\\u{fe0f}", "caf\u00e9 \u2764\ufe0f"),
    ("e\\u{301} zero\\u{200b}width no\\u{a0}break", "e\u0301 zero\u200bwidth no\u00a0break"),
    ("bell\\u{7}", "bell\u0007"),
    ("/srv/{{x}}", "/srv/{{x}}"),
])
def test_converted_strings_load_back_as_written(tmp_path, kdl_text, value):
    # The converted file is read by the server's own parser, which knows only the escapes
    # \\" \\\\ \\n \\r \\t and takes "{{" in a quoted string for an interpolation.
    (tmp_path / "in.kdl").write_text(f'h.example {{\n  header "X-A" "{kdl_text}"\n}}\n')
    out = tmp_path / "out.conf"
    r = convert(tmp_path / "in.kdl", out)
    assert r.returncode == 0, r.stderr
    adapted = subprocess.run([str(TARVEX), "adapt", "-c", str(out)], capture_output=True,
                             timeout=60, cwd=tmp_path)
    assert adapted.returncode == 0, adapted.stdout + adapted.stderr
    header = json.loads(adapted.stdout)["ports"]["http"][0]["hosts"][0][1]["directives"]["header"]
    (kind, content), = header[0]["args"][1].items()
    if value is None:
        assert (kind, content[0]) == ("InterpolatedString",
                                      [{"String": "it's "}, {"Variable": "request.uri.path"}])
    else:
        assert (kind, content[0]) == ("String", value)


@pytest.mark.parametrize("target", ["/dev/zero", "pipe"])
def test_malformed_include_of_a_device_or_pipe_fails_at_once(tmp_path, target):
    if target == "pipe":
        os.mkfifo(tmp_path / "pipe")
    (tmp_path / "in.kdl").write_text(f'include "{target}"\n')
    r = subprocess.run([str(CONVERT), "in.kdl", "out.conf"], capture_output=True, timeout=20,
                       cwd=tmp_path)
    assert (r.returncode, r.stderr.decode()) == (
        1, f"Error converting the server configuration: can't parse kdl file: {target}: "
        "not a regular file\n")
    assert not (tmp_path / "out.conf").exists()


@pytest.mark.parametrize("date_first", [False, True])
def test_a_long_access_format_converts_without_a_collapse(tmp_path, date_first):
    # 500,000 timestamps in one format: each field written once, not the rest of the text with
    # it (that took minutes; the run is given 30 seconds).
    fields = 500_000
    nodes = ['log_format "' + "{timestamp}-" * fields + '"', 'log_date_format "%H:%M"']
    if date_first:
        nodes.reverse()
    (tmp_path / "in.kdl").write_text("h {\n" + "\n".join(nodes) + '\nlog "a.log"\n}\n')
    out = tmp_path / "out.conf"
    r = convert(tmp_path / "in.kdl", out)
    assert r.returncode == 0, r.stderr
    assert out.read_text().count("%{%H:%M}t-") == fields


def test_a_language_condition_reads_the_request_header(tmp_path):
    (tmp_path / "in.kdl").write_text(
        'h.example {\n  condition en { is_language "en" }\n  if en { status 403 }\n}\n')
    out = tmp_path / "out.conf"
    r = convert(tmp_path / "in.kdl", out)
    assert r.returncode == 0, r.stderr
    adapted = subprocess.run([str(TARVEX), "adapt", "-c", str(out)], capture_output=True,
                             timeout=60, cwd=tmp_path)
    assert adapted.returncode == 0, adapted.stdout + adapted.stderr
    host = json.loads(adapted.stdout)["ports"]["http"][0]["hosts"][0][1]
    assert [(e["left"], e["op"], e["right"]) for e in host["matchers"]["en"]["exprs"]] == [
        ({"String": "en"}, "In", {"Identifier": "request.header.accept_language"})]


def test_a_note_quoting_line_feeds_adds_no_statement(tmp_path):
    # The note names the unknown placeholder, whose name here spans three lines.
    (tmp_path / "in.kdl").write_text('h.example {\n  header "X-A" "{x\nadmin_api true\n#}"\n}\n')
    out = tmp_path / "out.conf"
    r = convert(tmp_path / "in.kdl", out)
    assert r.returncode == 0, r.stderr
    assert out.read_text().startswith(
        "# TODO(tarvex-kdl2tarvex): Unknown placeholder {x\n# admin_api true\n# #} was ignored")
    adapted = subprocess.run([str(TARVEX), "adapt", "-c", str(out)], capture_output=True,
                             timeout=60, cwd=tmp_path)
    assert adapted.returncode == 0, adapted.stdout + adapted.stderr
    assert json.loads(adapted.stdout)["global_config"]["directives"] == {}
