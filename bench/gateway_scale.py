#!/usr/bin/python3
"""Gateways at scale, on loopback: a thousand concurrent slow requests (a CGI shell script that
sleeps a second, a PHP script on php-fpm that sleeps 100 ms), after a warm-up round. Prints
the server's RSS when idle and at the peak, the most scripts running at once, and checks that
every answer came, RSS stayed under a bound, and descriptors and child processes came back to
their warm baseline.

    bench/gateway_scale.py [build-dir]
"""

import asyncio
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "integration"))
os.environ.setdefault("TARVEX_BUILD", str(Path(sys.argv[1] if len(sys.argv) > 1 else "build")
                                          .resolve()))

from support import free_port, stop_process, wait_for_port  # noqa: E402
from test_gateways import PHP_FPM, http, server_log, start_server  # noqa: E402


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def child_count(pid):
    out = subprocess.run(["ps", "--ppid", str(pid), "-o", "pid="], capture_output=True,
                         text=True).stdout
    return len(out.split())


def thousand_at_once(port, path, pid, count=1000):
    """`count` concurrent GETs of `path`; the answers, and the server's peak RSS (KiB) and
    peak number of child processes while they ran."""
    async def one():
        for _ in range(3):
            try:
                reader, writer = await asyncio.open_connection("127.0.0.1", port)
                break
            except OSError:
                await asyncio.sleep(0.2)
        writer.write(f"GET {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
                     .encode())
        data = await asyncio.wait_for(reader.read(), 60)
        writer.close()
        return data

    async def main():
        tasks = [asyncio.ensure_future(one()) for _ in range(count)]
        peak_rss, peak_children = 0, 0
        while not all(t.done() for t in tasks):
            peak_rss = max(peak_rss, rss_kib(pid))
            peak_children = max(peak_children, child_count(pid))
            await asyncio.sleep(0.1)
        return [t.result() for t in tasks], peak_rss, peak_children

    return asyncio.run(main())


def slept(answer):
    head, _, body = answer.partition(b"\r\n\r\n")
    return head.startswith(b"HTTP/1.1 200 ") and b"slept" in body


def event_loops(pid):
    fd_dir = f"/proc/{pid}/fd"
    return sum(1 for fd in os.listdir(fd_dir)
               if os.readlink(os.path.join(fd_dir, fd)) == "anon_inode:[eventpoll]")


def settled(pid, fds, timeout=10):
    """Waits until the server holds no more descriptors than `fds` and has no child."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if open_fds(pid) <= fds and child_count(pid) == 0:
            return True
        time.sleep(0.2)
    return False


def warm_up(port, path, pid):
    """A round of requests that reaches every serving thread, so that the baseline holds the
    descriptors each thread keeps for good (its open-file cache, its watches)."""
    answers, _, _ = thousand_at_once(port, path, pid, count=100)
    assert all(slept(a) for a in answers)
    assert settled(pid, 10**6)


def fd_baseline(pid):
    """The descriptors now held, plus the few that each event loop's thread may still open for
    good under load (its path-change journal: an inotify instance, the mount table and its
    poll set). A request that left one behind would leave a thousand."""
    return open_fds(pid) + 3 * event_loops(pid)


RSS_BOUND_KIB = 256 * 1024


def thousand_sleeping_scripts(tmp_path):
    www = tmp_path / "www" / "cgi-bin"
    www.mkdir(parents=True)
    script = www / "sleep.sh"
    script.write_text("#!/bin/sh\nsleep 1\nprintf 'Content-Type: text/plain\\n\\nslept'\n")
    script.chmod(0o755)
    port = free_port()
    proc = start_server(tmp_path, "{\n console_log\n}\n" +
                        f"127.0.0.1:{port} {{\n root \"{tmp_path / 'www'}\"\n cgi\n}}\n", [port])
    try:
        warm_up(port, "/cgi-bin/sleep.sh", proc.pid)
        rss, fds = rss_kib(proc.pid), fd_baseline(proc.pid)
        answers, peak_rss, peak_children = thousand_at_once(port, "/cgi-bin/sleep.sh", proc.pid)
        bad = [a[:200] for a in answers if not slept(a)]
        assert not bad, (len(bad), bad[:3], [line for line in server_log(tmp_path).splitlines()
                                             if "WARN" in line or "ERROR" in line][:5])
        # They ran side by side, not one after another.
        assert peak_children >= 200, peak_children
        assert peak_rss - rss < RSS_BOUND_KIB, (rss, peak_rss)
        assert settled(proc.pid, fds), (open_fds(proc.pid), fds, child_count(proc.pid))
        print(f"CGI x1000: RSS {rss} KiB idle, {peak_rss} KiB at peak; "
              f"{peak_children} scripts at once")
    finally:
        stop_process(proc)


def thousand_sleeping_php_requests(tmp_path):
    www = tmp_path / "www"
    www.mkdir()
    (www / "sleep.php").write_text("<?php usleep(100000); echo 'slept';")
    fpm_port = free_port()
    conf = tmp_path / "fpm.conf"
    conf.write_text(f"""[global]
error_log = {tmp_path}/fpm.log
daemonize = no
[www]
listen = 127.0.0.1:{fpm_port}
listen.backlog = 2048
pm = static
pm.max_children = 32
""")
    fpm = subprocess.Popen([PHP_FPM, "-F", "-y", str(conf), "-R"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    port = free_port()
    proc = None
    try:
        wait_for_port(fpm_port, fpm)
        proc = start_server(tmp_path, "{\n console_log\n}\n" + f"127.0.0.1:{port} {{\n root \"{www}\"\n"
                                      f" fcgi_php \"tcp://127.0.0.1:{fpm_port}\"\n}}\n", [port])
        warm_up(port, "/sleep.php", proc.pid)
        rss, fds = rss_kib(proc.pid), fd_baseline(proc.pid)
        answers, peak_rss, _ = thousand_at_once(port, "/sleep.php", proc.pid)
        bad = [a[:200] for a in answers if not slept(a)]
        assert not bad, (len(bad), bad[:3], [line for line in server_log(tmp_path).splitlines()
                                             if "WARN" in line or "ERROR" in line][:5])
        assert peak_rss - rss < RSS_BOUND_KIB, (rss, peak_rss)
        assert settled(proc.pid, fds), (open_fds(proc.pid), fds)
        print(f"FastCGI x1000: RSS {rss} KiB idle, {peak_rss} KiB at peak")
    finally:
        if proc is not None:
            stop_process(proc)
        stop_process(fpm)


def main():
    failures = 0
    runs = [thousand_sleeping_scripts] + ([thousand_sleeping_php_requests] if PHP_FPM else [])
    for run in runs:
        folder = Path(tempfile.mkdtemp())
        try:
            run(folder)
        except AssertionError as error:
            failures += 1
            print(f"{run.__name__}: FAILED {str(error)[:2000]}")
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
