/*
 * Maps reasoning origins, blocks and thought signatures to and from JSON, and finds or removes
 * reasoning members in loose JSON objects. One compile-time table per record drives both
 * directions: the from_json functions go through read_value_as and the type's Codec, whose bodies
 * at the end hand the table to read_record and write_record. The array and object entry points
 * only wrap their argument as a JSON value first, so they follow the same rules. The functions on
 * loose objects share one list of names and look at the top level only.
 */
#include "model/reasoning.hpp"

#include "json/lookup.hpp"
#include "json/record.hpp"

namespace corvane::model {
namespace {

using json::member;
using json::Presence;
using json::WhenAbsent;

// Row order is also element order in the array form, so moving a row changes what existing arrays
// mean. The family is the third element and is written as null when absent; account comes last,
// which lets it be left off.
constexpr std::array kReasoningOriginMembers = {
    member<&ReasoningOrigin::provider>("provider", Presence::required),
    member<&ReasoningOrigin::model>("model", Presence::required),
    member<&ReasoningOrigin::family>("family", Presence::optional, WhenAbsent::write_null),
    member<&ReasoningOrigin::wire>("wire", Presence::required),
    member<&ReasoningOrigin::received_at>("received_at", Presence::required),
    member<&ReasoningOrigin::account>("account", Presence::defaulted),
};

constexpr json::RecordMapping<ReasoningOrigin> kReasoningOriginMapping{.name = "ReasoningOrigin",
                                                                  .members = kReasoningOriginMembers};
// An invalid table stops the build instead of failing at run time.
static_assert(json::record_mapping_is_valid(kReasoningOriginMapping));

// In the array form origin is the sixth element, so unset members before it have to be given as
// null, while payload and source_field after it can simply be missing.
constexpr std::array kReasoningBlockMembers = {
    member<&ReasoningBlock::kind>("kind", Presence::required),
    member<&ReasoningBlock::text>("text", Presence::defaulted),
    member<&ReasoningBlock::data>("data", Presence::defaulted),
    member<&ReasoningBlock::signature>("signature", Presence::defaulted),
    member<&ReasoningBlock::item_id>("item_id", Presence::defaulted),
    member<&ReasoningBlock::origin>("origin", Presence::required),
    member<&ReasoningBlock::payload>("payload", Presence::defaulted),
    member<&ReasoningBlock::source_field>("source_field", Presence::defaulted),
};

constexpr json::RecordMapping<ReasoningBlock> kReasoningBlockMapping{.name = "ReasoningBlock",
                                                                .members = kReasoningBlockMembers};
static_assert(json::record_mapping_is_valid(kReasoningBlockMapping));

constexpr std::array kThoughtSignatureMembers = {
    member<&ThoughtSignature::data>("data", Presence::required),
    member<&ThoughtSignature::origin>("origin", Presence::required),
};

constexpr json::RecordMapping<ThoughtSignature> kThoughtSignatureMapping{.name = "ThoughtSignature",
                                                                    .members = kThoughtSignatureMembers};
static_assert(json::record_mapping_is_valid(kThoughtSignatureMapping));

}  // namespace

// Taken by value because the codec reads through a non-const reference and so may alter what it is
// given.
std::expected<ReasoningKind, json::JsonError> reasoning_kind_from_json(nlohmann::json value) {
  return json::read_value_as<ReasoningKind>(value);
}

nlohmann::json reasoning_kind_to_json(ReasoningKind kind) { return json::Codec<ReasoningKind>::to_json(kind); }

std::expected<ReasoningOrigin, json::JsonError> reasoning_origin_from_json(nlohmann::json value) {
  return json::read_value_as<ReasoningOrigin>(value);
}

std::expected<ReasoningOrigin, json::JsonError> reasoning_origin_from_json_array(nlohmann::json::array_t elements) {
  // The parentheses matter: with braces nlohmann::json would take the array as the single element
  // of a new outer array.
  nlohmann::json value(std::move(elements));
  return json::read_value_as<ReasoningOrigin>(value);
}

std::expected<ReasoningOrigin, json::JsonError> reasoning_origin_from_json_object(nlohmann::json::object_t members) {
  nlohmann::json value(std::move(members));
  return json::read_value_as<ReasoningOrigin>(value);
}

nlohmann::json reasoning_origin_to_json(const ReasoningOrigin& origin) {
  return json::write_record(kReasoningOriginMapping, origin);
}

std::expected<ReasoningBlock, json::JsonError> reasoning_block_from_json(nlohmann::json value) {
  return json::read_value_as<ReasoningBlock>(value);
}

std::expected<ReasoningBlock, json::JsonError> reasoning_block_from_json_array(nlohmann::json::array_t elements) {
  nlohmann::json value(std::move(elements));
  return json::read_value_as<ReasoningBlock>(value);
}

std::expected<ReasoningBlock, json::JsonError> reasoning_block_from_json_object(nlohmann::json::object_t members) {
  nlohmann::json value(std::move(members));
  return json::read_value_as<ReasoningBlock>(value);
}

nlohmann::json reasoning_block_to_json(const ReasoningBlock& block) {
  return json::write_record(kReasoningBlockMapping, block);
}

nlohmann::json reasoning_blocks_to_json(const std::vector<ReasoningBlock>& blocks) {
  return json::Codec<std::vector<ReasoningBlock>>::to_json(blocks);
}

ReasoningBlock reasoning_block_from_text(std::string_view text, ReasoningOrigin origin) {
  // Members left unset here do not reach the JSON: "hi" becomes
  // {"kind":"text","origin":{...},"text":"hi"}.
  ReasoningBlock block;
  block.kind = ReasoningKind::text;
  block.text = std::string(text);
  block.origin = std::move(origin);
  return block;
}

std::expected<ThoughtSignature, json::JsonError> thought_signature_from_json(nlohmann::json value) {
  return json::read_value_as<ThoughtSignature>(value);
}

nlohmann::json thought_signature_to_json(const ThoughtSignature& signature) {
  return json::write_record(kThoughtSignatureMapping, signature);
}

namespace {
// The three functions below all read this list, so a new name takes effect in each of them at
// once. The array size is spelled out and has to grow with it.
constexpr std::array<std::string_view, 7> kReasoningFieldNames = {
    "reasoning",        "reasoning_content", "reasoning_signature", "redacted_reasoning_content",
    "reasoning_origin", "reasoning_details", "thinking_blocks"};
}  // namespace

void strip_reasoning_fields(nlohmann::json& value) {
  if (!value.is_object()) return;
  for (const std::string_view name : kReasoningFieldNames) {
    // Erasing is fine here because the loop runs over the names, not over the object. Members
    // nested deeper, such as inside a content part, stay.
    if (const auto it = value.find(name); it != value.end()) value.erase(it);
  }
}

bool has_reasoning_fields(const nlohmann::json& value) {
  if (!value.is_object()) return false;
  for (const std::string_view name : kReasoningFieldNames) {
    // Presence is enough: {"reasoning":null} gives true here but false in
    // carries_reasoning_fields.
    if (value.find(name) != value.end()) return true;
  }
  return false;
}

bool carries_reasoning_fields(const nlohmann::json& value) {
  if (!value.is_object()) return false;
  // A message has few members: one walk over them costs less than a lookup per name.
  for (const auto& [name, member] : value.get_ref<const nlohmann::json::object_t&>()) {
    // For nlohmann::json, empty() is false on every string, so an empty text needs its own test.
    // Numbers and booleans count as holding something, even 0 and false.
    if (member.is_null() || (member.is_string() ? member.get_ref<const std::string&>().empty() : member.empty())) {
      continue;
    }
    for (const std::string_view field : kReasoningFieldNames) {
      if (json::name_is(name, field)) return true;
    }
  }
  return false;
}

}  // namespace corvane::model

