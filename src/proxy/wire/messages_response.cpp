/*
 * Turns a finished canonical answer into an Anthropic Messages body, and turns such a body into
 * the server-sent events that end a stream. messages_response_body builds the content in a fixed
 * order (reasoning, text, refusal, tool calls), adds receipts to the caller's batch as it goes,
 * and derives the stop reason from the finish reason and the answer's flags.
 * messages_closing_events works from the rendered body alone, so whatever the client should see at
 * the end must be in that body first. Nothing is kept between calls.
 */
#include "proxy/wire/messages_response.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "json/lookup.hpp"
#include "json/write.hpp"
#include "model/wire_identity.hpp"
#include "proxy/wire/call_receipts.hpp"
#include "receipts/receipts.hpp"

namespace corvane::proxy::wire {
namespace {

using Json = nlohmann::json;

// Counters come from the normalised usage, so each is a non-negative integer.
Json messages_usage(const Json& usage) {
  // The four counters are read with `at`, which throws when one is missing, while an absent cost
  // becomes null. `input_tokens` holds only the uncached share: 100 uncached and 40 read from the
  // cache are reported as 100 and 40, not as 140.
  Json out = Json::object();
  out["cache_creation_input_tokens"] = usage.at("cache_write_tokens");
  out["cache_read_input_tokens"] = usage.at("cache_read_tokens");
  out["cost_source"] = corvane::json::member_or_null(usage, "cost_source");
  out["cost_usd"] = corvane::json::member_or_null(usage, "cost_usd");
  out["input_tokens"] = usage.at("uncached_input_tokens");
  out["output_tokens"] = usage.at("output_tokens");
  return out;
}

// Without a text `wire` in its `origin` a block counts as foreign, and signed_member then gives it
// a token instead of its own member.
bool of_anthropic_origin(const Json& block) {
  const std::string* wire = corvane::json::text_member(corvane::json::member_or_null(block, "origin"), "wire");
  return wire != nullptr && *wire == model::wire_format_name(model::WireFormat::anthropic_messages);
}

// The block's own member when it came from an Anthropic upstream and holds a text; the block's token otherwise.
std::expected<Json, std::string> signed_member(const Json& block, bool anthropic, std::string_view name) {
  // A block from another wire gets a token even if it holds a member of this name; only a value
  // from an Anthropic upstream is passed on unchanged.
  if (anthropic) {
    if (const std::string* own = corvane::json::text_member(block, name)) return Json(*own);
  }
  std::string token = reasoning_block_token(block);
  // An empty token is a failure, so no block goes out with an empty token as its signature or
  // data.
  if (token.empty()) return std::unexpected(std::string(receipts::kReceiptsUnavailable));
  return Json(std::move(token));
}

// Only the kind "text" gives a readable thinking block, with empty thinking if the text is absent.
// Any other kind, or none, gives a redacted_thinking block that carries its data and leaves out
// any text.
std::expected<Json, std::string> thinking_block(const Json& reasoning) {
  const bool anthropic = of_anthropic_origin(reasoning);
  const std::string* kind = corvane::json::text_member(reasoning, "kind");
  Json block = Json::object();
  if (kind != nullptr && *kind == "text") {
    auto signature = signed_member(reasoning, anthropic, "signature");
    if (!signature) return std::unexpected(std::move(signature.error()));
    const std::string* text = corvane::json::text_member(reasoning, "text");
    block["signature"] = std::move(*signature);
    block["thinking"] = text != nullptr ? *text : std::string();
    block["type"] = "thinking";
  } else {
    auto data = signed_member(reasoning, anthropic, "data");
    if (!data) return std::unexpected(std::move(data.error()));
    block["data"] = std::move(*data);
    block["type"] = "redacted_thinking";
  }
  return block;
}

// `{"delta":` and the delta's one member `name` beside its `type`, then the block's index: a delta event's data.
server::SseEvent block_delta_event(std::string_view name, const Json& value, std::string_view type, std::size_t index) {
  // `name` and `type` are pasted in unescaped, so they must be plain literals; only `value` is
  // serialised. With "text", "Hi", "text_delta" and 2 the data is
  // {"delta":{"text":"Hi","type":"text_delta"},"index":2,"type":"content_block_delta"}.
  std::string data = R"({"delta":{")";
  data += name;
  data += R"(":)";
  corvane::json::append_json(data, value);
  data += R"(,"type":")";
  data += type;
  data += R"("},"index":)";
  corvane::json::append_json_number(data, std::uint64_t{index});
  data += R"(,"type":"content_block_delta"})";
  return server::SseEvent{"content_block_delta", std::move(data)};
}

