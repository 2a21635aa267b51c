#pragma once
// The settings of a Responses request (output length, sampling, reasoning, text format, tool choice) as chat
// request members. Each step reads the request, writes into the member map of the converted request and
// returns the refusal text of the first bad setting; after a refusal the map is to be discarded.
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane::proxy::wire::responses {

// `max_output_tokens` as `max_tokens`, `temperature`, `top_p`.
std::expected<void, std::string> responses_sampling_to_canonical(const nlohmann::json& request,
                                                                 nlohmann::json& members);

// `reasoning.summary` as `reasoning_summary` and a worded `reasoning.effort` as `reasoning_effort`; `context`
// is only checked.
std::expected<void, std::string> responses_reasoning_to_canonical(const nlohmann::json& request,
                                                                  nlohmann::json& members);

// `text.format` as `response_format`; `verbosity` is only checked.
std::expected<void, std::string> responses_text_to_canonical(const nlohmann::json& request,
                                                             nlohmann::json& members);

// `tool_choice` as a word, or as a function choice under the name the tools step gives the chosen tool.
std::expected<void, std::string> responses_tool_choice_to_canonical(const nlohmann::json& request,
                                                                    nlohmann::json& members);

}  // namespace corvane::proxy::wire::responses
