#!/usr/bin/env bash
# TLS handshakes per second across names issued on demand: the `tarvex` program obtains NAMES
# certificates on demand from a local pebble (one handshake per name asks for it), then the
# same client does full TLS 1.3 handshakes cycling through all the names against tarvex and
# against nginx with one `server_name` block per name holding the same certificates, both on
# the same pinned cores with the same worker count. Prints both rates and the ratio.
#
#   bench/acme_on_demand_bench.sh [build-dir]   (env: NAMES=1000 WORKERS=4 CLIENTS=8 SECONDS=15)
set -euo pipefail

BUILD=${1:-build}
NAMES=${NAMES:-1000}
WORKERS=${WORKERS:-4}
CLIENTS=${CLIENTS:-8}
SECONDS_PER_RUN=${SECONDS:-15}
TARVEX="$BUILD/bin/tarvex"
HERE=$(cd "$(dirname "$0")" && pwd)
for tool in nginx pebble pebble-challtestsrv openssl python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/deps installs it)"; exit 1; }
done
[ -x "$TARVEX" ] || { echo "missing $TARVEX: build first"; exit 1; }

CPUS=$(nproc)
SERVER_CPUS="0-$((WORKERS - 1))"
CLIENT_CPUS="$WORKERS-$((CPUS - 1))"
[ "$CPUS" -gt "$WORKERS" ] || CLIENT_CPUS="$SERVER_CPUS"
AFFINITY=$(seq -s ' ' 0 $((WORKERS - 1)))

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do (echo > /dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.1; done; echo "port $1 did not open"; tail -n 20 "$WORK"/*.log; exit 1; }

T_HTTP=$(port); T_TLS=$(port); N_TLS=$(port)
source "$HERE/lib_pebble.sh"
start_pebble

mkdir "$WORK/site"
echo ok > "$WORK/site/index.html"
cat > "$WORK/tarvex.conf" <<CONF
{
    runtime {
        cpu_affinity $AFFINITY
    }
    tcp {
        listen 127.0.0.1
    }
}
127.0.0.1:$T_HTTP {
    root "$WORK/site"
}
*.od.test:$T_TLS {
    root "$WORK/site"
    tls {
        provider acme
        directory "https://127.0.0.1:$P_ACME/dir"
        on_demand
        cache "$WORK/acme-cache"
    }
}
CONF
SSL_CERT_FILE="$WORK/ca.crt" taskset -c "$SERVER_CPUS" "$TARVEX" run --config "$WORK/tarvex.conf" \
  > "$WORK/tarvex.log" 2>&1 & PIDS+=($!)
wait_port "$T_TLS"

seq 1 "$NAMES" | sed 's/^/n/; s/$/.od.test/' > "$WORK/names.txt"
echo "asking for $NAMES names on demand..."
python3 "$HERE/tls_handshake_client.py" "$T_TLS" "$WORK/names.txt" 3 4 > /dev/null
issued() { find "$WORK/acme-cache" -mindepth 2 -name 'certificate_*' 2>/dev/null | wc -l; }
for _ in $(seq 600); do
  [ "$(issued)" -ge "$NAMES" ] && break
  # Names whose request was dropped while the queue was full are asked for again.
  python3 "$HERE/tls_handshake_client.py" "$T_TLS" "$WORK/names.txt" 1 2 > /dev/null
  sleep 1
done
[ "$(issued)" -ge "$NAMES" ] || { echo "only $(issued) of $NAMES names were issued"; exit 1; }
sleep 2  # the last pass installs what it obtained

# The same certificates for nginx, one server block per name.
mkdir "$WORK/nginx-certs"
python3 - "$WORK" <<'PY'
import json, pathlib, subprocess, sys
work = pathlib.Path(sys.argv[1])
blocks = []
for i, record in enumerate(sorted((work / "acme-cache").glob("*/certificate_*"))):
    data = json.loads(record.read_text())
    cert, key = work / "nginx-certs" / f"{i}.pem", work / "nginx-certs" / f"{i}.key"
    cert.write_text(data["certificate_chain_pem"])
    key.write_text(data["private_key_pem"])
    san = subprocess.run(["openssl", "x509", "-noout", "-ext", "subjectAltName", "-in", str(cert)],
                         capture_output=True, text=True).stdout
    name = san.split("DNS:")[1].split(",")[0].strip()
    blocks.append(f"server {{ listen 127.0.0.1:PORT ssl; server_name {name}; "
                  f"ssl_certificate {cert}; ssl_certificate_key {key}; root {work}/site; }}")
(work / "nginx-servers.conf").write_text("\n".join(blocks) + "\n")
PY
sed -i "s/PORT/$N_TLS/" "$WORK/nginx-servers.conf"
cat > "$WORK/nginx.conf" <<CONF
worker_processes $WORKERS;
worker_cpu_affinity auto $(printf '1%.0s' $(seq $WORKERS));
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
events { worker_connections 4096; }
http {
    access_log off;
    ssl_protocols TLSv1.3;
    # tarvex's default key-exchange groups in its order, the server's preference deciding:
    # both servers then negotiate the same group with the same HelloRetryRequest.
    ssl_ecdh_curve prime256v1:secp384r1;
    ssl_prefer_server_ciphers on;
    server_names_hash_bucket_size 128;
    server_names_hash_max_size 8192;
    include $WORK/nginx-servers.conf;
}
CONF
taskset -c "$SERVER_CPUS" nginx -c "$WORK/nginx.conf" -g 'daemon off;' > "$WORK/nginx.log" 2>&1 &
PIDS+=($!)
wait_port "$N_TLS"

run() { taskset -c "$CLIENT_CPUS" python3 "$HERE/tls_handshake_client.py" "$1" "$WORK/names.txt" \
  "$SECONDS_PER_RUN" "$CLIENTS"; }
run "$T_TLS" > /dev/null  # warm-up
read -r T_RATE T_FAILED < <(run "$T_TLS")
read -r N_RATE N_FAILED < <(run "$N_TLS")
echo "names issued on demand: $NAMES, workers: $WORKERS, client processes: $CLIENTS"
echo "tarvex: $T_RATE handshakes/s ($T_FAILED failed)"
echo "nginx:  $N_RATE handshakes/s ($N_FAILED failed)"
python3 -c "print(f'ratio tarvex/nginx: {$T_RATE / max($N_RATE, 1):.2f}')"
