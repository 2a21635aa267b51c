#pragma once
// The error an upstream answer body reports in its "error" member, for adapters that read it before parsing.
#include <optional>

#include <nlohmann/json.hpp>

#include "gateway/gateway_error.hpp"

namespace corvane::providers {

// Nothing when the body has no "error" member or it is null. Otherwise a ProviderError without retry delay: the
// member's "message" when a text, else "unknown error"; its "code" as status when that is 400-599, 502 for any
// other non-negative integer (a failure must never read as a success), 400 when it is no such integer.
std::optional<gateway::GatewayError> upstream_error_message(const nlohmann::json& body);

}  // namespace corvane::providers
