/*
 * Builds a JSON budget from the receipt limits and holds a converted request to it, giving back
 * the value or a refusal text.
 */
#include "proxy/wire/replay_limit.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

namespace corvane::proxy::wire {
namespace {

// Fixed here, so raising the caller's limits never admits deeper nesting.
constexpr std::size_t kReplayMetadataDepth = 128;

std::size_t clamp_to_size(std::uint64_t n) {
  // Without the minimum, a 32-bit size_t would wrap a limit of 2^32 + 1 to 1.
  return static_cast<std::size_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::size_t>::max()));
}

}  // namespace

json::JsonBudget replay_metadata_budget(const receipts::ReplayReadBudget& limits) {
  return json::JsonBudget{kReplayMetadataDepth, clamp_to_size(limits.max_replay_json_nodes),
                          clamp_to_size(limits.max_replay_json_bytes)};
}

std::expected<nlohmann::json, std::string> replay_metadata_within_limit(nlohmann::json value,
                                                                         const receipts::ReplayReadBudget& limits) {
  if (!json::json_value_within_budget(value, replay_metadata_budget(limits))) {
    return std::unexpected(std::string(kWireJsonTooComplex));
  }
  // A by-value parameter, so it is moved into the result, not copied.
  return value;
}

}  // namespace corvane::proxy::wire