// One closing block as its start (the block with its streamed members emptied), its deltas and its stop.
void append_block_events(std::vector<server::SseEvent>& events, const Json& block, std::size_t index) {
  // A copy is emptied, because the deltas below still read the full values from `block`.
  Json start = block;
  const std::string* type = corvane::json::text_member(block, "type");
  enum class Kind { other, thinking, tool_use, text };
  // A type not matched below, such as redacted_thinking, stays `other`: its start event carries
  // the whole block and no delta follows.
  Kind kind = Kind::other;
  if (type != nullptr && *type == "thinking") {
    kind = Kind::thinking;
    start["thinking"] = "";
    start["signature"] = "";
  } else if (type != nullptr && *type == "tool_use") {
    kind = Kind::tool_use;
    start["input"] = Json::object();
  } else if (type != nullptr && *type == "text") {
    kind = Kind::text;
    start["text"] = "";
  }
  std::string data = R"({"content_block":)";
  corvane::json::append_json(data, start);
  data += R"(,"index":)";
  corvane::json::append_json_number(data, std::uint64_t{index});
  data += R"(,"type":"content_block_start"})";
  events.push_back(server::SseEvent{"content_block_start", std::move(data)});
  switch (kind) {
    case Kind::thinking:
      events.push_back(
          block_delta_event("thinking", corvane::json::member_or_null(block, "thinking"), "thinking_delta", index));
      events.push_back(
          block_delta_event("signature", corvane::json::member_or_null(block, "signature"), "signature_delta", index));
      break;
    case Kind::tool_use: {
      // The whole input goes out in one delta, as JSON text inside a JSON string: {"a":1} is sent
      // as "{\"a\":1}". A block without an input sends the text null.
      const Json* input = corvane::json::object_member(block, "input");
      const Json partial(input != nullptr ? corvane::json::to_json_string(*input) : std::string("null"));
      events.push_back(block_delta_event("partial_json", partial, "input_json_delta", index));
      break;
    }
    case Kind::text:
      events.push_back(block_delta_event("text", corvane::json::member_or_null(block, "text"), "text_delta", index));
      break;
    case Kind::other: break;
  }
  // `data` was moved into the start event, so it is assigned afresh here before anything is
  // appended.
  data = R"({"index":)";
  corvane::json::append_json_number(data, std::uint64_t{index});
  data += R"(,"type":"content_block_stop"})";
  events.push_back(server::SseEvent{"content_block_stop", std::move(data)});
}

Json text_block(const std::string& text) {
  Json block = Json::object();
  block["text"] = text;
  block["type"] = "text";
  return block;
}

}  // namespace

// The order of the tests decides when several flags are set: a "stop" that is both on a sequence
// and paused gives "stop_sequence". A paused answer that ended with "tool_calls" still gives
// "tool_use", and an unknown finish reason falls through to "end_turn".
std::string_view messages_stop_reason(std::string_view finish_reason, const MessagesEnding& ending) {
  if (finish_reason == "length") return ending.context_full ? "model_context_window_exceeded" : "max_tokens";
  if (finish_reason == "content_filter") return "refusal";
  if (finish_reason == "tool_calls") return "tool_use";
  if (finish_reason == "stop" && ending.on_sequence) return "stop_sequence";
  if (finish_reason == "stop" && ending.paused) return "pause_turn";
  return "end_turn";
}

// A flag counts only when its member is the JSON value true; 1 or "true" leaves it false. The two
// flags are read whatever the finish reason is, and messages_stop_reason decides whether they
// matter.
MessagesEnding messages_ending(const Json& answer, std::string_view finish_reason) {
  const auto flag = [&](std::string_view name) {
    const Json* value = corvane::json::object_member(answer, name);
    return value != nullptr && *value == true;
  };
  return {messages_stop_sequence(answer, finish_reason) != nullptr, flag("pause_turn"),
          flag("context_window_exceeded")};
}

// A `stop_sequence` left in an answer that ended with, say, "length" is ignored, so the body then
// reports null. The pointer is borrowed, so `answer` must stay alive and unchanged while it is
// used.
const std::string* messages_stop_sequence(const Json& answer, std::string_view finish_reason) {
  return finish_reason == "stop" ? corvane::json::text_member(answer, "stop_sequence") : nullptr;
}

