#!/bin/sh
# Latency of whole answers: each lane of proxy_chat.sh (the native chat and the client formats the proxy
# translates, all in front of the same engine) through `corvane proxy`, beside nginx proxy_pass and the upstream
# direct, in the same run. The driver, the proxies and the upstream (nginx answering a fixed chat completion) are
# pinned to separate CPUs (printed below).
# (a) One connection: blocks of requests on each side in turn, after a warm-up; "added" is a side's percentile
#     less the direct one. (b) Open loop: h2load --h1 -c 50 --rps 100 (5,000 requests/s offered) for a fixed time
#     per side; a side counts only if it completes 99% of the offered requests with no error.
# Targets, in (a) and (b): added p50 at most 2x nginx's on /v1/chat, at most 3x on each translated lane, and added
# p99 at most 3x nginx's. The small C client is compiled here with `cc -O2` into the scratch folder.
# Needs nginx, cc, taskset and h2load (nghttp2-client); without them it says so and exits 0.
# Usage: bench/proxy_latency.sh [build-dir] [requests per side] [block] [open-loop seconds]
set -eu
BUILD=${1:-build}
COUNT=${2:-5000}
BLOCK=${3:-500}
OPEN_SECS=${4:-30}
BIN="$BUILD/corvane"
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
for tool in cc taskset h2load; do
  command -v "$tool" >/dev/null || { echo "proxy_latency: skipped: $tool is needed"; exit 0; }
done
[ -x "$NGINX" ] || { echo "proxy_latency: skipped: nginx is needed"; exit 0; }
[ -x "$BIN" ] || { echo "$BIN not built" >&2; exit 1; }
HERE=$(dirname "$0")
. "$HERE/proxy_common.sh"

CPUS=$(nproc)
if [ "$CPUS" -ge 4 ]; then
  DRIVER_CPU=0; UP_CPU=1; PROXY_CPUS="2-$((CPUS - 1))"
else
  DRIVER_CPU=0; UP_CPU=0; PROXY_CPUS="0-$((CPUS - 1))"
fi
echo "layout: driver on CPU $DRIVER_CPU, upstream on CPU $UP_CPU, nginx proxy and corvane on CPUs $PROXY_CPUS"
cc -O2 -o "$TMP/stream_client" "$HERE/stream_client.c"

UP_PORT=$(free_port)
NGINX_PORT=$(free_port)
nginx_conf upstream 1 "server { listen 127.0.0.1:$UP_PORT; location / { default_type application/json; return 200 '$ANSWER'; } }"
taskset -c "$UP_CPU" "$NGINX" -p "$TMP/upstream" -c "$TMP/upstream/nginx.conf" &
PIDS="$PIDS $!"
nginx_conf proxy auto "upstream engine { server 127.0.0.1:$UP_PORT; keepalive 128; }
  server { listen 127.0.0.1:$NGINX_PORT; location / { proxy_pass http://engine/v1/chat/completions;
    proxy_http_version 1.1; proxy_set_header Connection \"\"; } }"
taskset -c "$PROXY_CPUS" "$NGINX" -p "$TMP/proxy" -c "$TMP/proxy/nginx.conf" &
PIDS="$PIDS $!"
start_corvane "$UP_PORT" "$PROXY_CPUS"
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$NGINX_PORT/" && break; sleep 0.1; done

# side_target SIDE LANE: where a side is asked, as "port path".
side_target() {
  case "$1" in
    direct) echo "$UP_PORT /v1/chat/completions" ;;
    nginx) echo "$NGINX_PORT $(lane_path "$2")" ;;
    corvane) echo "$PORT $(lane_path "$2")" ;;
  esac
}

# one_connection LANE SIDE N WARMUP: appends "first last" per request to $TMP/SIDE.times.
one_connection() {
  set -- "$1" "$2" "$3" "$4" $(side_target "$2" "$1")
  header=$(lane_header "$1")
  taskset -c "$DRIVER_CPU" "$TMP/stream_client" "$5" "$6" "$TMP/$1.json" quick "$3" "$4" ${header:+"$header"} \
    >> "$TMP/$2.times"
}

