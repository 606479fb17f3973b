#!/usr/bin/env bash
# Memory held by idle connections of the tarvex program, nginx and h2o: for each kind of
# connection and each server a fresh server with 4 workers, N connections that each made one
# request and then stay open and idle, and the growth of the server's resident set (VmRSS, of
# all its processes) per connection. The growth is divided by the connections still open when it
# is read (the server may have closed some: tarvex ends a connection that stays idle for 30 s).
# The connections are opened by several clients at once (OPENERS), so that TLS handshakes made
# one after another do not take longer than that: a connection closed before the reading still
# leaves some of its memory with the server, which would count against those left open.
#
# BASELINE names a second build directory whose program is measured in the same run, as
# "before", for a figure before and after a change. The summary gives each figure against
# nginx's.
#
#   bench/idle_connections.sh [build-dir]     (env: CONNECTIONS=10000 MODES="h1 h2c h1-tls h2-tls"
#                                              SERVERS="tarvex nginx h2o" OPENERS=8
#                                              BASELINE=other-build-dir)
set -euo pipefail

BUILD=${1:-build}
CONNECTIONS=${CONNECTIONS:-10000}
MODES=${MODES:-"h1 h2c h1-tls h2-tls"}
SERVERS=${SERVERS:-"tarvex nginx h2o"}
OPENERS=${OPENERS:-8}
TARVEX="$BUILD/bin/tarvex"
if [ -n "${BASELINE:-}" ]; then
  [ -x "$BASELINE/bin/tarvex" ] || { echo "missing $BASELINE/bin/tarvex"; exit 1; }
  SERVERS="before $SERVERS"
fi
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
# The resident set of a process and its descendants (nginx and h2o work in child processes).
rss_kib() {
  local total=0 p
  for p in $1 $(pgrep -P "$1" 2>/dev/null); do
    total=$((total + $(awk '/^VmRSS:/ { print $2 }' "/proc/$p/status" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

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

nginx_config() {  # mode port
  local listen="127.0.0.1:$2"
  case "$1" in
    h2c) listen="$listen http2" ;;
    h1-tls) listen="$listen ssl" ;;
    h2-tls) listen="$listen ssl http2" ;;
  esac
  cat <<CONF
worker_processes 4;
daemon off;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
events { worker_connections $((CONNECTIONS + 1024)); }
worker_rlimit_nofile $((CONNECTIONS + 2048));
http {
  access_log off;
  client_body_temp_path $WORK; proxy_temp_path $WORK; fastcgi_temp_path $WORK;
  uwsgi_temp_path $WORK; scgi_temp_path $WORK;
  keepalive_timeout 600s; keepalive_requests 1000000; http2_idle_timeout 600s;
  ssl_certificate $WORK/cert.pem; ssl_certificate_key $WORK/key.pem;
  server { listen $listen; location / { return 200 "Hello, world\n"; } }
}
CONF
}

h2o_config() {  # mode port
  cat <<CONF
num-threads: 4
user: $(id -un)
pid-file: $WORK/h2o.pid
error-log: $WORK/h2o-error.log
max-connections: $((CONNECTIONS + 1024))
http1-request-timeout: 600
http2-idle-timeout: 600
listen:
  host: 127.0.0.1
  port: $2
CONF
  case "$1" in
    *-tls) printf '  ssl:\n    certificate-file: %s\n    key-file: %s\n' "$WORK/cert.pem" "$WORK/key.pem" ;;
  esac
  cat <<CONF
hosts:
  default:
    paths:
      /:
        file.file: $WORK/hello.txt
CONF
}
printf 'Hello, world\n' > "$WORK/hello.txt"

start() {  # server mode port
  case "$1" in
    tarvex|before)
      local program="$TARVEX"
      [ "$1" = before ] && program="$BASELINE/bin/tarvex"
      config "$2" "$3" > "$WORK/$1-$2.conf"
      "$program" run --config "$WORK/$1-$2.conf" > "$WORK/$1-$2.log" 2>&1 & ;;
    nginx)
      nginx_config "$2" "$3" > "$WORK/$1-$2.conf"
      taskset -c 0-3 nginx -c "$WORK/$1-$2.conf" -e "$WORK/nginx-error.log" > "$WORK/$1-$2.log" 2>&1 & ;;
    h2o)
      h2o_config "$2" "$3" > "$WORK/$1-$2.conf"
      taskset -c 0-3 h2o -c "$WORK/$1-$2.conf" > "$WORK/$1-$2.log" 2>&1 & ;;
  esac
  SERVER=$!
}

printf '%-8s %-8s %12s %14s %14s %16s\n' server mode open "rss before" "rss after" "per connection"
for mode in $MODES; do
  for server in $SERVERS; do
    if [ "$server" != tarvex ] && [ "$server" != before ] && ! command -v "$server" > /dev/null; then
      continue
    fi
    p=$(port)
    start "$server" "$mode" "$p"
    wait_port "$p"
    # Warm up: every worker has served a connection of this kind before the baseline.
    python3 "$CLIENT" "$mode" 127.0.0.1 "$p" 64 < /dev/null > /dev/null
    sleep 1
    before=$(rss_kib "$SERVER")
    mkfifo "$WORK/$server-$mode.hold"
    clients=()
    for i in $(seq "$OPENERS"); do
      share=$((CONNECTIONS / OPENERS + (i <= CONNECTIONS % OPENERS ? 1 : 0)))
      python3 "$CLIENT" "$mode" 127.0.0.1 "$p" "$share" < "$WORK/$server-$mode.hold" \
        > "$WORK/$server-$mode.out.$i" &
      clients+=($!)
    done
    exec 3> "$WORK/$server-$mode.hold"
    for _ in $(seq 1200); do
      [ "$(cat "$WORK/$server-$mode".out.* | grep -c '^OPEN')" -eq "$OPENERS" ] && break
      sleep 0.1
    done
    [ "$(cat "$WORK/$server-$mode".out.* | grep -c '^OPEN')" -eq "$OPENERS" ] ||
      { echo "$server $mode: the clients did not finish"; exit 1; }
    sleep 2
    after=$(rss_kib "$SERVER")
    open=$(ss -Htn state established "( sport = :$p )" | wc -l)
    exec 3>&-
    wait "${clients[@]}"
    kill "$SERVER"; wait "$SERVER" 2>/dev/null || true; SERVER=""
    awk -v s="$server" -v m="$mode" -v n="$open" -v b="$before" -v a="$after" 'BEGIN {
      printf "%-8s %-8s %12d %11d KiB %11d KiB %12.1f KiB\n", s, m, n, b, a, (a - b) / (n > 0 ? n : 1) }' |
      tee -a "$WORK/results"
  done
done

# Each figure against nginx's for the same kind of connection.
echo
printf '%-8s %-8s %16s %10s\n' server mode "per connection" "vs nginx"
awk '{ kib[$1 " " $2] = $(NF - 1); order[NR] = $1 " " $2 }
  END {
    for (i = 1; i <= NR; i++) {
      split(order[i], k, " ")
      ref = kib["nginx " k[2]]
      ratio = ref > 0 ? sprintf("%.2fx", kib[order[i]] / ref) : "-"
      printf "%-8s %-8s %12.1f KiB %10s\n", k[1], k[2], kib[order[i]], ratio
    }
  }' "$WORK/results"
