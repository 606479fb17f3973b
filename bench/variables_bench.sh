#!/usr/bin/env bash
# Request variables side by side: tarvex and nginx answer the same small file behind 10 maps
# (50 rules each: exact, wildcard and regular-expression rules), 10 regex tests of the path
# (tarvex `set_var`, nginx `map` with one regex) and a two-variant split by client address
# (tarvex `canary`, nginx `split_clients`). A response header shows every value, so that both
# servers compute all of them (nginx evaluates variables only when used). Same worker count,
# wrk over HTTP/1.1 keep-alive, one run; prints requests per second and the ratio.
#
#   bench/variables_bench.sh [workers] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
workers="${1:-2}"
seconds="${2:-10}"
build="${TARVEX_BUILD:-$PWD/build}"
tarvex="$build/bin/tarvex"
for tool in nginx wrk python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done
[ -x "$tarvex" ] || { echo "build the server first: scripts/build release" >&2; exit 2; }

cpus=$(nproc)
server_cpus="0-$((workers - 1))"
client_cpus="$workers-$((cpus - 1))"
[ "$cpus" -gt "$workers" ] || client_cpus="$server_cpus"

source bench/lib.sh
bench_workdir variables-bench


# The request hits the last regex rule of the first map; every other map falls through all of
# its rules to the default, the costliest path.
target="/r0/15/42"
site="$work/site"
mkdir -p "$site/r0/15"
printf 'Hello, world\n' > "$site/r0/15/42"
chmod -R a+rX "$work"

tarvex_port="$(free_port)"
nginx_port="$(free_port)"
while [ "$nginx_port" = "$tarvex_port" ]; do nginx_port="$(free_port)"; done

python3 - "$work" "$site" "$workers" "$tarvex_port" "$nginx_port" <<'PY'
import sys
work, site, workers, tarvex_port, nginx_port = sys.argv[1:]
workers = int(workers)
maps, tests = 10, 10

t = ["{", "    runtime {", "        cpu_affinity " + " ".join(map(str, range(workers))), "    }",
     "    tcp {", "        listen 127.0.0.1", "    }", "}",
     f"127.0.0.1:{tarvex_port} {{", f'    root "{site}"', "    compressed false",
     "    etag false", "    canary split {", "        variant a 1", "        variant b 1", "    }"]
n = []
for i in range(maps):
    t.append(f"    map request.uri.path m{i} {{")
    n.append(f"    map $uri $m{i} {{")
    n.append("        default none;")
    for j in range(17):
        t.append(f'        exact "/e{i}/{j}" e{j}')
        n.append(f'        "/e{i}/{j}" e{j};')
    for j in range(17):
        t.append(f'        exact "/w{i}/{j}/*" w{j}')
        n.append(f'        "~^/w{i}/{j}/.*$" w{j};')
    for j in range(16):
        t.append(f'        regex "^/r{i}/{j}/(\\\\d+)$" "r{j}-$1"')
        n.append(f'        "~^/r{i}/{j}/(\\d+)$" r{j}-$1;')
    t.append("        default none")
    t.append("    }")
    n.append("    }")
for k in range(tests):
    t.append(f'    set_var request.uri.path "^/r{k}/" s{k}')
    n.append(f'    map $uri $s{k} {{ default ""; "~^/r{k}/" 1; }}')
shown = "|".join(f"{{{{m{i}}}}}" for i in range(maps)) + "|" + \
    "|".join(f"{{{{s{k}}}}}" for k in range(tests)) + "|{{canary.variant}}"
t.append(f'    header x-v "{shown}"')
t.append("}")
open(f"{work}/tarvex.conf", "w").write("\n".join(t) + "\n")

n_shown = "|".join(f"$m{i}" for i in range(maps)) + "|" + \
    "|".join(f"$s{k}" for k in range(tests)) + "|$variant"
# nginx compiles its regular expressions to machine code only when asked.
nginx = [f"worker_processes {workers};", "pcre_jit on;", f"pid {work}/nginx/nginx.pid;",
         f"error_log {work}/nginx/error.log;", "events { worker_connections 4096; }", "http {",
         "    access_log off;", "    sendfile on;", "    etag off;",
         "    open_file_cache max=1000 inactive=60s;", "    keepalive_requests 1000000;",
         '    split_clients "${remote_addr}" $variant { 50% a; * b; }'] + n + [
         "    server {", f"        listen 127.0.0.1:{nginx_port};", f"        root {site};",
         f'        add_header x-v "{n_shown}";', "    }", "}"]
import os
os.makedirs(f"{work}/nginx", exist_ok=True)
open(f"{work}/nginx/nginx.conf", "w").write("\n".join(nginx) + "\n")
PY

"$tarvex" validate --config "$work/tarvex.conf" | grep -q "All good" ||
  { "$tarvex" validate --config "$work/tarvex.conf"; exit 1; }
"$tarvex" run --config "$work/tarvex.conf" >"$work/tarvex.log" 2>&1 &
pids+=($!)
taskset -c "$server_cpus" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
wait_port "$tarvex_port"
wait_port "$nginx_port"

# Both must answer the file with the same values, or the comparison means nothing (a variable
# that no rule set shows as its placeholder in tarvex and as nothing in nginx).
maps_shown="r15-42|none|none|none|none|none|none|none|none|none|1"
check() {
  local port=$1 want=$2 shown
  shown="$(curl -s -D - -o /dev/null "http://127.0.0.1:$port$target" | tr -d '\r' |
    awk -F': ' 'tolower($1) == "x-v" {print $2}')"
  case "$shown" in
    "$want"a | "$want"b) ;;
    *) echo "port $port shows '$shown'" >&2; exit 1 ;;
  esac
}
check "$tarvex_port" "$maps_shown|$(for k in $(seq 1 9); do printf '{{s%d}}|' "$k"; done)"
check "$nginx_port" "$maps_shown||||||||||"

run() {
  taskset -c "$client_cpus" wrk -t "$workers" -c 100 -d "${seconds}s" "http://127.0.0.1:$1$target" |
    awk '/Requests\/sec/ {print $2}'
}
for port in "$tarvex_port" "$nginx_port"; do
  taskset -c "$client_cpus" wrk -t 1 -c 4 -d 1s "http://127.0.0.1:$port$target" >/dev/null
done
t=$(run "$tarvex_port")
n=$(run "$nginx_port")
ratio=$(awk -v a="$t" -v b="$n" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')
printf '%-40s %12s %12s %14s\n' "workers=$workers c=100 ${seconds}s" tarvex nginx "tarvex/nginx"
printf '%-40s %12.0f %12.0f %14s\n' "10 maps, 10 set_var, canary (req/s)" "$t" "$n" "$ratio"
