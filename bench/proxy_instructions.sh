#!/bin/sh
# User-space instructions per proxied request (about 1 KB), counted by callgrind: `corvane proxy` beside nginx
# proxy_pass (one worker), both in front of the same nginx upstream that answers a fixed chat completion. The
# lanes are the native POST /v1/chat and the client formats the proxy translates (Chat Completions, Messages,
# Responses), all to the same engine; nginx is measured on the native lane only (it translates nothing). Counts do
# not depend on the machine's load, so this tells small changes apart where requests/s cannot. Each lane runs a
# short and a long wrk run; the difference of the two counts over the difference of the requests cancels start-up.
# Targets: at most 60k instructions per native request, each translated lane at most 1.5x the native count.
# Needs valgrind, wrk and nginx (scripts/setup installs them); without them it says so and exits 0.
# Usage: bench/proxy_instructions.sh [build-dir]
set -eu
BUILD=${1:-build}
BIN="$BUILD/corvane"
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
if ! command -v wrk >/dev/null || ! command -v valgrind >/dev/null || [ ! -x "$NGINX" ]; then
  echo "proxy_instructions: skipped: valgrind, wrk and nginx are needed"
  exit 0
fi
[ -x "$BIN" ] || { echo "$BIN not built" >&2; exit 1; }

. "$(dirname "$0")/proxy_common.sh"
UP_PORT=$(free_port)
nginx_conf upstream 2 "server { listen 127.0.0.1:$UP_PORT; location / { default_type application/json; return 200 '$ANSWER'; } }"
nginx_start upstream

# count NAME SECONDS [LANE]: starts the proxy NAME under callgrind, drives LANE (default chat) for SECONDS, stops
# it; prints "requests instructions".
count() {
  lane=${3:-chat}
  port=$(free_port)
  out="$TMP/$1.$2.callgrind"
  case "$1" in
    nginx)
      nginx_conf "proxy$2" 1 "upstream engine { server 127.0.0.1:$UP_PORT; keepalive 16; }
        server { listen 127.0.0.1:$port; location / { proxy_pass http://engine/v1/chat/completions;
          proxy_http_version 1.1; proxy_set_header Connection \"\"; } }"
      valgrind --tool=callgrind --callgrind-out-file="$out" "$NGINX" -p "$TMP/proxy$2" -c "$TMP/proxy$2/nginx.conf" \
        2> "$TMP/valgrind.err" &
      ;;
    corvane)
      mkdir -p "$TMP/home"
      HOME="$TMP/home" CORVANE_CATALOG_OFFLINE=1 CORVANE_PORT=$port VLLM_BASE_URL="http://127.0.0.1:$UP_PORT/v1" \
        VLLM_API_KEY=bench valgrind --tool=callgrind --callgrind-out-file="$out" "$BIN" proxy 2> "$TMP/valgrind.err" &
      ;;
  esac
  pid=$!
  for _ in $(seq 200); do
    code=$(curl -s -o /dev/null -w '%{http_code}' -H 'content-type: application/json' -d "$BODY" \
      "http://127.0.0.1:$port/v1/chat" || true)
    [ "$code" = 200 ] && break
    sleep 0.3
  done
  [ "$code" = 200 ] || { echo "$1 did not answer under callgrind" >&2; cat "$TMP/valgrind.err" >&2; exit 1; }
  wrk -t1 -c4 -d"$2s" -s "$TMP/$lane.lua" "http://127.0.0.1:$port$(lane_path "$lane")" > "$TMP/wrk.out"
  if grep -q "Non-2xx" "$TMP/wrk.out"; then
    echo "  ($1 $lane: $(grep Non-2xx "$TMP/wrk.out"))" >&2
  fi
  kill -INT "$pid" 2>/dev/null || true
  [ "$1" = nginx ] && kill -QUIT "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  requests=$(awk '/requests in/ {print $1}' "$TMP/wrk.out")
  total=0
  for f in "$out"*; do
    n=$(callgrind_annotate "$f" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
    total=$((total + ${n:-0}))
  done
  echo "$requests $total"
}

# per_request NAME [LANE]
per_request() {
  name=$1; lane=${2:-chat}
  set -- $(count "$name" 2 "$lane") $(count "$name" 8 "$lane")
  echo $(( ($4 - $2) / ($3 - $1) ))
}

NG=$(per_request nginx)
echo "about 1 KB per request, user-space instructions per request (callgrind)"
printf '%-34s %14s\n' "nginx proxy_pass, /v1/chat" "$NG"
CV=""
for lane in $LANES; do
  n=$(per_request corvane "$lane")
  [ -n "$CV" ] || CV=$n
  printf '%-34s %14s' "corvane, $(lane_path "$lane")" "$n"
  if [ "$lane" = chat ]; then
    awk -v ng="$NG" -v cv="$n" 'BEGIN { printf "   %.1fx nginx; target <= 60000: %s\n", cv / ng, cv <= 60000 ? "met" : "not met" }'
  else
    awk -v nat="$CV" -v cv="$n" 'BEGIN { printf "   %.2fx native; target <= 1.5x: %s\n", cv / nat, cv <= 1.5 * nat ? "met" : "not met" }'
  fi
done
