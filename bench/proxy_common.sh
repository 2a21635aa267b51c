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
