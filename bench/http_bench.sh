#!/usr/bin/env bash
# Side-by-side throughput of tarvex's connection layer, nginx and h2o on loopback: the same
# number of worker threads, a 13-byte response, wrk for HTTP/1.1 keep-alive and h2load for
# HTTP/2 over cleartext (prior knowledge). Prints requests per second and tarvex's ratios. A
# third row runs tarvex's whole request handling for a request no configuration matches (the
# built-in 404 page) against nginx answering 404 with its own page.
#
#   bench/http_bench.sh [build-dir]     (env: WORKERS=4 CONNECTIONS=100 DURATION=10)
set -euo pipefail

BUILD=${1:-build}
WORKERS=${WORKERS:-4}
CONNECTIONS=${CONNECTIONS:-100}
DURATION=${DURATION:-10}
FIXTURE="$BUILD/bin/tarvex-http-fixture"
for tool in wrk h2load nginx h2o; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/deps installs it)"; exit 1; }
done
[ -x "$FIXTURE" ] || { echo "missing $FIXTURE: build first"; exit 1; }

# Every server gets the same cores, 0 .. WORKERS-1 (tarvex pins its threads there itself), and
# the load generators run on the other cores, so that no server shares its cores with a client.
CPUS=$(nproc)
SERVER_CPUS="0-$((WORKERS - 1))"
CLIENT_CPUS="$WORKERS-$((CPUS - 1))"
[ "$CPUS" -gt "$WORKERS" ] || CLIENT_CPUS="$SERVER_CPUS"

source "$(dirname "$0")/lib.sh"
bench_workdir http-bench
WORK=$work


printf 'Hello, world\n' > "$WORK/hello.txt"

T_H1=$(free_port); T_H2=$(free_port); N_H1=$(free_port); N_H2=$(free_port); O_H=$(free_port); T_P=$(free_port); N_P=$(free_port)

"$FIXTURE" --port "$T_H1" --listen 127.0.0.1 --threads "$WORKERS" > "$WORK/t1.log" 2>&1 & pids+=($!)
"$FIXTURE" --port "$T_H2" --listen 127.0.0.1 --threads "$WORKERS" --protocols h2c > "$WORK/t2.log" 2>&1 & pids+=($!)
"$FIXTURE" --port "$T_P" --listen 127.0.0.1 --threads "$WORKERS" --mode pipeline > "$WORK/tp.log" 2>&1 & pids+=($!)

cat > "$WORK/nginx.conf" <<CONF
worker_processes $WORKERS;
daemon off;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
events { worker_connections 20000; }
http {
  access_log off;
  default_type text/plain;
  client_body_temp_path $WORK;
  proxy_temp_path $WORK;
  fastcgi_temp_path $WORK;
  uwsgi_temp_path $WORK;
  scgi_temp_path $WORK;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$N_H1; location / { return 200 "Hello, world\n"; } }
  server { listen 127.0.0.1:$N_H2 http2; location / { return 200 "Hello, world\n"; } }
  server { listen 127.0.0.1:$N_P; location / { return 404; } }
}
CONF
taskset -c "$SERVER_CPUS" nginx -c "$WORK/nginx.conf" -e "$WORK/nginx-error.log" & pids+=($!)

cat > "$WORK/h2o.conf" <<CONF
num-threads: $WORKERS
pid-file: $WORK/h2o.pid
error-log: $WORK/h2o-error.log
listen:
  host: 127.0.0.1
  port: $O_H
hosts:
  default:
    paths:
      /:
        file.file: $WORK/hello.txt
CONF
taskset -c "$SERVER_CPUS" h2o -c "$WORK/h2o.conf" > "$WORK/h2o.log" 2>&1 & pids+=($!)

for p in $T_H1 $T_H2 $N_H1 $N_H2 $O_H $T_P $N_P; do wait_port "$p"; done

h1() { taskset -c "$CLIENT_CPUS" wrk -t "$WORKERS" -c "$CONNECTIONS" -d "${DURATION}s" "http://127.0.0.1:$1/" | awk '/Requests\/sec/ {print $2}'; }
h2() { taskset -c "$CLIENT_CPUS" h2load -t "$WORKERS" -c "$CONNECTIONS" -m 10 -D "$DURATION" "http://127.0.0.1:$1/" 2>/dev/null |
        awk '/^finished in/ {gsub(",", "", $4); print $4}'; }

# A short warm-up for everyone, then the measured runs.
for p in $T_H1 $N_H1 $O_H $T_P $N_P; do wrk -t 1 -c 4 -d 1s "http://127.0.0.1:$p/" > /dev/null; done

T1=$(h1 "$T_H1"); N1=$(h1 "$N_H1"); O1=$(h1 "$O_H")
T2=$(h2 "$T_H2"); N2=$(h2 "$N_H2"); O2=$(h2 "$O_H")
TP=$(h1 "$T_P"); NP=$(h1 "$N_P")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
printf '%-22s %14s %14s %14s %12s %12s\n' "workers=$WORKERS c=$CONNECTIONS" tarvex nginx h2o "tarvex/nginx" "tarvex/h2o"
printf '%-22s %14.0f %14.0f %14.0f %12s %12s\n' "HTTP/1.1 req/s (wrk)" "$T1" "$N1" "$O1" "$(ratio "$T1" "$N1")" "$(ratio "$T1" "$O1")"
printf '%-22s %14.0f %14.0f %14.0f %12s %12s\n' "HTTP/2 req/s (h2load)" "$T2" "$N2" "$O2" "$(ratio "$T2" "$N2")" "$(ratio "$T2" "$O2")"
printf '%-22s %14.0f %14.0f %14s %12s %12s\n' "HTTP/1.1 404 (wrk)" "$TP" "$NP" "-" "$(ratio "$TP" "$NP")" "-"
