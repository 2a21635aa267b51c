/*
 * Turns the shim settings and the cache policy into JSON and back by means of one member table per
 * record. The free functions and the json::Codec specialisations at the end both work from these
 * tables, so a change to a table alters value reading, text reading and writing together. The
 * readers report bad input through std::expected, while the writers return a plain JSON value. The
 * four enumerations have no table here; they go through codecs built from the name lists in the
 * header.
 */
#include "model/shim_cache.hpp"

namespace corvane::model {
namespace {

using json::member;
using json::Presence;

// All three are defaulted, so {"tool_calling":"prompt"} reads as automatic, prompt, off, and is
// written back with "auto" and "off" spelled out. Keep the order of the entries: the array form
// carries no names, so a value is known there only by its position.
constexpr std::array kShimConfigMembers = {
    member<&ShimConfig::structured_output>("structured_output", Presence::defaulted),
    member<&ShimConfig::tool_calling>("tool_calling", Presence::defaulted),
    member<&ShimConfig::reasoning_capture>("reasoning_capture", Presence::defaulted),
};

// Named "Config" in errors, as clients have always seen it.
constexpr json::RecordMapping<ShimConfig> kShimConfigMapping{
    .name = "Config",
    .members = kShimConfigMembers,
    .unknown = json::UnknownMembers::reject,
};
static_assert(json::record_mapping_is_valid(kShimConfigMapping));

// The initial values in the struct, 0 and static_prefix, do not stand in for a missing
// `upto_message` or `stability`, since both are required. Only `label` may be left out, which
// gives an empty string.
constexpr std::array kCacheSegmentMembers = {
    member<&CacheSegment::upto_message, json::USizeCodec>("upto_message", Presence::required),
    member<&CacheSegment::label>("label", Presence::defaulted),
    member<&CacheSegment::stability>("stability", Presence::required),
};

constexpr json::RecordMapping<CacheSegment> kCacheSegmentMapping{.name = "CacheSegment", .members = kCacheSegmentMembers};
static_assert(json::record_mapping_is_valid(kCacheSegmentMapping));

// Each element of `segments` is read by the CacheSegment codec, so a segment without `stability`
// makes the whole policy fail.
constexpr std::array kCachePolicyMembers = {
    member<&CachePolicy::segments>("segments", Presence::defaulted),
    member<&CachePolicy::key>("key", Presence::defaulted),
};

constexpr json::RecordMapping<CachePolicy> kCachePolicyMapping{.name = "CachePolicy", .members = kCachePolicyMembers};
static_assert(json::record_mapping_is_valid(kCachePolicyMapping));

}  // namespace

// Taken by value because the reader needs a JSON value it may modify; a caller that passes an
// lvalue keeps its own document unchanged, and one that is done with it can move it in.
std::expected<ShimConfig, json::JsonError> shim_config_from_json(nlohmann::json value) {
  return json::read_value_as<ShimConfig>(value);
}
std::expected<ShimConfig, json::JsonError> shim_config_from_text(json::Tokenizer& tok) {
  return json::read_text_as<ShimConfig>(tok);
}
// Makes the same write_record call as the codec's to_json, so a config written alone and one
// written through the codec have the same form.
nlohmann::json shim_config_to_json(const ShimConfig& config) { return json::write_record(kShimConfigMapping, config); }

std::expected<CachePolicy, json::JsonError> cache_policy_from_json(nlohmann::json value) {
  return json::read_value_as<CachePolicy>(value);
}
std::expected<CachePolicy, json::JsonError> cache_policy_from_text(json::Tokenizer& tok) {
  return json::read_text_as<CachePolicy>(tok);
}
nlohmann::json cache_policy_to_json(const CachePolicy& policy) { return json::write_record(kCachePolicyMapping, policy); }

std::expected<CacheSegment, json::JsonError> cache_segment_from_json(nlohmann::json value) {
  return json::read_value_as<CacheSegment>(value);
}
std::expected<CacheSegment, json::JsonError> cache_segment_from_text(json::Tokenizer& tok) {
  return json::read_text_as<CacheSegment>(tok);
}
nlohmann::json cache_segment_to_json(const CacheSegment& segment) {
  return json::write_record(kCacheSegmentMapping, segment);
}

// The enumeration readers match a name by its position in the header's list, which must stay in
// step with the enumerators. "forced_tool" stands at index 2 for StructuredOutput but at index 1
// for ReasoningCapture, and "prompt" is 3 in one list and 2 in ToolCalling's.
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

using model::kCachePolicyMapping;
using model::kCacheSegmentMapping;
using model::kShimConfigMapping;

// Value form: on failure it returns false and the reason goes into `error`.
bool Codec<model::ShimConfig>::read(nlohmann::json& value, model::ShimConfig& out, std::string& error) {
  return read_record(kShimConfigMapping, value, out, error);
}
// Text form: it reads from the tokenizer with the same mapping, so unknown members are refused
// here too.
bool Codec<model::ShimConfig>::read(Tokenizer& tok, model::ShimConfig& out) {
  return read_record(kShimConfigMapping, tok, out);
}
nlohmann::json Codec<model::ShimConfig>::to_json(const model::ShimConfig& config) {
  return write_record(kShimConfigMapping, config);
}

// This codec is what lets CacheSegment be an element of the policy's `segments` list, besides
// being read alone.
bool Codec<model::CacheSegment>::read(nlohmann::json& value, model::CacheSegment& out, std::string& error) {
  return read_record(kCacheSegmentMapping, value, out, error);
}
bool Codec<model::CacheSegment>::read(Tokenizer& tok, model::CacheSegment& out) {
  return read_record(kCacheSegmentMapping, tok, out);
}
nlohmann::json Codec<model::CacheSegment>::to_json(const model::CacheSegment& segment) {
  return write_record(kCacheSegmentMapping, segment);
}

bool Codec<model::CachePolicy>::read(nlohmann::json& value, model::CachePolicy& out, std::string& error) {
  return read_record(kCachePolicyMapping, value, out, error);
}
bool Codec<model::CachePolicy>::read(Tokenizer& tok, model::CachePolicy& out) {
  return read_record(kCachePolicyMapping, tok, out);
}
nlohmann::json Codec<model::CachePolicy>::to_json(const model::CachePolicy& policy) {
  return write_record(kCachePolicyMapping, policy);
}

}  // namespace corvane::json
