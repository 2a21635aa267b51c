#pragma once
// The xAI adapter: the xAI API in the shape of the Responses API. Its own input items (cache hints stay), effort
// rules keyed on the model id, a flat tool choice and a short list of copied members; answers and stream events in
// the canonical chat form with the provider's own usage mapping.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gateway/upstream_request.hpp"
#include "model/content.hpp"
#include "providers/openai_family.hpp"

namespace corvane::providers {

// The call for `model` (the request's own `model` is not read): a POST to the base as stored + "/responses".
GatewayResult<gateway::UpstreamRequest> xai_build_request(const XaiProvider& provider, std::string_view model,
                                                          const nlohmann::json& request);

// The Responses input items of canonical messages, in order; never fails.
nlohmann::json xai_input_items(const nlohmann::json& messages);

// What the xAI wire does with each kind of content part.
extern const model::ContentTable kXaiContent;
// Chat-shaped tools in the flat shape, every other member (cache hints too) kept; a non-array is copied.
nlohmann::json xai_tools(const nlohmann::json& tools);
nlohmann::json xai_function_tools(const nlohmann::json& tool);
// A chat or Anthropic tool choice in its flat form.
nlohmann::json xai_tool_choice(const nlohmann::json& choice);
// Models that take no reasoning setting, and models that take no "none" effort.
bool xai_reasoning_unsupported(std::string_view model);
bool xai_none_effort_unsupported(std::string_view model);

// One whole answer as a "chat.completion": 400 for the answer's own error, 500 "no output in response", 502 for a
// status other than "completed" or "incomplete".
GatewayResult<nlohmann::json> xai_answer_to_chat(std::string_view model, const nlohmann::json& answer);
// The answer converted, then its reasoning carried over and its calls given their wire identity.
GatewayResult<nlohmann::json> xai_parse_response(const XaiProvider& provider, std::string_view model,
                                                 const nlohmann::json& answer);
// One stream event's data as a chunk; the closing usage has no total.
GatewayResult<std::optional<std::string>> xai_parse_stream_event(const XaiProvider& provider, std::string_view model,
                                                                 std::string_view data);

// Usage of a whole answer and of the closing stream chunk.
nlohmann::json xai_answer_usage(const nlohmann::json& usage);
nlohmann::json xai_stream_usage(const nlohmann::json& usage);

}  // namespace corvane::providers
