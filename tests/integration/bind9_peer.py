"""bind9 as a test peer: `named -g` serving test zones that accept dynamic updates signed with
TSIG keys made by `tsig-keygen`, one `update-policy` grant per key; `nsupdate` and `dig`
against it; and a fresh network and mount namespace in which it can listen on 127.0.0.1:53
with the namespace's own /etc/resolv.conf and /etc/hosts.

    key = tsig_key(tmp_path, "acme-key", "hmac-sha256")
    with start_bind9(tmp_path / "named", {"example.test": Zone()}, [key]) as named:
        nsupdate(named, key, ["update add x.example.test. 60 TXT hello"])
        assert dig(named, "x.example.test", "TXT") == ['"hello"']

A test that needs port 53 (a resolver the whole system uses) runs itself inside a namespace:

    def test_x(request, tmp_path):
        if rerun_in_namespace(request, tmp_path):
            return
        ...  # from here on inside the namespace, as root of it; lo is up
"""

import os
import re
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path

from peers import require, start_peer
from support import free_tcp_udp_port

NAMESPACE_FLAG = "TARVEX_TEST_DNS_NAMESPACE"


@dataclass
class TsigKey:
    name: str
    algorithm: str  # as tsig-keygen writes it: "hmac-sha256"
    secret: str  # base64

    def nsupdate_arg(self):
        return f"{self.algorithm}:{self.name}:{self.secret}"


def tsig_key(folder, name, algorithm="hmac-sha256"):
    """A new key from `tsig-keygen -a <algorithm> <name>`."""
    require("tsig-keygen")
    out = subprocess.run(
        ["tsig-keygen", "-a", algorithm, name], check=True, capture_output=True, text=True
    ).stdout
    secret = re.search(r'secret "([^"]+)"', out).group(1)
    Path(folder).mkdir(parents=True, exist_ok=True)
    return TsigKey(name, algorithm, secret)


@dataclass
class Zone:
    """One zone: extra record lines (relative to the zone, in zone-file form) and the child
    zones it delegates to this same server (their NS record and glue are added)."""

    records: list = field(default_factory=list)
    delegations: list = field(default_factory=list)


class Bind9:
    def __init__(self, peer, address, port, zones, keys):
        self.peer = peer
        self.address = address
        self.port = port
        self.zones = zones
        self.keys = keys
        self.folder = peer.folder

    def stop(self):
        self.peer.stop()

    def output(self):
        return self.peer.output()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def _zone_file(name, zone, address):
    lines = [
        "$TTL 60",
        f"@ IN SOA ns1.{name}. hostmaster.{name}. 1 3600 600 86400 1",
        f"@ IN NS ns1.{name}.",
        f"ns1 IN A {address}",
    ]
    for child in zone.delegations:
        label = child[: -len(name) - 1]
        lines.append(f"{label} IN NS ns1.{child}.")
        lines.append(f"ns1.{label} IN A {address}")
    lines.extend(zone.records)
    return "\n".join(lines) + "\n"


def start_bind9(folder, zones, keys, address="127.0.0.1", port=None):
    """named on `address`:`port` (a free port by default) serving `zones` (name -> Zone), each
    updatable by every key of `keys` through its own `update-policy` grant."""
    require("named")
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    port = port or free_tcp_udp_port()
    key_blocks = "".join(
        f'key "{k.name}" {{ algorithm {k.algorithm}; secret "{k.secret}"; }};\n' for k in keys
    )
    grants = "".join(f'grant "{k.name}" zonesub ANY; ' for k in keys)
    zone_blocks = ""
    for name, zone in zones.items():
        zone_path = folder / f"{name}.zone"
        zone_path.write_text(_zone_file(name, zone, address))
        policy = f"update-policy {{ {grants}}};" if keys else ""
        zone_blocks += f'zone "{name}" {{ type primary; file "{zone_path}"; {policy} }};\n'
    conf = folder / "named.conf"
    conf.write_text(
        f"""
options {{
    directory "{folder}";
    pid-file "{folder}/named.pid";
    session-keyfile "{folder}/session.key";
    managed-keys-directory "{folder}";
    listen-on port {port} {{ {address}; }};
    listen-on-v6 {{ none; }};
    recursion no;
    dnssec-validation no;
    allow-query {{ any; }};
    notify no;
}};
controls {{ }};
{key_blocks}
{zone_blocks}
"""
    )
    peer = start_peer("named", ["named", "-g", "-c", str(conf)], folder, port)
    return Bind9(peer, address, port, zones, keys)


def nsupdate(named, key, commands, check=True):
    """Sends `commands` (nsupdate lines, without server and send) signed with `key`."""
    require("nsupdate")
    script = f"server {named.address} {named.port}\n" + "\n".join(commands) + "\nsend\n"
    return subprocess.run(
        ["nsupdate", "-y", key.nsupdate_arg()],
        input=script,
        capture_output=True,
        text=True,
        check=check,
        timeout=30,
    )


def dig(named, name, rtype="TXT"):
    """The answer's record data, one text per record, as dig prints them (+short)."""
    require("dig")
    out = subprocess.run(
        ["dig", "+short", "+norecurse", "+time=2", "+tries=2", f"@{named.address}", "-p",
         str(named.port), name, rtype],
        capture_output=True,
        text=True,
        check=True,
        timeout=30,
    ).stdout
    return [line for line in out.splitlines() if line]


def rerun_in_namespace(request, folder, hosts="127.0.0.1 localhost\n::1 localhost\n",
                       resolv="nameserver 127.0.0.1\n"):
    """Outside the namespace: runs this one test again in a new network and mount namespace
    (`unshare --net --mount --map-root-user`, loopback up, `resolv` and `hosts` bind-mounted
    over /etc/resolv.conf and /etc/hosts), fails with its output unless it passes, and returns
    True. Inside: returns False, and the test goes on."""
    if os.environ.get(NAMESPACE_FLAG) == "1":
        return False
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "ns-resolv.conf").write_text(resolv)
    (folder / "ns-hosts").write_text(hosts)
    script = (
        'ip link set lo up && mount --bind "$0/ns-resolv.conf" /etc/resolv.conf && '
        'mount --bind "$0/ns-hosts" /etc/hosts && exec "$@"'
    )
    env = dict(os.environ, **{NAMESPACE_FLAG: "1"})
    argv = ["unshare", "--net", "--mount", "--map-root-user", "sh", "-c", script, str(folder),
            sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-x",
            request.node.nodeid]
    done = subprocess.run(argv, cwd=request.config.rootpath, env=env, capture_output=True,
                          text=True, timeout=900)
    assert done.returncode == 0, done.stdout + done.stderr
    return True
