#!/usr/bin/env python3
"""Soak of the translated streaming lanes through `corvane proxy`: C connections for N seconds, each asking in turn
for streamed answers on every lane (Chat Completions, Messages, Responses and Gemini clients against Chat, Anthropic,
Responses and Gemini upstreams), in front of one mock upstream on 127.0.0.1 that paces its streams. A third of the
connections leave every stream as soon as its first text arrives. At the end it prints the count of answers, the
request-log lines by status (and error text), and the non-2xx answers and error events of the clients that stayed.
Expected: one log line per request; "ok" for each stream read to its end, "client closed the connection" for each
one left; no non-2xx answer and no error event for the clients that stayed.

Usage: bench/proxy_soak.py [build-dir] [seconds] [connections]
Loopback only; bounded in time (the run, plus at most 30 s to drain) and in count (the connections given).
"""
import asyncio
import collections
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build"
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
CONNECTIONS = int(sys.argv[3]) if len(sys.argv) > 3 else 64
PIECES = 8          # text pieces per upstream stream
PIECE_GAP = 0.02    # seconds between them


def event(data, name=None):
    head = f"event: {name}\n" if name else ""
    return f"{head}data: {json.dumps(data)}\n\n"


def chat_stream():
    def chunk(delta, finish=None):
        return event({"id": "up", "object": "chat.completion.chunk", "created": 1, "model": "m",
                      "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]})
    head = chunk({"role": "assistant", "content": "first"})
    piece = chunk({"content": " more"})
    end = chunk({}, "stop") + event({"id": "up", "object": "chat.completion.chunk", "created": 1, "model": "m",
                                     "choices": [], "usage": {"prompt_tokens": 5, "completion_tokens": 9,
                                                              "total_tokens": 14}}) + "data: [DONE]\n\n"
    return head, piece, end


def anthropic_stream():
    def delta(text):
        return event({"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": text}},
                     "content_block_delta")
    start = {"id": "msg_up", "type": "message", "role": "assistant", "model": "claude-x", "content": [],
             "stop_reason": None, "stop_sequence": None, "usage": {"input_tokens": 5, "output_tokens": 1}}
    head = (event({"type": "message_start", "message": start}, "message_start") +
            event({"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}},
                  "content_block_start") + delta("first"))
    end = (event({"type": "content_block_stop", "index": 0}, "content_block_stop") +
           event({"type": "message_delta", "delta": {"stop_reason": "end_turn", "stop_sequence": None},
                  "usage": {"output_tokens": 9}}, "message_delta") +
           event({"type": "message_stop"}, "message_stop"))
    return head, delta(" more"), end


def responses_stream():
    def ev(kind, data):
        data["type"] = kind
        return event(data, kind)

    def body(status, output):
        usage = {"input_tokens": 5, "output_tokens": 9, "total_tokens": 14} if status == "completed" else None
        return {"id": "resp_1", "object": "response", "created_at": 1, "status": status, "error": None,
                "model": "gpt-5", "output": output, "usage": usage}
    item = {"type": "message", "id": "msg_1", "status": "in_progress", "role": "assistant", "content": []}
    done = dict(item, status="completed",
                content=[{"type": "output_text", "text": "first" + " more" * PIECES, "annotations": []}])

    def delta(text):
        return ev("response.output_text.delta", {"item_id": "msg_1", "output_index": 0, "content_index": 0,
                                                 "delta": text})
    head = (ev("response.created", {"response": body("in_progress", [])}) +
            ev("response.output_item.added", {"output_index": 0, "item": item}) + delta("first"))
    end = (ev("response.output_item.done", {"output_index": 0, "item": done}) +
           ev("response.completed", {"response": body("completed", [done])}))
    return head, delta(" more"), end


def gemini_stream():
    def chunk(text, last=False):
        candidate = {"content": {"role": "model", "parts": [{"text": text}]}, "index": 0}
        out = {"candidates": [candidate], "modelVersion": "gemini-3.5-flash", "responseId": "g"}
        if last:
            candidate["finishReason"] = "STOP"
            out["usageMetadata"] = {"promptTokenCount": 5, "candidatesTokenCount": 9, "totalTokenCount": 14}
        return event(out)
    return chunk("first"), chunk(" more"), chunk("", True)


async def upstream(reader, writer):
    try:
        head = await reader.readuntil(b"\r\n\r\n")
        line = head.split(b"\r\n", 1)[0].decode()
        length = re.search(rb"(?i)\r\ncontent-length:\s*(\d+)", head)
        if length:
            await reader.readexactly(int(length.group(1)))
        if "/chat/completions" in line:
            stream = chat_stream()
        elif "/messages" in line:
            stream = anthropic_stream()
        elif "/responses" in line:
            stream = responses_stream()
        else:
            stream = gemini_stream()
        first, piece, end = stream
        writer.write(b"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nconnection: close\r\n\r\n" +
                     first.encode())
        await writer.drain()
        for _ in range(PIECES):
            await asyncio.sleep(PIECE_GAP)
            writer.write(piece.encode())
            await writer.drain()
        writer.write(end.encode())
        await writer.drain()
    except (ConnectionError, asyncio.IncompleteReadError):
        pass
    finally:
        writer.close()


CLIENTS = ["chat", "messages", "responses", "gemini"]
MODELS = ["vllm/m", "anthropic/claude-x", "openai/gpt-5", "gemini/gemini-3.5-flash"]


def client_request(client, model):
    user = [{"role": "user", "content": "hi"}]
    if client == "chat":
        return "/v1/chat/completions", {"model": model, "messages": user, "stream": True}
    if client == "messages":
        return "/v1/messages", {"model": model, "max_tokens": 64, "messages": user, "stream": True}
    if client == "responses":
        return "/v1/responses", {"model": model, "input": "hi", "stream": True, "store": False}
    return (f"/v1beta/models/{model}:streamGenerateContent?alt=sse",
            {"contents": [{"role": "user", "parts": [{"text": "hi"}]}]})


ERROR_EVENT = re.compile(rb'event: error|event: response\.failed|"type":\s*"error"|\{"error":')


class Tally:
    def __init__(self):
        self.requests = 0
        self.answers = 0          # 200 answers read to their end, or left after their first text
        self.left = 0
        self.stayed_non_2xx = collections.Counter()
        self.stayed_error_events = 0
        self.failures = collections.Counter()   # no answer at all, by what happened


async def one_request(port, path, body, leave, tally):
    payload = json.dumps(body).encode()
    request = (f"POST {path} HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
               f"authorization: Bearer k\r\nanthropic-version: 2023-06-01\r\nconnection: close\r\n"
               f"content-length: {len(payload)}\r\n\r\n").encode() + payload
    tally.requests += 1
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
    except OSError as e:
        tally.failures[f"connect: {e.__class__.__name__}"] += 1
        return
    try:
        writer.write(request)
        await writer.drain()
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 60)
        status = int(head[9:12])
        if leave and status == 200:
            seen = b""
            while b"first" not in seen:
                more = await asyncio.wait_for(reader.read(65536), 60)
                if not more:
                    break
                seen += more
            tally.answers += 1
            tally.left += 1
            return
        rest = await asyncio.wait_for(reader.read(), 60)  # to the close
        if status // 100 != 2:
            if not leave:
                tally.stayed_non_2xx[status] += 1
            return
        tally.answers += 1
        if ERROR_EVENT.search(rest):
            tally.stayed_error_events += 1
    except (ConnectionError, asyncio.IncompleteReadError, asyncio.TimeoutError) as e:
        tally.failures[e.__class__.__name__] += 1
    finally:
        writer.close()


async def connection(port, c, stop_at, tally):
    leave = c % 3 == 0
    n = c
    while time.monotonic() < stop_at:
        client = CLIENTS[n % 4]
        model = MODELS[(n // 4) % 4]
        path, body = client_request(client, model)
        await one_request(port, path, body, leave, tally)
        n += 1


def wait_for_port(err_path, proc):
    for _ in range(200):
        if proc.poll() is not None:
            break
        with open(err_path) as f:
            text = f.read()
        m = re.search(r"corvane proxy starting on http://127\.0\.0\.1:(\d+)", text)
        if m and "GET /health" in text:
            return int(m.group(1))
        time.sleep(0.05)
    sys.exit("corvane did not start:\n" + open(err_path).read())


async def main():
    binary = os.path.join(BUILD, "corvane")
    if not os.access(binary, os.X_OK):
        sys.exit(f"{binary} not built")
    tmp = tempfile.mkdtemp()
    server = await asyncio.start_server(upstream, "127.0.0.1", 0, backlog=1024)
    up_port = server.sockets[0].getsockname()[1]
    base = f"http://127.0.0.1:{up_port}"
    log_path = os.path.join(tmp, "requests.jsonl")
    os.makedirs(os.path.join(tmp, "home"))
    env = {"PATH": os.environ.get("PATH", ""), "LC_ALL": "C", "HOME": os.path.join(tmp, "home"),
           "CORVANE_CATALOG_OFFLINE": "1", "CORVANE_PORT": "0", "CORVANE_HOST": "127.0.0.1",
           "CORVANE_MAX_RETRIES": "0", "VLLM_BASE_URL": base + "/v1", "OPENAI_API_KEY": "k",
           "CORVANE_OPENAI_BASE_URL": base + "/v1", "ANTHROPIC_API_KEY": "k",
           "CORVANE_ANTHROPIC_BASE_URL": base + "/v1", "GEMINI_API_KEY": "k",
           "CORVANE_GEMINI_BASE_URL": base + "/v1beta", "CORVANE_LOG": log_path,
           "CORVANE_REPLAY_RECEIPTS_DIR": os.path.join(tmp, "receipts")}
    err_path = os.path.join(tmp, "corvane.err")
    with open(err_path, "w") as err:
        proc = subprocess.Popen([binary, "proxy"], env=env, stderr=err, stdout=subprocess.DEVNULL,
                                stdin=subprocess.DEVNULL)
    try:
        port = wait_for_port(err_path, proc)
        tally = Tally()
        started = time.monotonic()
        stop_at = started + SECONDS
        await asyncio.gather(*(connection(port, c, stop_at, tally) for c in range(CONNECTIONS)))
        elapsed = time.monotonic() - started
        # Lines of streams left last may still be on their way.
        lines = []
        for _ in range(300):
            with open(log_path) as f:
                lines = [json.loads(line) for line in f if line.strip()]
            if len(lines) >= tally.requests:
                break
            await asyncio.sleep(0.1)
        await asyncio.sleep(0.5)
        with open(log_path) as f:
            lines = [json.loads(line) for line in f if line.strip()]
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        server.close()
        shutil.rmtree(tmp, ignore_errors=True)

    by_status = collections.Counter(line.get("status") for line in lines)
    by_error = collections.Counter(line.get("error") for line in lines if line.get("status") != "ok")
    print(f"proxy_soak: {SECONDS:.0f} s at {CONNECTIONS} connections ({elapsed:.1f} s measured), "
          f"{len(range(0, CONNECTIONS, 3))} of them leaving each stream after its first text")
    print(f"requests {tally.requests}, answers {tally.answers} ({tally.left} left mid-stream, "
          f"{tally.answers - tally.left} read to their end)")
    print(f"request-log lines {len(lines)}: " + ", ".join(f"{k} {v}" for k, v in sorted(by_status.items())))
    for text, count in by_error.most_common():
        print(f"  error {count}: {text}")
    print(f"non-2xx answers for clients that stayed: {sum(tally.stayed_non_2xx.values())}"
          + (f" {dict(tally.stayed_non_2xx)}" if tally.stayed_non_2xx else ""))
    print(f"error events for clients that stayed: {tally.stayed_error_events}")
    if tally.failures:
        print("requests without an answer: " + ", ".join(f"{k} {v}" for k, v in tally.failures.items()))
    print(f"proxy exit status {proc.returncode}")


if __name__ == "__main__":
    asyncio.run(main())
