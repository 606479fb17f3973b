#!/usr/bin/env bash
# FastCGI throughput, side by side on loopback: tarvex (`fcgi` with `keepalive`) and nginx
# (`fastcgi_pass` to an upstream with keepalive, `fastcgi_keep_conn on`) in front of php-fpm
# (`pm static`, one pool each, alike) on cores of its own, the same worker count for both servers on
# the same cores, wrk on the rest. A kept FastCGI connection holds a php-fpm child, so both
# servers get as many client connections as the pool has children. Rows: a tiny PHP script
# and a 64 KB one; then tarvex's rate for a CGI shell script. Prints requests/s, the ratio and
# each server's CPU time per request (user and system, their ratio, then user time alone).
#
# FPM_SOCKET=unix puts the pool on a Unix socket: over TCP, php-fpm's small writes of a large
# response wait on delayed ACKs (Nagle on its side), which caps both servers alike.
#
# A second, short pass counts each server's system calls per request of the tiny script (and of
# the others STRACE_PATHS names) with `strace -c -f` (all threads of tarvex, nginx's workers);
# strace slows the servers a lot, so only the counts of that pass mean something, not its rates,
# and it changes how a large answer arrives (fewer bytes per read, more writes);
# SYSCALL_COUNTER=perf counts the usual calls with `perf stat` tracepoints instead, at full speed.
#
# BASELINE=path runs another tarvex binary (an older build) beside the first, on the same cores
# with a pool of its own, measured right before it in every row and in the system-call pass;
# its figures and ratios to nginx are printed on rows marked "(old)".
#
# RUNS=n measures the rows n times over, interleaved (old, new, nginx, then again), and ends
# with their means: CPU time per request drifts with what else the machine runs, and a mean of
# interleaved runs holds the ratio steadier than one run does.
#
#   bench/fcgi_bench.sh [build-dir]   (env: WORKERS=2 PHP_CHILDREN=8 DURATION=10 FPM_SOCKET=tcp
#                                      STRACE_DURATION=3, 0 skips the system-call pass
#                                      STRACE_PATHS=/tiny.php, e.g. "/tiny.php /big.php"
#                                      SYSCALL_COUNTER=strace or perf)
#                                      BASELINE=path RUNS=1
set -euo pipefail
source "$(dirname "$0")/lib.sh"

BUILD=${1:-build}
WORKERS=${WORKERS:-2}
PHP_CHILDREN=${PHP_CHILDREN:-8}
CONNECTIONS=${CONNECTIONS:-$PHP_CHILDREN}
DURATION=${DURATION:-10}
RUNS=${RUNS:-1}
FPM_SOCKET=${FPM_SOCKET:-tcp}
SERVER="$BUILD/bin/tarvex"
for tool in wrk nginx php-fpm8.2 python3 curl strace; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/deps installs it)"; exit 1; }
done
[ -x "$SERVER" ] || { echo "missing $SERVER: build first"; exit 1; }

CPUS=$(nproc)
FPM_CORES=$(( PHP_CHILDREN < CPUS - WORKERS - 2 ? PHP_CHILDREN : CPUS - WORKERS - 2 ))
[ "$FPM_CORES" -ge 1 ] || FPM_CORES=1
SERVER_CPUS="0-$((WORKERS - 1))"
FPM_CPUS="$WORKERS-$((WORKERS + FPM_CORES - 1))"
CLIENT_CPUS="$((WORKERS + FPM_CORES))-$((CPUS - 1))"
[ "$CPUS" -gt $((WORKERS + FPM_CORES)) ] || CLIENT_CPUS="0-$((CPUS - 1))"
AFFINITY=$(seq -s ' ' 0 $((WORKERS - 1)))

WORK=$(mktemp -d)
[ -z "${KEEP:-}" ] || echo "work folder: $WORK" >&2
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT

port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (echo > /dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.1; done; echo "port $1 did not open"; tail -n 5 "$WORK"/*.log "$WORK"/*/error.log 2>/dev/null; exit 1; }

