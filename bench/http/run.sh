#!/bin/bash
# The runtime's HTTP server beside nginx, loopback only, bounded in time
# (about two minutes with the default 10-second runs):
#
#   bench/http/run.sh <build>/bench/http/http_hello_server [seconds]
#
# 1. Both servers answer every request with the 5 bytes "hello"; wrk loads
#    each with 64 connections (8 wrk threads), every request on a new
#    connection ("Connection: close"), in three alternating rounds. Prints
#    requests/s and p99 latency of every round, and the ratio of the best.
# 2. The runtime server's resident memory before and after 1,000,000 more
#    requests.
# 3. 200 slow clients hold connections open while a normal client keeps
#    asking the runtime server for the page.
#
# nginx runs from a private configuration in a temporary folder as a child
# of this script (no daemon, no system service) and is stopped at the end.
set -eu

server=${1:?usage: run.sh PATH/TO/http_hello_server [seconds]}
secs=${2:-10}
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_port() {
    for _ in $(seq 200); do
        if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $1), 1).close()" 2>/dev/null; then
            return 0
        fi
        sleep 0.05
    done
    echo "nothing listens on port $1" >&2
    return 1
}

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# load URL SECONDS: sets rps, p99 (ms), count and errors from one wrk run.
load() {
    local out
    out=$(wrk -t 8 -c 64 -d "${2}s" -H "Connection: close" --latency "$1")
    rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
    count=$(awk '/requests in/ {print $1}' <<<"$out")
    errors=$(awk '/Socket errors:/ {print $0}' <<<"$out")
    p99=$(awk '$1 == "99%" {v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
              f = (u == "us") ? 0.001 : (u == "s") ? 1000 : 1; printf "%.2f", v * f}' <<<"$out")
}

qport=$(free_port)
nport=$(free_port)

"$server" "$qport" 2>"$tmp/qo.log" &
qpid=$!
pids+=("$qpid")

mkdir -p "$tmp/nginx"
cat >"$tmp/nginx/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $tmp/nginx/body;
    proxy_temp_path $tmp/nginx/proxy;
    fastcgi_temp_path $tmp/nginx/fastcgi;
    uwsgi_temp_path $tmp/nginx/uwsgi;
    scgi_temp_path $tmp/nginx/scgi;
    server {
        listen 127.0.0.1:$nport;
        location / {
            default_type text/plain;
            return 200 "hello";
        }
    }
}
EOF
nginx -e "$tmp/nginx/error.log" -p "$tmp/nginx/" -c "$tmp/nginx/nginx.conf" &
pids+=("$!")

wait_port "$qport"
wait_port "$nport"
rss_start=$(rss_kb "$qpid")

echo "== $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== hello, 64 connections, Connection: close, ${secs}s per run (wrk -t 8)"
load "http://127.0.0.1:$qport/" 2  # warm-up of both
load "http://127.0.0.1:$nport/" 2
rss_warm=$(rss_kb "$qpid")
qo_best=0 ng_best=0
for round in 1 2 3; do
    load "http://127.0.0.1:$qport/" "$secs"
    printf "round %d  qo_runtime  %10.0f req/s  p99 %7s ms  %s\n" "$round" "$rps" "$p99" "$errors"
    awk -v a="$rps" -v b="$qo_best" 'BEGIN {exit !(a > b)}' && { qo_best=$rps; qo_p99=$p99; }
    load "http://127.0.0.1:$nport/" "$secs"
    printf "round %d  nginx       %10.0f req/s  p99 %7s ms  %s\n" "$round" "$rps" "$p99" "$errors"
    awk -v a="$rps" -v b="$ng_best" 'BEGIN {exit !(a > b)}' && { ng_best=$rps; ng_p99=$p99; }
done
awk -v q="$qo_best" -v n="$ng_best" -v qp="$qo_p99" -v np="$ng_p99" 'BEGIN {
    printf "best      qo_runtime %.0f req/s (p99 %s ms), nginx %.0f req/s (p99 %s ms)\n", q, qp, n, np
    printf "ratio     qo_runtime / nginx = %.2fx\n", q / n }'

echo "== resident memory of the runtime server"
rss_before=$(rss_kb "$qpid")
total=0
give_up=$((SECONDS + 180))
while [ "$total" -lt 1000000 ] && [ "$SECONDS" -lt "$give_up" ]; do
    load "http://127.0.0.1:$qport/" 5
    total=$((total + count))
done
rss_after=$(rss_kb "$qpid")
echo "at start ${rss_start} kB, after warm-up ${rss_warm} kB"
echo "before 1,000,000 requests ${rss_before} kB, after ${total} more requests ${rss_after} kB"

echo "== 200 slow clients holding connections, a normal client asking every 100 ms (20 s)"
python3 "$here/slow_clients.py" "$qport" 200 20
