/*
 * Reads the order number stored on a message and sorts messages by it; the vector overload passes
 * its whole range to the iterator one, so both use the same comparison.
 */
#include "streaming/call_order.hpp"

namespace corvane::streaming {

std::uint64_t call_order_key(const nlohmann::json& message) noexcept {
  if (!message.is_object()) return 0;
  const auto it = message.find("_corvane_call_order");
  if (it == message.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // JSON built from a signed integer keeps a signed type even when positive: 7 stored that way
  // still gives 7, while -1 gives 0.
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    return v >= 0 ? static_cast<std::uint64_t>(v) : 0;
  }
  return 0;
}

void sort_calls_by_call_order(std::vector<nlohmann::json>::iterator first, std::vector<nlohmann::json>::iterator last) {
  std::stable_sort(first, last, [](const nlohmann::json& a, const nlohmann::json& b) {
    return call_order_key(a) < call_order_key(b);
  });
}

void sort_calls_by_call_order(std::vector<nlohmann::json>& messages) {
  sort_calls_by_call_order(messages.begin(), messages.end());
}

}  // namespace corvane::streaming
