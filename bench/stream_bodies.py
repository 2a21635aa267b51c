"""Writes the fixed streamed answers the stream benchmarks' upstream serves, one file per upstream format, each with
DELTAS text deltas (the first one's text is "Alpha", the marker the client times the first delta by).
Usage: python3 bench/stream_bodies.py FOLDER [DELTAS]"""
import json
import sys

folder = sys.argv[1]
deltas = int(sys.argv[2]) if len(sys.argv) > 2 else 20
pieces = ["Alpha"] + [f" w{i}" for i in range(1, deltas)]
text = "".join(pieces)


def data(obj):
    return "data: " + json.dumps(obj, separators=(",", ":")) + "\n\n"


def chat():
    def chunk(delta, finish=None):
        return data({"id": "chatcmpl-bench", "object": "chat.completion.chunk", "created": 1, "model": "m",
                     "choices": [{"index": 0, "delta": delta, "logprobs": None, "finish_reason": finish}]})
    out = chunk({"role": "assistant", "content": ""})
    out += "".join(chunk({"content": p}) for p in pieces)
    out += chunk({}, "stop")
    out += data({"id": "chatcmpl-bench", "object": "chat.completion.chunk", "created": 1, "model": "m", "choices": [],
                 "usage": {"prompt_tokens": 240, "completion_tokens": deltas, "total_tokens": 240 + deltas}})
    return out + "data: [DONE]\n\n"


def responses():
    seq = [0]

    def event(kind, **fields):
        obj = {"type": kind, "sequence_number": seq[0], **fields}
        seq[0] += 1
        return f"event: {kind}\n" + data(obj)

    item = {"type": "message", "id": "msg_bench", "status": "completed", "role": "assistant",
            "content": [{"type": "output_text", "text": text, "annotations": []}]}
    usage = {"input_tokens": 240, "input_tokens_details": {"cached_tokens": 0}, "output_tokens": deltas,
             "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": 240 + deltas}

    def response(status, output, with_usage):
        return {"id": "resp_bench", "object": "response", "created_at": 1, "status": status, "error": None,
                "incomplete_details": None, "instructions": None, "model": "gpt-5", "output": output,
                "parallel_tool_calls": True, "tool_choice": "auto", "tools": [],
                "usage": usage if with_usage else None}

    out = event("response.created", response=response("in_progress", [], False))
    out += event("response.in_progress", response=response("in_progress", [], False))
    out += event("response.output_item.added", output_index=0, item={**item, "status": "in_progress", "content": []})
    out += event("response.content_part.added", item_id="msg_bench", output_index=0, content_index=0,
                 part={"type": "output_text", "text": "", "annotations": []})
    for p in pieces:
        out += event("response.output_text.delta", item_id="msg_bench", output_index=0, content_index=0, delta=p,
                     logprobs=[])
    out += event("response.output_text.done", item_id="msg_bench", output_index=0, content_index=0, text=text,
                 logprobs=[])
    out += event("response.content_part.done", item_id="msg_bench", output_index=0, content_index=0,
                 part=item["content"][0])
    out += event("response.output_item.done", output_index=0, item=item)
    return out + event("response.completed", response=response("completed", [item], True))


def messages():
    def event(kind, **fields):
        return f"event: {kind}\n" + data({"type": kind, **fields})

    out = event("message_start", message={"id": "msg_bench", "type": "message", "role": "assistant",
                                          "model": "claude-sonnet-4-5", "content": [], "stop_reason": None,
                                          "stop_sequence": None, "usage": {"input_tokens": 240, "output_tokens": 1}})
    out += event("content_block_start", index=0, content_block={"type": "text", "text": ""})
    out += "".join(event("content_block_delta", index=0, delta={"type": "text_delta", "text": p}) for p in pieces)
    out += event("content_block_stop", index=0)
    out += event("message_delta", delta={"stop_reason": "end_turn", "stop_sequence": None},
                 usage={"output_tokens": deltas})
    return out + event("message_stop")


for name, body in (("chat", chat()), ("responses", responses()), ("messages", messages())):
    with open(f"{folder}/{name}.sse", "w") as f:
        f.write(body)
