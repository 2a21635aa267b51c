#include "providers/gemini_answer.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "json/bounded.hpp"
#include "json/lookup.hpp"
#include "json/text.hpp"
#include "json/write.hpp"
#include "model/usage.hpp"
#include "providers/answer_passes.hpp"
#include "reasoning/stream_normalize.hpp"
#include "streaming/payload_checks.hpp"
#include "usage/usage.hpp"

namespace corvane::providers {
namespace {

using corvane::json::array_member;
using corvane::json::nonempty_text_member;
using corvane::json::object_member;
using corvane::json::text_member;
using gateway::GatewayError;
using Json = nlohmann::json;

// The first candidate's parts, or none when the candidate holds no part array.
const Json* gemini_parts(const Json& candidate) {
  const Json* content = object_member(candidate, "content");
  return content != nullptr ? array_member(*content, "parts") : nullptr;
}

// A non-empty text of a part that is not a thought.
const std::string* gemini_part_text(const Json& part) {
  const Json* thought = object_member(part, "thought");
  if (thought != nullptr && thought->is_boolean() && thought->get<bool>()) return nullptr;
  return nonempty_text_member(part, "text");
}

std::string gemini_joined_text(const Json* parts) {
  std::string text;
  if (parts == nullptr) return text;
  for (const Json& part : *parts) {
    if (const std::string* piece = gemini_part_text(part)) text += *piece;
  }
  return text;
}

// The call of a part whose functionCall has a non-empty name; `built` is the number of calls before it.
std::optional<Json> gemini_tool_call(const Json& part, std::size_t built) {
  const Json* call = object_member(part, "functionCall");
  const std::string* name = call != nullptr ? nonempty_text_member(*call, "name") : nullptr;
  if (name == nullptr) return std::nullopt;
  const std::string* id = text_member(*call, "id");
  const Json* args = object_member(*call, "args");
  std::string arguments = args != nullptr && !args->is_null() ? corvane::json::to_json_string(*args) : "{}";
  Json out{{"id", id != nullptr ? *id : "call_" + std::to_string(built)},
           {"type", "function"},
           {"function", {{"name", *name}, {"arguments", std::move(arguments)}}}};
  if (const Json* signature = object_member(part, "thoughtSignature")) out["thought_signature"] = *signature;
  return out;
}

// The whole-answer finish reason; nothing for a reason the answer cannot end with.
std::optional<std::string_view> gemini_answer_finish(const Json& candidate) {
  const std::string* reason = text_member(candidate, "finishReason");
  if (reason == nullptr) return std::nullopt;
  return streaming::gemini_candidate_finish(*reason);
}

// An answer without candidates because the prompt itself was blocked: a content filter, not a failure.
bool gemini_prompt_blocked(const Json& body, const Json* candidates) {
  if (candidates != nullptr && !candidates->empty()) return false;
  return text_member(corvane::json::member_or_null(body, "promptFeedback"), "blockReason") != nullptr;
}

GatewayError unsupported_finish_error() {
  return GatewayError::provider_error(502, "Gemini response has no supported terminal finish reason");
}

// A stream event whose candidate ends with a reason the whole answer could not end with either. A null reason is
// no reason: the stream goes on.
bool gemini_event_ends_unsupported(const Json& event) {
  const Json* candidates = array_member(event, "candidates");
  if (candidates == nullptr || candidates->empty()) return false;
  const Json& candidate = candidates->front();
  const Json* reason = object_member(candidate, "finishReason");
  return reason != nullptr && !reason->is_null() && !gemini_answer_finish(candidate);
}

bool gemini_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether the data reads as one JSON document as the trimmed text does: only JSON's own white space around it.
bool gemini_whole_data_is_json(std::string_view data, std::string_view trimmed) {
  const auto lead = static_cast<std::size_t>(trimmed.data() - data.data());
  const std::string_view before = data.substr(0, lead);
  const std::string_view after = data.substr(lead + trimmed.size());
  return std::all_of(before.begin(), before.end(), gemini_json_space) &&
         std::all_of(after.begin(), after.end(), gemini_json_space);
}

// The chunk of a payload already read, or none.
std::optional<Json> gemini_event_chunk(std::string_view model, const Json& event) {
  const Json* usage_metadata = object_member(event, "usageMetadata");
  if (usage_metadata != nullptr && !usage_metadata->is_object()) usage_metadata = nullptr;

  // Built member by member: initializer lists copy every value once more, on every chunk of a stream.
  Json chunk = Json::object();
  chunk["object"] = "chat.completion.chunk";
  chunk["model"] = std::string(model);
  const Json* candidates = array_member(event, "candidates");
  if (gemini_prompt_blocked(event, candidates)) {
    Json choice = Json::object();
    choice["index"] = 0;
    choice["delta"] = Json::object();
    choice["finish_reason"] = "content_filter";
    Json& choices = chunk["choices"] = Json::array();
    choices.push_back(std::move(choice));
  } else if (candidates != nullptr && !candidates->empty()) {
    const Json& candidate = candidates->front();
    std::string text = gemini_joined_text(gemini_parts(candidate));
    const std::string* reason = text_member(candidate, "finishReason");
    if (text.empty() && reason == nullptr) return std::nullopt;
    Json delta = Json::object();
    if (!text.empty()) delta["content"] = std::move(text);
    Json choice = Json::object();
    choice["index"] = 0;
    choice["delta"] = std::move(delta);
    choice["finish_reason"] = reason != nullptr ? Json(std::string(gemini_finish_reason(*reason))) : Json(nullptr);
    Json& choices = chunk["choices"] = Json::array();
    choices.push_back(std::move(choice));
  } else {
    if (usage_metadata == nullptr) return std::nullopt;
    chunk["choices"] = Json::array();
  }
  if (usage_metadata != nullptr) chunk["usage"] = gemini_chat_usage(*usage_metadata);
  return chunk;
}

}  // namespace

Json gemini_chat_usage(const Json& usage_metadata) {
  Json out = Json::object();
  out["prompt_tokens"] = corvane::json::member_or_zero(usage_metadata, "promptTokenCount");
  out["completion_tokens"] = corvane::json::member_or_zero(usage_metadata, "candidatesTokenCount");
  // Thoughts are billed as output: they count there, and as the reasoning share of it.
  if (const auto thoughts = usage::usage_count(corvane::json::member_or_null(usage_metadata, "thoughtsTokenCount"))) {
    const auto candidates = usage::usage_count(out["completion_tokens"]).value_or(0);
    out["completion_tokens"] = model::add_saturating(candidates, *thoughts);
    out["reasoning_tokens"] = *thoughts;
  }
  usage::set_canonical_total(out.get_ref<Json::object_t&>(),
                             corvane::json::object_member(usage_metadata, "totalTokenCount"));
  usage::resolve_cache_tokens(usage_metadata, out);
  return out;
}

std::string_view gemini_finish_reason(std::string_view finish_reason) {
  return streaming::gemini_candidate_finish(finish_reason).value_or("stop");
}

std::optional<GatewayError> gemini_error_from_body(const Json& body) {
  const Json* error = object_member(body, "error");
  if (error == nullptr) return std::nullopt;
  return streaming::upstream_error_from_member(*error);
}

GatewayResult<Json> gemini_parse_response(const GeminiProvider& provider, std::string_view model, const Json& answer) {
  if (auto error = gemini_error_from_body(answer)) return std::unexpected(std::move(*error));
  const Json* candidates = array_member(answer, "candidates");
  const bool blocked = gemini_prompt_blocked(answer, candidates);
  if (!blocked && (candidates == nullptr || candidates->empty())) {
    return std::unexpected(
        GatewayError::provider_error(500, "no candidates in response: " + corvane::json::to_json_string(answer)));
  }
  static const Json kNoCandidate = Json::object();
  const Json& candidate = blocked ? kNoCandidate : candidates->front();
  const std::optional<std::string_view> finish =
      blocked ? std::optional<std::string_view>("content_filter") : gemini_answer_finish(candidate);
  if (!finish) return std::unexpected(unsupported_finish_error());

  std::string text;
  Json calls = Json::array();
  if (const Json* parts = gemini_parts(candidate)) {
    for (const Json& part : *parts) {
      if (const std::string* piece = gemini_part_text(part)) text += *piece;
      if (auto call = gemini_tool_call(part, calls.size())) calls.push_back(std::move(*call));
    }
  }
  Json message{{"role", "assistant"}, {"content", nullptr}};
  if (!text.empty()) message["content"] = std::move(text);
  if (!calls.empty()) message["tool_calls"] = std::move(calls);

  const Json* response_id = object_member(answer, "responseId");
  const Json* usage_metadata = object_member(answer, "usageMetadata");
  Json choice{{"index", 0}, {"message", std::move(message)}, {"finish_reason", *finish}};
  Json canonical{{"id", response_id != nullptr ? *response_id : Json("")},
                 {"object", "chat.completion"},
                 {"model", std::string(model)},
                 {"choices", Json::array({std::move(choice)})}};
  // No usage given, none counted: the answer says so by having none.
  if (usage_metadata != nullptr && usage_metadata->is_object()) canonical["usage"] = gemini_chat_usage(*usage_metadata);
  return finish_canonical_answer(provider.scope_for_model(model), answer, std::move(canonical));
}

GatewayResult<std::optional<std::string>> gemini_parse_stream_event(const GeminiProvider& provider,
                                                                    std::string_view model, std::string_view data) {
  // One bounded read of the trimmed payload serves the complexity check, the chunk and the reasoning pass; a
  // document deeper than the reader allows is the complexity error, never a syntax error.
  const std::string_view trimmed = corvane::json::trim_unicode_space(data);
  if (trimmed.empty()) return std::nullopt;
  auto event = streaming::read_upstream_json(trimmed);
  if (!event) return std::unexpected(std::move(event.error()));
  if (auto error = gemini_error_from_body(*event)) return std::unexpected(std::move(*error));
  if (gemini_event_ends_unsupported(*event)) return std::unexpected(unsupported_finish_error());

  auto chunk = gemini_event_chunk(model, *event);
  // Data wrapped in other Unicode white space is no JSON document as a whole: its chunk goes out without the
  // reasoning pass rather than being dropped.
  // So does a chunk the pass would leave alone, as most text chunks are.
  if (!gemini_whole_data_is_json(data, trimmed) ||
      (chunk && reasoning::stream_chunk_passes_unchanged(model::WireFormat::google_generate_content, *event, *chunk))) {
    if (!chunk) return std::nullopt;
    return corvane::json::to_json_string(*chunk);
  }
  // The pass takes the chunk as a value: one write per event.
  return reasoning::normalize_stream_reasoning_value(provider.scope_for_model(model), *event, std::move(chunk));
}

}  // namespace corvane::providers
