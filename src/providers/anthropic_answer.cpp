/*
 * Converts Anthropic answers to chat form along two paths. A whole answer is gathered block by
 * block into one message, wrapped as a completion and handed to the shared answer passes. A stream
 * event is first reduced to an AnthropicChunkParts, which is then either written directly as JSON
 * text or built as a JSON value; the two renderings must stay equal member for member. Both paths
 * share the usage conversion and the helpers that recognise paused turns, full context windows and
 * stop sequences. Nothing is kept between calls.
 */
#include "providers/anthropic_answer.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include "json/bounded.hpp"
#include "json/lookup.hpp"
#include "json/text.hpp"
#include "json/write.hpp"
#include "model/usage.hpp"
#include "providers/answer_passes.hpp"
#include "providers/stream_chunk.hpp"
#include "reasoning/stream_normalize.hpp"
#include "streaming/payload_checks.hpp"
#include "usage/usage.hpp"

namespace corvane::providers {
namespace {

using gateway::GatewayError;
using Json = nlohmann::json;

using corvane::json::object_member;
using corvane::json::text_member;

// An answer cut off because the context window filled is cut off as by its token limit: it ends as "length", and
// says why beside the finish reason for the client formats that name it.
bool anthropic_context_full(std::string_view stop_reason) { return stop_reason == "model_context_window_exceeded"; }

// The whole-answer table: nothing where the answer has no usable end.
const char* anthropic_answer_finish(const Json* stop_reason) {
  // A missing or non-text stop reason counts as no end at all, so null also promises callers that
  // any other result came from a real string.
  if (stop_reason == nullptr || !stop_reason->is_string()) return nullptr;
  const std::string& reason = stop_reason->get_ref<const std::string&>();
  // This table repeats the one in anthropic_finish_reason, so a new stop reason has to be added to
  // both or whole answers and streams will finish differently.
  if (reason == "end_turn" || reason == "stop_sequence" || reason == "pause_turn") return "stop";
  if (reason == "tool_use") return "tool_calls";
  if (reason == "max_tokens" || anthropic_context_full(reason)) return "length";
  if (reason == "refusal") return "content_filter";
  // An unknown reason is refused here, whereas the streaming table passes it through unchanged.
  return nullptr;
}

// A turn the upstream paused (a long server-tool turn) ended and may be continued: it finishes as "stop", and
// says so beside the finish reason for the client formats that name it.
bool anthropic_turn_paused(std::string_view stop_reason) { return stop_reason == "pause_turn"; }

// The sequence an answer or a closing delta stopped on: its `stop_sequence` text when its stop reason says so.
const std::string* anthropic_stop_sequence(const Json& ending, std::string_view stop_reason) {
  // The text is read only when the reason is "stop_sequence", so a `stop_sequence` member beside
  // another reason is ignored. The pointer points into `ending` and lives no longer than it.
  return stop_reason == "stop_sequence" ? text_member(ending, "stop_sequence") : nullptr;
}

// A count that is absent or that usage_count cannot read becomes 0, so the arithmetic on usage
// needs no error path.
std::uint64_t anthropic_count(const Json& usage, std::string_view name) {
  const Json* value = object_member(usage, name);
  if (value == nullptr) return 0;
  return usage::usage_count(*value).value_or(0);
}

// The chat usage of the `usage` object `holder` carries; nothing when it carries none, as nothing was counted.
std::optional<Json> anthropic_given_usage(const Json& holder) {
  // A `usage` that is not an object is treated like a missing one. Converting it would report
  // zeros, which a client could not tell from a real count of nothing.
  const Json* usage = object_member(holder, "usage");
  if (usage == nullptr || !usage->is_object()) return std::nullopt;
  return anthropic_chat_usage(*usage);
}

// Chat carries call arguments as JSON text, while the block holds them as a value, so the input is
// serialised: {"city":"Oslo"} becomes the string "{\"city\":\"Oslo\"}". A missing input leaves an
// empty string, and a missing id or name becomes "".
Json anthropic_tool_call(const Json& block) {
  const Json* id = object_member(block, "id");
  const Json* name = object_member(block, "name");
  const Json* input = object_member(block, "input");
  Json function = Json::object();
  function["name"] = name != nullptr ? *name : Json("");
  function["arguments"] = input != nullptr ? corvane::json::to_json_string(*input) : std::string();
  Json call = Json::object();
  call["id"] = id != nullptr ? *id : Json("");
  call["type"] = "function";
  call["function"] = std::move(function);
  return call;
}

// {"choices":[{["context_window_exceeded":true,]"delta":D,"finish_reason":F,"index":0[,"pause_turn":true]
// [,"stop_sequence":S]}],["id":I,]"model":M,"object":"chat.completion.chunk"[,"usage":U]} written directly, in the
// order the JSON value would give its members.
std::string anthropic_chunk(std::string_view model, std::string_view delta, const char* finish_reason,
                            const std::string_view* id, const Json* usage,
                            const std::string* stop_sequence = nullptr, bool paused = false,
                            bool context_full = false) {
  std::string out;
  out.reserve(96 + model.size() + delta.size());
  corvane::json::JsonObjectWriter chunk(out);
  std::string& choices = chunk.key("choices");
  // Members follow alphabetical order because nlohmann::json keeps object keys sorted by default.
  // That is why the context flag has to open the choice, before `delta`, while the other optional
  // members come after `index`.
  choices += context_full ? "[{\"context_window_exceeded\":true,\"delta\":" : "[{\"delta\":";
  // The delta is spliced in as it stands, so callers must pass finished JSON with its text already
  // escaped. The stop sequence, by contrast, is raw text and gets escaped below.
  choices += delta;
  choices += ",\"finish_reason\":";
  if (finish_reason != nullptr) {
    corvane::json::append_json_string(choices, finish_reason);
  } else {
    // Every chunk before the closing one carries an explicit null here, not a missing member.
    choices += "null";
  }
  choices += ",\"index\":0";
  if (paused) choices += ",\"pause_turn\":true";
  if (stop_sequence != nullptr) {
    choices += ",\"stop_sequence\":";
    corvane::json::append_json_string(choices, *stop_sequence);
  }
  choices += "}]";
  if (id != nullptr) chunk.string("id", *id);
  chunk.string("model", model);
  chunk.string("object", "chat.completion.chunk");
  if (usage != nullptr) chunk.value("usage", *usage);
  chunk.finish();
  return out;
}

// What an event's chunk is made of: the delta (a text, or the opening's empty content with the role, or none at the
// closing), the finish reason, the message id and the usage. Nothing for an event that makes no chunk.
struct AnthropicChunkParts {
  enum class Kind : std::uint8_t { none, text, opening, closing };
  Kind kind = Kind::none;
  // `text` and `id` are views into the event, or into the caller's own string, so the parts must
  // not outlive their source. The finish reason and stop sequence are owned copies.
  std::string_view text;
  std::string_view id;
  std::string finish;
  std::optional<std::string> stop_sequence;
  bool paused = false;
  bool context_full = false;
  std::optional<Json> usage;
};

// Chooses the chunk kind from the event's type. `kind` is set last in each branch, so an early
// return leaves it at none and the event makes no chunk.
AnthropicChunkParts anthropic_chunk_parts(const Json& event) {
  using Kind = AnthropicChunkParts::Kind;
  AnthropicChunkParts parts;
  const std::string* type = text_member(event, "type");
  if (type == nullptr) return parts;
  if (*type == "content_block_delta") {
    const Json& delta = corvane::json::member_or_null(event, "delta");
    if (!corvane::json::type_is(delta, "text_delta")) return parts;
    const std::string* text = text_member(delta, "text");
    // A text delta without a readable `text` still makes a chunk, with empty content.
    if (text != nullptr) parts.text = *text;
    parts.kind = Kind::text;
  } else if (*type == "message_start") {
    const Json& message = corvane::json::member_or_null(event, "message");
    if (const std::string* id = text_member(message, "id")) parts.id = *id;
    // The opening's usage sits inside `message`, whereas the closing event carries its own at the
    // top level, beside `delta`.
    parts.usage = anthropic_given_usage(message);
    parts.kind = Kind::opening;
  } else if (*type == "message_delta") {
    const Json& delta = corvane::json::member_or_null(event, "delta");
    const std::string* stop_reason = text_member(delta, "stop_reason");
    // Without a textual stop reason this event does not end the answer, so it makes no chunk, and
    // usage it carries is not reported from here.
    if (stop_reason == nullptr) return parts;
    parts.finish = std::string(anthropic_finish_reason(*stop_reason));
    if (const std::string* sequence = anthropic_stop_sequence(delta, *stop_reason)) parts.stop_sequence = *sequence;
    parts.paused = anthropic_turn_paused(*stop_reason);
    parts.context_full = anthropic_context_full(*stop_reason);
    parts.usage = anthropic_given_usage(event);
    parts.kind = Kind::closing;
  }
  return parts;
}

// Renders the parts as text. A change to the members here needs the same change in
// anthropic_chunk_value, since callers may use either form for the same event.
std::optional<std::string> anthropic_chunk_text(std::string_view model, const AnthropicChunkParts& parts) {
  using Kind = AnthropicChunkParts::Kind;
  const Json* usage = parts.usage ? &*parts.usage : nullptr;
  switch (parts.kind) {
    case Kind::none:
      break;
    case Kind::text: {
      std::string content = "{\"content\":";
      corvane::json::append_json_string(content, parts.text);
      content += '}';
      return anthropic_chunk(model, content, nullptr, nullptr, nullptr);
    }
    case Kind::opening:
      // The id is passed even when it is empty, so the opening always has an `id` member; the
      // value form sets it the same way.
      return anthropic_chunk(model, R"({"content":"","role":"assistant"})", nullptr, &parts.id, usage);
    case Kind::closing:
      return anthropic_chunk(model, "{}", parts.finish.c_str(), nullptr, usage,
                             parts.stop_sequence ? &*parts.stop_sequence : nullptr, parts.paused,
                             parts.context_full);
  }
  return std::nullopt;
}

// The same chunk as the value its text reads as.
std::optional<Json> anthropic_chunk_value(std::string_view model, AnthropicChunkParts parts) {
  using Kind = AnthropicChunkParts::Kind;
  if (parts.kind == Kind::none) return std::nullopt;
  // Every kind starts from the text chunk. An opening has empty `text`, which yields the empty
  // content it needs, so only the role and id remain to be added.
  Json chunk = content_chunk_value(model, parts.text);
  if (parts.kind == Kind::text) return chunk;
  // This reference survives the later insertions of `id` and `usage`, because adding a key to the
  // map-based object does not move the `choices` array.
  Json& choice = chunk["choices"].front();
  if (parts.kind == Kind::opening) {
    choice["delta"]["role"] = "assistant";
    chunk["id"] = std::string(parts.id);
  } else {
    // The whole delta is replaced, not extended, because a closing chunk must not carry the
    // `content` member of the text chunk it was built from.
    choice["delta"] = Json::object();
    choice["finish_reason"] = std::move(parts.finish);
    if (parts.stop_sequence) choice["stop_sequence"] = std::move(*parts.stop_sequence);
    if (parts.paused) choice["pause_turn"] = true;
    if (parts.context_full) choice["context_window_exceeded"] = true;
  }
  if (parts.usage) chunk["usage"] = std::move(*parts.usage);
  return chunk;
}

}  // namespace

Json anthropic_chat_usage(const Json& usage) {
  // Worked example: input 10, output 5, cache read 100 and cache creation 20 give prompt_tokens
  // 10, completion_tokens 5 and total_tokens 135. The prompt count leaves the cached tokens out,
  // so prompt plus completion can be less than the total.
  const std::uint64_t input = anthropic_count(usage, "input_tokens");
  const std::uint64_t output = anthropic_count(usage, "output_tokens");
  const std::uint64_t cache_read = anthropic_count(usage, "cache_read_input_tokens");
  const std::uint64_t cache_creation = anthropic_count(usage, "cache_creation_input_tokens");

  Json out = Json::object();
  out["prompt_tokens"] = input;
  out["completion_tokens"] = output;
  // The additions saturate, so huge upstream counts stop at the maximum instead of wrapping round
  // to a small total.
  out["total_tokens"] =
      model::add_saturating(model::add_saturating(input, output), model::add_saturating(cache_read, cache_creation));
  if (cache_read != 0) {
    out["cache_read_input_tokens"] = cache_read;
    out["prompt_tokens_details"] = Json{{"cached_tokens", cache_read}};
  }
  if (cache_creation != 0) out["cache_creation_input_tokens"] = cache_creation;
  // The breakdown is copied as received and does not enter the total, which uses the flat cache
  // creation count alone.
  if (const Json* creation = object_member(usage, "cache_creation"); creation != nullptr) {
    out["cache_creation"] = *creation;
  }
  usage::resolve_cache_tokens(usage, out);
  return out;
}

std::string_view anthropic_finish_reason(std::string_view stop_reason) {
  if (stop_reason == "end_turn" || stop_reason == "stop_sequence" || anthropic_turn_paused(stop_reason)) return "stop";
  if (stop_reason == "tool_use") return "tool_calls";
  if (stop_reason == "max_tokens" || anthropic_context_full(stop_reason)) return "length";
  if (stop_reason == "refusal") return "content_filter";
  // An unknown reason is returned as a view of the argument, so a caller that keeps the result
  // must copy it, as the chunk builders do by making a std::string.
  return stop_reason;
}

GatewayResult<Json> anthropic_parse_response(const AnthropicProvider& provider, std::string_view model,
                                             const Json& answer) {
  // The error is looked for first; otherwise an error body, having no stop reason, would be
  // reported as a 502 about its ending and lose its message.
  if (const Json* error = object_member(answer, "error"); error != nullptr) {
    const std::string* message = text_member(*error, "message");
    return std::unexpected(GatewayError::provider_error(400, message != nullptr ? *message : "unknown error"));
  }

  // The optional tells an answer without text blocks, whose content becomes null, from one whose
  // text is empty, whose content stays "".
  std::optional<std::string> content;
  Json calls = Json::array();
  if (const Json* blocks = corvane::json::array_member(answer, "content"); blocks != nullptr) {
    // Text blocks are joined without a separator, so "Hel" and "lo" give "Hello", and calls keep
    // their order. Other block types are skipped here, but the final passes still see them in
    // `answer`.
    for (const Json& block : *blocks) {
      const std::string* type = text_member(block, "type");
      if (type == nullptr) continue;
      if (*type == "tool_use") {
        calls.push_back(anthropic_tool_call(block));
      } else if (*type == "text") {
        const std::string* text = text_member(block, "text");
        if (text == nullptr) continue;
        if (content) {
          *content += *text;
        } else {
          content = *text;
        }
      }
    }
  }

  const Json* stop_reason = object_member(answer, "stop_reason");
  const char* finish = anthropic_answer_finish(stop_reason);
  // Past this check `stop_reason` is known to be a non-null string, which the get_ref below relies
  // on.
  if (finish == nullptr) {
    return std::unexpected(
        GatewayError::provider_error(502, "Anthropic response has no supported terminal stop reason"));
  }

  Json message = Json::object();
  message["role"] = "assistant";
  message["content"] = content ? Json(std::move(*content)) : Json(nullptr);
  if (!calls.empty()) message["tool_calls"] = std::move(calls);

  Json chat = single_choice_completion(model, answer, std::move(message), finish, anthropic_given_usage(answer));
  const std::string& reason = stop_reason->get_ref<const std::string&>();
  if (const std::string* sequence = anthropic_stop_sequence(answer, reason)) {
    chat["choices"][0]["stop_sequence"] = *sequence;
  }
  if (anthropic_turn_paused(reason)) chat["choices"][0]["pause_turn"] = true;
  if (anthropic_context_full(reason)) chat["choices"][0]["context_window_exceeded"] = true;
  // The passes receive the untouched `answer` beside the converted one, since the conversion above
  // has dropped the blocks it does not know.
  return finish_canonical_answer(provider.scope_for_model(model), answer, std::move(chat));
}

GatewayResult<std::optional<std::string>> anthropic_parse_stream_event(const AnthropicProvider& provider,
                                                                       std::string_view model,
                                                                       std::string_view payload) {
  // One bounded read of the trimmed payload serves the complexity check, the chunk and the reasoning pass. A blank
  // payload gives nothing; JSON's own white space around an event reads the same either way.
  const std::string_view trimmed = corvane::json::trim_unicode_space(payload);
  // Blank payloads must leave before the read, which would otherwise see text that is no JSON and
  // fail.
  if (trimmed.empty()) return std::nullopt;
  auto event = streaming::read_upstream_json(trimmed);
  if (!event) return std::unexpected(std::move(event.error()));
  // The chunk is rendered while `event` is still alive, as the parts built from it hold views into
  // it.
  return anthropic_parse_stream_value(provider, model, *event);
}

// Needs no provider, because a text delta takes no reasoning pass and so no scope. An empty result
// means only that this shortcut does not apply; the event may still make a chunk through
// anthropic_stream_chunk.
std::optional<Json> anthropic_text_delta_chunk(std::string_view model, const Json& event) {
  if (!corvane::json::type_is(event, "content_block_delta")) return std::nullopt;
  const Json& delta = corvane::json::member_or_null(event, "delta");
  if (!corvane::json::type_is(delta, "text_delta")) return std::nullopt;
  // The chunk anthropic_chunk writes for a text delta.
  const std::string* text = text_member(delta, "text");
  return content_chunk_value(model, text != nullptr ? std::string_view(*text) : std::string_view());
}

Json anthropic_opening_chunk(std::string_view model, std::string_view id, const Json& usage) {
  AnthropicChunkParts parts;
  parts.kind = AnthropicChunkParts::Kind::opening;
  parts.id = id;
  parts.usage = anthropic_chat_usage(usage);
  // The dereference relies on `kind` being set above, as only Kind::none gives no value.
  return *anthropic_chunk_value(model, std::move(parts));
}

Json anthropic_closing_chunk(std::string_view model, std::string_view stop_reason, const Json& usage) {
  AnthropicChunkParts parts;
  parts.kind = AnthropicChunkParts::Kind::closing;
  parts.finish = std::string(anthropic_finish_reason(stop_reason));
  parts.paused = anthropic_turn_paused(stop_reason);
  parts.context_full = anthropic_context_full(stop_reason);
  // Anything but an object leaves the usage out, because anthropic_chat_usage would turn it into
  // zeros.
  if (usage.is_object()) parts.usage = anthropic_chat_usage(usage);
  return *anthropic_chunk_value(model, std::move(parts));
}

GatewayResult<std::optional<Json>> anthropic_stream_chunk(const AnthropicProvider& provider, std::string_view model,
                                                          const Json& event) {
  // The chunks made here carry nothing the reasoning pass strips and are always worth sending; only an event that
  // may carry reasoning needs the pass (and the scope it takes).
  std::optional<Json> chunk = anthropic_chunk_value(model, anthropic_chunk_parts(event));
  // The check looks at the event, not the chunk: an event that makes no chunk of its own may still
  // carry reasoning, and the pass then receives the empty optional.
  if (!reasoning::stream_event_may_carry_reasoning(model::WireFormat::anthropic_messages, event)) return chunk;
  return reasoning::normalize_stream_reasoning_chunk(provider.scope_for_model(model), event, std::move(chunk));
}

GatewayResult<std::optional<std::string>> anthropic_parse_stream_value(const AnthropicProvider& provider,
                                                                       std::string_view model,
                                                                       const nlohmann::json& event) {
  // Mirrors anthropic_stream_chunk but produces text, so the two must keep the same condition for
  // running the reasoning pass.
  std::optional<std::string> chunk = anthropic_chunk_text(model, anthropic_chunk_parts(event));
  // Most events (text deltas nearly all) skip the pass, which would read the chunk back and write it unchanged.
  if (!reasoning::stream_event_may_carry_reasoning(model::WireFormat::anthropic_messages, event)) return chunk;
  return reasoning::normalize_stream_reasoning(provider.scope_for_model(model), event, std::move(chunk));
}

}  // namespace corvane::providers
