#pragma once
// What one upstream stream may keep in memory. An upstream decides how much we retain between its events, so
// every holder of retained state charges the stream's RetentionBudget before storing anything, and derived
// metadata (reasoning blocks, thought signatures, wire identities) of one chunk or answer is charged against a
// MetadataBudget of its own. A failed charge changes nothing.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gateway/gateway_error.hpp"
#include "gateway/retention_limits.hpp"

namespace corvane::streaming {

inline constexpr std::uint64_t kMaxRetainedBytes = 67108864;  // 64 MiB, for every byte limit and a value's size
inline constexpr std::uint64_t kMaxRetainedItems = 65536;      // for every item limit and a value's node count

// "upstream stream retained state exceeds limit"
gateway::GatewayError retained_state_limit_error();

// Each byte limit must be 1 to 64 MiB and each item limit 1 to 65536.
std::expected<void, gateway::GatewayError> check_retention_limits(const gateway::RetentionLimits& limits);

struct RetainedSize {
  std::uint64_t bytes = 0;
  std::uint64_t items = 0;
  bool operator==(const RetainedSize&) const = default;
};

// The per-stream counters, shared by every holder of one stream's retained state. Each operation takes the
// budget's own lock for its duration only.
class RetentionBudget {
 public:
  RetentionBudget(std::uint64_t limit_bytes, std::uint64_t limit_items) noexcept
      : limit_bytes_(limit_bytes), limit_items_(limit_items) {}

  // A budget with the limits' retained bytes and items, after checking all four limits.
  static std::expected<std::shared_ptr<RetentionBudget>, gateway::GatewayError> make(
      const gateway::RetentionLimits& limits);

  // Replaces a holder's earlier charge (old) by its new one in one step; a new holding is charged from (0, 0).
  // Fails, changing nothing, when the result passes a limit, when old is more than is used, or on overflow.
  std::expected<void, gateway::GatewayError> charge(RetainedSize old_charge, RetainedSize new_charge);
  // Returns a charge; each counter stops at 0.
  void release(RetainedSize charge) noexcept;
  void reset() noexcept;

  RetainedSize used() const noexcept;
  std::uint64_t limit_bytes() const noexcept { return limit_bytes_; }
  std::uint64_t limit_items() const noexcept { return limit_items_; }

 private:
  mutable std::mutex mutex_;
  std::uint64_t used_bytes_ = 0;
  std::uint64_t used_items_ = 0;
  const std::uint64_t limit_bytes_;
  const std::uint64_t limit_items_;
};

std::expected<void, gateway::GatewayError> retention_charge(RetentionBudget& budget, std::uint64_t old_bytes,
                                                            std::uint64_t old_items, std::uint64_t new_bytes,
                                                            std::uint64_t new_items);
void retention_release(RetentionBudget& budget, std::uint64_t bytes, std::uint64_t items) noexcept;
void retention_reset(RetentionBudget& budget) noexcept;

// What a JSON value costs to retain: 96 bytes per value; a text adds its length; an array 24 more plus 32 per
// element; an object 64 per member plus its name's length. Walks with its own stack, so depth costs nothing, and
// refuses a container too wide for what it may still add before looking inside. At most 65536 values and about
// 64 MiB (the last value may pass it).
std::expected<RetainedSize, gateway::GatewayError> json_retained_size(const nlohmann::json& value);
// The same figures, for callers that word their own error.
std::optional<RetainedSize> retained_size_of(const nlohmann::json& value) noexcept;
// What one member named `name` whose value is a number adds to the retained size of the object it is put in.
RetainedSize retained_number_member_size(std::string_view name) noexcept;

// A copy of text bound for retained state; the retained-state error when the storage cannot be had.
std::expected<std::string, gateway::GatewayError> retained_text_copy(std::string_view text);

// Derived metadata of one chunk or one answer. A plain value owned by the operation that made it.
struct MetadataBudget {
  std::uint64_t used_bytes = 0;
  std::uint64_t used_items = 0;
  std::uint64_t max_bytes = 0;
  std::uint64_t max_items = 0;
  bool stream_mode = false;  // chooses the error's form
};

inline constexpr std::uint64_t kChunkMetadataBytes = 16777216;
inline constexpr std::uint64_t kChunkMetadataItems = 4096;

// A fresh budget for one chunk (stream mode) or one answer.
inline MetadataBudget chunk_metadata_budget(bool stream_mode) {
  return MetadataBudget{0, 0, kChunkMetadataBytes, kChunkMetadataItems, stream_mode};
}

// "upstream derived response metadata exceeds limit": a stream error in stream mode, else a 502 error answer.
gateway::GatewayError metadata_limit_error(const MetadataBudget& budget);
std::expected<void, gateway::GatewayError> metadata_budget_charge(MetadataBudget& budget, std::uint64_t bytes,
                                                                  std::uint64_t items);
// Charges the value's retained size; a value too large to measure is the metadata error.
std::expected<void, gateway::GatewayError> metadata_charge_value(MetadataBudget& budget, const nlohmann::json& value);

// The serving scope an origin is restamped with; only these three of its members change the cost.
struct OriginScope {
  std::string_view provider;
  std::string_view model;
  std::optional<std::string_view> account;
};

// Charges what a reasoning or signature origin grows by when it is restamped with `scope`. The origin (null when
// absent) must be an object with text "provider", "model", "wire" and "received_at", a text or null "family" when
// present and a text "account" when present; anything else is the metadata error.
std::expected<void, gateway::GatewayError> metadata_charge_origin(MetadataBudget& budget, const nlohmann::json* origin,
                                                                  const OriginScope& scope);

}  // namespace corvane::streaming
