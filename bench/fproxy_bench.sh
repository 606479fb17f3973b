#!/usr/bin/env bash
# Forward proxy, tarvex against squid (cache deny all, server_persistent_connections off) with
# the same number of workers, in a network namespace of its own with one nginx origin on an
# address the built-in deny list lets through. Rows: absolute-URI requests per second (wrk with
# absolute-form targets), CONNECT set-ups per second (a bounded client loop: CONNECT, the 200,
# close), and the bulk throughput of 8 tunnels carrying 256 MiB each; then, for tarvex, the
# resident memory per idle tunnel and whether the descriptors come back once they close.
#
#   bench/fproxy_bench.sh [build-dir]
#   (env: WORKERS=2 CONNECTIONS=64 DURATION=5 TUNNELS=10000 REPEAT=3 TARVEX_BIN=<build>/bin/tarvex;
#    runs as root for the namespace)
set -euo pipefail

BUILD=$(realpath "${1:-build}")
if [ -z "${FPROXY_BENCH_NS:-}" ]; then
  exec unshare --net -- env FPROXY_BENCH_NS=1 bash "$0" "$BUILD"
fi
WORKERS=${WORKERS:-2}
CONNECTIONS=${CONNECTIONS:-64}
DURATION=${DURATION:-5}
TUNNELS=${TUNNELS:-10000}
REPEAT=${REPEAT:-3}
SERVER=${TARVEX_BIN:-$BUILD/bin/tarvex}
for tool in wrk nginx squid curl python3 g++ taskset; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/deps installs it)"; exit 1; }
done
[ -x "$SERVER" ] || { echo "missing $SERVER: build first"; exit 1; }

ip link set lo up
ip addr add 198.18.0.10/32 dev lo
# Every proxied request and tunnel opens a new connection to the one origin address: without
# reuse, closed connections waiting in TIME_WAIT would run the later rows out of ports.
sysctl -qw net.ipv4.ip_local_port_range="1024 65000" net.ipv4.tcp_tw_reuse=1
# Root may raise the hard limit, so that 10,000 tunnels fit.
ulimit -Hn 65536 2>/dev/null || true
ulimit -n "$(ulimit -Hn)"
FDS=$(ulimit -n)
# Each tunnel holds two of the server's descriptors.
if [ "$TUNNELS" -gt $(((FDS - 500) / 2)) ]; then
  TUNNELS=$(((FDS - 500) / 2))
  echo "idle tunnels capped at $TUNNELS by the descriptor limit $FDS"
fi
ORIGIN=198.18.0.10:8080
T=3128
S=3129
AFFINITY=$(seq -s ' ' 0 $((WORKERS - 1)))
# Each server on the same cores of its own (they run one after the other), the origin and the
# clients on others.
SERVER_CPUS=0-$((WORKERS - 1))
ORIGIN_CPUS=${ORIGIN_CPUS:-$WORKERS-$((WORKERS + 3))}
CLIENT_CPUS=${CLIENT_CPUS:-$((WORKERS + 4))-$((WORKERS + 7))}
HERE=$(dirname "$(realpath "$0")")

