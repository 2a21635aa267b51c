#pragma once
// Reasoning carried across turns (ReasoningBlock) and opaque provider signatures (ThoughtSignature), each with the
// origin that says which provider, model, family, dialect and account produced it, and when. A block or signature
// goes back only to an upstream whose origin matches, so origins must survive every JSON round trip exactly.
// These records live inside messages, chunks, answers and receipts as JSON: they are read from JSON values only.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/error.hpp"
#include "json/record_codec.hpp"
#include "json/time.hpp"
#include "model/model_family.hpp"
#include "model/model_family_json.hpp"
#include "model/wire_identity.hpp"

namespace corvane::model {

enum class ReasoningKind : std::uint8_t { text, redacted, encrypted };

inline constexpr std::array<std::string_view, 3> kReasoningKindNames = {"text", "redacted", "encrypted"};

struct ReasoningOrigin {
  std::string provider;
  std::string model;
  std::optional<ModelFamily> family;
  WireFormat wire = WireFormat::openai_chat;
  json::UtcTime received_at{};
  std::optional<std::string> account;  // ties the origin to one upstream credential

  bool operator==(const ReasoningOrigin&) const = default;
};

struct ReasoningBlock {
  ReasoningKind kind = ReasoningKind::text;
  std::optional<std::string> text;       // readable reasoning
  std::optional<std::string> data;       // opaque redacted or encrypted reasoning
  std::optional<std::string> signature;  // the provider's signature over the reasoning
  std::optional<std::string> item_id;    // the upstream item the block belongs to
  ReasoningOrigin origin;
  std::optional<nlohmann::json> payload;  // kept exactly as given; never a present null
  std::optional<std::string> source_field;

  bool operator==(const ReasoningBlock&) const = default;
};

struct ThoughtSignature {
  std::string data;
  ReasoningOrigin origin;

  bool operator==(const ThoughtSignature&) const = default;
};

std::expected<ReasoningKind, json::JsonError> reasoning_kind_from_json(nlohmann::json value);
nlohmann::json reasoning_kind_to_json(ReasoningKind kind);

// Object or array ("struct ReasoningOrigin", "struct ReasoningOrigin with 6 elements"): the first five elements
// must be there (`family` as null when absent), `account` may be left off.
std::expected<ReasoningOrigin, json::JsonError> reasoning_origin_from_json(nlohmann::json value);
std::expected<ReasoningOrigin, json::JsonError> reasoning_origin_from_json_array(nlohmann::json::array_t elements);
std::expected<ReasoningOrigin, json::JsonError> reasoning_origin_from_json_object(nlohmann::json::object_t members);
// `family` always (null when absent), `account` only when present; members in name order.
nlohmann::json reasoning_origin_to_json(const ReasoningOrigin& origin);

// Object or array ("struct ReasoningBlock", "struct ReasoningBlock with 8 elements"): `kind` and `origin` are
// required, the members between them may be null, `payload` and `source_field` may be left off.
std::expected<ReasoningBlock, json::JsonError> reasoning_block_from_json(nlohmann::json value);
std::expected<ReasoningBlock, json::JsonError> reasoning_block_from_json_array(nlohmann::json::array_t elements);
std::expected<ReasoningBlock, json::JsonError> reasoning_block_from_json_object(nlohmann::json::object_t members);
// `kind` and `origin` always, the rest when present; members in name order.
nlohmann::json reasoning_block_to_json(const ReasoningBlock& block);
nlohmann::json reasoning_blocks_to_json(const std::vector<ReasoningBlock>& blocks);
// A text block holding a copy of `text` (present even when empty) and nothing else but its origin.
ReasoningBlock reasoning_block_from_text(std::string_view text, ReasoningOrigin origin);

// Object or array ("struct ThoughtSignature", "struct ThoughtSignature with 2 elements"), both members required.
std::expected<ThoughtSignature, json::JsonError> thought_signature_from_json(nlohmann::json value);
nlohmann::json thought_signature_to_json(const ThoughtSignature& signature);

// Removes `reasoning`, `reasoning_content`, `reasoning_signature`, `redacted_reasoning_content`,
// `reasoning_origin`, `reasoning_details` and `thinking_blocks` from an object; any other value is left alone.
void strip_reasoning_fields(nlohmann::json& value);
// Whether an object has any of the members above.
bool has_reasoning_fields(const nlohmann::json& value);
// Whether any of them holds something: not null, an empty text, an empty list or an empty object.
bool carries_reasoning_fields(const nlohmann::json& value);

}  // namespace corvane::model

namespace corvane::json {

template <>
struct Codec<model::ReasoningKind> : EnumCodec<model::ReasoningKind, model::kReasoningKindNames> {};

template <>
struct Codec<model::ReasoningOrigin> {
  static bool read(nlohmann::json& value, model::ReasoningOrigin& out, std::string& error);
  static nlohmann::json to_json(const model::ReasoningOrigin& origin);
};

template <>
struct Codec<model::ReasoningBlock> {
  static bool read(nlohmann::json& value, model::ReasoningBlock& out, std::string& error);
  static nlohmann::json to_json(const model::ReasoningBlock& block);
};

template <>
struct Codec<model::ThoughtSignature> {
  static bool read(nlohmann::json& value, model::ThoughtSignature& out, std::string& error);
  static nlohmann::json to_json(const model::ThoughtSignature& signature);
};

}  // namespace corvane::json