FPM=$(port); FPM2=$(port); FPM3=$(port); T=$(port); N=$(port); C=$(port); O=$(port)
if [ "$FPM_SOCKET" = unix ]; then
  T_LISTEN="$WORK/fpm-tarvex.sock"; FPM_TARVEX="unix://$T_LISTEN"
  N_LISTEN="$WORK/fpm-nginx.sock"; FPM_NGINX="unix:$N_LISTEN"
  O_LISTEN="$WORK/fpm-old.sock"; FPM_OLD="unix://$O_LISTEN"
else
  T_LISTEN="127.0.0.1:$FPM"; FPM_TARVEX="tcp://$T_LISTEN"
  N_LISTEN="127.0.0.1:$FPM2"; FPM_NGINX="$N_LISTEN"
  O_LISTEN="127.0.0.1:$FPM3"; FPM_OLD="tcp://$O_LISTEN"
fi
if [ -n "${BASELINE:-}" ]; then
  [ -x "$BASELINE" ] || { echo "missing $BASELINE"; exit 1; }
fi
mkdir -p "$WORK/www/cgi-bin"
echo '<?php echo "Hello, world\n";' > "$WORK/www/tiny.php"
echo '<?php echo str_repeat("x", 65536);' > "$WORK/www/big.php"
printf '#!/bin/sh\nprintf "Content-Type: text/plain\\n\\nHello, world\\n"\n' > "$WORK/www/cgi-bin/hello.sh"
chmod +x "$WORK/www/cgi-bin/hello.sh"

# Two pools of one php-fpm master, alike in everything: an idle server's kept connections hold
# children of its pool, which would starve the other server's run.
pool() {
  cat <<CONF
[$1]
listen = $2
listen.backlog = 4096
; nginx's workers run as another user
listen.mode = 0666
pm = static
pm.max_children = $PHP_CHILDREN
pm.max_requests = 0
CONF
}
{ printf '[global]\nerror_log = %s\ndaemonize = no\n' "$WORK/fpm.log"
  pool tarvex "$T_LISTEN"; pool nginx "$N_LISTEN"
  [ -z "${BASELINE:-}" ] || pool old "$O_LISTEN"; } > "$WORK/fpm.conf"
taskset -c "$FPM_CPUS" php-fpm8.2 -F -y "$WORK/fpm.conf" -R > /dev/null 2>&1 & PIDS+=($!)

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
    root "$WORK/www"
    fcgi {
        backend "$FPM_TARVEX"
        pass false
        extension ".php"
        keepalive
        limit $PHP_CHILDREN
    }
}
127.0.0.1:$C {
    root "$WORK/www"
    cgi
}
CONF
"$SERVER" run --config "$WORK/tarvex.conf" > "$WORK/tarvex.log" 2>&1 & TPID=$!; PIDS+=($TPID)
OPID=
if [ -n "${BASELINE:-}" ]; then
  # The same site on its own port and pool, without the CGI host.
  sed -e "s|127.0.0.1:$T {|127.0.0.1:$O {|" -e "s|$FPM_TARVEX|$FPM_OLD|" \
    -e "/^127.0.0.1:$C {/,/^}/d" "$WORK/tarvex.conf" > "$WORK/old.conf"
  "$BASELINE" run --config "$WORK/old.conf" > "$WORK/old.log" 2>&1 & OPID=$!; PIDS+=($OPID)
fi

mkdir -p "$WORK/nginx"
cat > "$WORK/nginx/nginx.conf" <<CONF
user root root; worker_processes $WORKERS; daemon off; pid $WORK/nginx/nginx.pid; error_log $WORK/nginx/error.log;
events { worker_connections 20000; }
http { access_log off; client_body_temp_path $WORK; proxy_temp_path $WORK; fastcgi_temp_path $WORK; uwsgi_temp_path $WORK; scgi_temp_path $WORK;
  keepalive_requests 1000000;
  upstream fpm { server $FPM_NGINX; keepalive $PHP_CHILDREN; }
  server { listen 127.0.0.1:$N backlog=4096; root $WORK/www;
           location ~ \.php\$ { include /etc/nginx/fastcgi_params;
             fastcgi_param SCRIPT_FILENAME \$document_root\$fastcgi_script_name;
             fastcgi_pass fpm; fastcgi_keep_conn on; } } }