source "$(dirname "$0")/lib.sh"
bench_workdir fproxy-bench
WORK=$work
chmod 777 "$WORK"
wait_port() {
  for _ in $(seq 200); do (echo > "/dev/tcp/$1/$2") 2>/dev/null && return 0; sleep 0.05; done
  echo "port $1:$2 did not open"; tail -n 5 "$WORK"/*.log 2>/dev/null; exit 1
}

# The origin: a 1 KB page and a 256 MiB file.
mkdir -p "$WORK/site" "$WORK/origin"
head -c 1024 /dev/zero | tr '\0' a > "$WORK/site/1k"
head -c $((256 << 20)) /dev/zero > "$WORK/site/big"
cat > "$WORK/origin/nginx.conf" <<CONF
worker_processes 4; daemon off; pid $WORK/origin/nginx.pid; error_log $WORK/origin.log;
worker_rlimit_nofile $FDS;
events { worker_connections 40000; }
http { access_log off; client_body_temp_path $WORK; proxy_temp_path $WORK; fastcgi_temp_path $WORK;
  uwsgi_temp_path $WORK; scgi_temp_path $WORK; client_header_timeout 600s; keepalive_timeout 600s;
  server { listen $ORIGIN backlog=4096; root $WORK/site; } }
CONF
taskset -c "$ORIGIN_CPUS" nginx -p "$WORK/origin" -c "$WORK/origin/nginx.conf" & pids+=($!)

cat > "$WORK/tarvex.conf" <<CONF
{
    tcp {
        listen 127.0.0.1
    }
    runtime {
        cpu_affinity $AFFINITY
    }
}
127.0.0.1:$T {
    forward_proxy {
        allow_domains "*"
        allow_ports 8080
    }
}
CONF
"$SERVER" run --config "$WORK/tarvex.conf" > "$WORK/tarvex.log" 2>&1 & TPID=$!; pids+=($TPID)

mkdir -p /run/squid && chown proxy: /run/squid 2>/dev/null || true
cat > "$WORK/squid.conf" <<CONF
workers $WORKERS
http_port 127.0.0.1:$S
http_access allow all
cache deny all
server_persistent_connections off
pid_filename $WORK/squid.pid
cache_log $WORK/squid.log
access_log none
cache_store_log none
coredump_dir $WORK
max_filedescriptors $FDS
shutdown_lifetime 1 seconds
CONF
taskset -c "$SERVER_CPUS" squid --foreground -f "$WORK/squid.conf" & pids+=($!)
wait_port 198.18.0.10 8080; wait_port 127.0.0.1 $T; wait_port 127.0.0.1 $S

cat > "$WORK/absolute.lua" <<LUA
request = function() return wrk.format("GET", "http://$ORIGIN/1k") end
LUA
absolute_rps() {
  taskset -c "$CLIENT_CPUS" wrk -t2 -c"$CONNECTIONS" -d"${DURATION}s" -s "$WORK/absolute.lua" "http://127.0.0.1:$1/" \
    | awk '/Requests\/sec/ {print $2}'
}

# A compiled client, so that neither server is measured against the client's own limit.
g++ -O2 -std=c++20 -o "$WORK/connect_client" "$HERE/connect_client.cpp" -pthread
connect_rate() {
  taskset -c "$CLIENT_CPUS" "$WORK/connect_client" 127.0.0.1 "$1" "$ORIGIN" "$DURATION" 2 32 \
    | sed -n 's/.*rate=//p'
}

bulk_mib_s() {
  local start end clients=()
  start=$(date +%s.%N)
  for _ in $(seq 8); do
    curl -s -p -x "http://127.0.0.1:$1" "http://$ORIGIN/big" -o /dev/null & clients+=($!)
  done
  wait "${clients[@]}"
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.0f", 8 * 256 / (e - s) }'
}

# Each row runs REPEAT times, the two servers taking turns, and shows the median of each with
# the spread of the per-turn ratios: on a shared machine one run says little.
median() { tr ' ' '\n' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
row() {  # label measure
  local t s ts=() ss=() rs=()
  for _ in $(seq "$REPEAT"); do
    t=$($2 $T); s=$($2 $S)
    ts+=("$t"); ss+=("$s")
    rs+=("$(awk -v a="$t" -v b="$s" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')")
  done
  t=$(echo "${ts[*]}" | median); s=$(echo "${ss[*]}" | median)
  printf '%-34s %12s %12s %8s   %s\n' "$1" "$t" "$s" \
    "$(awk -v a="$t" -v b="$s" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')" "${rs[*]}"
}

echo "load average: $(cut -d" " -f1-3 /proc/loadavg)"
printf '%-34s %12s %12s %8s   %s\n' "workers=$WORKERS repeat=$REPEAT" tarvex squid ratio \
  "ratio per turn"
row "absolute-URI requests/s (c=$CONNECTIONS)" absolute_rps
row "CONNECT set-ups/s" connect_rate
row "8 tunnels x 256 MiB, MiB/s" bulk_mib_s
echo "load average: $(cut -d" " -f1-3 /proc/loadavg)"

# Idle tunnels: resident memory per tunnel, and the descriptors after they close.
cat > "$WORK/idle.py" <<'PY'
import socket, sys, time
port, origin, count, pid = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
def fds():
    import os
    return len(os.listdir(f"/proc/{pid}/fd"))
time.sleep(0.5)
before, fds_before = rss(), fds()
request = f"CONNECT {origin} HTTP/1.1\r\nHost: {origin}\r\n\r\n".encode()
tunnels = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(request)
    tunnels.append(s)
for s in tunnels:
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(4096)
time.sleep(1.0)
during = rss()
for s in tunnels:
    s.close()
deadline = time.time() + 20
while fds() > fds_before and time.time() < deadline:
    time.sleep(0.2)
print(f"{count} idle tunnels: {(during - before) / count / 1024:.1f} KiB RSS per tunnel; "
      f"descriptors {fds_before} before, {fds()} after they closed")
PY
python3 "$WORK/idle.py" "$T" "$ORIGIN" "$TUNNELS" "$TPID"
