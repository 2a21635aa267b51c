#pragma once
// Errors of the ChatGPT provider: every message it reports carries the "ChatGPT: " prefix and no retry-after.
#include <cstdint>
#include <string_view>

#include "gateway/gateway_error.hpp"

namespace corvane::providers::chatgpt {

// ProviderError {status, "ChatGPT: " + text}, without retry-after.
gateway::GatewayError chatgpt_error(std::uint16_t status, std::string_view text);

}  // namespace corvane::providers::chatgpt
