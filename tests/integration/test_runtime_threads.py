"""The server's threads, seen from outside through /proc: how many of each kind a `cpu_affinity`
set gives, and how little an idle server's threads wake up."""

import os
import subprocess
import time
from collections import Counter
from pathlib import Path

import pytest

from support import free_port, stop_process, wait_for_port

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
TARVEX = BUILD / "bin" / "tarvex"


@pytest.fixture
def procs():
    started = []
    yield started
    for p in started:
        stop_process(p)


def start_static_server(procs, tmp_path, cores=None):
    site = tmp_path / "site"
    site.mkdir()
    (site / "index.html").write_text("hello\n")
    port = free_port()
    runtime = ""
    if cores is not None:
        runtime = "    runtime {\n        cpu_affinity " + " ".join(map(str, cores)) + "\n    }\n"
    conf = tmp_path / "tarvex.conf"
    conf.write_text("{\n" + runtime + "    tcp {\n        listen 127.0.0.1\n    }\n}\n"
                    f"127.0.0.1:{port} {{\n    root \"{site}\"\n}}\n")
    proc = subprocess.Popen([str(TARVEX), "run", "--config", str(conf)], cwd=tmp_path,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    procs.append(proc)
    wait_for_port(port, proc)
    # Files opened and missed: whatever serving starts lazily (the blocking pool among it)
    # is there afterwards.
    for path in ("/index.html", "/missing", "/index.html"):
        r = subprocess.run(["curl", "-sS", "--max-time", "5", "-o", "/dev/null", "-w",
                            "%{http_code}", f"http://127.0.0.1:{port}{path}"],
                           capture_output=True, text=True)
        assert r.stdout in ("200", "404"), r.stderr
    return proc


def thread_names(pid):
    names = Counter()
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            names[(task / "comm").read_text().rstrip("\n")] += 1
        except FileNotFoundError:
            pass  # ended meanwhile
    return names


def context_switches(pid):
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            status = (task / "status").read_text()
        except FileNotFoundError:
            continue
        for line in status.splitlines():
            key, _, value = line.partition(":")
            if key in ("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"):
                total += int(value)
    return total


@pytest.mark.parametrize("core_count", [2, 6])
def test_cpu_affinity_sizes_every_pool_by_the_primary_threads(procs, tmp_path, core_count):
    available = sorted(os.sched_getaffinity(0))
    if len(available) < core_count:
        pytest.skip(f"needs {core_count} CPUs")
    proc = start_static_server(procs, tmp_path, available[:core_count])
    names = thread_names(proc.pid)
    assert names["Primary runtime"] == core_count, names
    assert names["Secondary rt"] == max(1, core_count // 2), names
    # One blocking thread per primary thread, at least four; never one per processor of the
    # machine.
    assert names["Blocking pool"] == max(4, core_count), names
    # Nothing else keeps a pool of its own: the threads without a name of their own are the main
    # thread and the signal thread.
    assert names[TARVEX.name[:15]] <= 3, names


def test_an_idle_server_barely_wakes_up(procs, tmp_path):
    proc = start_static_server(procs, tmp_path)
    # What the requests left to do (memory given back after a quiet second, closed connections'
    # timers) is done by then.
    time.sleep(3)
    before = context_switches(proc.pid)
    time.sleep(3)
    woken = context_switches(proc.pid) - before
    # The metrics modules' once-a-second ticks wake a few threads each; a loop that polls every
    # few tens of milliseconds makes hundreds in this time.
    assert woken < 60, woken
