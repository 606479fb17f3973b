#!/usr/bin/env bash
# Header and body modules side by side with nginx, same worker count, same files, on loopback:
# gzip and Brotli of a 100 KB HTML page (nginx gzip_comp_level 4, the Brotli filter at
# quality 4), zstd on its own, body replacement against sub_filter, and 20 header rules plus
# CORS against add_header on a 1 KB file. wrk measures HTTP/1.1 keep-alive; prints requests per
# second and the ratio of tarvex to nginx. Then the resident memory of 1000 compressed
# responses in flight at once, per coding.
#
#   bench/header_body_bench.sh [workers] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
workers="${1:-2}"
seconds="${2:-10}"
build="${TARVEX_BUILD:-$PWD/build}"
tarvex="$build/bin/tarvex"
for tool in nginx wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done
brotli_module=/usr/lib/nginx/modules/ngx_http_brotli_filter_module.so
[ -f "$brotli_module" ] || { echo "missing $brotli_module (scripts/deps)" >&2; exit 2; }
[ -x "$tarvex" ] || { echo "build the server first: scripts/build release" >&2; exit 2; }

cpus=$(nproc)
server_cpus="0-$((workers - 1))"
client_cpus="$workers-$((cpus - 1))"
[ "$cpus" -gt "$workers" ] || client_cpus="$server_cpus"

source bench/lib.sh
bench_workdir header-body-bench

site="$work/site"
mkdir -p "$site"
python3 - "$site" <<'PY'
import random, sys
words = ("the quick brown fox jumps over lazy dog hello world tarvex server page content "
         "header body module stream chunk").split()
r = random.Random(1)
out = ["<!doctype html><html><head><title>bench</title></head><body>"]
size = 0
while size < 100_000:
    p = "<p>" + " ".join(r.choice(words) for _ in range(r.randint(8, 30))) + "</p>\n"
    out.append(p)
    size += len(p)
out.append("</body></html>\n")
open(sys.argv[1] + "/page.html", "w").write("".join(out))
# Text that compresses little: many coded bytes per response, for the memory run.
open(sys.argv[1] + "/stream.html", "w").write(
    "".join(r.choice("abcdefghijklmnopqrstuvwxyz0123456789") for _ in range(8_000_000)))
open(sys.argv[1] + "/small.html", "w").write("<p>" + "x" * 1017 + "</p>")
PY
chmod -R a+rX "$work"

ports=()
new_port() {
  local p
  while true; do
    p="$(free_port)"
    [[ " ${ports[*]} " == *" $p "* ]] || break
  done
  ports+=("$p")
  echo "$p"
}

t_compress="$(new_port)"; t_replace="$(new_port)"; t_headers="$(new_port)"
n_gzip="$(new_port)"; n_brotli="$(new_port)"; n_replace="$(new_port)"; n_headers="$(new_port)"

tarvex_rules=""
nginx_rules=""
for i in $(seq 1 20); do
  tarvex_rules+="    header X-Bench-$i \"value-$i\""$'\n'
  nginx_rules+="        add_header X-Bench-$i \"value-$i\";"$'\n'
done

cat > "$work/tarvex.conf" <<CONF
{
    runtime {
        cpu_affinity $(seq -s ' ' 0 $((workers - 1)))
    }
    tcp {
        listen 127.0.0.1
    }
}
127.0.0.1:$t_compress {
    root "$site"
    compressed false
    etag false
    dynamic_compressed
}
127.0.0.1:$t_replace {
    root "$site"
    compressed false
    etag false
    replace "hello" "HOWDY"
}
127.0.0.1:$t_headers {
    root "$site"
    compressed false
    etag false
$tarvex_rules
    cors {
        origins "https://app.example"
        methods GET POST
    }
}
CONF
"$tarvex" run --config "$work/tarvex.conf" >"$work/tarvex.log" 2>&1 &
pids+=($!)
tarvex_pid=$!

mkdir -p "$work/nginx"
cat > "$work/nginx/nginx.conf" <<CONF
load_module $brotli_module;
worker_processes $workers;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
    access_log off;
    sendfile on;
    etag off;
    open_file_cache max=1000 inactive=60s;
    keepalive_requests 1000000;
    types { text/html html; }
    server {
        listen 127.0.0.1:$n_gzip;
        root $site;
        gzip on;
        gzip_comp_level 4;
        gzip_min_length 0;
    }
    server {
        listen 127.0.0.1:$n_brotli;
        root $site;
        brotli on;
        brotli_comp_level 4;
        brotli_window 128k;
        brotli_min_length 0;
    }
    server {
        listen 127.0.0.1:$n_replace;
        root $site;
        # With sendfile, sub_filter answers a hundred times slower: not a fair peer.
        sendfile off;
        sub_filter "hello" "HOWDY";
        sub_filter_once off;
    }
    server {
        listen 127.0.0.1:$n_headers;
        root $site;
        location / {
$nginx_rules
            add_header Vary Origin;
            add_header Access-Control-Allow-Origin "https://app.example";
            add_header Access-Control-Allow-Methods "GET, POST";
        }
    }
}
CONF
taskset -c "$server_cpus" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
nginx_pid=$!

for p in "$t_compress" "$t_replace" "$t_headers" "$n_gzip" "$n_brotli" "$n_replace" "$n_headers"; do
  wait_port "$p"
