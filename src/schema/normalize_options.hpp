#pragma once
// The records one schema normalisation shares: its options (target dialect and limits), the outcome handed back to
// callers, the permissive schema that replaces one that cannot be normalised, and the index of the resources
// inside one schema document.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "model/wire_identity.hpp"
#include "platform/url.hpp"

namespace corvane::schema {

using platform::Url;

// The codes are inputs of the memo key; 4 is unassigned.
enum class SchemaTarget : std::uint8_t {
  ChatCompletions = 0,
  Responses = 1,
  AnthropicMessages = 2,
  Gemini = 3,
  Neutral = 5,
};

// Keep leaves type unions as JSON Schema writes them; Gemini turns a two-member union with "null" into the single
// type plus "nullable": true.
enum class NullableStyle : std::uint8_t { Keep = 0, Gemini = 1 };

inline constexpr std::uint64_t kNormalizeMaxDepth = 96;
inline constexpr std::uint64_t kNormalizeMaxNodes = 32768;
inline constexpr std::uint64_t kNormalizeMaxBytes = 8388608;

// All eight fields together identify a normalisation (the memo keys on them).
struct SchemaNormalizeOptions {
  std::uint64_t max_depth = kNormalizeMaxDepth;  // the root is level 0
  std::uint64_t max_nodes = kNormalizeMaxNodes;
  std::uint64_t max_bytes = kNormalizeMaxBytes;
  SchemaTarget target = SchemaTarget::ChatCompletions;
  NullableStyle nullable_style = NullableStyle::Keep;
  bool strict = false;
  bool one_of_as_any_of = false;
  bool rewrite_patterns = false;

  bool operator==(const SchemaNormalizeOptions&) const = default;
};

// The dialect of an upstream wire: chat 0, Responses 1, Anthropic 2, Gemini 3.
SchemaTarget schema_target_for_wire(model::WireFormat wire);

// The standard limits, `target`, the fields derived from it and `strict`.
SchemaNormalizeOptions schema_normalize_options(SchemaTarget target, bool strict);

struct NormalizeOutcome {
  bool changed = false;    // the schema in place differs from the input
  bool fell_back = false;  // replaced by the permissive object schema
  bool strict = false;     // strict mode holds for the schema in place
  bool skipped = false;    // normalisation switched off; the schema is untouched

  bool operator==(const NormalizeOutcome&) const = default;
};

// {"properties":{},"type":"object"}
nlohmann::json permissive_object_schema();

// The resources and anchors of one input document. The maps point into that document, which must stay alive and
// unchanged while the index is used; nodes under one base share that base's parsed URL.
struct SchemaResourceIndex {
  using Node = const nlohmann::json*;
  using BaseUrl = std::shared_ptr<const Url>;

  std::map<std::string, Node, std::less<>> documents;  // URL text without fragment -> node
  std::map<std::string, Node, std::less<>> anchors;    // URL text with a non-empty fragment -> node
  std::map<Node, BaseUrl> bases;                       // node (by identity) -> its base URL
};

}  // namespace corvane::schema
