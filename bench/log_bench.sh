#!/usr/bin/env bash
# The cost of access logs, side by side: tarvex without a log, with a text access-log file and
# with a JSON one; nginx with a buffered access log (128k, flushed every 100 ms); h2o with its
# access log. The same workers for every server, wrk over HTTP/1.1 keep-alive on a 1 KB file.
# Prints requests per second, the ratios, and whether every answered request left its line.
#
#   bench/log_bench.sh [workers] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
workers="${1:-2}"
seconds="${2:-30}"
build="${TARVEX_BUILD:-$PWD/build}"
tarvex="$build/bin/tarvex"
for tool in nginx h2o wrk; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done
[ -x "$tarvex" ] || { echo "build the server first: scripts/build release" >&2; exit 2; }

cpus=$(nproc)
server_cpus="0-$((workers - 1))"
client_cpus="$workers-$((cpus - 1))"
[ "$cpus" -gt "$workers" ] || client_cpus="$server_cpus"

work="$(mktemp -d /tmp/tarvex-log-bench-XXXXXX)"
pids=()
cleanup() {
  # Servers started inside $(…) leave their PIDs in files: that subshell cannot add to pids.
  for file in "$work"/*.pid; do [ -f "$file" ] && pids+=("$(cat "$file")"); done
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

site="$work/site"
mkdir -p "$site" "$work/logs"
head -c 1024 /dev/urandom | base64 -w 0 | head -c 1024 > "$site/small.txt"
chmod -R a+rwX "$work"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# One tarvex per case, each with its own port and log.
start_tarvex() {
  local name="$1" log_directive="$2" port
  port="$(free_port)"
  cat > "$work/$name.conf" <<CONF
{
    runtime { cpu_affinity $(seq -s ' ' 0 $((workers - 1))); }
    $log_directive
}
127.0.0.1:$port {
    root "$site";
}
CONF
  "$tarvex" run --config "$work/$name.conf" >"$work/$name.out" 2>&1 &
  echo $! > "$work/$name.pid"
  wait_port "$port"
  echo "$port"
}

plain_port="$(start_tarvex plain "")"
text_port="$(start_tarvex text "log \"$work/logs/tarvex-text.log\";")"
json_port="$(start_tarvex json "log \"$work/logs/tarvex-json.log\" { format json; }")"

nginx_port="$(free_port)"
mkdir -p "$work/nginx"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes $workers;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
    access_log $work/logs/nginx.log combined buffer=128k flush=100ms;
    sendfile on;
    tcp_nopush on;
    open_file_cache max=1000 inactive=60s;
    keepalive_requests 1000000;
    server {
        listen 127.0.0.1:$nginx_port;
        root $site;
    }
}
CONF
taskset -c "$server_cpus" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)

h2o_port="$(free_port)"
cat > "$work/h2o.conf" <<CONF
num-threads: $workers
listen:
  host: 127.0.0.1
  port: $h2o_port
hosts:
  default:
    paths:
      /:
        file.dir: $site
access-log: $work/logs/h2o.log
CONF
taskset -c "$server_cpus" h2o -c "$work/h2o.conf" >"$work/h2o.out" 2>&1 &
pids+=($!)
wait_port "$nginx_port"
wait_port "$h2o_port"

for port in "$plain_port" "$text_port" "$json_port" "$nginx_port" "$h2o_port"; do
  got="$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "http://127.0.0.1:$port/small.txt")"
  [ "$got" = "200 1024" ] || { echo "port $port: got '$got'" >&2; exit 1; }
done
sleep 0.5

lines() { [ -f "$1" ] && wc -l < "$1" || echo 0; }

# One wrk run: "requests/s requests".
measure() {
  taskset -c "$client_cpus" wrk -t "$workers" -c 64 -d "${seconds}s" "http://127.0.0.1:$1/small.txt" |
    awk '/requests in/ {n = $1} /Requests\/sec/ {r = $2} END {print r, n}'
}
ratio() { python3 -c "print(f'{float($1)/float($2):.3f}')"; }

printf '%-26s %12s %12s %14s\n' case requests/s requests "log lines"
declare -A rps
run() {
  local name="$1" port="$2" log="$3" before after out
  before="$(lines "$log")"
  out="$(measure "$port")"
  sleep 1  # the last buffered lines
  after="$(lines "$log")"
  rps[$name]="${out% *}"
  if [ -n "$log" ]; then
    printf '%-26s %12s %12s %14s\n' "$name" "${out% *}" "${out#* }" "$((after - before))"
  else
    printf '%-26s %12s %12s %14s\n' "$name" "${out% *}" "${out#* }" "-"
  fi
}
run "tarvex, no log" "$plain_port" ""
run "tarvex, text log file" "$text_port" "$work/logs/tarvex-text.log"
run "tarvex, json log file" "$json_port" "$work/logs/tarvex-json.log"
run "nginx, buffered log" "$nginx_port" "$work/logs/nginx.log"
run "h2o, access log" "$h2o_port" "$work/logs/h2o.log"

echo
echo "text log / no log:     $(ratio "${rps[tarvex, text log file]}" "${rps[tarvex, no log]}")"
echo "json log / no log:     $(ratio "${rps[tarvex, json log file]}" "${rps[tarvex, no log]}")"
echo "tarvex text / nginx:   $(ratio "${rps[tarvex, text log file]}" "${rps[nginx, buffered log]}")"
echo "tarvex text / h2o:     $(ratio "${rps[tarvex, text log file]}" "${rps[h2o, access log]}")"
echo "tarvex json / h2o:     $(ratio "${rps[tarvex, json log file]}" "${rps[h2o, access log]}")"
grep -h "dropped" "$work"/*.out || true
