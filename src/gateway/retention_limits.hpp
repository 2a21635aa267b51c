#pragma once
// What one upstream stream may keep in memory: retained state (the stream's translation state) and derived metadata
// (the usage tracker's retained state), each as bytes and items.
#include <cstdint>

namespace corvane::gateway {

struct RetentionLimits {
  std::uint64_t retained_bytes = 16777216;
  std::uint64_t retained_items = 4096;
  std::uint64_t metadata_bytes = 4194304;
  std::uint64_t metadata_items = 4096;

  bool operator==(const RetentionLimits&) const = default;
};

// Every provider's stream uses these.
inline constexpr RetentionLimits DEFAULT_RETENTION_LIMITS{};

}  // namespace corvane::gateway
