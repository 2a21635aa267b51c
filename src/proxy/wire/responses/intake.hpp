#pragma once
// A Responses request as the chat-shaped request object the Chat Completions reading takes. The endpoint is
// stateless: references to stored responses or conversations, and any `store` but false, are refused.
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane::proxy::wire::responses {

// The chat-shaped request (`model`, `messages`, `stream` and what the settings, controls and tools steps write)
// of `body`, or the refusal text of its first fault. Pure: reads nothing but `body`.
std::expected<nlohmann::json, std::string> responses_request_to_canonical(const nlohmann::json& body);

}  // namespace corvane::proxy::wire::responses
