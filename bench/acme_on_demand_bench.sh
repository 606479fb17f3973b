#!/usr/bin/env bash
# TLS handshakes per second across names issued on demand: the `tarvex` program obtains NAMES
# certificates on demand from a local pebble (one handshake per name asks for it), then the
# same client does full TLS 1.3 handshakes cycling through all the names against tarvex and
# against nginx with one `server_name` block per name holding the same certificates, both on
# the same pinned cores with the same worker count. Prints both rates and the ratio.
#
#   bench/acme_on_demand_bench.sh [build-dir]   (env: NAMES=1000 WORKERS=4 CLIENTS=8 DURATION=15)
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
NAMES=${NAMES:-1000}
WORKERS=${WORKERS:-4}
CLIENTS=${CLIENTS:-8}
DURATION=${DURATION:-15}
TARVEX="$BUILD/bin/tarvex"
HERE=$(cd "$(dirname "$0")" && pwd)
cd "$HERE/.."
source bench/lib.sh
for tool in nginx pebble pebble-challtestsrv openssl python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/deps installs it)"; exit 1; }
done
[ -x "$TARVEX" ] || { echo "missing $TARVEX: build first"; exit 1; }

split_cpus "$WORKERS"
AFFINITY=$(seq -s ' ' 0 $((WORKERS - 1)))

bench_workdir acme-on-demand
on_exit() {
  local rc=$?
  [ "$rc" -eq 0 ] || tail -n 20 "$work"/*.log 2>/dev/null || true
  bench_cleanup
}
trap on_exit EXIT

T_HTTP=$(free_port); T_TLS=$(free_port); N_TLS=$(free_port)
source "$HERE/lib_pebble.sh"
start_pebble

mkdir "$work/site"
echo ok > "$work/site/index.html"
cat > "$work/tarvex.conf" <<CONF
{
    runtime {
        cpu_affinity $AFFINITY
    }
    tcp {
        listen 127.0.0.1
    }
}
127.0.0.1:$T_HTTP {
    root "$work/site"
}
*.od.test:$T_TLS {
    root "$work/site"
    tls {
        provider acme
        directory "https://127.0.0.1:$P_ACME/dir"
        on_demand
        cache "$work/acme-cache"
    }
}
CONF
SSL_CERT_FILE="$work/ca.crt" taskset -c "$server_cpus" "$TARVEX" run --config "$work/tarvex.conf" \
  > "$work/tarvex.log" 2>&1 & pids+=($!)
wait_port "$T_TLS" 20

seq 1 "$NAMES" | sed 's/^/n/; s/$/.od.test/' > "$work/names.txt"
echo "asking for $NAMES names on demand..."
python3 "$HERE/tls_handshake_client.py" "$T_TLS" "$work/names.txt" 3 4 > /dev/null
issued() { find "$work/acme-cache" -mindepth 2 -name 'certificate_*' 2>/dev/null | wc -l; }
for _ in $(seq 600); do
  [ "$(issued)" -ge "$NAMES" ] && break
  # Names whose request was dropped while the queue was full are asked for again.
  python3 "$HERE/tls_handshake_client.py" "$T_TLS" "$work/names.txt" 1 2 > /dev/null
  sleep 1
done
[ "$(issued)" -ge "$NAMES" ] || { echo "only $(issued) of $NAMES names were issued"; exit 1; }
sleep 2  # the last pass installs what it obtained

# The same certificates for nginx, one server block per name.
mkdir "$work/nginx-certs"
python3 - "$work" <<'PY'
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
sed -i "s/PORT/$N_TLS/" "$work/nginx-servers.conf"
cat > "$work/nginx.conf" <<CONF
worker_processes $WORKERS;
worker_cpu_affinity auto $(printf '1%.0s' $(seq $WORKERS));
pid $work/nginx.pid;
error_log $work/nginx-error.log;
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
    include $work/nginx-servers.conf;
}
CONF
taskset -c "$server_cpus" nginx -c "$work/nginx.conf" -g 'daemon off;' > "$work/nginx.log" 2>&1 &
pids+=($!)
wait_port "$N_TLS" 20

run() { taskset -c "$client_cpus" python3 "$HERE/tls_handshake_client.py" "$1" "$work/names.txt" \
  "$DURATION" "$CLIENTS"; }
run "$T_TLS" > /dev/null  # warm-up
read -r T_RATE T_FAILED < <(run "$T_TLS")
read -r N_RATE N_FAILED < <(run "$N_TLS")
echo "names issued on demand: $NAMES, workers: $WORKERS, client processes: $CLIENTS"
echo "tarvex: $T_RATE handshakes/s ($T_FAILED failed)"
echo "nginx:  $N_RATE handshakes/s ($N_FAILED failed)"
python3 -c "print(f'ratio tarvex/nginx: {$T_RATE / max($N_RATE, 1):.2f}')"
