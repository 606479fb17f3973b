"""Full TLS handshakes (no resumption) against one address, cycling through server names, from
several processes at once. Prints the handshakes per second of all processes together, and
the failed handshakes.

    python3 bench/tls_handshake_client.py PORT NAMES_FILE SECONDS PROCESSES [CA_FILE]

NAMES_FILE "random:SUFFIX" makes every handshake ask for a new random name under SUFFIX.
"""

import multiprocessing
import random
import socket
import ssl
import sys
import time


def worker(port, names, seconds, ca, out):
    context = ssl.create_default_context(cafile=ca) if ca else ssl._create_unverified_context()
    context.check_hostname = bool(ca)
    context.minimum_version = ssl.TLSVersion.TLSv1_3
    ok = failed = 0
    order = names[:]
    random.shuffle(order)
    i = 0
    end = time.monotonic() + seconds
    suffix = order[0][len("random:"):] if order[0].startswith("random:") else None
    while time.monotonic() < end:
        if suffix is not None:
            name = "%016x.%s" % (random.getrandbits(64), suffix)
        else:
            name = order[i % len(order)]
        i += 1
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
                with context.wrap_socket(raw, server_hostname=name):
                    ok += 1
        except (OSError, ssl.SSLError):
            failed += 1
    out.put((ok, failed))


def main():
    port, names_file, seconds, processes = (int(sys.argv[1]), sys.argv[2], float(sys.argv[3]),
                                            int(sys.argv[4]))
    ca = sys.argv[5] if len(sys.argv) > 5 else None
    if names_file.startswith("random:"):
        names = [names_file]
    else:
        names = [line.strip() for line in open(names_file) if line.strip()]
    out = multiprocessing.Queue()
    procs = [multiprocessing.Process(target=worker, args=(port, names, seconds, ca, out))
             for _ in range(processes)]
    for p in procs:
        p.start()
    results = [out.get() for _ in procs]
    for p in procs:
        p.join()
    ok = sum(r[0] for r in results)
    failed = sum(r[1] for r in results)
    print(f"{ok / seconds:.0f} {failed}")


if __name__ == "__main__":
    main()
