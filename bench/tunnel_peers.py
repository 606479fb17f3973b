#!/usr/bin/env python3
"""Peers for bench/tunnel_memory.sh.

  tunnel_peers.py backend PORT       answers every upgrade request with 101 and holds the
                                     connection open, silent
  tunnel_peers.py client PORT N      opens N upgraded connections through the proxy, prints
                                     "ready" once all switched, then holds them until stdin ends
"""
import asyncio
import sys

UPGRADE_ANSWER = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                  b"Connection: Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n")


async def read_head(reader):
    return await reader.readuntil(b"\r\n\r\n")


async def backend(port):
    held = []

    async def serve(reader, writer):
        try:
            await read_head(reader)
            writer.write(UPGRADE_ANSWER)
            await writer.drain()
            held.append(writer)
            await reader.read()  # until the proxy closes
        except Exception:
            pass

    server = await asyncio.start_server(serve, "127.0.0.1", port, backlog=4096)
    async with server:
        await server.serve_forever()


async def client(port, count):
    request = (f"GET /ws HTTP/1.1\r\nHost: localhost:{port}\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 13\r\n\r\n").encode()
    held = []
    sem = asyncio.Semaphore(200)

    async def one():
        async with sem:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            writer.write(request)
            head = await read_head(reader)
            if not head.startswith(b"HTTP/1.1 101"):
                raise RuntimeError(head.decode(errors="replace"))
            held.append((reader, writer))

    await asyncio.gather(*(one() for _ in range(count)))
    print("ready", flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)


if __name__ == "__main__":
    if sys.argv[1] == "backend":
        asyncio.run(backend(int(sys.argv[2])))
    else:
        asyncio.run(client(int(sys.argv[2]), int(sys.argv[3])))
