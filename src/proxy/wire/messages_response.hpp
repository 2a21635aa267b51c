#pragma once
// The Anthropic Messages body of a whole answer: reasoning as thinking blocks, each filed under a "block" receipt
// so that the client can send it back, then text, refusal and tool-use blocks, the stop reason and the usage.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "receipts/store.hpp"

namespace corvane::proxy::wire {

// The body for `answer`, its `message`, its normalised `usage` and its `finish_reason`. Receipts are issued
// under `scope`; the first failure (a receipt, a call's arguments) ends the rendering with its text.
std::expected<nlohmann::json, std::string> messages_response_body(const nlohmann::json& answer,
                                                                  const nlohmann::json& message,
                                                                  const nlohmann::json& usage,
                                                                  const std::string& finish_reason,
                                                                  const receipts::DefaultReceiptStore& store,
                                                                  std::string_view scope);

}  // namespace corvane::proxy::wire
