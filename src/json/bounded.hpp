#pragma once
// The bounded JSON reader: every JSON document from outside is read through it. It builds an nlohmann::json value
// while charging each piece against a budget, before the piece is built:
//   every value            1 node, 32 bytes
//   a string, in addition  its decoded length in bytes
//   an array, in addition  32 bytes per reserved element slot (slots grow to max(4, 2 x elements))
//   an object member       80 bytes plus its decoded name length (members are not nodes)
// Limits are inclusive. The outcome is the value, invalid (with the reader's error) or too complex (no error).
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "json/error.hpp"
#include "json/tokenizer.hpp"

namespace corvane::json {

struct JsonBudget {
  std::size_t max_depth;  // the top-level value is at level 1
  std::size_t max_nodes;
  std::size_t max_bytes;
};

inline constexpr JsonBudget OAUTH_JSON_BUDGET{64, 4096, 1048576};
inline constexpr JsonBudget UPSTREAM_JSON_BUDGET{128, 65536, 41943040};
inline constexpr JsonBudget STREAM_JSON_BUDGET{128, 16384, 16777216};
inline constexpr JsonBudget REQUEST_JSON_BUDGET{128, 32768, 8388608};
inline constexpr JsonBudget CATALOG_JSON_BUDGET{128, 262144, 134217728};

struct BoundedJsonFailure {
  std::optional<JsonError> error;  // set: the document is invalid; empty: it is too complex
  bool too_complex() const { return !error.has_value(); }
  // Over the budget, or deeper than the reader's own nesting allowance: callers report both as the complexity
  // limit, never as a syntax error.
  bool exceeds_complexity_limit() const { return too_complex() || error->message == kNestingLimitMessage; }
};

using BoundedJson = std::expected<nlohmann::json, BoundedJsonFailure>;

// Bytes from outside. Strings must be valid UTF-8.
BoundedJson json_from_slice_bounded(std::string_view bytes, const JsonBudget& budget);

// The value the reader builds for a number the tokenizer read: for readers that scan a document themselves and
// must hold what reading it whole would give.
nlohmann::json json_number_value(const Number& number);
// Text believed to be UTF-8. A C++ string carries no such promise, so it is checked all the same.
BoundedJson json_from_str_bounded(std::string_view text, const JsonBudget& budget);
// The same two reads under the names the receipt store and the catalogue import use.
BoundedJson json_parse_bounded(std::string_view bytes, const JsonBudget& budget);
BoundedJson json_parse_str_bounded(std::string_view text, const JsonBudget& budget);

// What a selective read builds. A value under `whole` is built in full. Otherwise an object builds only the members
// named in `members`, each under its own selection (in full when that is null), and keeps every other member name
// with a null value when `other_names` is set, or drops it; an array builds each element under `elements` (in full
// when that is null); a scalar is built as it is. What is left out is still read, checked and charged as a full
// read charges it, so a selective read fails exactly when a full read of the same text does.
struct JsonSelection;
using JsonMemberSelection = std::pair<std::string_view, const JsonSelection*>;
struct JsonSelection {
  bool whole = false;
  std::span<const JsonMemberSelection> members;
  bool other_names = false;
  const JsonSelection* elements = nullptr;
};

// The bounded read of `text` that builds only what `selection` names: for readers that look at a few members of
// large documents.
BoundedJson json_from_str_bounded_selected(std::string_view text, const JsonBudget& budget,
                                           const JsonSelection& selection);

// Whether the reader would accept the text under the budget, with its exact failure, without building the value.
std::expected<void, BoundedJsonFailure> json_check_bounded(std::string_view text, const JsonBudget& budget);

struct JsonCharge {
  std::size_t nodes;
  std::size_t bytes;
  bool operator==(const JsonCharge&) const = default;
};

// What an existing value would be charged, or nothing when it exceeds the budget. A value the reader built is
// charged the same figures the reading charged.
std::optional<JsonCharge> json_value_within_budget(const nlohmann::json& value, const JsonBudget& budget);

// Whether reading the compact text of `value` back under `budget` would pass the budget and the reader's nesting
// allowance, worked out from the value alone with the figures the reader would charge for that text. For a value
// about to be written and read again; its texts must be valid UTF-8 and its numbers finite.
bool json_text_within_budget(const nlohmann::json& value, const JsonBudget& budget);

// The ordinary reader, for our own files that need no budget: 127 levels of nesting, no other limit.
std::expected<nlohmann::json, JsonError> parse_json(std::string_view text);

}  // namespace corvane::json
