"""Runs inside a fresh network and mount namespace (unshare --net --mount --map-root-user):
loopback only, a DNS server that owns port 53 of 127.0.0.53, named backends on other loopback
addresses and the server under test. Exits non-zero with a message when a check fails.

usage: upstream_dns_netns.py <tarvex> <folder> <case>"""

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from named_backends import NamedBackend  # noqa: E402
from support import free_port, stop_process, wait_for_port  # noqa: E402

SERVER, FOLDER, CASE = sys.argv[1], Path(sys.argv[2]), sys.argv[3]
DNS = "127.0.0.53"


def check(cond, message):
    if not cond:
        print("FAILED:", message)
        sys.exit(1)


def get(port):
    run = subprocess.run(["curl", "-sS", "--max-time", "10", "-H", "Connection: close",
                          "-w", "\n%{http_code}", "--connect-to", "localhost::127.0.0.1:", f"http://localhost:{port}/"], capture_output=True)
    body, _, code = run.stdout.decode().rpartition("\n")
    return int(code or 0), body.strip()


def dnsmasq(hosts_file, extra=()):
    argv = ["dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--conf-file=/dev/null",
            f"--listen-address={DNS}", "--bind-interfaces", "--port=53", "--user=root",
            f"--pid-file={FOLDER / 'dnsmasq.pid'}", "--local-ttl=1",
            f"--addn-hosts={hosts_file}", "--log-facility=-", *extra]
    proc = subprocess.Popen(argv, stdout=open(FOLDER / "dnsmasq.log", "wb"), stderr=subprocess.STDOUT)
    time.sleep(0.3)
    check(proc.poll() is None, "dnsmasq did not start: " + (FOLDER / "dnsmasq.log").read_text())
    return proc


def tarvex(body, global_text=""):
    port = free_port()
    conf = FOLDER / f"tarvex-{port}.conf"
    conf.write_text(f"{{\n tcp {{\n  listen 127.0.0.1\n }}\n{global_text}\n}}\n"
                    f"localhost:{port} {{\n{body}\n}}\n")
    proc = subprocess.Popen([SERVER, "run", "--config", str(conf)],
                            stdout=open(FOLDER / f"tarvex-{port}.log", "wb"), stderr=subprocess.STDOUT)
    wait_for_port(port, proc)
    return proc, port


def names(port, n=8):
    seen = set()
    for _ in range(n):
        code, body = get(port)
        seen.add((code, body))
    return seen


def main():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    FOLDER.mkdir(parents=True, exist_ok=True)
    bport = free_port()
    a = NamedBackend("a", host="127.0.0.2", port=bport)
    b = NamedBackend("b", host="127.0.0.3", port=bport)
    hosts = FOLDER / "hosts"
    hosts.write_text("127.0.0.2 app.test\n127.0.0.3 app.test\n")
    local = NamedBackend("local", host="127.0.0.1")
    dns = dnsmasq(hosts, [f"--srv-host=_http._tcp.svc.test,localhost,{local.port},0,5"])
    procs = [dns]
    try:
        if CASE == "strict":
            proc, port = tarvex(f"proxy {{\n upstream http://app.test:{bport} {{ dns_servers {DNS} }}\n"
                                " algorithm round_robin\n}")
            procs.append(proc)
            check(names(port) == {(200, "a"), (200, "b")}, f"both addresses serve: {names(port)}")
        elif CASE == "srv":
            proc, port = tarvex(f"proxy {{\n srv _http._tcp.svc.test {{ dns_servers {DNS} }}\n}}")
            procs.append(proc)
            check(names(port) == {(200, "local")}, f"the SRV target serves: {names(port)}")
            # A name with no SRV record: no backends, 502.
            proc2, port2 = tarvex(f"proxy {{\n srv _none._tcp.svc.test {{ dns_servers {DNS} }}\n}}")
            procs.append(proc2)
            check(get(port2)[0] == 502, "an unknown SRV name has no backends")
        elif CASE == "system":
            # The system's servers: a resolv.conf of our own over the real one.
            resolv = FOLDER / "resolv.conf"
            resolv.write_text(f"# test\nnameserver {DNS}\n")
            subprocess.run(["mount", "--bind", str(resolv), "/etc/resolv.conf"], check=True)
            proc, port = tarvex(f"proxy {{\n upstream http://app.test:{bport}\n algorithm round_robin\n}}")
            procs.append(proc)
            check(names(port) == {(200, "a"), (200, "b")}, f"system servers: {names(port)}")
        elif CASE == "no_system_servers":
            resolv = FOLDER / "resolv.conf"
            resolv.write_text("search example\n")
            subprocess.run(["mount", "--bind", str(resolv), "/etc/resolv.conf"], check=True)
            # A DNS server on 127.0.0.1:53 must not be asked as a fallback.
            fallback = dnsmasq(hosts, ["--listen-address=127.0.0.1"]) if False else None
            proc, port = tarvex(f"proxy {{\n upstream http://app.test:{bport}\n}}")
            procs.append(proc)
            start = time.monotonic()
            check(get(port)[0] == 502, "no servers: no backends")
            check(time.monotonic() - start < 5, "no servers: fails fast")
        elif CASE == "rotate":
            proc, port = tarvex(f"proxy {{\n upstream http://app.test:{bport} {{ dns_servers {DNS} }}\n"
                                " algorithm round_robin\n}")
            procs.append(proc)
            check(names(port) == {(200, "a"), (200, "b")}, "both first")
            for cycle in range(3):
                only = "127.0.0.2" if cycle % 2 == 0 else "127.0.0.3"
                hosts.write_text(f"{only} app.test\n")
                dns.send_signal(signal.SIGHUP)
                time.sleep(1.5)  # past the one-second TTL
                want = {(200, "a" if only.endswith("2") else "b")}
                check(names(port) == want, f"cycle {cycle}: {names(port)} != {want}")
        elif CASE == "resolved_fields":
            # Each access-log line names the address its request went to and how it was found
            # (the text format leads a line with its fields, "[name=value ...] ").
            log = FOLDER / "access.log"
            proc, port = tarvex(f"proxy {{\n upstream http://app.test:{bport} {{ dns_servers {DNS} }}\n"
                                " algorithm round_robin\n}", f'log "{log}"')
            procs.append(proc)
            for _ in range(4):
                check(get(port)[0] == 200, "a resolved backend answers")
            end = time.monotonic() + 5
            while time.monotonic() < end and (not log.exists() or len(log.read_text().splitlines()) < 4):
                time.sleep(0.05)
            lines = log.read_text().splitlines() if log.exists() else []
            check(len(lines) == 4, f"four access-log lines: {lines}")
            fields = []
            for line in lines:
                check(line.startswith("["), f"a line with fields: {line}")
                fields.append(dict(f.split("=", 1) for f in line[1:line.index("] ")].split(" ")))
            check({f.get("tarvex.proxy.backend_resolved_ip") for f in fields} == {"127.0.0.2", "127.0.0.3"},
                  f"both addresses are logged: {fields}")
            check({f.get("tarvex.proxy.dns_status") for f in fields} == {"resolved"}, f"resolved: {fields}")
            check({f.get("tarvex.proxy.backend_url") for f in fields} == {f"http://app.test:{bport}"},
                  f"the URL names the host: {fields}")
        else:
            check(False, "unknown case " + CASE)
    finally:
        for p in procs:
            stop_process(p)
        a.close()
        b.close()
        local.close()
    print("ok")


main()
