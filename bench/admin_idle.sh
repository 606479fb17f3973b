#!/usr/bin/env bash
# Idle administration connections beside the request path: the HTTP port's throughput with wrk
# before and while N idle admin connections are open, the server's resident set and open
# descriptors before, with them, and after the 30-second head time-out has closed them.
#
#   bench/admin_idle.sh [build-dir]     (env: CONNECTIONS=5000 DURATION=5)
set -euo pipefail

BUILD=${1:-build}
CONNECTIONS=${CONNECTIONS:-5000}
DURATION=${DURATION:-5}
TARVEX="$BUILD/bin/tarvex"
CLIENT="$(dirname "$0")/idle_client.py"
[ -x "$TARVEX" ] || { echo "missing $TARVEX: build first"; exit 1; }
ulimit -n $((CONNECTIONS + 1024))

WORK=$(mktemp -d)
SERVER=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "$SERVER" ] && kill "$SERVER" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 300); do (echo > /dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.1; done; echo "port $1 did not open"; exit 1; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
fds() { ls "/proc/$1/fd" | wc -l; }
rps() { wrk -t 2 -c 32 -d "${DURATION}s" "http://127.0.0.1:$HTTP/index.html" | awk '/Requests\/sec/ {print $2}'; }

HTTP=$(port); ADMIN=$(port)
mkdir -p "$WORK/site"; echo hello > "$WORK/site/index.html"
printf '{\n tcp { listen 127.0.0.1:%s }\n admin { listen "127.0.0.1:%s"; }\n}\n127.0.0.1:%s {\n root "%s";\n}\n' \
  "$HTTP" "$ADMIN" "$HTTP" "$WORK/site" > "$WORK/tarvex.conf"
"$TARVEX" run -c "$WORK/tarvex.conf" > "$WORK/server.log" 2>&1 & SERVER=$!
wait_port "$HTTP"; wait_port "$ADMIN"

wrk -t 1 -c 4 -d 1s "http://127.0.0.1:$HTTP/index.html" > /dev/null
BEFORE_RPS=$(rps); BEFORE_RSS=$(rss_kib "$SERVER"); BEFORE_FDS=$(fds "$SERVER")

# The client holds every connection open until its standard input closes.
mkfifo "$WORK/hold"
python3 "$CLIENT" h1 127.0.0.1 "$ADMIN" "$CONNECTIONS" < "$WORK/hold" > "$WORK/client.out" 2>&1 &
exec 3> "$WORK/hold"
START=$(date +%s)
for _ in $(seq 600); do grep -q OPEN "$WORK/client.out" 2>/dev/null && break; sleep 0.1; done
WITH_RSS=$(rss_kib "$SERVER"); WITH_FDS=$(fds "$SERVER")
WITH_RPS=$(rps)

# Each connection got its answer; its next head is due within 30 s of it.
sleep $((32 - ($(date +%s) - START)))
AFTER_FDS=$(fds "$SERVER"); AFTER_RSS=$(rss_kib "$SERVER")
exec 3>&-

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
printf '%-32s %12s %12s %12s\n' "$CONNECTIONS idle admin connections" before "with them" "after 30 s"
printf '%-32s %12.0f %12.0f %12s\n' "HTTP req/s (wrk)" "$BEFORE_RPS" "$WITH_RPS" "ratio $(ratio "$WITH_RPS" "$BEFORE_RPS")"
printf '%-32s %12s %12s %12s\n' "server RSS (KiB)" "$BEFORE_RSS" "$WITH_RSS" "$AFTER_RSS"
printf '%-32s %12s %12s %12s\n' "server descriptors" "$BEFORE_FDS" "$WITH_FDS" "$AFTER_FDS"
