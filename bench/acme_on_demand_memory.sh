#!/usr/bin/env bash
# Memory under a flood of random server names: a `*.od.test` host with on-demand issuance whose
# approval endpoint denies every name but one; that one is issued first (by a local pebble).
# Then clients ask for distinct random names for DURATION seconds. Prints the handshakes sent,
# the approval requests the endpoint saw, the server's resident memory before, after and at
# its peak, and whether the issued name is still served.
#
#   bench/acme_on_demand_memory.sh [build-dir]   (env: DURATION=60 CLIENTS=10 WORKERS=4)
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
DURATION=${DURATION:-60}
CLIENTS=${CLIENTS:-10}
WORKERS=${WORKERS:-4}
TARVEX="$BUILD/bin/tarvex"
HERE=$(cd "$(dirname "$0")" && pwd)
cd "$HERE/.."
source bench/lib.sh
for tool in pebble pebble-challtestsrv openssl python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/deps installs it)"; exit 1; }
done
[ -x "$TARVEX" ] || { echo "missing $TARVEX: build first"; exit 1; }
split_cpus "$WORKERS"
AFFINITY=$(seq -s ' ' 0 $((WORKERS - 1)))

bench_workdir acme-on-demand-memory
on_exit() {
  local rc=$?
  [ "$rc" -eq 0 ] || tail -n 20 "$work"/*.log 2>/dev/null || true
  bench_cleanup
}
trap on_exit EXIT
rss_kb() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }
peak_kb() { awk '/^VmHWM/ { print $2 }' "/proc/$1/status"; }

T_HTTP=$(free_port); T_TLS=$(free_port); ASK=$(free_port)
source "$HERE/lib_pebble.sh"
start_pebble

# The approval endpoint: 200 for known.od.test, 403 for everything else; counts requests.
python3 - "$ASK" "$work/asked" <<'PY' > "$work/ask.log" 2>&1 & pids+=($!)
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
wait_port "$ASK" 20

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
        on_demand_ask "http://127.0.0.1:$ASK/check"
        cache "$work/acme-cache"
    }
}
CONF
SSL_CERT_FILE="$work/ca.crt" taskset -c "$server_cpus" "$TARVEX" run --config "$work/tarvex.conf" \
  > "$work/tarvex.log" 2>&1 & pids+=($!)
TARVEX_PID=$!
wait_port "$T_TLS" 20
echo known.od.test > "$work/known.txt"
served() { python3 "$HERE/tls_handshake_client.py" "$T_TLS" "$work/known.txt" 1 1 | awk '{ print ($2 == 0 && $1 > 0) ? "yes" : "no" }'; }
for _ in $(seq 120); do
  [ "$(served)" = yes ] && break
  sleep 1
done
[ "$(served)" = yes ] || { echo "known.od.test was not issued"; tail -n 20 "$work/tarvex.log"; exit 1; }

BEFORE=$(rss_kb "$TARVEX_PID")
read -r RATE FAILED < <(taskset -c "$client_cpus" python3 "$HERE/tls_handshake_client.py" "$T_TLS" \
  random:od.test "$DURATION" "$CLIENTS")
SENT=$(python3 -c "print(int($RATE * $DURATION) + $FAILED)")
sleep 15  # the on-demand task works off what is queued
AFTER=$(rss_kb "$TARVEX_PID")
PEAK=$(peak_kb "$TARVEX_PID")
echo "random names asked for: $SENT in ${DURATION}s"
echo "approval requests: $(cat "$work/asked")"
echo "RSS before: $((BEFORE / 1024)) MiB, after: $((AFTER / 1024)) MiB, peak: $((PEAK / 1024)) MiB"
echo "known.od.test still served: $(served)"
# No match is the good outcome: grep's exit status then must not end the script.
echo "\"refuses new names\" warnings: $(grep -c "refuses new names" "$work/tarvex.log" || true)"
