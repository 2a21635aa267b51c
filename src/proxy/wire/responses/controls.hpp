#pragma once
// Request-level controls of a Responses request that a chat request has no fields for. They are checked, the
// ones a chat upstream can honour are copied, and `x-responses-controls` records those a Responses upstream
// is given back and the answer is shaped by.
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane::proxy::wire::responses {

// Copies `prompt_cache_key`, `parallel_tool_calls` and `service_tier` into `members` and always writes
// `x-responses-controls` (`reasoning`, `text`, `service_tier`, `parallel_tool_calls`, `access_programs`, each
// when present and not null). `client_metadata` and `stream_options` are only checked. On a refusal the map is to
// be discarded.
std::expected<void, std::string> responses_controls_to_canonical(const nlohmann::json& request,
                                                                 nlohmann::json& members);

}  // namespace corvane::proxy::wire::responses
