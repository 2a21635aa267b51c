#!/usr/bin/env python3
"""Through the built binary, the engine's key holding "/": a 200 answer whose error.message holds 2 MiB of
backslashes then 2 MiB of letters, against the same answer with newlines where the backslashes are; and one whose
error.message holds 2 MiB of near spellings of the key (its starts, "/" escaped as a JSON writer may), against the
same with a character no key starts with in front of each. A mock upstream on 127.0.0.1 answers; the proxy masks
the message before it goes on. Prints the median time of each and the ratios.

Usage: bench/secret_mask_answer.py [path/to/corvane] [runs]
"""
import http.server
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

BINARY = sys.argv[1] if len(sys.argv) > 1 else "build/corvane"
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
MIB = 1 << 20


def body(run: bytes) -> bytes:
    # The message's JSON text: `run` (already JSON string content) then 2 MiB of letters.
    return b'{"error": {"message": "' + run + b"a" * (2 * MIB) + b'", "type": "server_error"}}'


KEY = b"engine/key+MASKBENCH/0123456789"


def near_spellings(first: bytes) -> bytes:
    # Each start of the key, "/" written as "\/" and its first character as `first`, then a space, to 2 MiB.
    parts = []
    size = 0
    cut = 1
    while size < 2 * MIB:
        part = (first + KEY[1:cut]).replace(b"/", b"\\/") + b" "
        parts.append(part)
        size += len(part)
        cut = cut % (len(KEY) - 1) + 1
    return b"".join(parts)[: 2 * MIB]


ANSWERS = {
    "backslashes": body(b"\\" * (2 * MIB)),
    "newlines": body(b"\\n" * MIB),
    "near_spellings": body(near_spellings(KEY[:1])),
    "no_key_start": body(near_spellings(b"#")),
}
current = {"name": "backslashes"}


class Upstream(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        self.rfile.read(int(self.headers.get("content-length", 0)))
        payload = ANSWERS[current["name"]]
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def log_message(self, *args):
        pass


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main() -> None:
    upstream = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Upstream)
    threading.Thread(target=upstream.serve_forever, daemon=True).start()
    port = free_port()
    with tempfile.TemporaryDirectory() as home:
        env = {
            "PATH": os.environ.get("PATH", ""),
            "HOME": home,
            "CORVANE_CATALOG_OFFLINE": "1",
            "CORVANE_PORT": str(port),
            "CORVANE_MAX_RETRIES": "0",
            "VLLM_BASE_URL": f"http://127.0.0.1:{upstream.server_address[1]}/v1",
            "VLLM_API_KEY": KEY.decode(),
        }
        proxy = subprocess.Popen([BINARY, "proxy"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(200):
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
                    break
                except OSError:
                    time.sleep(0.05)
            request = json.dumps({"model": "vllm/m", "messages": [{"role": "user", "content": "hi"}]}).encode()
            def once(name: str) -> float:
                current["name"] = name
                started = time.perf_counter()
                req = urllib.request.Request(f"http://127.0.0.1:{port}/v1/chat/completions", data=request,
                                             headers={"content-type": "application/json"})
                try:
                    with urllib.request.urlopen(req, timeout=120) as reply:
                        reply.read()
                except urllib.error.HTTPError as error:
                    error.read()
                return time.perf_counter() - started

            # The first large answers pay for the allocator's growth: untimed, so neither case carries it.
            for name in ANSWERS:
                once(name)
                once(name)
            # Alternated, so a drift of the machine's load falls on both alike.
            taken = {name: [] for name in ANSWERS}
            for _ in range(RUNS):
                for name in ANSWERS:
                    taken[name].append(once(name))
            times = {name: statistics.median(values) for name, values in taken.items()}
            for name in ANSWERS:
                print(f"{name}: median {times[name] * 1000:.1f} ms over {RUNS} runs")
            print(f"ratio backslashes / newlines: {times['backslashes'] / times['newlines']:.2f}")
            print(f"ratio near_spellings / no_key_start: {times['near_spellings'] / times['no_key_start']:.2f}")
        finally:
            proxy.terminate()
            proxy.wait()
            upstream.shutdown()


if __name__ == "__main__":
    main()
