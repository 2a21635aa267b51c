#pragma once
// Token usage and cost of one answer, as the native answer and the native stream write it.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::model {

// Token and byte counts saturate instead of wrapping, and never go below zero.
inline std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return a > kMax - b ? kMax : a + b;
}
// Adds `n` to `sum`; false (and `sum` unspecified) when the total would not fit.
inline bool add_checked(std::uint64_t& sum, std::uint64_t n) { return !__builtin_add_overflow(sum, n, &sum); }

inline std::uint64_t sub_floor(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t uncached_input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
  std::optional<double> cost_usd;
  std::optional<std::string> cost_source;  // "provider", "catalog", "provider_floor", "unknown"

  bool operator==(const Usage&) const = default;
};

// One compact object: the six counts, `reasoning_tokens` when not 0, `cost_usd` (null when absent or not
// finite), `cost_source` when present, then `x-corvane-usage` with five counts in name order (reasoning_tokens
// even when 0).
void write_usage_json(const Usage& usage, std::string& out);
// The same object with a leading tag member (the stream's "usage" event puts `"type":"usage"` first).
void write_usage_json(const Usage& usage, std::string& out, std::string_view tag_name, std::string_view tag_value);

// A cost as JSON: the number when present and finite, else null.
void write_optional_cost_json(std::optional<double> cost, std::string& out);

}  // namespace corvane::model
