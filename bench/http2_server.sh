#!/bin/sh
# Requests/s of the plain server (one I/O thread) answering GET /hello over HTTP/2 by prior knowledge beside
# HTTP/1.1 with keep-alive, on the same port, both measured with h2load in the same run (h2load --h1 for
# HTTP/1.1). Needs h2load (nghttp2-client).
# Usage: bench/http2_server.sh [build-dir] [requests] [clients] [streams-per-client]
set -eu
BUILD=${1:-build}
REQUESTS=${2:-400000}
CLIENTS=${3:-64}
STREAMS=${4:-10}
BIN="$BUILD/bench_http_server"
command -v h2load >/dev/null || { echo "h2load not installed" >&2; exit 1; }
[ -x "$BIN" ] || { echo "$BIN not built" >&2; exit 1; }

TMP=$(mktemp -d)
SERVER_PID=""
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT INT TERM

mkfifo "$TMP/stdin"
"$BIN" < "$TMP/stdin" > "$TMP/port" &
SERVER_PID=$!
exec 3> "$TMP/stdin"
for _ in $(seq 50); do [ -s "$TMP/port" ] && break; sleep 0.1; done
PORT=$(head -n1 "$TMP/port")
URL="http://127.0.0.1:$PORT/hello"
CORES=$(nproc)
# The server on the last core, the load generator on the others.
taskset -pc $((CORES - 1)) "$SERVER_PID" >/dev/null 2>&1 || true
LOAD="taskset -c 0-$((CORES > 2 ? CORES - 2 : 0))"

run() {
  echo "== $1"
  shift
  $LOAD h2load -t2 -c"$CLIENTS" -n"$REQUESTS" "$@" "$URL" | grep -E "^finished in|^requests:|^time for request:"
}
h2load -n1000 -c4 "$URL" >/dev/null  # warm-up
run "HTTP/2, $CLIENTS connections x 1 stream" -m1
run "HTTP/2, $CLIENTS connections x $STREAMS streams" -m"$STREAMS"
run "HTTP/1.1 keep-alive, $CLIENTS connections" --h1
run "HTTP/1.1 keep-alive, $CLIENTS connections, $STREAMS pipelined" --h1 -m"$STREAMS"
exec 3>&-
