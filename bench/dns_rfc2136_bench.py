#!/usr/bin/python3
"""1,000 sequential TXT add-and-delete pairs against one bind9: through tarvex's RFC 2136 client
and through `nsupdate -k` with the same pairs, in the same run; prints both rates and the ratio
(target: at least nsupdate's rate). Then the same client kind round trip against an HTTP
stand-in (cloudflare), in pairs per second. It runs in a network and mount namespace of its own
where bind9 on 127.0.0.1:53 is the system's resolver, so the zone lookups of every add and
delete ask it and not an outside resolver.

    bench/dns_rfc2136_bench.py [pairs]      (TARVEX_BUILD=<build dir>, default build/)
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "integration"))

from bind9_peer import Zone, start_bind9, tsig_key  # noqa: E402
from support import free_tcp_udp_port  # noqa: E402

BUILD = Path(os.environ.get("TARVEX_BUILD", ROOT / "build"))
CLIENT = BUILD / "bench" / "bench_dns_provider"


def rate(output):
    return float(re.search(r"pairs_per_second=([0-9.]+)", output).group(1))


def main():
    pairs = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    if os.environ.get("TARVEX_BENCH_NAMESPACE") != "1":
        folder = Path(tempfile.mkdtemp(prefix="dns-bench-ns-"))
        (folder / "resolv.conf").write_text("nameserver 127.0.0.1\n")
        script = ('ip link set lo up && mount --bind "$0/resolv.conf" /etc/resolv.conf && exec "$@"')
        env = dict(os.environ, TARVEX_BENCH_NAMESPACE="1")
        rc = subprocess.run(["unshare", "--net", "--mount", "--map-root-user", "sh", "-c", script,
                             str(folder), sys.executable, __file__, str(pairs)], env=env).returncode
        shutil.rmtree(folder, ignore_errors=True)
        sys.exit(rc)
    folder = Path(tempfile.mkdtemp(prefix="dns-bench-"))
    key = tsig_key(folder, "bench-key", "hmac-sha256")
    named = start_bind9(folder / "named", {"example.test": Zone()}, [key], port=53)
    if True:
        ours = subprocess.run(
            [str(CLIENT), "rfc2136", str(pairs), "example.test", f"server=udp://127.0.0.1:{named.port}",
             f"key_name={key.name}", f"key_secret={key.secret}", "key_algorithm=hmac-sha256"],
            capture_output=True, text=True, check=True).stdout
        keyfile = folder / "bench.key"
        keyfile.write_text(f'key "{key.name}" {{ algorithm {key.algorithm}; secret "{key.secret}"; }};\n')
        script = [f"server 127.0.0.1 {named.port}", "zone example.test"]
        for i in range(pairs):
            name = f"_acme-challenge.b{i}.example.test."
            script += [f"update add {name} 60 TXT token-{i}", "send", f"update delete {name} TXT", "send"]
        start = time.monotonic()
        subprocess.run(["nsupdate", "-k", str(keyfile)], input="\n".join(script) + "\n", text=True,
                       check=True, capture_output=True)
        theirs = pairs / (time.monotonic() - start)
    print(f"rfc2136 tarvex: {rate(ours):.1f} pairs/s")
    print(f"rfc2136 nsupdate -k: {theirs:.1f} pairs/s")
    print(f"ratio tarvex/nsupdate: {rate(ours) / theirs:.2f}")

    # The HTTP round trip: cloudflare against its stand-in, no DNS copy.
    port = free_tcp_udp_port()
    standin = folder / "standin"
    standin.mkdir()
    (standin / "config.json").write_text('{"zone": "example.test", "credentials": {"cloudflare": "t"}}')
    proc = subprocess.Popen([sys.executable, str(ROOT / "tests/integration/dns_api_standin.py"), "--folder",
                             str(standin), "--port", str(port), "--config", str(standin / "config.json")])
    try:
        while not (standin / "ready").exists():
            time.sleep(0.05)
        env = dict(os.environ, SSL_CERT_FILE=str(standin / "ca.pem"),
                   CLOUDFLARE_API_ENDPOINT=f"https://127.0.0.1:{port}/cloudflare/client/v4")
        http_pairs = max(pairs // 10, 10)
        out = subprocess.run([str(CLIENT), "cloudflare", str(http_pairs), "example.test", "api_key=t"],
                             capture_output=True, text=True, check=True, env=env).stdout
        # Each pair is five requests: zone, list, create (after a failed list-and-update), and
        # zone, list, delete.
        print(f"cloudflare stand-in: {rate(out):.1f} pairs/s")
    finally:
        proc.terminate()
        proc.wait()
        named.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
