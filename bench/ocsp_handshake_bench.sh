#!/usr/bin/env bash
# Full TLS handshakes per second with status_request, side by side on loopback: tarvex stapling
# the certificate's OCSP response (fetched from a local responder that serves one saved
# response), the same host with `ocsp false`, the same certificate from the `http` provider,
# and nginx with `ssl_stapling_file` holding that same response; same certificate, same
# worker count on the same cores, and nginx offers tarvex's default key-exchange groups in the
# same order (P-256, then P-384) with the server's preference deciding, so both answer the
# client's X25519 key share with the same HelloRetryRequest and settle on P-256. bench/tls_handshake_client.cpp makes the handshakes (no
# resumption) and counts the stapled ones. Prints handshakes/s, stapled share and the ratios.
#
#   bench/ocsp_handshake_bench.sh [build-dir]   (env: WORKERS=2 CLIENTS=8 DURATION=10 TLS=tls1_3)
set -euo pipefail

BUILD=${1:-build}
WORKERS=${WORKERS:-2}
CLIENTS=${CLIENTS:-8}
DURATION=${DURATION:-10}
TLS=${TLS:-tls1_3}
SERVER="$BUILD/bin/tarvex"
HERE=$(cd "$(dirname "$0")" && pwd)
for tool in nginx openssl g++ python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/deps installs it)"; exit 1; }
done
[ -x "$SERVER" ] || { echo "missing $SERVER: build first"; exit 1; }