// An answer with no reasoning, text, refusal or calls still gives a body, with an empty content
// list. On a failure no body is returned, but receipts added before it remain in `receipts`.
std::expected<Json, std::string> messages_response_body(const Json& answer, const Json& message, const Json& usage,
                                                        const std::string& finish_reason,
                                                        receipts::ReceiptBatch& receipts) {
  Json content = Json::array();
  if (const Json* reasoning = corvane::json::array_member(message, "reasoning")) {
    for (const Json& canonical : *reasoning) {
      auto block = thinking_block(canonical);
      if (!block) return std::unexpected(std::move(block.error()));
      // The receipt pairs the block exactly as the client will see it with its canonical form. It
      // must copy the block before the next line moves it into the content.
      receipts.push_back(receipts::ReceiptToIssue{std::string(kBlockReceiptKind), *block, canonical});
      content.push_back(std::move(*block));
    }
  }

  const Json& text = corvane::json::member_or_null(message, "content");
  // An empty or null text adds no block. A list is copied part by part as it stands, so its parts
  // must already have the form of Messages blocks.
  if (text.is_string() && !text.get_ref<const std::string&>().empty()) {
    content.push_back(text_block(text.get_ref<const std::string&>()));
  } else if (text.is_array()) {
    for (const Json& part : text) content.push_back(part);
  }
  if (const std::string* refusal = corvane::json::text_member(message, "refusal")) {
    content.push_back(text_block(*refusal));
  }

  if (const Json* calls = corvane::json::array_member(message, "tool_calls")) {
    for (const Json& call : *calls) {
      // The block's members are moved out of the checked form rather than read from the call
      // itself, and arguments that fail the check end the whole rendering.
      auto form = call_comparison_form(call);
      if (!form) return std::unexpected(std::move(form.error()));
      Json block = Json::object();
      block["id"] = std::move((*form)["id"]);
      block["input"] = std::move((*form)["arguments"]);
      block["name"] = std::move((*form)["name"]);
      block["type"] = "tool_use";
      content.push_back(std::move(block));
    }
  }

  Json body = Json::object();
  body["content"] = std::move(content);
  body["id"] = corvane::json::member_or_null(answer, "id");
  body["model"] = corvane::json::member_or_null(answer, "model");
  body["role"] = "assistant";
  const std::string* sequence = messages_stop_sequence(answer, finish_reason);
  body["stop_reason"] = messages_stop_reason(finish_reason, messages_ending(answer, finish_reason));
  body["stop_sequence"] = sequence != nullptr ? Json(*sequence) : Json(nullptr);
  body["type"] = "message";
  body["usage"] = messages_usage(usage);
  return body;
}

std::vector<server::SseEvent> messages_closing_events(const Json& body, std::size_t first_index, bool with_start) {
  std::vector<server::SseEvent> events;
  const Json* content = corvane::json::array_member(body, "content");
  // Only an estimate: a thinking block makes four events (start, two deltas, stop) and a redacted
  // one two. A thinking and a text block with a start make ten events where nine are reserved, and
  // the vector simply grows.
  events.reserve((with_start ? 3 : 2) + (content != nullptr ? 3 * content->size() : 0));
  if (with_start) {
    // The opening message is the body with its content emptied and no stop reason yet; the blocks
    // and the reason follow in later events.
    Json message = body.is_object() ? body : Json::object();
    message["content"] = Json::array();
    message["stop_reason"] = nullptr;
    Json& start_usage = message["usage"];
    // Indexing by name turns a null usage into an object but throws on a number or a list, so
    // other types are left as they are. The real output count comes with "message_delta".
    if (start_usage.is_object() || start_usage.is_null()) start_usage["output_tokens"] = 0;
    Json start = Json::object();
    start["message"] = std::move(message);
    start["type"] = "message_start";
    events.push_back(server::SseEvent{"message_start", corvane::json::to_json_string(start)});
  }
  if (content != nullptr) {
    // With `first_index` 1, two blocks are numbered 1 and 2, following a block 0 that the stream
    // already sent.
    for (std::size_t i = 0; i < content->size(); ++i) append_block_events(events, (*content)[i], first_index + i);
  }
  std::string stop = R"({"delta":{"stop_reason":)";
  corvane::json::append_json(stop, corvane::json::member_or_null(body, "stop_reason"));
  stop += R"(,"stop_sequence":)";
  corvane::json::append_json(stop, corvane::json::member_or_null(body, "stop_sequence"));
  stop += R"(},"type":"message_delta","usage":)";
  corvane::json::append_json(stop, corvane::json::member_or_null(body, "usage"));
  // messages_response_body does not set this member, so it is sent only if it was put into the
  // body after rendering.
  if (const Json* served = corvane::json::object_member(body, "x-corvane-served-model")) {
    stop += R"(,"x-corvane-served-model":)";
    corvane::json::append_json(stop, *served);
  }
  stop += '}';
  events.push_back(server::SseEvent{"message_delta", std::move(stop)});
  events.push_back(server::SseEvent{"message_stop", R"({"type":"message_stop"})"});
  return events;
}

}  // namespace corvane::proxy::wire
