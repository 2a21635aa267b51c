#pragma once
// Token usage and cost of one answer, as the native answer and the native stream write it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::model {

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
