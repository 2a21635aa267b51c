#pragma once
// Shapes a finished Responses response to the client's own request just before it is written: calls carry the
// client's tool names and namespaces, custom tool calls come back as text input, summaries and encrypted
// reasoning appear only when asked for, and a client that switched parallel calls off never gets two calls.
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "model/responses_items.hpp"

namespace corvane::proxy::wire::responses {

// `carrier` is what the wire layer kept from the request: `x-responses-tools`, `x-responses-controls` and any
// further members, which become the response's `metadata`. `include_encrypted`: the request's `include` named
// "reasoning.encrypted_content". On an error text the response is partly changed and must not be sent.
std::expected<void, std::string> apply_responses_controls(model::Response& response, nlohmann::json carrier,
                                                          bool include_encrypted);

}  // namespace corvane::proxy::wire::responses
