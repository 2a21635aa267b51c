#!/bin/sh
# Added time of a streamed answer through `corvane proxy`: a 20-delta stream that the upstream (nginx serving
# a fixed SSE body) writes at once, for each client format through each upstream format, at one connection.
# Each lane alternates blocks of requests through the proxy with the same upstream answer fetched directly, in the
# same run; "added" is the proxy's percentile less the direct one. Targets: added time to the last byte at most
# 300 us at the median, added time to the first delta at most 1 ms at p99.
# Then a wave of 512 concurrent paced streams (64 deltas, 20 ms apart, from bench/paced_sse_server.c) through the
# Chat Completions route, beside the same wave sent straight to the paced server: all must complete, with the
# added gap between tokens at most 5 ms at p99. The proxy's resident memory is read at start-up (idle, target at
# most 20 MiB) and at its peak after the wave (target at most 100 MiB).
# The client, the upstream and the proxy are pinned to separate CPUs (printed below). The small C programs are
# compiled here with `cc -O2` into the scratch folder.
# Needs nginx, cc and taskset; without them it says so and exits 0.
# Usage: bench/proxy_stream.sh [build-dir] [streams per side] [block] [wave streams]
set -eu
BUILD=${1:-build}
COUNT=${2:-5000}
BLOCK=${3:-500}
WAVE=${4:-512}
BIN="$BUILD/corvane"
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
if ! command -v cc >/dev/null || ! command -v taskset >/dev/null || [ ! -x "$NGINX" ]; then
  echo "proxy_stream: skipped: nginx, cc and taskset are needed"
  exit 0
fi
[ -x "$BIN" ] || { echo "$BIN not built" >&2; exit 1; }
HERE=$(dirname "$0")
. "$HERE/proxy_common.sh"

CPUS=$(nproc)
CLIENT_CPU=0; UP_CPU=1; PROXY_CPUS="2-$((CPUS - 1))"
[ "$CPUS" -ge 4 ] || { CLIENT_CPU=0; UP_CPU=0; PROXY_CPUS=0-$((CPUS - 1)); }
echo "layout: client on CPU $CLIENT_CPU, upstream on CPU $UP_CPU, proxy on CPUs $PROXY_CPUS"

cc -O2 -o "$TMP/stream_client" "$HERE/stream_client.c"
cc -O2 -o "$TMP/paced_sse_server" "$HERE/paced_sse_server.c"
cc -O2 -o "$TMP/paced_stream_client" "$HERE/paced_stream_client.c"
python3 "$HERE/stream_bodies.py" "$TMP"

UP_PORT=$(free_port)
# nginx serves each fixed stream as a file; a POST to a file is refused with 405, which is turned into the file.
mkdir -p "$TMP/sse/v1/chat"
cp "$TMP/chat.sse" "$TMP/sse/v1/chat/completions"
cp "$TMP/responses.sse" "$TMP/sse/v1/responses"
cp "$TMP/messages.sse" "$TMP/sse/v1/messages"
nginx_conf upstream 1 "server { listen 127.0.0.1:$UP_PORT; default_type text/event-stream; etag off;
  location /v1/ { root $TMP/sse; error_page 405 =200 \$uri; } }"
taskset -c "$UP_CPU" "$NGINX" -p "$TMP/upstream" -c "$TMP/upstream/nginx.conf" &
PIDS="$PIDS $!"

start_corvane "$UP_PORT" "$PROXY_CPUS"
sleep 1
IDLE_KB=$(awk '/^VmRSS:/ {print $2}' "/proc/$CORVANE_PID/status")

# The request each upstream format is asked directly (the body is not read by the fixed upstream).
printf '{"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]}' > "$TMP/direct.json"

# client_body FORMAT MODEL: the streamed request of a client format, about 1 KB.
client_body() {
  case "$1" in
    chat) printf '{"model":"%s","stream":true,"messages":[{"role":"user","content":"%s"}]}' "$2" "$TEXT" ;;
    messages) printf '{"model":"%s","max_tokens":256,"stream":true,"messages":[{"role":"user","content":"%s"}]}' "$2" "$TEXT" ;;
    responses) printf '{"model":"%s","stream":true,"input":"%s"}' "$2" "$TEXT" ;;
  esac
}
client_path() {
  case "$1" in chat) echo /v1/chat/completions ;; messages) echo /v1/messages ;; responses) echo /v1/responses ;; esac
}
upstream_path() { client_path "$1"; }
upstream_model() {
  case "$1" in chat) echo vllm/m ;; messages) echo anthropic/claude-sonnet-4-5 ;; responses) echo openai/gpt-5 ;; esac
}


