#!/bin/sh
# Requests/s and latency of the HTTP/1.1 server (one thread, keep-alive) beside nginx (one worker) answering a fixed
# 200, both on 127.0.0.1, measured with wrk in the same run. Needs wrk and nginx installed by hand.
# Usage: bench/http_server.sh [build-dir] [seconds] [connections]
set -eu
BUILD=${1:-build}
SECS=${2:-10}
CONNS=${3:-64}
BIN="$BUILD/bench_http_server"
command -v wrk >/dev/null || { echo "wrk not installed" >&2; exit 1; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$NGINX" ] || { echo "nginx not installed" >&2; exit 1; }
[ -x "$BIN" ] || { echo "$BIN not built" >&2; exit 1; }

TMP=$(mktemp -d)
NGINX_PID=""
SERVER_PID=""
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT INT TERM

NGINX_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$TMP/logs"
cat > "$TMP/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $TMP/nginx.pid;
error_log $TMP/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $TMP/body;
  proxy_temp_path $TMP/proxy;
  fastcgi_temp_path $TMP/fastcgi;
  uwsgi_temp_path $TMP/uwsgi;
  scgi_temp_path $TMP/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location /hello { default_type text/plain; return 200 "hello, world\n"; }
  }
}
CONF
"$NGINX" -p "$TMP" -c "$TMP/nginx.conf" &
NGINX_PID=$!

mkfifo "$TMP/stdin"
"$BIN" < "$TMP/stdin" > "$TMP/port" &
SERVER_PID=$!
exec 3> "$TMP/stdin"
for _ in $(seq 50); do [ -s "$TMP/port" ] && break; sleep 0.1; done
PORT=$(head -n1 "$TMP/port")
sleep 0.5

run() {
  echo "== $1"
  taskset -c 0-3 wrk -t2 -c"$CONNS" -d"${SECS}s" --latency "http://127.0.0.1:$2/hello" |
    grep -E "Requests/sec|^ +50%|^ +99%|Latency "
}
# Pin each server to its own core so "per core" is what is compared.
taskset -pc 6 "$SERVER_PID" >/dev/null 2>&1 || true
taskset -pc 7 "$NGINX_PID" >/dev/null 2>&1 || true
run "corvane (1 thread)" "$PORT"
run "nginx (1 worker)" "$NGINX_PORT"
exec 3>&-
