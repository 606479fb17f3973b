"""Black-box tests of rate limits against Redis servers that misbehave: replies of the wrong
shape or an endless one from a scripted RESP server, a real redis-server that is not there yet
when the first requests come, a bucket key holding a value of the wrong type, and a password
that must never reach the log."""

import socket
import threading
import time
from pathlib import Path

import pytest

import test_ratelimit as rl
from support import free_port, free_ports


class ScriptedRedis:
    """Answers every command on every connection with the bytes `answer(command)` gives; the
    answer "huge" sends a bulk string of 60 MB, "endless" an aggregate that never ends, as
    fast as the peer reads them."""

    def __init__(self, answer):
        self.answer = answer
        self.port = free_port()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", self.port))
        self.sock.listen(64)
        self.commands = []
        self.sent = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    @staticmethod
    def _commands(buf):
        """The complete commands at the front of `buf` and what is left of it."""
        out = []
        while buf.startswith(b"*"):
            end = buf.find(b"\r\n")
            if end < 0:
                break
            at, args = end + 2, []
            for _ in range(int(buf[1:end])):
                e = buf.find(b"\r\n", at)
                if e < 0:
                    return out, buf
                start = e + 2
                stop = start + int(buf[at + 1:e])
                if len(buf) < stop + 2:
                    return out, buf
                args.append(buf[start:stop].decode(errors="replace"))
                at = stop + 2
            out.append(args)
            buf = buf[at:]
        return out, buf

    def _serve(self, conn):
        buf = b""
        with conn:
            while True:
                try:
                    data = conn.recv(65536)
                except OSError:
                    return
                if not data:
                    return
                commands, buf = self._commands(buf + data)
                for command in commands:
                    self.commands.append(command)
                    reply = self.answer(command)
                    try:
                        if reply == "huge":
                            conn.sendall(b"$60000000\r\n")
                            for _ in range(60):
                                conn.sendall(b"x" * 1000000)
                                self.sent += 1000000
                            reply = b"\r\n"
                        if reply == "endless":
                            conn.sendall(b"*1000\r\n" * 30)
                            chunk = b":1\r\n" * 16384
                            while True:
                                conn.sendall(chunk)
                                self.sent += len(chunk)
                        conn.sendall(reply)
                    except OSError:
                        return

    def close(self):
        self.sock.close()


def rss_anon_kb(pid):
    return int(Path(f"/proc/{pid}/status").read_text().split("RssAnon:")[1].split()[0])


def site(tmp_path):
    (tmp_path / "site").mkdir(exist_ok=True)
    (tmp_path / "site" / "index.html").write_text("x\n")
    return tmp_path / "site"


# Replies a Redis server must not give to EVALSHA: each one is a failed check, refused with
# fail_open off, and the next check still gets an answer.
WRONG_REPLIES = [
    ("simple string", b"+OK\r\n"),
    ("three elements", b"*3\r\n:1\r\n:0\r\n:0\r\n"),
    ("integer", b":1\r\n"),
    ("nested", b"*2\r\n*1\r\n:1\r\n:0\r\n"),
    ("allowed beyond 32 bits", b"*2\r\n:4294967297\r\n:0\r\n"),
    ("not RESP", b"?what\r\n"),
    ("huge", "huge"),
    ("endless", "endless"),
]


def test_replies_of_the_wrong_shape_fail_the_check_in_time(tmp_path):
    fakes = [ScriptedRedis(lambda command, r=reply: r) for _, reply in WRONG_REPLIES]
    ports = free_ports(len(fakes))
    config = "{\n console_log\n}\n" + "".join(
        rl.host_block(p, rl.backend(f"redis://127.0.0.1:{fake.port}", "fail_open false") +
                      "    rate_limit {\n rate 100\n }", site(tmp_path))
        for p, fake in zip(ports, fakes))
    server = rl.Server(tmp_path, config, ports)
    peak = [0]
    sampling = threading.Event()

    def sample():
        while not sampling.is_set():
            peak[0] = max(peak[0], rss_anon_kb(server.proc.pid))
            time.sleep(0.02)

    try:
        # Warm every port once, so that the sample below sees the long replies only.
        for p in ports[:-2]:
            rl.curl(p)
        before = rss_anon_kb(server.proc.pid)
        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            for (name, _), p in zip(WRONG_REPLIES, ports):
                for _ in range(3):
                    status, fields, took = rl.curl(p, max_time=10)
                    assert (status, fields.get("retry-after")) == (429, "1"), name
                    assert took < 1.5, (name, took)
        finally:
            sampling.set()
            sampler.join()
        assert server.proc.poll() is None
        # A reply that is far too long, or never ends, is not buffered: the connection goes.
        assert peak[0] < before + 32 * 1024, (before, peak[0], fakes[-1].sent)
    finally:
        server.stop()
        for fake in fakes:
            fake.close()
    assert "Rate limit backend error: rate limit backend unavailable: " in server.text()


@rl.needs_redis
def test_redis_late_wrong_type_and_password_kept_out_of_the_log(tmp_path):
    secret = "s3cret-Pw-77"
    redis_port = free_port()
    good, wrong = free_ports(2)
    root = site(tmp_path)
    rule = "    rate_limit {\n rate 1\n burst 1\n zone %s\n }"
    config = "{\n console_log\n}\n" + rl.host_block(
        good, rl.backend(f"redis://:{secret}@127.0.0.1:{redis_port}", "fail_open false") +
        rule % "good", root) + rl.host_block(
        wrong, rl.backend(f"redis://:{secret}x@127.0.0.1:{redis_port}", "fail_open false") +
        rule % "wrong", root)
    server = rl.Server(tmp_path, config, [good, wrong])
    redis = None
    try:
        # No server yet: refused at once, every time.
        for _ in range(3):
            status, fields, took = rl.curl(good, client="192.0.2.70")
            assert (status, fields["retry-after"]) == (429, "1") and took < 1.5
        redis = rl.Redis(tmp_path, port=redis_port, extra=["--requirepass", secret])
        # The server comes: limiting starts within the reconnection back-off.
        deadline = time.monotonic() + 15
        while rl.curl(good, client="192.0.2.70")[0] != 200:
            assert time.monotonic() < deadline, server.text()[-2000:]
            time.sleep(0.2)
        assert rl.curl(wrong, client="192.0.2.70")[0] == 429
        # A bucket key holding a string: the script fails, the check too.
        auth = ["-a", secret, "--no-auth-warning"]
        key = "tarvex:rl:good:cap:2|rate:1|ttl:600|max:100000|key:ip:192.0.2.71"
        assert redis.cli("SET", key, "text", auth=auth).strip() == "OK"
        status, fields, took = rl.curl(good, client="192.0.2.71")
        assert (status, fields["retry-after"]) == (429, "1") and took < 1.5
        assert redis.cli("GET", key, auth=auth).strip() == "text"
        redis.cli("DEL", key, auth=auth)
        assert rl.statuses(good, 3, client="192.0.2.71") == [200, 200, 429]
    finally:
        server.stop()
        if redis:
            redis.stop()
    log = server.text()
    assert "WRONGTYPE" in log and "WRONGPASS" in log
    assert secret not in log
