#pragma once
// What the typed-event tables share: a stream's translation and retained states made as the relay makes them, and
// a usage report put in words, so a typed run and a general run can be compared step by step.
#include <optional>
#include <regex>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "dispatch/retained_stream.hpp"
#include "gateway/retention_limits.hpp"
#include "streaming/stream_state.hpp"
#include "usage/usage.hpp"

namespace corvane::test_support {

struct TypedStream {
  streaming::StreamState state;
  dispatch::RetainedStreamState retained;
};

inline TypedStream typed_stream(std::string provider, std::string model, model::WireFormat wire) {
  gateway::ReplayScope scope;
  scope.provider = std::move(provider);
  scope.model = std::move(model);
  scope.wire = wire;
  auto built = streaming::stream_state_new(scope, gateway::DEFAULT_RETENTION_LIMITS);
  EXPECT_TRUE(built.has_value());
  built->keep_chunk_value = true;
  built->defer_chunk_text = true;
  return TypedStream{std::move(*built), dispatch::retained_stream_state_new(scope, gateway::DEFAULT_RETENTION_LIMITS)};
}

inline std::string usage_text(const std::optional<usage::CanonicalUsage>& usage) {
  if (!usage) return "none";
  return usage->usage.dump() + (usage->from_answer ? " answer" : "") + (usage->counts_present ? " counts" : "") +
         (usage->all_zero ? " zero" : "");
}

// The text with what differs from run to run (times, random ids and the signatures made of them) made fixed.
inline std::string stable_text(std::string text) {
  static const std::regex kMoments(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+Z)");
  static const std::regex kUuids(R"([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})");
  static const std::regex kHex(R"(_([0-9a-f]{32}|[0-9a-f]{64})\b)");
  text = std::regex_replace(text, kMoments, "T");
  text = std::regex_replace(text, kUuids, "U");
  return std::regex_replace(text, kHex, "_H");
}

}  // namespace corvane::test_support
