#!/usr/bin/env bash
# Memory under a flood of random server names: a `*.od.test` host with on-demand issuance whose
# approval endpoint denies every name but one; that one is issued first (by a local pebble).
# Then clients ask for distinct random names for DURATION seconds. Prints the handshakes sent,
# the approval requests the endpoint saw, the server's resident memory before, after and at
# its peak, and whether the issued name is still served.
#
#   bench/acme_on_demand_memory.sh [build-dir]   (env: DURATION=60 CLIENTS=10 WORKERS=4)
set -euo pipefail

BUILD=${1:-build}
DURATION=${DURATION:-60}
CLIENTS=${CLIENTS:-10}
WORKERS=${WORKERS:-4}
TARVEX="$BUILD/bin/tarvex"
HERE=$(cd "$(dirname "$0")" && pwd)
for tool in pebble pebble-challtestsrv openssl python3; do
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
rss_kb() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }
peak_kb() { awk '/^VmHWM/ { print $2 }' "/proc/$1/status"; }

T_HTTP=$(port); T_TLS=$(port); ASK=$(port)
source "$HERE/lib_pebble.sh"
start_pebble

# The approval endpoint: 200 for known.od.test, 403 for everything else; counts requests.
python3 - "$ASK" "$WORK/asked" <<'PY' > "$WORK/ask.log" 2>&1 & PIDS+=($!)
import http.server, socketserver, sys, threading
count = [0]
lock = threading.Lock()
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with lock:
            count[0] += 1
            open(sys.argv[2], "w").write(str(count[0]))
        self.send_response(200 if "domain=known.od.test" in self.path else 403)
        self.send_header("content-length", "0")
        self.end_headers()
    def log_message(self, *a):
        pass
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
S(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
wait_port "$ASK"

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
        on_demand_ask "http://127.0.0.1:$ASK/check"
        cache "$WORK/acme-cache"
    }
}
CONF
SSL_CERT_FILE="$WORK/ca.crt" taskset -c "$SERVER_CPUS" "$TARVEX" run --config "$WORK/tarvex.conf" \
  > "$WORK/tarvex.log" 2>&1 & PIDS+=($!)
TARVEX_PID=$!
wait_port "$T_TLS"
echo known.od.test > "$WORK/known.txt"
served() { python3 "$HERE/tls_handshake_client.py" "$T_TLS" "$WORK/known.txt" 1 1 | awk '{ print ($2 == 0 && $1 > 0) ? "yes" : "no" }'; }
for _ in $(seq 120); do
  [ "$(served)" = yes ] && break
  sleep 1
done
[ "$(served)" = yes ] || { echo "known.od.test was not issued"; tail -n 20 "$WORK/tarvex.log"; exit 1; }

BEFORE=$(rss_kb "$TARVEX_PID")
read -r RATE FAILED < <(taskset -c "$CLIENT_CPUS" python3 "$HERE/tls_handshake_client.py" "$T_TLS" \
  random:od.test "$DURATION" "$CLIENTS")
SENT=$(python3 -c "print(int($RATE * $DURATION) + $FAILED)")
sleep 15  # the on-demand task works off what is queued
AFTER=$(rss_kb "$TARVEX_PID")
PEAK=$(peak_kb "$TARVEX_PID")
echo "random names asked for: $SENT in ${DURATION}s"
echo "approval requests: $(cat "$WORK/asked")"
echo "RSS before: $((BEFORE / 1024)) MiB, after: $((AFTER / 1024)) MiB, peak: $((PEAK / 1024)) MiB"
echo "known.od.test still served: $(served)"
grep -c "refuses new names" "$WORK/tarvex.log" | sed 's/^/"refuses new names" warnings: /'
