#pragma once
// Reasoning carried in a request is turned into typed blocks, filtered and rewritten on its way upstream. To keep
// that derived work bounded, each request (or message) is charged for its reasoning metadata before the work is
// done, and one whose metadata is too large is refused instead of being truncated.
#include <cstdint>
#include <expected>

#include <nlohmann/json.hpp>

#include "gateway/gateway_error.hpp"

namespace corvane::reasoning {

inline constexpr std::uint64_t kReasoningBudgetBytes = 16777216;  // 16 MiB
inline constexpr std::uint64_t kReasoningBudgetItems = 16384;

// A charge that would pass a limit is refused and leaves the counters as they were.
struct ReasoningBudget {
  std::uint64_t used_bytes = 0;
  std::uint64_t used_items = 0;
  std::uint64_t max_bytes = kReasoningBudgetBytes;
  std::uint64_t max_items = kReasoningBudgetItems;
};

// 400 "request reasoning metadata exceeds derived size limit": every failure of the budget.
gateway::GatewayError reasoning_budget_error();

// Adds both counts, or fails on a limit or an overflow.
std::expected<void, gateway::GatewayError> charge_reasoning_bytes(ReasoningBudget& budget, std::uint64_t bytes,
                                                                  std::uint64_t items);
// A text of `length` bytes costs 2 x (length + 96).
std::expected<void, gateway::GatewayError> charge_reasoning_text(ReasoningBudget& budget, std::uint64_t length,
                                                                 std::uint64_t items);
// multiplier x the value's retained size; a value too large to measure is the budget error.
std::expected<void, gateway::GatewayError> charge_reasoning_value(ReasoningBudget& budget, const nlohmann::json& value,
                                                                  std::uint64_t multiplier, std::uint64_t items);

// Charges one message's reasoning metadata: its block array, or its legacy members when it names a readable
// origin, and the thought signatures of its tool calls. The message is only read. Charges made before a refused
// one stay on the budget.
std::expected<void, gateway::GatewayError> charge_message_reasoning(ReasoningBudget& budget,
                                                                    const nlohmann::json& message);

// Every message of the request against one fresh budget; a request without a `messages` array passes.
std::expected<void, gateway::GatewayError> check_request_reasoning_budget(const nlohmann::json& request);

}  // namespace corvane::reasoning
