"""What `tarvex validate --json` says about the response, rewrite and buffer directives, and what
`tarvex directives` documents of them."""

import json
import os
import subprocess
from pathlib import Path

import pytest

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
TARVEX = BUILD / "bin" / "tarvex"

DASH = "\u2014"


def validate(tmp_path, body):
    conf = tmp_path / "tarvex.conf"
    conf.write_text(f"127.0.0.1:18999 {{\n{body}\n}}\n")
    run = subprocess.run([str(TARVEX), "validate", "--config", str(conf), "--json"],
                         capture_output=True, text=True, timeout=30)
    return json.loads(run.stdout)


def invalid_messages(report):
    return [d["message"] for d in report["diagnostics"] if d["kind"] == "Invalid configuration"]


CASES = [
    # abort and early_hints: none or one Boolean
    ("abort", None),
    ("abort false", None),
    ("abort 1", "Invalid directive: argument type mismatch at position 0"),
    ("abort true false", "Invalid directive 'abort': expected 1 argument(s), got 2"),
    ("early_hints 1", "Invalid directive: argument type mismatch at position 0"),
    ("early_hints true true", "Invalid directive 'early_hints': expected 1 argument(s), got 2"),
    ('early_hints {\n link "</a.css>" 2\n}',
     "Invalid directive 'early_hints': invalid type for 'link' subdirective at position 1"),
    # address lists
    ('block "10.0.0.0/8" "192.168.1.7" "::1" "2001:db8::/32"', None),
    ('allow "10.0.0.0/8"', None),
    ("block", f"Invalid `block` {DASH} directive requires at least one IP or CIDR argument"),
    ("allow 1", f"Invalid `allow` {DASH} values must be strings (IP or CIDR)"),
    ('block "10.0.0.1/8"', f"Invalid `block` {DASH} invalid IP or CIDR: 10.0.0.1/8"),
    ('allow "10.0.0.0/33"', f"Invalid `allow` {DASH} invalid IP or CIDR: 10.0.0.0/33"),
    ('block "10.1"', f"Invalid `block` {DASH} invalid IP or CIDR: 10.1"),
    # status rules
    ("status 100\nstatus 599", None),
    ("status", f"Invalid `status` {DASH} directive requires a status code as its first argument"),
    ("status 404.0", f"Invalid `status` {DASH} code must be an integer"),
    ('status "404"', f"Invalid `status` {DASH} code must be an integer"),
    *[(f"status {code}",
       f"Invalid `status` {DASH} must be a valid HTTP status code (100-599), got {code}")
      for code in (600, 99, 0)],
    ('status 301 {\n url "{{request.uri}}"\n location "/x{{request.uri}}"\n body "{{x}}"\n name ""\n}',
     None),
    ("status 301 {\n name 1\n}", f"Invalid `name` {DASH} value must be a plain string"),
    ("status 301 {\n url\n}", f"Invalid `url` {DASH} requires a string value"),
    ("status 301 {\n location 1\n}", f"Invalid `location` {DASH} value must be a string"),
    ("status 200 {\n body true\n}", f"Invalid `body` {DASH} value must be a string"),
    ('status 301 {\n regex "^/{{x}}"\n}', f"Invalid `regex` {DASH} value must be a string"),
    ('status 301 {\n regex "(a"\n}',
     f"Invalid `regex` {DASH} invalid regular expression: missing ): (a"),
    ('status 301 {\n regex "a(?=b)"\n}',
     f"Invalid `regex` {DASH} invalid regular expression: invalid perl operator: (?="),
    # rewrite
    ('rewrite "^/a" "/b" {\n last\n directory false\n file true\n allow_double_slashes\n name "r"\n}\n'
     "rewrite_log", None),
    ('rewrite "^/{{env.HOME}}/(.*)" "/{{x}}/$1"', None),
    ('rewrite "^/a"', f"Invalid `rewrite` {DASH} must have exactly two arguments (regex and "
                      "replacement), got 1"),
    ('rewrite "^/a" "/b" "/c"', f"Invalid `rewrite` {DASH} must have exactly two arguments "
                                "(regex and replacement), got 3"),
    *[(f'rewrite {pattern} "/b"', f"Invalid `rewrite` {DASH} the regular expression must be a "
                                  "valid regular expression string")
      for pattern in ('"(a"', '"[a"', '"a(?=b)"', '"(?<!a)b"', r'"(a)\\1"', "1")],
    ('rewrite "^/a" 1', f"Invalid `rewrite` {DASH} the replacement must be a string"),
    ('rewrite "^/a" "/b" {\n stop\n}',
     f"Invalid `rewrite` {DASH} unknown option `stop` in rewrite block (recognized options: "
     "last, directory, file, allow_double_slashes, name)"),
    ('rewrite "^/a" "/b" {\n last "yes"\n}', f"Invalid `last` {DASH} must be a boolean"),
    ('rewrite "^/a" "/b" {\n name 1\n}', f"Invalid `name` {DASH} must be a plain string"),
    ('rewrite "^/a" "/b" {\n name "{{x}}"\n}', f"Invalid `name` {DASH} must be a plain string"),
    ('rewrite "^/a" "/b" {\n file true true\n}', f"Invalid `file` {DASH} must have at most one value"),
    ("rewrite_log true true", f"Invalid `rewrite_log` {DASH} must have zero or one value, got 2"),
    ('rewrite_log "yes"', f"Invalid `rewrite_log` {DASH} must be a boolean"),
    # buffer
    ("buffer_request 1024\nbuffer_response 0\nbuffer_request", None),
    ('buffer_request "1k"', "Invalid directive: argument type mismatch at position 0"),
    ("buffer_response 1 2", "Invalid directive 'buffer_response': expected 1 argument(s), got 2"),
    ("buffer_request -1", "HTTP request/response buffer sizes must not be negative"),
    ("buffer_response -5", "HTTP request/response buffer sizes must not be negative"),
]


