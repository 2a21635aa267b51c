#pragma once
// The three reorderings of tool calls and results. Each must give the same order for the same input on every
// run, also when keys repeat, so all three are stable: elements with equal keys keep their given order.
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::streaming {

// The "_corvane_call_order" of a canonical message when it is a non-negative integer; 0 otherwise (absent,
// negative, a float, a text), so messages without a usable order come first, in their given order.
std::uint64_t call_order_key(const nlohmann::json& message) noexcept;

// Tool results for a target that answers calls by position.
void sort_calls_by_call_order(std::vector<nlohmann::json>& messages);
// The same on a run of consecutive messages inside a JSON array.
void sort_calls_by_call_order(std::vector<nlohmann::json>::iterator first, std::vector<nlohmann::json>::iterator last);

// Tool parts of one choice, given in part-key order: by (choice, tool index), for emitting them as whole calls.
// `Part` has unsigned `choice` and `tool_index` members.
template <class Key, class Part>
void sort_parts_by_position(std::vector<std::pair<Key, Part>>& parts) {
  std::stable_sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) {
    return std::pair<std::uint64_t, std::uint64_t>(a.second.choice, a.second.tool_index) <
           std::pair<std::uint64_t, std::uint64_t>(b.second.choice, b.second.tool_index);
  });
}

// The same parts by tool index alone, for telling the observer which calls completed.
template <class Key, class Part>
void sort_parts_by_tool_index(std::vector<std::pair<Key, Part>>& parts) {
  std::stable_sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) {
    return static_cast<std::uint64_t>(a.second.tool_index) < static_cast<std::uint64_t>(b.second.tool_index);
  });
}

}  // namespace corvane::streaming
