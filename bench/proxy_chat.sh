#!/bin/sh
# Requests/s and latency of POST /v1/chat (a request of about 1 KB) through `corvane proxy`, beside nginx
# proxy_pass, both in front of the same nginx upstream that answers a fixed chat completion; measured with wrk in
# the same run. "added p50" is a proxy's median latency less the upstream's own (measured directly). The three
# targets are measured in turn, round after round, and each figure is the median of its rounds, so a machine whose
# speed drifts during the run weighs on both proxies alike.
# Needs wrk and nginx (scripts/setup installs both); without them it says so and exits 0.
# Then the translated lanes, each at 16 and 64 connections beside /v1/chat in the same run: Chat Completions to a
# Chat and to an Anthropic-format upstream, Messages to a Chat upstream, Responses to a Chat upstream (the upstream
# nginx answers each wire's fixed answer). Each lane must serve at 64 connections at least as many requests/s as at
# 16, with no non-2xx answer, and at least 70% of the native route's requests/s at 64 ("vs native").
# Usage: bench/proxy_chat.sh [build-dir] [seconds per measurement] [connections] [rounds]
set -eu
BUILD=${1:-build}
SECS=${2:-10}
CONNS=${3:-64}
ROUNDS=${4:-3}
BIN="$BUILD/corvane"
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
if ! command -v wrk >/dev/null || [ ! -x "$NGINX" ]; then
  echo "proxy_chat: skipped: wrk and nginx are needed (apt-get install wrk nginx-light)"
  exit 0
fi
[ -x "$BIN" ] || { echo "$BIN not built" >&2; exit 1; }

. "$(dirname "$0")/proxy_common.sh"
UP_PORT=$(free_port)
NGINX_PORT=$(free_port)

# The upstream: a fixed chat completion for every request.
MESSAGES_ANSWER='{"id":"msg_bench","type":"message","role":"assistant","model":"claude-x","content":[{"type":"text","text":"The quick brown fox jumps over the lazy dog."}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":240,"output_tokens":11}}'
nginx_conf upstream auto "server { listen 127.0.0.1:$UP_PORT; location / { default_type application/json; return 200 '$ANSWER'; }
  location /v1/messages { default_type application/json; return 200 '$MESSAGES_ANSWER'; } }"
nginx_start upstream
# nginx as the proxy in front of it.
nginx_conf proxy auto "upstream engine { server 127.0.0.1:$UP_PORT; keepalive 128; }
  server { listen 127.0.0.1:$NGINX_PORT; location / { proxy_pass http://engine/v1/chat/completions;
    proxy_http_version 1.1; proxy_set_header Connection \"\"; } }"
nginx_start proxy

# corvane in front of the same upstream, as the local engine "vllm".
mkdir -p "$TMP/home"
HOME="$TMP/home" CORVANE_CATALOG_OFFLINE=1 CORVANE_PORT=0 VLLM_BASE_URL="http://127.0.0.1:$UP_PORT/v1" \
  ANTHROPIC_API_KEY=k CORVANE_ANTHROPIC_BASE_URL="http://127.0.0.1:$UP_PORT/v1" \
  CORVANE_REPLAY_RECEIPTS_DIR="$TMP/receipts" "$BIN" proxy 2> "$TMP/corvane.err" &
PIDS="$PIDS $!"
for _ in $(seq 100); do grep -q "GET /health" "$TMP/corvane.err" 2>/dev/null && break; sleep 0.1; done
PORT=$(sed -n 's|^corvane proxy starting on http://127.0.0.1:\([0-9]*\)$|\1|p' "$TMP/corvane.err")
[ -n "$PORT" ] || { echo "corvane did not start:" >&2; cat "$TMP/corvane.err" >&2; exit 1; }
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$NGINX_PORT/" && break; sleep 0.1; done

probe=$(curl -s -w ' %{http_code}' -H 'content-type: application/json' -d "$BODY" "http://127.0.0.1:$PORT/v1/chat")
case "$probe" in
  *" 200") ;;
  *) echo "corvane did not answer the chat: $probe" >&2; exit 1 ;;
esac

# Prints "requests/s p50_ms" for one target.
measure() {
  wrk -t2 -c"$CONNS" -d"${SECS}s" --latency -s "$TMP/post.lua" "$1" > "$TMP/wrk.out"
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$TMP/wrk.out")
  p50=$(awk '$1 == "50%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v=v*1000}; print v}' "$TMP/wrk.out")
  errors=$(awk '/Non-2xx|Socket errors/' "$TMP/wrk.out")
  [ -z "$errors" ] || echo "  ($1: $errors)" >&2
  echo "$rps $p50"
}

# Prints the median of the numbers given.
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

