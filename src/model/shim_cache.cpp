#include "model/shim_cache.hpp"

namespace corvane::model {
namespace {

using json::member;
using json::Presence;

constexpr std::array kShimConfigMembers = {
    member<&ShimConfig::structured_output>("structured_output", Presence::defaulted),
    member<&ShimConfig::tool_calling>("tool_calling", Presence::defaulted),
    member<&ShimConfig::reasoning_capture>("reasoning_capture", Presence::defaulted),
};

// Named "Config" in errors, as clients have always seen it.
constexpr json::RecordSpec<ShimConfig> kShimConfigSpec{
    .name = "Config",
    .members = kShimConfigMembers,
    .unknown = json::UnknownMembers::reject,
};
static_assert(json::record_spec_is_valid(kShimConfigSpec));

constexpr std::array kCacheSegmentMembers = {
    member<&CacheSegment::upto_message, json::USizeCodec>("upto_message", Presence::required),
    member<&CacheSegment::label>("label", Presence::defaulted),
    member<&CacheSegment::stability>("stability", Presence::required),
};

constexpr json::RecordSpec<CacheSegment> kCacheSegmentSpec{.name = "CacheSegment", .members = kCacheSegmentMembers};
static_assert(json::record_spec_is_valid(kCacheSegmentSpec));

constexpr std::array kCachePolicyMembers = {
    member<&CachePolicy::segments>("segments", Presence::defaulted),
    member<&CachePolicy::key>("key", Presence::defaulted),
};

constexpr json::RecordSpec<CachePolicy> kCachePolicySpec{.name = "CachePolicy", .members = kCachePolicyMembers};
static_assert(json::record_spec_is_valid(kCachePolicySpec));

}  // namespace

std::expected<ShimConfig, json::JsonError> shim_config_from_json(nlohmann::json value) {
  return json::read_value_as<ShimConfig>(value);
}
std::expected<ShimConfig, json::JsonError> shim_config_from_text(json::Tokenizer& tok) {
  return json::read_text_as<ShimConfig>(tok);
}
nlohmann::json shim_config_to_json(const ShimConfig& config) { return json::write_record(kShimConfigSpec, config); }

std::expected<CachePolicy, json::JsonError> cache_policy_from_json(nlohmann::json value) {
  return json::read_value_as<CachePolicy>(value);
}
std::expected<CachePolicy, json::JsonError> cache_policy_from_text(json::Tokenizer& tok) {
  return json::read_text_as<CachePolicy>(tok);
}
nlohmann::json cache_policy_to_json(const CachePolicy& policy) { return json::write_record(kCachePolicySpec, policy); }

std::expected<CacheSegment, json::JsonError> cache_segment_from_json(nlohmann::json value) {
  return json::read_value_as<CacheSegment>(value);
}
std::expected<CacheSegment, json::JsonError> cache_segment_from_text(json::Tokenizer& tok) {
  return json::read_text_as<CacheSegment>(tok);
}
nlohmann::json cache_segment_to_json(const CacheSegment& segment) {
  return json::write_record(kCacheSegmentSpec, segment);
}

std::expected<StructuredOutput, json::JsonError> structured_output_from_json(nlohmann::json value) {
  return json::read_value_as<StructuredOutput>(value);
}
std::expected<ToolCalling, json::JsonError> tool_calling_from_json(nlohmann::json value) {
  return json::read_value_as<ToolCalling>(value);
}
std::expected<ReasoningCapture, json::JsonError> reasoning_capture_from_json(nlohmann::json value) {
  return json::read_value_as<ReasoningCapture>(value);
}
std::expected<Stability, json::JsonError> stability_from_json(nlohmann::json value) {
  return json::read_value_as<Stability>(value);
}

nlohmann::json structured_output_to_json(StructuredOutput value) {
  return json::Codec<StructuredOutput>::to_json(value);
}
nlohmann::json tool_calling_to_json(ToolCalling value) { return json::Codec<ToolCalling>::to_json(value); }
nlohmann::json reasoning_capture_to_json(ReasoningCapture value) {
  return json::Codec<ReasoningCapture>::to_json(value);
}
nlohmann::json stability_to_json(Stability value) { return json::Codec<Stability>::to_json(value); }

}  // namespace corvane::model

namespace corvane::json {

using model::kCachePolicySpec;
using model::kCacheSegmentSpec;
using model::kShimConfigSpec;

bool Codec<model::ShimConfig>::read(nlohmann::json& value, model::ShimConfig& out, std::string& error) {
  return read_record(kShimConfigSpec, value, out, error);
}
bool Codec<model::ShimConfig>::read(Tokenizer& tok, model::ShimConfig& out) {
  return read_record(kShimConfigSpec, tok, out);
}
nlohmann::json Codec<model::ShimConfig>::to_json(const model::ShimConfig& config) {
  return write_record(kShimConfigSpec, config);
}

bool Codec<model::CacheSegment>::read(nlohmann::json& value, model::CacheSegment& out, std::string& error) {
  return read_record(kCacheSegmentSpec, value, out, error);
}
bool Codec<model::CacheSegment>::read(Tokenizer& tok, model::CacheSegment& out) {
  return read_record(kCacheSegmentSpec, tok, out);
}
nlohmann::json Codec<model::CacheSegment>::to_json(const model::CacheSegment& segment) {
  return write_record(kCacheSegmentSpec, segment);
}

bool Codec<model::CachePolicy>::read(nlohmann::json& value, model::CachePolicy& out, std::string& error) {
  return read_record(kCachePolicySpec, value, out, error);
}
bool Codec<model::CachePolicy>::read(Tokenizer& tok, model::CachePolicy& out) {
  return read_record(kCachePolicySpec, tok, out);
}
nlohmann::json Codec<model::CachePolicy>::to_json(const model::CachePolicy& policy) {
  return write_record(kCachePolicySpec, policy);
}

}  // namespace corvane::json
