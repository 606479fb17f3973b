#!/usr/bin/env bash
# Forwarded authentication side by side: tarvex with auth_to in front of a 1 KB static file,
# and nginx with auth_request (upstream keepalive) in front of the same file. Both ask the same
# authentication backend, an nginx location answering 204, on its own cores. wrk measures
# HTTP/1.1 keep-alive; prints requests per second and the ratio of tarvex to nginx.
#
#   bench/fauth_bench.sh [workers] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
workers="${1:-2}"
seconds="${2:-10}"
build="${TARVEX_BUILD:-$PWD/build}"
tarvex="$build/bin/tarvex"
for tool in nginx wrk; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done
[ -x "$tarvex" ] || { echo "build the server first: scripts/build release" >&2; exit 2; }

# The servers under test get cores 0 .. workers-1, the backend the next `workers` cores, wrk
# the rest.
cpus=$(nproc)
server_cpus="0-$((workers - 1))"
backend_cpus="$workers-$((2 * workers - 1))"
client_cpus="$((2 * workers))-$((cpus - 1))"
[ "$cpus" -gt $((2 * workers)) ] || { backend_cpus="$server_cpus"; client_cpus="$server_cpus"; }

source bench/lib.sh
bench_workdir fauth-bench

site="$work/site"
mkdir -p "$site"
head -c 1024 /dev/urandom | base64 -w 0 | head -c 1024 > "$site/small.txt"
chmod -R a+rX "$work"

ports=()
for _ in 1 2 3; do
  p="$(free_port)"
  while [[ " ${ports[*]} " == *" $p "* ]]; do p="$(free_port)"; done
  ports+=("$p")
done
backend_port="${ports[0]}" tarvex_port="${ports[1]}" nginx_port="${ports[2]}"

nginx_conf() {  # name, body
  mkdir -p "$work/$1"
  cat > "$work/$1/nginx.conf" <<CONF
worker_processes $workers;
pid $work/$1/nginx.pid;
error_log $work/$1/error.log;
events { worker_connections 4096; }
http {
    access_log off;
    sendfile on;
    open_file_cache max=1000 inactive=60s;
    keepalive_requests 1000000;
    $2
}
CONF
}

nginx_conf backend "server { listen 127.0.0.1:$backend_port; location / { return 204; } }"
taskset -c "$backend_cpus" nginx -p "$work/backend" -c "$work/backend/nginx.conf" -g 'daemon off;' &
pids+=($!)

cat > "$work/tarvex.conf" <<CONF
{
    runtime {
        cpu_affinity $(seq -s ' ' 0 $((workers - 1)))
    }
    tcp {
        listen 127.0.0.1
    }
}
127.0.0.1:$tarvex_port {
    root "$site"
    compressed false
    auth_to "http://127.0.0.1:$backend_port/auth"
}
CONF
"$tarvex" run --config "$work/tarvex.conf" >"$work/tarvex.log" 2>&1 &
pids+=($!)

nginx_conf front "
    upstream auth { server 127.0.0.1:$backend_port; keepalive 64; }
    server {
        listen 127.0.0.1:$nginx_port;
        root $site;
        location / { auth_request /_auth; }
        location = /_auth {
            internal;
            proxy_pass http://auth/auth;
            proxy_http_version 1.1;
            proxy_set_header Connection \"\";
            proxy_pass_request_body off;
            proxy_set_header Content-Length \"\";
        }
    }"
taskset -c "$server_cpus" nginx -p "$work/front" -c "$work/front/nginx.conf" -g 'daemon off;' &
pids+=($!)

for port in "$backend_port" "$tarvex_port" "$nginx_port"; do wait_port "$port"; done
for port in "$tarvex_port" "$nginx_port"; do
  got="$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "http://127.0.0.1:$port/small.txt")"
  [ "$got" = "200 1024" ] || { echo "port $port: got '$got'" >&2; exit 1; }
done

measure() {
  taskset -c "$client_cpus" wrk -t "$workers" -c 64 -d "${seconds}s" "$1" | awk '/Requests\/sec/ {print $2}'
}
t="$(measure "http://127.0.0.1:$tarvex_port/small.txt")"
n="$(measure "http://127.0.0.1:$nginx_port/small.txt")"
printf '%-28s %12s %12s %10s\n' case tarvex nginx ratio
printf '%-28s %12s %12s %10s\n' "auth_to + 1 KB static" "$t" "$n" "$(python3 -c "print(f'{$t/$n:.2f}')")"