echo "POST /v1/chat, $(printf '%s' "$BODY" | wc -c) bytes, wrk ${CONNS} connections, ${SECS}s each, median of ${ROUNDS} rounds"
UP_RPS_ALL=""; UP_P50_ALL=""; NG_RPS_ALL=""; NG_P50_ALL=""; CV_RPS_ALL=""; CV_P50_ALL=""
for round in $(seq "$ROUNDS"); do
  set -- $(measure "http://127.0.0.1:$UP_PORT/v1/chat/completions"); UP_RPS_ALL="$UP_RPS_ALL $1"; UP_P50_ALL="$UP_P50_ALL $2"
  set -- $(measure "http://127.0.0.1:$NGINX_PORT/v1/chat"); NG_RPS_ALL="$NG_RPS_ALL $1"; NG_P50_ALL="$NG_P50_ALL $2"
  set -- $(measure "http://127.0.0.1:$PORT/v1/chat"); CV_RPS_ALL="$CV_RPS_ALL $1"; CV_P50_ALL="$CV_P50_ALL $2"
  echo "  round $round: upstream ${UP_RPS_ALL##* }, nginx ${NG_RPS_ALL##* }, corvane ${CV_RPS_ALL##* } requests/s"
done
UP_RPS=$(median $UP_RPS_ALL); UP_P50=$(median $UP_P50_ALL)
NG_RPS=$(median $NG_RPS_ALL); NG_P50=$(median $NG_P50_ALL)
CV_RPS=$(median $CV_RPS_ALL); CV_P50=$(median $CV_P50_ALL)
awk -v up_rps="$UP_RPS" -v up_p50="$UP_P50" -v ng_rps="$NG_RPS" -v ng_p50="$NG_P50" -v cv_rps="$CV_RPS" -v cv_p50="$CV_P50" 'BEGIN {
  ng_add = ng_p50 - up_p50; cv_add = cv_p50 - up_p50
  printf "%-22s %12s %10s %14s\n", "", "requests/s", "p50 ms", "added p50 ms"
  printf "%-22s %12.0f %10.3f %14s\n", "upstream (direct)", up_rps, up_p50, "-"
  printf "%-22s %12.0f %10.3f %14.3f\n", "nginx proxy_pass", ng_rps, ng_p50, ng_add
  printf "%-22s %12.0f %10.3f %14.3f\n", "corvane proxy", cv_rps, cv_p50, cv_add
  printf "corvane/nginx: requests/s %.0f%% (target >= 60%%), added p50 %.2fx (latency: bench/proxy_latency.sh)\n", 100 * cv_rps / ng_rps, (ng_add > 0 ? cv_add / ng_add : 0)
}'

# The translated lanes. lane_lua NAME BODY writes the wrk script of one lane.
lane_lua() {
  cat > "$TMP/$1.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["anthropic-version"] = "2023-06-01"
wrk.body = '$2'
LUA
}
USER_MESSAGE="[{\"role\":\"user\",\"content\":\"$TEXT\"}]"
lane_lua native "$BODY"
lane_lua chat_chat "{\"model\":\"vllm/m\",\"messages\":$USER_MESSAGE}"
lane_lua chat_anthropic "{\"model\":\"anthropic/claude-x\",\"max_tokens\":64,\"messages\":$USER_MESSAGE}"
lane_lua messages_chat "{\"model\":\"vllm/m\",\"max_tokens\":64,\"messages\":$USER_MESSAGE}"
lane_lua responses_chat "{\"model\":\"vllm/m\",\"input\":$USER_MESSAGE}"

# Prints "requests/s non-2xx" for one lane at one connection count.
measure_lane() {
  wrk -t2 -c"$3" -d"${SECS}s" -s "$TMP/$2.lua" "http://127.0.0.1:$PORT$1" > "$TMP/lane.out"
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$TMP/lane.out")
  bad=$(awk '/Non-2xx/ {print $NF}' "$TMP/lane.out")
  echo "$rps ${bad:-0}"
}

echo
echo "translated lanes, ${SECS}s each, median of ${ROUNDS} rounds"
printf "%-44s %12s %12s %8s %10s %8s\n" "" "rps @16" "rps @64" "64/16" "vs native" "non-2xx"
NATIVE16=""; NATIVE64=""
for lane in "/v1/chat native:native" "/v1/chat/completions to a Chat upstream:chat_chat:/v1/chat/completions" \
            "/v1/chat/completions to an Anthropic upstream:chat_anthropic:/v1/chat/completions" \
            "/v1/messages to a Chat upstream:messages_chat:/v1/messages" \
            "/v1/responses to a Chat upstream:responses_chat:/v1/responses"; do
  name=${lane%%:*}; rest=${lane#*:}; script=${rest%%:*}; path=${rest#*:}
  [ "$script" = native ] && path=/v1/chat
  R16=""; R64=""; BAD=0
  for round in $(seq "$ROUNDS"); do
    set -- $(measure_lane "$path" "$script" 16); R16="$R16 $1"; BAD=$((BAD + $2))
    set -- $(measure_lane "$path" "$script" 64); R64="$R64 $1"; BAD=$((BAD + $2))
  done
  M16=$(median $R16); M64=$(median $R64)
  if [ "$script" = native ]; then NATIVE16=$M16; NATIVE64=$M64; fi
  awk -v n="$name" -v a="$M16" -v b="$M64" -v nat="$NATIVE64" -v bad="$BAD" 'BEGIN {
    printf "%-44s %12.0f %12.0f %7.2fx %9.0f%% %8d%s\n", n, a, b, b / a, 100 * b / nat, bad, (b >= a && bad == 0 && b >= 0.7 * nat) ? "" : "  <- below target"
  }'
done