CONF
taskset -c "$SERVER_CPUS" nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" 2> "$WORK/nginx.log" & NPID=$!; PIDS+=($NPID)

OLD_PORT=; [ -z "$OPID" ] || OLD_PORT=$O
for p in $T $N $C $OLD_PORT; do wait_port "$p"; done
for p in $T $N $OLD_PORT; do
  for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$p/tiny.php" && break; sleep 0.1; done
done

# CPU time (clock ticks: utime + stime, then utime alone, of all its threads) of a process and
# its children. The fields are counted after the ")" that ends the command name, which may hold
# spaces.
ticks() {
  local total=0 user=0 p stat
  for p in "$@" $(pgrep -P "$1" 2>/dev/null || true); do
    stat=$(cat "/proc/$p/stat" 2>/dev/null) || continue
    stat=${stat##*) }
    read -r t u <<<"$(echo "$stat" | awk '{print $12 + $13, $12}')"
    total=$((total + t)); user=$((user + u))
  done
  echo "$total $user"
}
HZ=$(getconf CLK_TCK)
# requests/s, CPU microseconds per request, non-2xx answers and user-space CPU microseconds per
# request of one wrk run against port $1, server pid $2.
run() {
  local before after out
  read -r before before_user <<<"$(ticks "$2")"
  out=$(taskset -c "$CLIENT_CPUS" wrk -t 2 -c "$CONNECTIONS" -d "${DURATION}s" "http://127.0.0.1:$1$3")
  read -r after after_user <<<"$(ticks "$2")"
  echo "$out" | awk -v t=$((after - before)) -v u=$((after_user - before_user)) -v hz="$HZ" \
    '/requests in/ {n=$1} /Requests\/sec/ {r=$2} /Non-2xx/ {bad=$5} END {printf "%s %.1f %s %.1f\n", r, (n > 0 ? t * 1e6 / hz / n : 0), (bad ? bad : 0), (n > 0 ? u * 1e6 / hz / n : 0)}'
}

for path in /tiny.php /big.php; do
  for p in $T $N $OLD_PORT; do wrk -t 1 -c 2 -d 1s "http://127.0.0.1:$p$path" > /dev/null; done
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
printf '%-28s %10s %10s %7s %12s %12s %9s %11s %10s\n' "workers=$WORKERS php=$PHP_CHILDREN c=$CONNECTIONS $FPM_SOCKET" tarvex nginx ratio "tarvex us/req" "nginx us/req" "cpu ratio" "tarvex user" "nginx user"
row() {  # label, then rate, nginx rate, us/req, nginx us/req, user us/req, nginx user us/req
  printf '%-28s %10.0f %10.0f %7s %12s %12s %9s %11s %10s\n' "$1" "$2" "$3" "$(ratio "$2" "$3")" \
    "$4" "$5" "$(ratio "$4" "$5")" "$6" "$7"
}
# Sums over the runs, by "server path figure".
declare -A SUM
add() { SUM[$1]=$(awk -v a="${SUM[$1]:-0}" -v b="$2" 'BEGIN { print a + b }'); }
mean() { awk -v a="${SUM[$1]:-0}" -v n="$RUNS" 'BEGIN { printf "%.1f", a / n }'; }
for run_index in $(seq "$RUNS"); do
  [ "$RUNS" = 1 ] || echo "run $run_index of $RUNS"
  for path in /tiny.php /big.php; do
    [ -z "$OPID" ] || read -r OR OC OB OU <<<"$(run "$O" "$OPID" "$path")"
    read -r TR TC TB TU <<<"$(run "$T" "$TPID" "$path")"
    read -r NR NC NB NU <<<"$(run "$N" "$NPID" "$path")"
    [ "$TB" = 0 ] && [ "$NB" = 0 ] || echo "non-2xx answers: tarvex $TB, nginx $NB"
    [ -z "$OPID" ] || [ "$OB" = 0 ] || echo "non-2xx answers: old tarvex $OB"
    [ -z "$OPID" ] || row "$path (old) req/s" "$OR" "$NR" "$OC" "$NC" "$OU" "$NU"
    row "$path req/s" "$TR" "$NR" "$TC" "$NC" "$TU" "$NU"
    for figure in R C U; do
      [ -z "$OPID" ] || { v="O$figure"; add "old $path $figure" "${!v}"; }
      v="T$figure"; add "new $path $figure" "${!v}"
      v="N$figure"; add "nginx $path $figure" "${!v}"
    done
  done
done
if [ "$RUNS" != 1 ]; then
  echo "means of $RUNS runs"
  for path in /tiny.php /big.php; do
    [ -z "$OPID" ] || row "$path (old) mean" "$(mean "old $path R")" "$(mean "nginx $path R")" \
      "$(mean "old $path C")" "$(mean "nginx $path C")" "$(mean "old $path U")" "$(mean "nginx $path U")"
    row "$path mean" "$(mean "new $path R")" "$(mean "nginx $path R")" \
      "$(mean "new $path C")" "$(mean "nginx $path C")" "$(mean "new $path U")" "$(mean "nginx $path U")"
  done
fi
read -r CR CC CB CU <<<"$(run "$C" "$TPID" /cgi-bin/hello.sh)"
printf '%-28s %10.0f %10s %7s %12s %12s %9s %11s %10s\n' "CGI shell script req/s" "$CR" "-" "-" "$CC" "-" "-" "$CU" "-"

# System calls per request of each of STRACE_PATHS, one server at a time.
STRACE_DURATION=${STRACE_DURATION:-3}
STRACE_PATHS=${STRACE_PATHS:-/tiny.php}
syscalls() {  # name port path pid...
  local name=$1 port=$2 path=$3
  shift 3
  local args=() p
  for p in "$@"; do args+=(-p "$p"); done
  if [ "${SYSCALL_COUNTER:-strace}" = perf ]; then
    local events=() call
    for call in $PERF_CALLS; do events+=(-e "syscalls:sys_enter_$call"); done
    local list
    list=$(IFS=,; echo "$*")
    perf stat -x, -o "$WORK/$name.perf" "${events[@]}" -p "$list" 2>/dev/null & local tracer=$!
  else
    strace -c -f -o "$WORK/$name.strace" "${args[@]}" 2>/dev/null & local tracer=$!
  fi
  sleep 1
  local requests
  requests=$(taskset -c "$CLIENT_CPUS" wrk -t 2 -c "$CONNECTIONS" -d "${STRACE_DURATION}s" \
    "http://127.0.0.1:$port$path" | awk '/requests in/ { print $1 }')
  kill -INT "$tracer"
  wait "$tracer" 2>/dev/null || true
  if [ "${SYSCALL_COUNTER:-strace}" = perf ]; then
    echo "$name system calls per $path request ($requests requests, counted by perf):"
    awk -F, -v n="$requests" '$3 ~ /^syscalls:sys_enter_/ && $1 ~ /^[0-9]+$/ {
        name = substr($3, 20); total += $1
        if ($1 / n >= 0.01) printf "  %-16s %6.2f\n", name, $1 / n }
      END { printf "  %-16s %6.2f\n", "all of these", total / n }' "$WORK/$name.perf"
  else
    echo "$name system calls per $path request ($requests requests under strace):"
    strace_per_request "$WORK/$name.strace" "$requests"
  fi
}
# The calls perf counts: every call either server makes per request (see the strace pass).
PERF_CALLS="epoll_wait recvfrom recvmsg read readv sendto sendmsg write writev getsockopt ioctl
  timerfd_settime accept4 close"
if [ "$STRACE_DURATION" != 0 ]; then
  for path in $STRACE_PATHS; do
    [ -z "$OPID" ] || syscalls "old tarvex" "$O" "$path" "$OPID"
    syscalls tarvex "$T" "$path" "$TPID"
    syscalls nginx "$N" "$path" $(pgrep -P "$NPID")
  done
fi