namespace corvane::json {

// The tables sit in an unnamed namespace, so these codec bodies have to stay in the same source
// file as the tables.
bool Codec<model::ReasoningOrigin>::read(nlohmann::json& value, model::ReasoningOrigin& out, std::string& error) {
  return read_record(model::kReasoningOriginMapping, value, out, error);
}
nlohmann::json Codec<model::ReasoningOrigin>::to_json(const model::ReasoningOrigin& origin) {
  return write_record(model::kReasoningOriginMapping, origin);
}

bool Codec<model::ReasoningBlock>::read(nlohmann::json& value, model::ReasoningBlock& out, std::string& error) {
  return read_record(model::kReasoningBlockMapping, value, out, error);
}
nlohmann::json Codec<model::ReasoningBlock>::to_json(const model::ReasoningBlock& block) {
  return write_record(model::kReasoningBlockMapping, block);
}

bool Codec<model::ThoughtSignature>::read(nlohmann::json& value, model::ThoughtSignature& out, std::string& error) {
  return read_record(model::kThoughtSignatureMapping, value, out, error);
}
nlohmann::json Codec<model::ThoughtSignature>::to_json(const model::ThoughtSignature& signature) {
  return write_record(model::kThoughtSignatureMapping, signature);
}

}  // namespace corvane::json
