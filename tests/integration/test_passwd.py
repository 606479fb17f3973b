"""Black-box tests of tarvex-passwd: stdin mode, the interactive prompt on a terminal, and
recomputation of every printed hash."""

import base64
import fcntl
import hashlib
import os
import select
import signal
import subprocess
import termios
import time
from pathlib import Path

import pytest

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
PROGRAM = BUILD / "bin" / "tarvex-passwd"
HINT = ("Refer to the Tarvex configuration documentation for information on how to configure "
        "the users with passwords")


def b64decode_unpadded(text: str) -> bytes:
    return base64.b64decode(text + "=" * (-len(text) % 4), validate=True)


def verify(hash_string: str, password: bytes) -> bool:
    """Checks the layout of a hash string and recomputes its key from its salt and count."""
    assert len(hash_string) == 88, hash_string
    empty, scheme, count, salt, key = hash_string.split("$")
    assert (empty, scheme, count) == ("", "pbkdf2-sha256", "600000")
    assert len(salt) == 22 and len(key) == 43 and "=" not in hash_string
    salt_bytes, key_bytes = b64decode_unpadded(salt), b64decode_unpadded(key)
    assert (len(salt_bytes), len(key_bytes)) == (16, 32)
    return hashlib.pbkdf2_hmac("sha256", password, salt_bytes, int(count), 32) == key_bytes


def run_stdin(data: bytes, *args):
    return subprocess.run([str(PROGRAM), *(args or ("--stdin",))], input=data,
                          capture_output=True, timeout=120)


@pytest.mark.parametrize("data, passwords", [
    (b"abc\r\n", [b"abc"]),
    (b"abc\n", [b"abc"]),
    (b"abc", [b"abc"]),
    (b"abc\r", [b"abc\r"]),  # no line feed: every byte belongs to the password
    (b"a\r\r\n", [b"a\r"]),
    (b"\n\n", [b"", b""]),
    (b"", []),
    (b"one\ntwo  \nP\xc3\xa4ss\n", [b"one", b"two  ", b"P\xc3\xa4ss"]),
])
def test_stdin_mode_prints_one_hash_per_line(data, passwords):
    result = run_stdin(data)
    assert result.returncode == 0, result.stderr
    assert result.stderr == b""
    lines = result.stdout.decode().split("\n")
    assert lines[-1] == ""  # every hash line ends with a line feed
    hashes = lines[:-1]
    assert len(hashes) == len(passwords)
    for hash_string, password in zip(hashes, passwords):
        assert verify(hash_string, password)
    assert len(set(hashes)) == len(hashes), "every hash has its own salt"


def test_exact_bytes_are_hashed():
    (hash_string,) = run_stdin(b"P\xc3\xa4ss  \n").stdout.decode().split()
    assert verify(hash_string, b"P\xc3\xa4ss  ")
    assert not verify(hash_string, b"P\xc3\xa4ss")
    assert not verify(hash_string, b"Pa\xcc\x88ss  ")  # another normal form


def test_stdin_mode_stops_at_a_line_that_is_not_utf8():
    result = run_stdin(b"first\n\xff\xfe\nthird\n", "-s")
    assert result.returncode == 1
    (hash_string,) = result.stdout.decode().splitlines()
    assert verify(hash_string, b"first")
    assert result.stderr.startswith(b"Error reading password: ")
    assert result.stderr.endswith(b"\n") and result.stderr.count(b"\n") == 1


