#pragma once
// One canonical chat request as the single call of the OpenAI Responses API: a POST to the base URL + "/responses"
// with a bearer credential and a stateless Responses body, and the model rules for its reasoning settings.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gateway/replay_scope.hpp"
#include "gateway/upstream_request.hpp"
#include "providers/provider.hpp"
#include "schema/budget.hpp"

namespace corvane::providers {

// Builds the call for `model` (the upstream id; the request's own `model` is not read). The base URL is used as
// stored. The request is only read; the first failing step is the error.
GatewayResult<gateway::UpstreamRequest> openai_build_request(std::string_view api_key, std::string_view base_url,
                                                             std::string_view model, const nlohmann::json& request,
                                                             const gateway::ReplayScope& scope,
                                                             schema::RequestSchemaBudget& budget);

// The call openai_build_request gives for a plain request (model::is_plain_chat_request), made from it directly:
// no preparation step or check would change or refuse such a request, and none of them needs a scope. Only for a
// request of that shape.
gateway::UpstreamRequest openai_plain_call(std::string_view api_key, std::string_view base_url, std::string_view model,
                                           const nlohmann::json& request);

// Whether the model takes `reasoning.mode`.
// Moves the system and developer items of a Responses body's `input` into `instructions`: the text of each, or of
// each of its text parts, joined by a blank line. The Responses builders refuse a non-text part first.
void lift_system_instructions(nlohmann::json& body);

bool supports_reasoning_mode(std::string_view model);
// One step higher: minimal → low → medium → high; "none" stays; anything else is "xhigh".
std::string raise_effort(std::string_view effort);
// The effort word the model accepts for the one asked.
std::string openai_effort_for_model(std::string_view model, std::string_view effort);
// `output_config.effort` when it is text.
std::optional<std::string> effort_from_output_config(const nlohmann::json& request);

// Chat-shaped tools in the flat Responses shape; a `tools` that is no array is copied.
nlohmann::json openai_tools(const nlohmann::json& tools);
nlohmann::json openai_function_tools(const nlohmann::json& tool);
// One chat-shaped tool ({"type":"function","function":{...}}) flat: the function's members, then the tool's own;
// `cache_control` goes unless `keep_cache_control`. A tool without `function` is copied.
nlohmann::json flatten_function_tool(const nlohmann::json& tool, bool keep_cache_control);
// A chat or Anthropic tool choice in its Responses form.
nlohmann::json openai_tool_choice(const nlohmann::json& choice);
// A chat `allowed_tools` choice ({"type":"allowed_tools","allowed_tools":{"mode":M,"tools":[...]}}) in the
// Responses form: {"type":"allowed_tools","mode":M,"tools":[...]}, each chat-shaped tool ({"type":T,T:{...}}) flat
// ({"type":T,...}); nothing for any other choice.
std::optional<nlohmann::json> responses_allowed_tools(const nlohmann::json& choice);

}  // namespace corvane::providers