done

# A peer that answers wrongly would look fast: check each answers as meant.
check() {
  local url="$1" accept="$2" want="$3" got
  got="$(curl -s -D - -o /dev/null -H "Accept-Encoding: $accept" -H "Origin: https://app.example" "$url" | tr -d '\r' | grep -ci "^$want" || true)"
  [ "$got" -ge 1 ] || { echo "$url: no '$want' in the answer" >&2; exit 1; }
}
check "http://127.0.0.1:$t_compress/page.html" gzip "content-encoding: gzip"
check "http://127.0.0.1:$t_compress/page.html" br "content-encoding: br"
check "http://127.0.0.1:$t_compress/page.html" zstd "content-encoding: zstd"
check "http://127.0.0.1:$n_gzip/page.html" gzip "content-encoding: gzip"
check "http://127.0.0.1:$n_brotli/page.html" br "content-encoding: br"
check "http://127.0.0.1:$t_headers/small.html" identity "x-bench-20: value-20"
check "http://127.0.0.1:$n_headers/small.html" identity "x-bench-20: value-20"
check "http://127.0.0.1:$t_headers/small.html" identity "access-control-allow-origin"
for p in "$t_replace" "$n_replace"; do
  n="$(curl -s "http://127.0.0.1:$p/page.html" | grep -o HOWDY | wc -l)"
  [ "$n" -gt 100 ] || { echo "port $p: replacement not made" >&2; exit 1; }
done

measure() {
  local url="$1"; shift
  taskset -c "$client_cpus" wrk -t "$workers" -c 64 -d "${seconds}s" "$@" "$url" |
    awk '/Requests\/sec/ {print $2}'
}
ratio() { python3 -c "print(f'{float($1)/float($2):.2f}')"; }
row() { printf '%-28s %12s %12s %10s\n' "$1" "$2" "$3" "$4"; }

row case tarvex nginx ratio
t="$(measure "http://127.0.0.1:$t_compress/page.html" -H "Accept-Encoding: gzip")"
n="$(measure "http://127.0.0.1:$n_gzip/page.html" -H "Accept-Encoding: gzip")"
row "gzip 100 KB html" "$t" "$n" "$(ratio "$t" "$n")"
t="$(measure "http://127.0.0.1:$t_compress/page.html" -H "Accept-Encoding: br")"
n="$(measure "http://127.0.0.1:$n_brotli/page.html" -H "Accept-Encoding: br")"
row "brotli 100 KB html" "$t" "$n" "$(ratio "$t" "$n")"
t="$(measure "http://127.0.0.1:$t_compress/page.html" -H "Accept-Encoding: zstd")"
row "zstd 100 KB html" "$t" "-" "-"
t="$(measure "http://127.0.0.1:$t_replace/page.html")"
n="$(measure "http://127.0.0.1:$n_replace/page.html")"
row "replace 100 KB html" "$t" "$n" "$(ratio "$t" "$n")"
t="$(measure "http://127.0.0.1:$t_headers/small.html" -H "Origin: https://app.example")"
n="$(measure "http://127.0.0.1:$n_headers/small.html" -H "Origin: https://app.example")"
row "20 header rules + cors 1 KB" "$t" "$n" "$(ratio "$t" "$n")"

# Memory: 1000 responses of a large, poorly compressible file held open at once (the client
# reads the head and a little of the body, then stops reading), per coding, each against a
# fresh server; identity (the file sent as it is) is the baseline without a coder.
t_memory="$(new_port)"
cat > "$work/memory.conf" <<CONF
{
    runtime {
        cpu_affinity $(seq -s ' ' 0 $((workers - 1)))
    }
    tcp {
        listen 127.0.0.1
    }
}
127.0.0.1:$t_memory {
    root "$site"
    compressed false
    dynamic_compressed
}
CONF
echo
printf '%-10s %14s %14s %16s\n' coding "rss idle" "rss held" "per stream"
for coding in identity gzip br zstd deflate; do
  "$tarvex" run --config "$work/memory.conf" >"$work/memory.log" 2>&1 &
  memory_pid=$!
  pids+=("$memory_pid")
  wait_port "$t_memory"
  curl -s -o /dev/null -H "Accept-Encoding: $coding" "http://127.0.0.1:$t_memory/stream.html"
  before="$(awk '/^VmRSS/ {print $2}' "/proc/$memory_pid/status")"
  held="$(python3 - "$t_memory" "$coding" "$memory_pid" <<'PY'
import socket, sys, time
port, coding, pid = int(sys.argv[1]), sys.argv[2], sys.argv[3]
conns = []
for _ in range(1000):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall(f"GET /stream.html HTTP/1.1\r\nHost: x\r\nAccept-Encoding: {coding}\r\n\r\n".encode())
    conns.append(s)
for s in conns:
    s.recv(4096)
time.sleep(2)
print([l for l in open(f"/proc/{pid}/status") if l.startswith("VmRSS")][0].split()[1])
for s in conns:
    s.close()
PY
)"
  printf '%-10s %11s KB %11s KB %13s KB\n' "$coding" "$before" "$held" "$(( (held - before) / 1000 ))"
  kill "$memory_pid"
  wait "$memory_pid" 2>/dev/null || true
done
