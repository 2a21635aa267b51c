#pragma once
// Checks several provider test files share.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gateway/gateway_error.hpp"
#include "json/write.hpp"

namespace corvane::provider_tests {

inline std::string compact(const nlohmann::json& value) { return corvane::json::to_json_string(value); }

// A refusal the provider answers itself, before anything is sent: its status and exact body, no retry delay.
inline void expect_refused(const gateway::GatewayError& error, std::uint16_t status, std::string_view body) {
  EXPECT_EQ(error.kind, gateway::GatewayError::Kind::ProviderError) << error.display();
  EXPECT_EQ(error.status, status) << error.display();
  EXPECT_EQ(error.text, body);
  EXPECT_FALSE(error.retry_after);
}

}  // namespace corvane::provider_tests