@pytest.mark.parametrize("body,message", CASES)
def test_validator_messages(tmp_path, body, message):
    report = validate(tmp_path, body)
    if message is None:
        assert report["valid"], report
        assert invalid_messages(report) == []
    else:
        assert not report["valid"]
        assert invalid_messages(report) == [message]


def test_first_fault_of_a_block_is_reported_at_its_entry(tmp_path):
    report = validate(tmp_path, 'rewrite "^/a" "/b"\nrewrite "^/c"')
    [fault] = report["diagnostics"]
    assert fault["span"]["line"] == 3


def test_foreign_directives_in_early_hints_are_unused_but_do_not_fail(tmp_path):
    report = validate(tmp_path, 'early_hints {\n link "</a.css>"\n preload 1\n preload 2\n}')
    assert report["valid"]
    unused = [d for d in report["diagnostics"] if d["kind"] == "Unknown directive"]
    assert [d["message"] for d in unused] == ["`preload` is unused in the block"] * 2
    assert [d["span"]["line"] for d in unused] == [4, 5]


def test_directives_are_documented():
    run = subprocess.run([str(TARVEX), "directives"], capture_output=True, text=True, timeout=30)
    docs = json.loads(run.stdout)
    top = {d["name"]: d for d in docs["default"]}
    for name in ("abort", "block", "allow", "status", "rewrite", "rewrite_log",
                 "buffer_request", "buffer_response"):
        assert top[name]["applicable_protocols"] == ["http"], name
        assert top[name]["global_only"] is False
    assert top["status"]["usage"] == "status <code> { ... }"
    assert top["status"]["subblock_link"] == "http_status"
    assert top["rewrite"]["subblock_link"] == "http_rewrite"
    assert top["buffer_request"]["description"] == (
        "This directive sets the request body buffer size in bytes. Disabled by default.")
    assert [d["name"] for d in docs["http_status"]] == ["name", "url", "regex", "location", "body"]
    assert [d["name"] for d in docs["http_rewrite"]] == [
        "last", "directory", "file", "allow_double_slashes", "name"]
    # Early hints have no entry of their own.
    assert "early_hints" not in top and "link" not in top
