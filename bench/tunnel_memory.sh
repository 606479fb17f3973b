#!/usr/bin/env bash
# Memory held by idle upgrade tunnels of the reverse proxy: a fresh server with 4 workers in
# front of a backend that switches protocols and stays silent, a warm-up of WARMUP tunnels, then
# N more, and the growth of the server's resident set (VmRSS) per tunnel. Each tunnel holds two
# descriptors in the server (client and backend side).
#
#   bench/tunnel_memory.sh [build-dir]     (env: TUNNELS=8000 WARMUP=200)
set -euo pipefail

BUILD=${1:-build}
TUNNELS=${TUNNELS:-8000}
WARMUP=${WARMUP:-200}
TARVEX="$BUILD/bin/tarvex"
PEERS="$(dirname "$0")/tunnel_peers.py"
[ -x "$TARVEX" ] || { echo "missing $TARVEX: build first"; exit 1; }
want=$((2 * (TUNNELS + WARMUP) + 1024))
hard=$(ulimit -Hn)
if [ "$hard" != unlimited ] && [ "$hard" -lt "$want" ]; then
  echo "the descriptor limit ($hard) is below $want: lower TUNNELS or raise the hard limit"; exit 1
fi
ulimit -n "$want"

source "$(dirname "$0")/lib.sh"
bench_workdir tunnel-memory
WORK=$work

wait_port() { for _ in $(seq 300); do (echo > /dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.1; done; echo "port $1 did not open"; exit 1; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

BACKEND_PORT=$(free_port)
python3 "$PEERS" backend "$BACKEND_PORT" & pids+=($!)
wait_port "$BACKEND_PORT"

PROXY_PORT=$(free_port)
cat > "$WORK/tarvex.conf" <<CONF
{
    runtime {
        cpu_affinity 0 1 2 3
    }
    tcp {
        listen 127.0.0.1
    }
}
127.0.0.1:$PROXY_PORT {
    http {
        protocols "h1"
    }
    proxy http://127.0.0.1:$BACKEND_PORT
}
CONF
"$TARVEX" run --config "$WORK/tarvex.conf" >"$WORK/tarvex.log" 2>&1 & SERVER=$!; pids+=($SERVER)
wait_port "$PROXY_PORT"

open_tunnels() {  # count fifo
  mkfifo "$2"
  python3 "$PEERS" client "$PROXY_PORT" "$1" <"$2" >"$2.out" & pids+=($!)
  exec {fd}>"$2"
  for _ in $(seq 600); do grep -q ready "$2.out" 2>/dev/null && return 0; sleep 0.1; done
  echo "tunnels did not open"; cat "$2.out"; exit 1
}

open_tunnels "$WARMUP" "$WORK/warm"
sleep 1
before=$(rss_kib "$SERVER")
open_tunnels "$TUNNELS" "$WORK/main"
sleep 1
after=$(rss_kib "$SERVER")
per=$(( (after - before) * 1024 / TUNNELS ))
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "tarvex: $TUNNELS idle tunnels: RSS ${before} KiB -> ${after} KiB, $per bytes ($((per / 1024)) KiB) per tunnel"