CPUS=$(nproc)
SERVER_CPUS="0-$((WORKERS - 1))"
CLIENT_CPUS="$WORKERS-$((CPUS - 1))"
[ "$CPUS" -gt "$WORKERS" ] || CLIENT_CPUS="0-$((CPUS - 1))"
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
wait_port() { for _ in $(seq 100); do (echo > /dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.1; done; echo "port $1 did not open"; tail -n 5 "$WORK"/*.log "$WORK"/*/error.log 2>/dev/null; exit 1; }

g++ -O2 -std=c++20 -o "$WORK/client" "$HERE/tls_handshake_client.cpp" -lssl -lcrypto -pthread

OCSP=$(port); ENDPOINT=$(port)
T_ON=$(port); T_OFF=$(port); T_HTTP=$(port); N_ON=$(port)

# A CA, a leaf naming the local responder, and one response for it signed by the CA.
cd "$WORK"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=Bench-CA \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign,digitalSignature \
  -keyout ca.key -out ca.crt > /dev/null 2>&1
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=bench.test \
  -keyout leaf.key -out leaf.csr > /dev/null 2>&1
printf 'subjectAltName=DNS:bench.test\nauthorityInfoAccess=OCSP;URI:http://127.0.0.1:%s/\n' "$OCSP" > leaf.ext
openssl x509 -req -in leaf.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile leaf.ext \
  -out leaf.crt > /dev/null 2>&1
cat leaf.crt ca.crt > chain.pem
serial=$(openssl x509 -in leaf.crt -noout -serial | cut -d= -f2)
subject=$(openssl x509 -in leaf.crt -noout -subject -nameopt compat | cut -d= -f2-)
printf 'V\t301231000000Z\t\t%s\tunknown\t%s\n' "$serial" "$subject" > index.txt
openssl ocsp -sha256 -issuer ca.crt -cert leaf.crt -no_nonce -reqout req.der > /dev/null 2>&1
openssl ocsp -index index.txt -CA ca.crt -rsigner ca.crt -rkey ca.key -ndays 1 -reqin req.der \
  -respout resp.der > /dev/null 2>&1
cd - > /dev/null

# The responder (the saved response for every POST) and the certificate endpoint.
cat > "$WORK/peers.py" <<PY
import http.server, json, threading
resp = open("$WORK/resp.der", "rb").read()
record = json.dumps({"certificate": open("$WORK/chain.pem").read(),
                     "private_key": open("$WORK/leaf.key").read()}).encode()
class H(http.server.BaseHTTPRequestHandler):
    def answer(self, body, kind):
        self.send_response(200); self.send_header("content-type", kind)
        self.send_header("content-length", str(len(body))); self.end_headers(); self.wfile.write(body)
    def do_POST(self):
        self.rfile.read(int(self.headers.get("content-length", "0")))
        self.answer(resp, "application/ocsp-response")
    def do_GET(self):
        self.answer(record, "application/json")
    def log_message(self, *a): pass
for p in ($OCSP, $ENDPOINT):
    s = http.server.ThreadingHTTPServer(("127.0.0.1", p), H)
    threading.Thread(target=s.serve_forever, daemon=True).start()
threading.Event().wait()
PY
python3 "$WORK/peers.py" & PIDS+=($!)
# Up before tarvex: its first exchanges happen at start, and a failed one waits minutes.
wait_port "$OCSP"; wait_port "$ENDPOINT"

cat > "$WORK/tarvex.conf" <<CONF
{
    console_log
    tcp {
        listen 127.0.0.1
    }
    runtime {
        cpu_affinity $AFFINITY
    }
}
bench.test:$T_ON {
    tls {
        cert "$WORK/chain.pem"
        key "$WORK/leaf.key"
    }
}
bench.test:$T_OFF {
    tls {
        cert "$WORK/chain.pem"
        key "$WORK/leaf.key"
        ocsp false
    }
}
bench.test:$T_HTTP {
    tls {
        provider http
        url "http://127.0.0.1:$ENDPOINT/cert"
    }
}
CONF
taskset -c "$SERVER_CPUS" "$SERVER" run --config "$WORK/tarvex.conf" > "$WORK/tarvex.log" 2>&1 & PIDS+=($!)

mkdir -p "$WORK/nginx"
cat > "$WORK/nginx/nginx.conf" <<CONF
worker_processes $WORKERS; daemon off; pid $WORK/nginx/nginx.pid; error_log $WORK/nginx/error.log;
events { worker_connections 20000; }
http { access_log off; client_body_temp_path $WORK; proxy_temp_path $WORK; fastcgi_temp_path $WORK; uwsgi_temp_path $WORK; scgi_temp_path $WORK;
  server { listen 127.0.0.1:$N_ON ssl backlog=4096; server_name bench.test;
           ssl_certificate $WORK/chain.pem; ssl_certificate_key $WORK/leaf.key;
           ssl_protocols TLSv1.2 TLSv1.3; ssl_session_tickets off; ssl_session_cache off;
           ssl_ecdh_curve prime256v1:secp384r1; ssl_prefer_server_ciphers on;
           ssl_stapling on; ssl_stapling_file $WORK/resp.der;
           location / { return 200 "ok\n"; } } }
CONF
taskset -c "$SERVER_CPUS" nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" 2> "$WORK/nginx.log" & PIDS+=($!)

for p in $T_ON $T_OFF $T_HTTP $N_ON; do wait_port "$p"; done

# handshakes/s and stapled count of one run.
shake() {
  taskset -c "$CLIENT_CPUS" "$WORK/client" 127.0.0.1 "$1" bench.test "$2" "$CLIENTS" "$TLS" |
    sed -E 's/.*stapled=([0-9]+).*rate=([0-9]+).*/\2 \1/'
}
# The first handshakes queue the certificate (and fetch it, for the http host); wait until
# both stapling hosts staple.
for p in $T_ON $T_HTTP $N_ON; do
  for _ in $(seq 40); do
    read -r _ s <<<"$(shake "$p" 0.25)"
    [ "$s" -gt 0 ] && break
    sleep 0.25
  done
  [ "$s" -gt 0 ] || { echo "port $p never stapled"; grep -v "^\[.* INFO\] HTTP" "$WORK/tarvex.log" | tail -n 20; exit 1; }
done
shake "$T_OFF" 0.5 > /dev/null

read -r NR NS <<<"$(shake "$N_ON" "$DURATION")"
read -r TR TS <<<"$(shake "$T_ON" "$DURATION")"
read -r OR OS <<<"$(shake "$T_OFF" "$DURATION")"
read -r HR HS <<<"$(shake "$T_HTTP" "$DURATION")"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "n/a" }'; }
share() { awk -v s="$1" -v r="$2" -v d="$DURATION" 'BEGIN { if (r > 0) printf "%.0f%%", 100 * s / (r * d); else print "n/a" }'; }
printf '%-34s %12s %9s\n' "workers=$WORKERS clients=$CLIENTS $TLS" "handshakes/s" "stapled"
printf '%-34s %12s %9s\n' "nginx ssl_stapling_file" "$NR" "$(share "$NS" "$NR")"
printf '%-34s %12s %9s\n' "tarvex manual, ocsp on" "$TR" "$(share "$TS" "$TR")"
printf '%-34s %12s %9s\n' "tarvex manual, ocsp false" "$OR" "$(share "$OS" "$OR")"
printf '%-34s %12s %9s\n' "tarvex http provider, ocsp on" "$HR" "$(share "$HS" "$HR")"
echo "tarvex/nginx (stapling):         $(ratio "$TR" "$NR")"
echo "ocsp on / ocsp false:            $(ratio "$TR" "$OR")"
echo "http provider / manual:          $(ratio "$HR" "$TR")"