# run FILE PORT PATH BODY N [HEADER...]: N streams on one connection, appending "first last" per stream to FILE.
run() {
  file=$1; port=$2; path=$3; body=$4; n=$5; shift 5
  taskset -c "$CLIENT_CPU" "$TMP/stream_client" "$port" "$path" "$body" Alpha "$n" 0 "$@" >> "$file"
}

printf '%-22s %-10s %10s %10s %12s %12s %12s\n' "client -> upstream" "" "last p50" "first p99" "added last50" "added first99" "direct last50"
FAILED=0
for client in chat messages responses; do
  for upstream in chat messages responses; do
    client_body "$client" "$(upstream_model "$upstream")" > "$TMP/client.json"
    : > "$TMP/proxy.times"; : > "$TMP/direct.times"
    # Warm-up of both sides, not measured.
    run /dev/null "$PORT" "$(client_path "$client")" "$TMP/client.json" 200 'anthropic-version: 2023-06-01' ||
      { echo "$client -> $upstream: the proxy did not stream" >&2; FAILED=1; continue; }
    run /dev/null "$UP_PORT" "$(upstream_path "$upstream")" "$TMP/direct.json" 200
    done_n=0
    while [ "$done_n" -lt "$COUNT" ]; do
      run "$TMP/direct.times" "$UP_PORT" "$(upstream_path "$upstream")" "$TMP/direct.json" "$BLOCK"
      run "$TMP/proxy.times" "$PORT" "$(client_path "$client")" "$TMP/client.json" "$BLOCK" 'anthropic-version: 2023-06-01'
      done_n=$((done_n + BLOCK))
    done
    d_last=$(pct "$TMP/direct.times" 2 0.5); d_first=$(pct "$TMP/direct.times" 1 0.99)
    p_last=$(pct "$TMP/proxy.times" 2 0.5); p_first=$(pct "$TMP/proxy.times" 1 0.99)
    awk -v l="$client -> $upstream" -v pl="$p_last" -v pf="$p_first" -v dl="$d_last" -v df="$d_first" 'BEGIN {
      al = pl - dl; af = pf - df
      printf "%-22s %-10s %10.0f %10.0f %12.0f %12.0f %12.0f %s\n", l, "us", pl, pf, al, af, dl,
        (al <= 300 && af <= 1000) ? "" : "  (over target)"
    }'
  done
done
echo "targets: added last-byte p50 <= 300 us, added first-delta p99 <= 1000 us; a loaded machine widens p99s"

# The paced wave, through a proxy of its own whose engine is the paced server.
kill "$CORVANE_PID"; wait "$CORVANE_PID" 2>/dev/null || true
PACED_PORT=$(free_port)
taskset -c "$UP_CPU" "$TMP/paced_sse_server" "$PACED_PORT" 64 20 &
PIDS="$PIDS $!"
start_corvane "$PACED_PORT" "$PROXY_CPUS"
client_body chat vllm/m > "$TMP/wave.json"
echo
echo "wave: $WAVE concurrent streams of 64 deltas 20 ms apart; gaps between tokens in ms"
printf '%-10s %10s %7s %9s %9s %9s %12s\n' side completed failed "gap p50" "gap p99" "gap max" "first p50"
set -- $(taskset -c "$CLIENT_CPU" "$TMP/paced_stream_client" "$PACED_PORT" /v1/chat/completions "$TMP/direct.json" tok "$WAVE")
printf '%-10s %10s %7s %9s %9s %9s %12s\n' direct "$1" "$2" "$3" "$4" "$5" "$6"
D99=$4
set -- $(taskset -c "$CLIENT_CPU" "$TMP/paced_stream_client" "$PORT" /v1/chat/completions "$TMP/wave.json" tok "$WAVE")
printf '%-10s %10s %7s %9s %9s %9s %12s\n' corvane "$1" "$2" "$3" "$4" "$5" "$6"
PEAK_KB=$(awk '/^VmHWM:/ {print $2}' "/proc/$CORVANE_PID/status")
awk -v ok="$1" -v n="$WAVE" -v p99="$4" -v d99="$D99" -v idle="$IDLE_KB" -v peak="$PEAK_KB" 'BEGIN {
  printf "all complete: %s; added gap p99 %.2f ms (target <= 5: %s)\n", ok == n ? "yes" : "no", p99 - d99, (p99 - d99 <= 5) ? "met" : "not met"
  printf "RSS idle %.1f MiB (target <= 20: %s), peak %.1f MiB (target <= 100: %s)\n", idle / 1024, idle <= 20 * 1024 ? "met" : "not met", peak / 1024, peak <= 100 * 1024 ? "met" : "not met"
}'
exit "$FAILED"
