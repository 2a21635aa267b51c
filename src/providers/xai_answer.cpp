/*
 * Converts whole Responses-shaped answers and single stream events to the canonical chat form. For
 * a whole answer, the output items are sorted into calls and message parts, which a shared helper
 * assembles into a completion; a final pass then works from both the raw answer and the converted
 * one. The two usage functions are handed to shared helpers as callbacks and differ on purpose in
 * how they report totals and reasoning counts.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "json/lookup.hpp"
#include "providers/answer_passes.hpp"
#include "providers/openai_answer.hpp"
#include "providers/xai.hpp"
#include "usage/usage.hpp"

namespace corvane::providers {
namespace {

using corvane::json::object_member;
using corvane::json::text_member;
using gateway::GatewayError;
using Json = nlohmann::json;

// The count comes back with whatever JSON type it has; the whole-answer usage tests it, while the
// stream usage copies it as found.
const Json* xai_reasoning_count(const Json& usage) {
  const Json* details = object_member(usage, "output_tokens_details");
  return details != nullptr ? object_member(*details, "reasoning_tokens") : nullptr;
}

bool xai_positive_count(const Json& value) {
  // The unsigned case goes first because is_number_integer is true for it as well, and a count of
  // 2^63 or more would turn negative when read as a signed integer.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() > 0;
  return value.is_number_integer() && value.get<std::int64_t>() > 0;
}

// Only "function_call" items are calls here; the item's own id is left to the tool-call projection.
Json xai_tool_call(const Json& item) {
  // A missing call_id or name becomes the empty text, but a present one is copied whatever its
  // type. Arguments must be text; otherwise "{}" stands in, so the call still holds a readable
  // argument object.
  const Json* call_id = object_member(item, "call_id");
  const Json* name = object_member(item, "name");
  const std::string* arguments = text_member(item, "arguments");
  return Json{{"id", call_id != nullptr ? *call_id : Json("")},
              {"type", "function"},
              {"function",
               {{"name", name != nullptr ? *name : Json("")}, {"arguments", arguments != nullptr ? *arguments : "{}"}}}};
}

}  // namespace

Json xai_answer_usage(const Json& usage) {
  Json out = Json::object();
  out["prompt_tokens"] = corvane::json::member_or_zero(usage, "input_tokens");
  out["completion_tokens"] = corvane::json::member_or_zero(usage, "output_tokens");
  // The object already holds both counts at this point; the pointer is null when the answer gives
  // no total.
  usage::set_canonical_total(out.get_ref<Json::object_t&>(), object_member(usage, "total_tokens"));
  // A zero, negative or non-integer count is left out here, whereas the stream form writes a zero
  // even when no count was given.
  if (const Json* reasoning = xai_reasoning_count(usage); reasoning != nullptr && xai_positive_count(*reasoning)) {
    out["reasoning_tokens"] = *reasoning;
  }
  usage::resolve_cache_tokens(usage, out);
  return out;
}

Json xai_stream_usage(const Json& usage) {
  Json out = Json::object();
  out["prompt_tokens"] = corvane::json::member_or_zero(usage, "input_tokens");
  out["completion_tokens"] = corvane::json::member_or_zero(usage, "output_tokens");
  const Json* reasoning = xai_reasoning_count(usage);
  out["reasoning_tokens"] = reasoning != nullptr ? *reasoning : Json(std::uint64_t{0});
  usage::resolve_cache_tokens(usage, out);
  return out;
}

GatewayResult<Json> xai_answer_to_chat(std::string_view model, const Json& answer) {
  auto output = responses_answer_output(answer);
  if (!output) return std::unexpected(std::move(output.error()));

  ResponsesMessage parts;
  for (const Json& item : **output) {
    const std::string* type = text_member(item, "type");
    // Items of other types, reasoning among them, add nothing to the message; they remain readable
    // in the raw answer that xai_parse_response passes on.
    if (type == nullptr) continue;
    if (*type == "function_call") {
      parts.calls.push_back(xai_tool_call(item));
    } else if (*type == "message") {
      collect_message_parts(item, parts.content, parts.refusal);
    }
  }
  return responses_message_completion(model, answer, std::move(parts),
                                      responses_given_usage(answer, xai_answer_usage), "xAI");
}

GatewayResult<Json> xai_parse_response(const XaiProvider& provider, std::string_view model, const Json& answer) {
  auto converted = xai_answer_to_chat(model, answer);
  if (!converted) return converted;
  // The raw answer goes along because the conversion has dropped the reasoning items and the
  // calls' own item ids.
  return finish_canonical_answer(provider.scope_for_model(model), answer, std::move(*converted));
}

GatewayResult<std::optional<std::string>> xai_parse_stream_event(const XaiProvider& provider, std::string_view model,
                                                                 std::string_view data) {
  return responses_stream_event(provider, model, data, xai_stream_usage);
}

}  // namespace corvane::providers
