#!/usr/bin/env python3
"""How long a streamed /v1/responses answer takes to close after the upstream's last event, when the answer carries
many signed thinking blocks (each one a reasoning item whose receipts are issued before the closing events).

A mock Anthropic Messages upstream on 127.0.0.1 streams BLOCKS thinking blocks, a text block and message_stop;
`corvane proxy` relays it to a Responses client. Prints the time from the upstream's message_stop to the client's
response.completed, per round. With --strace, corvane runs under strace and the durable syncs (fsync, fdatasync,
syncfs) and folder locks (flock) made during the last round are listed.

Usage: bench/responses_thinking_close.py [build-dir] [blocks] [rounds] [--strace]
"""
import http.client
import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

args = [a for a in sys.argv[1:] if not a.startswith("--")]
BUILD = args[0] if len(args) > 0 else "build"
BLOCKS = int(args[1]) if len(args) > 1 else 200
ROUNDS = int(args[2]) if len(args) > 2 else 5
STRACE = "--strace" in sys.argv
last_event_sent = [0.0]


def sse(event, data):
    return f"event: {event}\ndata: {json.dumps(data)}\n\n".encode()


class Upstream(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_POST(self):
        self.rfile.read(int(self.headers.get("content-length", "0")))
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.send_header("connection", "close")
        self.end_headers()
        out = [sse("message_start", {"type": "message_start", "message": {
            "id": "msg_" + os.urandom(8).hex(), "type": "message", "role": "assistant", "model": "claude-x", "content": [],
            "stop_reason": None, "usage": {"input_tokens": 3, "output_tokens": 1}}})]
        nonce = os.urandom(6).hex()
        for i in range(BLOCKS):
            out.append(sse("content_block_start", {"type": "content_block_start", "index": i, "content_block": {
                "type": "thinking", "thinking": "", "signature": ""}}))
            out.append(sse("content_block_delta", {"type": "content_block_delta", "index": i, "delta": {
                "type": "thinking_delta", "thinking": f"step {i} of the plan {nonce}"}}))
            out.append(sse("content_block_delta", {"type": "content_block_delta", "index": i, "delta": {
                "type": "signature_delta", "signature": f"sig-{nonce}-{i}-" + "s" * 64}}))
            out.append(sse("content_block_stop", {"type": "content_block_stop", "index": i}))
        out.append(sse("content_block_start", {"type": "content_block_start", "index": BLOCKS, "content_block": {
            "type": "text", "text": ""}}))
        out.append(sse("content_block_delta", {"type": "content_block_delta", "index": BLOCKS, "delta": {
            "type": "text_delta", "text": "done"}}))
        out.append(sse("content_block_stop", {"type": "content_block_stop", "index": BLOCKS}))
        out.append(sse("message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn"},
                                         "usage": {"output_tokens": 5}}))
        self.wfile.write(b"".join(out))
        self.wfile.flush()
        last_event_sent[0] = time.monotonic()
        self.wfile.write(sse("message_stop", {"type": "message_stop"}))
        self.wfile.flush()
        self.close_connection = True


def main():
    upstream = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Upstream)
    threading.Thread(target=upstream.serve_forever, daemon=True).start()
    tmp = tempfile.mkdtemp()
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C", "HOME": tmp,
           "CORVANE_CATALOG_OFFLINE": "1", "CORVANE_PORT": "0", "CORVANE_MAX_RETRIES": "0",
           "ANTHROPIC_API_KEY": "k", "CORVANE_ANTHROPIC_BASE_URL": f"http://127.0.0.1:{upstream.server_port}/v1",
           "CORVANE_REPLAY_RECEIPTS_DIR": os.environ.get("RECEIPTS_DIR", os.path.join(tmp, "receipts"))}
    command = [os.path.join(BUILD, "corvane"), "proxy"]
    trace = os.path.join(tmp, "trace")
    if STRACE:
        command = ["strace", "-f", "-tt", "-T", "-e", "trace=fsync,fdatasync,syncfs,flock", "-o", trace] + command
    err = open(os.path.join(tmp, "err"), "w+")
    proxy = subprocess.Popen(command, env=env, stderr=err, stdout=subprocess.DEVNULL)
    port = None
    for _ in range(200):
        time.sleep(0.05)
        err.seek(0)
        m = re.search(r"starting on http://127.0.0.1:(\d+)", err.read())
        if m:
            port = int(m.group(1))
            break
    if port is None:
        sys.exit("corvane did not start")
    body = json.dumps({"model": "anthropic/claude-x", "input": "hi", "stream": True, "max_output_tokens": 64})
    closes = []
    syncs_before = 0
    for round_ in range(ROUNDS):
        if STRACE and round_ == ROUNDS - 1:
            time.sleep(0.2)
            syncs_before = sum(1 for line in open(trace) if "sync" in line or "flock(" in line)
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        conn.request("POST", "/v1/responses", body, {"content-type": "application/json"})
        response = conn.getresponse()
        completed = None
        buffer = b""
        while True:
            chunk = response.read1(65536)
            if not chunk:
                break
            buffer += chunk
            if b"event: response.completed" in buffer or b"event: response.failed" in buffer:
                completed = time.monotonic()
                break
        status = "completed" if b"response.completed" in buffer else "FAILED"
        conn.close()
        closes.append((completed - last_event_sent[0]) * 1000 if completed else float("nan"))
        print(f"round {round_ + 1}: {status}, closed {closes[-1]:.1f} ms after the upstream's last event")
    if STRACE:
        time.sleep(0.2)
        lines = [line.strip() for line in open(trace) if "sync" in line or "flock(" in line][syncs_before:]
        print(f"durable syncs and folder locks during the last round: {len(lines)}")
        for line in lines:
            print("  " + line)
    closes.sort()
    print(f"{BLOCKS} thinking blocks: median close {closes[len(closes) // 2]:.1f} ms over {ROUNDS} rounds")
    proxy.terminate()
    proxy.wait()
    upstream.shutdown()
    shutil.rmtree(tmp, ignore_errors=True)


main()
