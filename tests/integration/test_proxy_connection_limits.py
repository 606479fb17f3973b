"""proxy_concurrent_conns as one limit for the whole process: the back end never holds more
upstream connections at once than the limit, and a burst that lands on a few workers still gets
all of the limit's connections, not only those workers' shares of it."""

import os
import subprocess

from support import free_port, stop_process, wait_for_port
from test_reverse_proxy import curl, tarvex  # noqa: F401 (fixture)

# A back end that answers after DELAY seconds and counts the requests it has in hand at once,
# the connections it holds open at once and the ones it accepted; GET /stats answers
# "<most requests at once> <most open at once> <accepted>".
BACKEND = """
import asyncio
busy = 0
most_busy = 0
open_now = 0
most_open = 0
accepted = 0
async def handle(reader, writer):
    global busy, most_busy, open_now, most_open, accepted
    accepted += 1
    open_now += 1
    most_open = max(most_open, open_now)
    try:
        while True:
            head = await reader.readuntil(b"\\r\\n\\r\\n")
            if head.startswith(b"GET /stats"):
                body = b"%d %d %d" % (most_busy, most_open, accepted)
            else:
                busy += 1
                most_busy = max(most_busy, busy)
                await asyncio.sleep({delay})
                busy -= 1
                body = b"ok"
            writer.write(b"HTTP/1.1 200 OK\\r\\nContent-Length: %d\\r\\n\\r\\n" % len(body) + body)
            await writer.drain()
    except Exception:
        pass
    finally:
        open_now -= 1
        writer.close()
async def main():
    server = await asyncio.start_server(handle, "127.0.0.1", {port}, backlog=2048)
    async with server:
        await server.serve_forever()
asyncio.run(main())
"""

# REQUESTS requests, at most AT_ONCE in flight, each on a client connection of its own; prints
# how many were answered with the back end's body and how long the whole run took.
CLIENTS = """
import asyncio, time
async def one(gate):
    async with gate:
        r, w = await asyncio.open_connection("127.0.0.1", {port})
        w.write(b"GET /x HTTP/1.1\\r\\nHost: localhost\\r\\nConnection: close\\r\\n\\r\\n")
        data = await r.read()
        w.close()
        return data.startswith(b"HTTP/1.1 200") and data.endswith(b"ok")
async def main():
    gate = asyncio.Semaphore({at_once})
    started = time.monotonic()
    results = await asyncio.gather(*[one(gate) for _ in range({requests})])
    print(sum(results), time.monotonic() - started)
asyncio.run(main())
"""


def test_a_burst_on_a_few_workers_gets_the_whole_limit(tarvex, tmp_path):  # noqa: F811
    """proxy_concurrent_conns 30 over fifteen workers, 200 requests from 100 clients at once to a
    back end that takes 0.2 s per request: 30 connections serve them in 1.3 s, while shares of
    2 per worker leave the few workers the clients land on a handful of connections (7 s and
    more)."""
    # Up to fifteen workers, on cores this test may use.
    cores = sorted(os.sched_getaffinity(0))[:15]
    workers, limit, requests, at_once, delay = len(cores), 30, 200, 100, 0.2
    port = free_port()
    backend = tmp_path / "backend.py"
    backend.write_text(BACKEND.format(delay=delay, port=port))
    peer = subprocess.Popen(["/usr/bin/python3", str(backend)])
    try:
        wait_for_port(port, peer)
        cpus = " ".join(str(i) for i in cores)
        s = tarvex(f'    proxy "http://127.0.0.1:{port}"',
                   extra_global=f"proxy_concurrent_conns {limit}\n    runtime {{\n"
                                f"        cpu_affinity {cpus}\n    }}")
        clients = tmp_path / "clients.py"
        clients.write_text(CLIENTS.format(port=s.port, at_once=at_once, requests=requests))
        out = subprocess.run(["/usr/bin/python3", str(clients)], capture_output=True, timeout=120)
        answered, seconds = out.stdout.decode().split()
        assert answered == str(requests), out.stderr.decode()[-2000:]
        most_busy, most_open, accepted = (int(n) for n in curl(port, "/stats")[2].split())
        # The whole limit at work, not only the shares of the workers the clients landed on.
        assert limit * 2 // 3 <= most_busy <= limit, (most_busy, most_open, accepted)
        # Open connections as the back end sees them: a connection the proxy closed so that
        # another worker opens one in its place may be read as closed a moment after the new
        # one is accepted; and the stats request holds one more.
        assert most_open <= limit + 3, (most_busy, most_open, accepted)
        assert float(seconds) < 6.0, (seconds, most_busy, most_open, accepted)
    finally:
        stop_process(peer)
