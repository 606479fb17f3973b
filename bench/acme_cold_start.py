#!/usr/bin/env python3
"""Cold start of 20 ACME hosts side by side on loopback, against one pebble (no validation
sleep): the time until tarvex, started with an empty cache, serves a verified certificate on
all 20 names, against the time Debian's `lego` takes to obtain the same 20 names from the same
pebble, 4 at a time (lego's webroot HTTP-01 served by a static server on pebble's HTTP port).
Names resolve to 127.0.0.1 through pebble-challtestsrv's DNS. Prints both times and tarvex's
ratio (lego time / tarvex time; 1.0 or more: no slower than lego). Then new TLS connections per
second (h2load, one request per connection) on an ACME host against a manual host with the
same certificate chain and key (a second process serving the first host's `save` files): the
ACME resolver should cost next to nothing.

    bench/acme_cold_start.py [build-dir]   (env: HOSTS=20 PARALLEL=4)
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

BUILD = Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
TARVEX = BUILD / "bin" / "tarvex"
HOSTS = int(os.environ.get("HOSTS", "20"))
PARALLEL = int(os.environ.get("PARALLEL", "4"))


def free_ports(n):
    socks = [socket.socket() for _ in range(n)]
    for s in socks:
        s.bind(("127.0.0.1", 0))
    ports = [s.getsockname()[1] for s in socks]
    for s in socks:
        s.close()
    return ports


def wait_port(port, timeout=30):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(f"nothing listens on {port}")


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def listener_certificate(work):
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", str(work / "ca.key"), "-out", str(work / "ca.crt"), "-subj", "/CN=bench CA",
            "-days", "2", "-addext", "basicConstraints=critical,CA:TRUE")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
            str(work / "pebble.key"), "-out", str(work / "pebble.csr"), "-subj", "/CN=pebble")
    (work / "ext").write_text("subjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", str(work / "pebble.csr"), "-CA", str(work / "ca.crt"),
            "-CAkey", str(work / "ca.key"), "-CAcreateserial", "-out", str(work / "pebble.crt"),
            "-days", "2", "-extfile", str(work / "ext"))


def served(port, name, root):
    r = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername",
                        name, "-CAfile", str(root), "-verify_return_error"],
                       input="", capture_output=True, text=True, timeout=10)
    return "BEGIN CERTIFICATE" in r.stdout and "Verify return code: 0 (ok)" in r.stdout


def main():
    for tool in ("pebble", "pebble-challtestsrv", "lego", "openssl", "curl"):
        if shutil.which(tool) is None:
            sys.exit(f"missing {tool} (scripts/deps installs it)")
    if not TARVEX.exists():
        sys.exit(f"missing {TARVEX}: build first")
    work = Path(tempfile.mkdtemp(prefix="acme-bench-"))
    procs = []
    try:
        listener_certificate(work)
        http_port, tls_port, acme_port, mgmt_port, dns_port, chall_mgmt = free_ports(6)
        names = [f"h{i}.bench.test" for i in range(1, HOSTS + 1)]
        chall = subprocess.Popen(
            ["pebble-challtestsrv", "-dns01", f"127.0.0.1:{dns_port}", "-defaultIPv4",
             "127.0.0.1", "-defaultIPv6", "", "-http01", "", "-https01", "", "-tlsalpn01", "",
             "-management", f"127.0.0.1:{chall_mgmt}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(chall)
        wait_port(chall_mgmt)
        (work / "pebble.json").write_text(json.dumps({"pebble": {
            "listenAddress": f"127.0.0.1:{acme_port}",
            "managementListenAddress": f"127.0.0.1:{mgmt_port}",
            "certificate": str(work / "pebble.crt"), "privateKey": str(work / "pebble.key"),
            "httpPort": http_port, "tlsPort": tls_port, "ocspResponderURL": "",
            "externalAccountBindingRequired": False}}))
        pebble = subprocess.Popen(
            ["pebble", "-config", str(work / "pebble.json"), "-dnsserver",
             f"127.0.0.1:{dns_port}"], cwd=work,
            env=dict(os.environ, PEBBLE_VA_NOSLEEP="1", PEBBLE_WFE_NONCEREJECT="0"),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(pebble)
        wait_port(acme_port)
        wait_port(mgmt_port)
        root = work / "root.pem"
        subprocess.run(["curl", "-sS", "--cacert", str(work / "ca.crt"), "-o", str(root),
                        f"https://127.0.0.1:{mgmt_port}/roots/0"], check=True)
        directory = f"https://127.0.0.1:{acme_port}/dir"
        env = dict(os.environ, SSL_CERT_FILE=str(work / "ca.crt"),
                   LEGO_CA_CERTIFICATES=str(work / "ca.crt"), XDG_DATA_HOME=str(work / "data"))

        # tarvex: one process, 20 ACME hosts, an empty cache.
        conf = "{\n    tcp {\n        listen 127.0.0.1\n    }\n}\n"
        for i, name in enumerate(names):
            save = f'        save "{work / "first.pem"}"\n' if i == 0 else ""
            conf += f'{name}:{http_port} {{\n    root "{work}"\n}}\n'
            conf += (f'{name}:{tls_port} {{\n    root "{work}"\n    tls {{\n'
                     f'        provider acme\n        directory "{directory}"\n'
                     f'        contact ops@example.com\n        cache "{work / "tarvex-cache"}"\n'
                     f"{save}    }}\n}}\n")
        (work / "index.html").write_text("ok\n")
        (work / "tarvex.conf").write_text(conf)
        start = time.monotonic()
        tarvex = subprocess.Popen([str(TARVEX), "run", "--config", str(work / "tarvex.conf")],
                                  cwd=work, env=env, stdout=open(work / "tarvex.log", "w"),
                                  stderr=subprocess.STDOUT)
        procs.append(tarvex)
        pending = set(names)
        while pending:
            if time.monotonic() - start > 300 or tarvex.poll() is not None:
                sys.exit("tarvex did not serve every name:\n" + (work / "tarvex.log").read_text())
            pending = {n for n in pending if not served(tls_port, n, root)}
            if pending:
                time.sleep(0.05)
        tarvex_seconds = time.monotonic() - start
        if os.environ.get("DEBUG"):
            print((work / "tarvex.log").read_text())
        handshakes = {}
        if shutil.which("h2load"):
            # The same chain and key, served by a manual host of a second process.
            manual_port = free_ports(1)[0]
            (work / "manual.conf").write_text(
                "{\n    tcp {\n        listen 127.0.0.1\n    }\n}\n"
                f'{names[0]}:{manual_port} {{\n    root "{work}"\n    tls {{\n'
                f'        cert "{work / "first.pem"}"\n        key "{work / "first.key"}"\n'
                "    }\n}\n")
            manual = subprocess.Popen([str(TARVEX), "run", "--config", str(work / "manual.conf")],
                                      cwd=work, env=env, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.STDOUT)
            procs.append(manual)
            wait_port(manual_port)

            def rate(port):
                begin = time.monotonic()
                for _ in range(10):
                    subprocess.run(["h2load", "-n", "200", "-c", "200", "-m", "1",
                                    "--connect-to", f"127.0.0.1:{port}",
                                    f"https://{names[0]}:{port}/index.html"],
                                   check=True, capture_output=True, timeout=60)
                return 2000 / (time.monotonic() - begin)

            acme_rates, manual_rates = [], []
            for _ in range(5):
                acme_rates.append(rate(tls_port))
                manual_rates.append(rate(manual_port))
            handshakes = {"acme": max(acme_rates), "manual": max(manual_rates)}
            stop(manual)
        stop(tarvex)

        # lego: the same names, 4 at a time, HTTP-01 answered from a shared webroot.
        webroot = work / "webroot"
        webroot.mkdir()
        static = subprocess.Popen([sys.executable, "-m", "http.server", str(http_port), "--bind",
                                   "127.0.0.1", "--directory", str(webroot)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(static)
        wait_port(http_port)

        def obtain(name):
            r = subprocess.run(["lego", "--server", directory, "--email", "ops@example.com",
                                "--accept-tos", "--domains", name, "--http",
                                "--http.webroot", str(webroot), "--path",
                                str(work / "lego" / name), "run"],
                               env=env, capture_output=True, text=True, timeout=300)
            if r.returncode != 0:
                raise RuntimeError(f"lego failed for {name}: {r.stderr}")

        start = time.monotonic()
        with ThreadPoolExecutor(PARALLEL) as pool:
            list(pool.map(obtain, names))
        lego_seconds = time.monotonic() - start

        print(f"hosts: {HOSTS}, lego parallelism: {PARALLEL}")
        print(f"tarvex cold start until all served: {tarvex_seconds:.2f} s")
        print(f"lego obtaining the same names:      {lego_seconds:.2f} s")
        print(f"ratio (lego / tarvex): {lego_seconds / tarvex_seconds:.2f}")
        if handshakes:
            print(f"new TLS connections/s, ACME host:   {handshakes['acme']:.0f}")
            print(f"new TLS connections/s, manual host: {handshakes['manual']:.0f}")
            print(f"ratio (ACME / manual): {handshakes['acme'] / handshakes['manual']:.3f}")
    finally:
        for p in reversed(procs):
            stop(p)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