def test_an_endless_line_is_refused_in_bounded_memory():
    import resource

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))

    # A first line of a megabyte is still a password; a line that never ends is not.
    first = b"x" * (1024 * 1024) + b"\n"
    r = subprocess.Popen([str(PROGRAM), "--stdin"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=limit)

    def feed():
        try:
            r.stdin.write(first)
            with open("/dev/zero", "rb") as zero:
                while True:
                    r.stdin.write(zero.read(1 << 20))
        except (BrokenPipeError, ValueError, OSError):
            pass

    import threading
    writer = threading.Thread(target=feed, daemon=True)
    writer.start()
    out, err = r.stdout.read(), r.stderr.read()
    r.wait(timeout=120)
    assert r.returncode == 1
    assert err.decode() == "Error reading password: the line is longer than 1 MiB\n"
    lines = out.decode().splitlines()
    assert len(lines) == 1 and verify(lines[0], first[:-1])


def test_closed_stdin_is_end_of_input():
    result = subprocess.run(["sh", "-c", 'exec "$0" --stdin <&-', str(PROGRAM)],
                            capture_output=True, timeout=30)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")


@pytest.mark.parametrize("args", [["--stdin=yes"], ["--stdin=true"], ["-s", "extra"],
                                  ["--unknown"]])
def test_usage_errors(args):
    result = subprocess.run([str(PROGRAM), *args], input=b"x\n", capture_output=True, timeout=30)
    assert result.returncode == 2
    assert result.stdout == b""
    assert b"--help" in result.stderr


def test_help_and_version():
    help_result = subprocess.run([str(PROGRAM), "-h"], capture_output=True, timeout=30)
    assert help_result.returncode == 0
    assert b"A password tool for Tarvex" in help_result.stdout
    assert (b"Read passwords from stdin (one password per line) instead of prompting the user"
            in help_result.stdout)
    for flag in ("-V", "--version"):
        version = subprocess.run([str(PROGRAM), flag], capture_output=True, timeout=30)
        assert (version.returncode, version.stdout) == (0, b"tarvex-passwd 3.0.0\n")


class Terminal:
    """Runs the program with a pseudo-terminal as its controlling terminal, while its standard
    input and output are not the terminal: the prompt must use the terminal itself."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        slave = self.slave

        def become_session_leader_on_terminal():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        self.before = termios.tcgetattr(self.slave)
        self.process = subprocess.Popen([str(PROGRAM)], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        preexec_fn=become_session_leader_on_terminal)
        self.shown = b""

    def wait_for(self, text: bytes, timeout=20):
        deadline = time.monotonic() + timeout
        while text not in self.shown:
            remaining = deadline - time.monotonic()
            assert remaining > 0, f"no {text!r} on the terminal; shown so far {self.shown!r}"
            ready, _, _ = select.select([self.master], [], [], remaining)
            if ready:
                self.shown += os.read(self.master, 4096)

    def type(self, text: bytes):
        os.write(self.master, text)

    def finish(self):
        out, err = self.process.communicate(timeout=60)
        while select.select([self.master], [], [], 0.2)[0]:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                break
            if not chunk:
                break
            self.shown += chunk
        after = termios.tcgetattr(self.slave)
        os.close(self.master)
        os.close(self.slave)
        return self.process.returncode, out.decode(), err.decode(), after


def test_interactive_mode_reads_twice_without_echo():
    terminal = Terminal()
    terminal.wait_for(b"Password: ")
    terminal.type(b"s3cr\xc3\xa9t z1p\n")
    terminal.wait_for(b"Confirm password: ")
    terminal.type(b"s3cr\xc3\xa9t z1p\n")
    status, out, err, after = terminal.finish()
    assert (status, err) == (0, "")
    assert b"s3cr" not in terminal.shown and b"z1p" not in terminal.shown
    assert after[3] & termios.ECHO == terminal.before[3] & termios.ECHO, "echo restored"
    prefix, hint, rest = out.split("\n")
    assert rest == ""
    assert prefix.startswith("The generated password hash: ")
    assert verify(prefix[len("The generated password hash: "):], "s3cr\u00e9t z1p".encode())
    assert hint == HINT


def test_interactive_mode_accepts_the_empty_password():
    terminal = Terminal()
    terminal.wait_for(b"Password: ")
    terminal.type(b"\n")
    terminal.wait_for(b"Confirm password: ")
    terminal.type(b"\n")
    status, out, err, _ = terminal.finish()
    assert status == 0, err
    first, hint = out.splitlines()
    assert verify(first.removeprefix("The generated password hash: "), b"")
    assert hint == HINT


def test_interactive_mismatch_is_reported():
    terminal = Terminal()
    terminal.wait_for(b"Password: ")
    terminal.type(b"hunter2\n")
    terminal.wait_for(b"Confirm password: ")
    terminal.type(b"hunter2 \n")  # differs by a trailing space
    status, out, err, after = terminal.finish()
    assert (status, out, err) == (1, "", "Passwords don't match!\n")
    assert b"hunter2" not in terminal.shown
    assert after[3] & termios.ECHO == terminal.before[3] & termios.ECHO


def test_interactive_end_of_input_is_an_error():
    terminal = Terminal()
    terminal.wait_for(b"Password: ")
    terminal.type(b"\x04")  # end of input on an empty line
    status, out, err, _ = terminal.finish()
    assert (status, out) == (1, "")
    assert err.startswith("Error reading password: ") and err.endswith("\n")

    terminal = Terminal()
    terminal.wait_for(b"Password: ")
    terminal.type(b"abc\n")
    terminal.wait_for(b"Confirm password: ")
    terminal.type(b"\x04")
    status, out, err, _ = terminal.finish()
    assert (status, out) == (1, "")
    assert err.startswith("Error reading password confirmation: ")


def test_interactive_mode_without_a_terminal_fails():
    result = subprocess.run([str(PROGRAM)], stdin=subprocess.DEVNULL, capture_output=True,
                            start_new_session=True, timeout=30)
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr.startswith(b"Error reading password: ")


def test_interrupted_prompt_switches_echo_back_on():
    terminal = Terminal()
    terminal.wait_for(b"Password: ")
    terminal.type(b"half")
    terminal.type(b"\x03")  # the interrupt character
    status, out, err, after = terminal.finish()
    assert status == -signal.SIGINT
    assert out == ""
    assert after[3] & termios.ECHO, "the terminal must not be left without echo"
