# Shared by the proxy benchmarks (sourced, not run): a scratch folder cleaned up at exit, free ports, nginx
# instances of their own, the fixed chat completion the upstream answers, and the ~1 KB chat request with its wrk
# script ($TMP/post.lua).

TMP=$(mktemp -d)
PIDS=""
cleanup() {
  for pid in $PIDS; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

ANSWER='{"id":"chatcmpl-bench","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"The quick brown fox jumps over the lazy dog."},"finish_reason":"stop"}],"usage":{"prompt_tokens":240,"completion_tokens":11,"total_tokens":251}}'

# nginx_conf NAME WORKERS SERVER-BLOCK: writes the configuration of one nginx instance of its own ("auto" gives a
# worker per core; a single worker runs without a master process).
nginx_conf() {
  mkdir -p "$TMP/$1"
  if [ "$2" = 1 ]; then master=off; else master=on; fi
  cat > "$TMP/$1/nginx.conf" <<CONF
daemon off;
master_process $master;
worker_processes $2;
pid $TMP/$1/nginx.pid;
error_log $TMP/$1/error.log;
events { worker_connections 8192; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $TMP/$1/body;
  proxy_temp_path $TMP/$1/proxy;
  fastcgi_temp_path $TMP/$1/fastcgi;
  uwsgi_temp_path $TMP/$1/uwsgi;
  scgi_temp_path $TMP/$1/scgi;
  $3
}
CONF
}

# nginx_start NAME: runs the instance written by nginx_conf.
nginx_start() {
  "$NGINX" -p "$TMP/$1" -c "$TMP/$1/nginx.conf" &
  PIDS="$PIDS $!"
}

# About 1 KB: a chat request with a long user message.
TEXT=$(python3 -c 'print(("lorem ipsum dolor sit amet " * 36)[:960])')
BODY="{\"model\":\"vllm/m\",\"messages\":[{\"role\":\"user\",\"content\":\"$TEXT\"}]}"
cat > "$TMP/post.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '$BODY'
LUA

# The lanes of a whole answer from the same engine: the native chat, then the client formats the proxy translates.
LANES="chat completions messages responses"
# lane_path LANE / lane_body LANE / lane_header LANE: what a client of that format sends (lane_header prints the
# one extra header the format needs, or nothing).
lane_path() {
  case "$1" in chat) echo /v1/chat ;; completions) echo /v1/chat/completions ;; messages) echo /v1/messages ;;
    responses) echo /v1/responses ;; esac
}
lane_body() {
  case "$1" in
    chat) printf '%s' "$BODY" ;;
    completions) printf '{"model":"vllm/m","messages":[{"role":"user","content":"%s"}]}' "$TEXT" ;;
    messages) printf '{"model":"vllm/m","max_tokens":256,"messages":[{"role":"user","content":"%s"}]}' "$TEXT" ;;
    responses) printf '{"model":"vllm/m","input":"%s"}' "$TEXT" ;;
  esac
}
lane_header() { [ "$1" = messages ] && echo 'anthropic-version: 2023-06-01' || true; }
# Writes each lane's body to $TMP/LANE.json and its wrk script to $TMP/LANE.lua.
for lane in $LANES; do
  lane_body "$lane" > "$TMP/$lane.json"
  {
    echo 'wrk.method = "POST"'
    echo 'wrk.headers["Content-Type"] = "application/json"'
    [ "$lane" = messages ] && echo 'wrk.headers["anthropic-version"] = "2023-06-01"'
    echo "wrk.body = '$(cat "$TMP/$lane.json")'"
  } > "$TMP/$lane.lua"
done

# start_corvane UPSTREAM-PORT [CPUS]: starts `corvane proxy` (offline catalogue, a port of its own) with every
# upstream format pointed at the upstream, pinned to CPUS when given; sets PORT and CORVANE_PID.
start_corvane() {
  mkdir -p "$TMP/home"
  pin=""
  [ -z "${2:-}" ] || pin="taskset -c $2"
  HOME="$TMP/home" CORVANE_CATALOG_OFFLINE=1 CORVANE_PORT=0 \
    VLLM_BASE_URL="http://127.0.0.1:$1/v1" VLLM_API_KEY=bench \
    CORVANE_OPENAI_BASE_URL="http://127.0.0.1:$1/v1" OPENAI_API_KEY=bench \
    CORVANE_ANTHROPIC_BASE_URL="http://127.0.0.1:$1/v1" ANTHROPIC_API_KEY=bench \
    $pin "$BIN" proxy 2> "$TMP/corvane.err" &
  CORVANE_PID=$!
  PIDS="$PIDS $CORVANE_PID"
  for _ in $(seq 100); do grep -q "GET /health" "$TMP/corvane.err" 2>/dev/null && break; sleep 0.1; done
  PORT=$(sed -n 's|^corvane proxy starting on http://127.0.0.1:\([0-9]*\)$|\1|p' "$TMP/corvane.err")
  [ -n "$PORT" ] || { echo "corvane did not start:" >&2; cat "$TMP/corvane.err" >&2; exit 1; }
}

# Prints the median of the numbers given.
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# pct FILE COLUMN P: the P-th percentile (0..1) of a column of numbers.
pct() { sort -g -k"$2","$2" "$1" | awk -v c="$2" -v p="$3" '{v[NR] = $c} END {i = int(p * (NR - 1) + 0.5) + 1; print v[i]}'; }