# open_loop LANE SIDE: "completed errors p50 p99" in microseconds, over OPEN_SECS seconds.
open_loop() {
  set -- "$1" "$2" $(side_target "$2" "$1")
  header=$(lane_header "$1")
  rm -f "$TMP/h2load.log"
  taskset -c "$DRIVER_CPU" h2load --h1 -c 50 --rps 100 -D "$OPEN_SECS" -d "$TMP/$1.json" \
    -H 'content-type: application/json' ${header:+-H "$header"} --log-file="$TMP/h2load.log" \
    "http://127.0.0.1:$3$4" > "$TMP/h2load.out" 2>&1 || true
  awk '$2 == 200 {ok++; print $3 > "'"$TMP/h2load.ok"'"} $2 != 200 {bad++} END {print ok + 0, bad + 0}' "$TMP/h2load.log" \
    > "$TMP/h2load.counts"
  set -- $(cat "$TMP/h2load.counts")
  echo "$1 $2 $(pct "$TMP/h2load.ok" 1 0.5) $(pct "$TMP/h2load.ok" 1 0.99)"
  rm -f "$TMP/h2load.ok"
}

minus() { awk -v a="$1" -v b="$2" 'BEGIN {print a - b}'; }

# verdict LANE NG_ADD CV_ADD KIND: the ratio and whether it meets its bound.
verdict() {
  awk -v lane="$1" -v ng="$2" -v cv="$3" -v kind="$4" 'BEGIN {
    bound = (kind == "p99") ? 3 : (lane == "chat" ? 2 : 3)
    if (ng <= 0) { printf "n/a: nginx adds %d", ng; exit }
    ratio = cv / ng
    printf "%.2fx (<= %dx: %s)", ratio, bound, ratio <= bound ? "met" : "not met"
  }'
}

OFFERED=$((50 * 100 * OPEN_SECS))
echo
echo "(a) one connection: $COUNT requests per side in blocks of $BLOCK after $BLOCK of warm-up; microseconds"
printf '%-12s %9s %9s %9s %9s %9s %9s %26s %26s\n' lane "direct50" "nginx50" "corv50" "direct99" "nginx99" "corv99" "added p50 corv/nginx" "added p99 corv/nginx"
for lane in $LANES; do
  # Warm-up of each side, not measured.
  for side in direct nginx corvane; do one_connection "$lane" "$side" 1 "$BLOCK"; : > "$TMP/$side.times"; done
  done_n=0
  while [ "$done_n" -lt "$COUNT" ]; do
    for side in direct nginx corvane; do one_connection "$lane" "$side" "$BLOCK" 0; done
    done_n=$((done_n + BLOCK))
  done
  d50=$(pct "$TMP/direct.times" 2 0.5); d99=$(pct "$TMP/direct.times" 2 0.99)
  n50=$(pct "$TMP/nginx.times" 2 0.5); n99=$(pct "$TMP/nginx.times" 2 0.99)
  c50=$(pct "$TMP/corvane.times" 2 0.5); c99=$(pct "$TMP/corvane.times" 2 0.99)
  printf '%-12s %9.0f %9.0f %9.0f %9.0f %9.0f %9.0f %26s %26s\n' "$lane" "$d50" "$n50" "$c50" "$d99" "$n99" "$c99" \
    "$(verdict "$lane" "$(minus "$n50" "$d50")" "$(minus "$c50" "$d50")" p50)" \
    "$(verdict "$lane" "$(minus "$n99" "$d99")" "$(minus "$c99" "$d99")" p99)"
done

echo
echo "(b) open loop: h2load --h1 -c 50 --rps 100 for ${OPEN_SECS}s per side ($OFFERED offered); microseconds"
printf '%-12s %-8s %10s %7s %9s %9s %26s %26s\n' lane side completed errors p50 p99 "added p50 corv/nginx" "added p99 corv/nginx"
for lane in $LANES; do
  for side in direct nginx corvane; do
    set -- $(open_loop "$lane" "$side")
    eval "${side}_ok=$1 ${side}_bad=$2 ${side}_50=$3 ${side}_99=$4"
    counted=$(awk -v ok="$1" -v bad="$2" -v offered="$OFFERED" 'BEGIN {print (ok >= 0.99 * offered && bad == 0) ? "" : " (does not count)"}')
    printf '%-12s %-8s %10s %7s %9s %9s%s\n' "$lane" "$side" "$1" "$2" "$3" "$4" "$counted"
  done
  printf '%-12s %-8s %10s %7s %9s %9s %26s %26s\n' "$lane" added "" "" "" "" \
    "$(verdict "$lane" "$((nginx_50 - direct_50))" "$((corvane_50 - direct_50))" p50)" \
    "$(verdict "$lane" "$((nginx_99 - direct_99))" "$((corvane_99 - direct_99))" p99)"
done
echo "a loaded machine widens p99s: compare sides of the same run only"
