#!/usr/bin/env bash
# Memory held by idle connections of the tarvex program: for each kind of connection a fresh
# server with 4 primary threads, N connections that each made one request and then stay open
# and idle, and the growth of the server's resident set (VmRSS) per connection.
#
#   bench/idle_connections.sh [build-dir]     (env: CONNECTIONS=10000 MODES="h1 h2c h1-tls h2-tls")
set -euo pipefail

BUILD=${1:-build}
CONNECTIONS=${CONNECTIONS:-10000}
MODES=${MODES:-"h1 h2c h1-tls h2-tls"}
TARVEX="$BUILD/bin/tarvex"
CLIENT="$(dirname "$0")/idle_client.py"
[ -x "$TARVEX" ] || { echo "missing $TARVEX: build first"; exit 1; }
# Every connection is a descriptor in the server and one in the client.
want=$((CONNECTIONS + 1024))
hard=$(ulimit -Hn)
if [ "$hard" != unlimited ] && [ "$hard" -lt "$want" ]; then
  echo "the descriptor limit ($hard) is below $want: raise the hard limit"; exit 1
fi
ulimit -n "$want"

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

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$WORK/key.pem" \
  -out "$WORK/cert.pem" -subj /CN=localhost -days 2 -addext subjectAltName=DNS:localhost \
  >/dev/null 2>&1

config() {  # mode port
  printf '{\n    runtime {\n        cpu_affinity 0 1 2 3\n    }\n    tcp {\n        listen 127.0.0.1\n    }\n}\n'
  case "$1" in
    h1)  printf '127.0.0.1:%s {\n    http {\n        protocols "h1"\n    }\n}\n' "$2" ;;
    h2c) printf '127.0.0.1:%s {\n    http {\n        protocols "h2c"\n    }\n}\n' "$2" ;;
    *)   printf 'localhost:%s {\n    tls %s %s\n}\n' "$2" "$WORK/cert.pem" "$WORK/key.pem" ;;
  esac
}

printf '%-8s %12s %14s %14s %16s\n' mode connections "rss before" "rss after" "per connection"
for mode in $MODES; do
  p=$(port)
  config "$mode" "$p" > "$WORK/$mode.conf"
  "$TARVEX" run --config "$WORK/$mode.conf" > "$WORK/$mode.log" 2>&1 &
  SERVER=$!
  wait_port "$p"
  # Warm up: every thread has served a connection of this kind before the baseline.
  python3 "$CLIENT" "$mode" 127.0.0.1 "$p" 64 < /dev/null > /dev/null
  sleep 1
  before=$(rss_kib "$SERVER")
  mkfifo "$WORK/$mode.hold"
  python3 "$CLIENT" "$mode" 127.0.0.1 "$p" "$CONNECTIONS" < "$WORK/$mode.hold" > "$WORK/$mode.out" &
  client=$!
  exec 3> "$WORK/$mode.hold"
  for _ in $(seq 1200); do grep -q '^OPEN' "$WORK/$mode.out" && break; sleep 0.1; done
  grep -q '^OPEN' "$WORK/$mode.out" || { echo "$mode: the client did not finish"; exit 1; }
  sleep 2
  after=$(rss_kib "$SERVER")
  exec 3>&-
  wait "$client"
  kill "$SERVER"; wait "$SERVER" 2>/dev/null || true; SERVER=""
  awk -v m="$mode" -v n="$CONNECTIONS" -v b="$before" -v a="$after" 'BEGIN {
    printf "%-8s %12d %11d KiB %11d KiB %12.1f KiB\n", m, n, b, a, (a - b) / n }'
done
