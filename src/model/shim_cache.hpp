#pragma once
// Per-request settings for what the gateway adds on top of providers: the emulation settings (`x-shim`) and the
// prompt-cache policy (`x-cache`). Acting on them belongs to the reasoning and shim features; this is their form.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/error.hpp"
#include "json/record.hpp"
#include "json/tokenizer.hpp"

namespace corvane::model {

enum class StructuredOutput : std::uint8_t { automatic, native, forced_tool, prompt };
enum class ToolCalling : std::uint8_t { automatic, native, prompt };
enum class ReasoningCapture : std::uint8_t { off, forced_tool };
enum class Stability : std::uint8_t { static_prefix, session, turn };

// Variant names, in declared order (also the order error messages list them).
inline constexpr std::array<std::string_view, 4> kStructuredOutputNames = {"auto", "native", "forced_tool", "prompt"};
inline constexpr std::array<std::string_view, 3> kToolCallingNames = {"auto", "native", "prompt"};
inline constexpr std::array<std::string_view, 2> kReasoningCaptureNames = {"off", "forced_tool"};
inline constexpr std::array<std::string_view, 3> kStabilityNames = {"static", "session", "turn"};

struct ShimConfig {
  StructuredOutput structured_output = StructuredOutput::automatic;
  ToolCalling tool_calling = ToolCalling::automatic;
  ReasoningCapture reasoning_capture = ReasoningCapture::off;

  bool operator==(const ShimConfig&) const = default;
};

// A prefix of the request's messages, up to `upto_message`, and how stable it is.
struct CacheSegment {
  std::size_t upto_message = 0;
  std::string label;
  Stability stability = Stability::static_prefix;

  bool operator==(const CacheSegment&) const = default;
};

struct CachePolicy {
  std::vector<CacheSegment> segments;
  std::optional<std::string> key;

  bool operator==(const CachePolicy&) const = default;
};

// ShimConfig: object or array, every member defaulted; unknown members are refused. Errors call it
// "struct Config".
std::expected<ShimConfig, json::JsonError> shim_config_from_json(nlohmann::json value);
std::expected<ShimConfig, json::JsonError> shim_config_from_text(json::Tokenizer& tok);
// All three members, defaults included.
nlohmann::json shim_config_to_json(const ShimConfig& config);

// CachePolicy: `segments` (default empty) and `key` (optional, may be left off the array); unknown members
// skipped.
std::expected<CachePolicy, json::JsonError> cache_policy_from_json(nlohmann::json value);
std::expected<CachePolicy, json::JsonError> cache_policy_from_text(json::Tokenizer& tok);
// `segments` always, `key` when there is one.
nlohmann::json cache_policy_to_json(const CachePolicy& policy);

// CacheSegment: `upto_message` (required), `label` (default empty), `stability` (required).
std::expected<CacheSegment, json::JsonError> cache_segment_from_json(nlohmann::json value);
std::expected<CacheSegment, json::JsonError> cache_segment_from_text(json::Tokenizer& tok);
nlohmann::json cache_segment_to_json(const CacheSegment& segment);

std::expected<StructuredOutput, json::JsonError> structured_output_from_json(nlohmann::json value);
std::expected<ToolCalling, json::JsonError> tool_calling_from_json(nlohmann::json value);
std::expected<ReasoningCapture, json::JsonError> reasoning_capture_from_json(nlohmann::json value);
std::expected<Stability, json::JsonError> stability_from_json(nlohmann::json value);
nlohmann::json structured_output_to_json(StructuredOutput value);
nlohmann::json tool_calling_to_json(ToolCalling value);
nlohmann::json reasoning_capture_to_json(ReasoningCapture value);
nlohmann::json stability_to_json(Stability value);

}  // namespace corvane::model

namespace corvane::json {

// Enumerations read from text with json::read_text_as<T>(tok).
template <>
struct Codec<model::StructuredOutput> : EnumCodec<model::StructuredOutput, model::kStructuredOutputNames> {};
template <>
struct Codec<model::ToolCalling> : EnumCodec<model::ToolCalling, model::kToolCallingNames> {};
template <>
struct Codec<model::ReasoningCapture> : EnumCodec<model::ReasoningCapture, model::kReasoningCaptureNames> {};
template <>
struct Codec<model::Stability> : EnumCodec<model::Stability, model::kStabilityNames> {};

template <>
struct Codec<model::ShimConfig> {
  static bool read(nlohmann::json& value, model::ShimConfig& out, std::string& error);
  static bool read(Tokenizer& tok, model::ShimConfig& out);
  static nlohmann::json to_json(const model::ShimConfig& config);
};

template <>
struct Codec<model::CacheSegment> {
  static bool read(nlohmann::json& value, model::CacheSegment& out, std::string& error);
  static bool read(Tokenizer& tok, model::CacheSegment& out);
  static nlohmann::json to_json(const model::CacheSegment& segment);
};

template <>
struct Codec<model::CachePolicy> {
  static bool read(nlohmann::json& value, model::CachePolicy& out, std::string& error);
  static bool read(Tokenizer& tok, model::CachePolicy& out);
  static nlohmann::json to_json(const model::CachePolicy& policy);
};

}  // namespace corvane::json
