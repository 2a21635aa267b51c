#pragma once
// Token usage in every provider dialect, read into one set of chat-style members. Works on JSON values only and
// never fails: what cannot be read counts as zero.
//
// A count is a JSON number that is a non-negative integer fitting 64 bits: 12.0, 1e2, -0, "12" and null are not.
// Pointers below are evaluated against the source object; "the first count among" takes the first target that is
// a count, else 0.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "model/wire_identity.hpp"

namespace corvane::usage {

// The value as a count, or nothing.
std::optional<std::uint64_t> usage_count(const nlohmann::json& value);

// Sets the member `name` of a usage object in place: no key text is built for a member already there.
void set_usage_member(nlohmann::json::object_t& members, std::string_view name, nlohmann::json value);

// Sets "total_tokens" of a usage object whose canonical "prompt_tokens" and "completion_tokens" are already set: the
// upstream's own total when it is a count, else the sum of those two (each 0 when not a count), saturating. Many
// upstreams leave the total out.
void set_canonical_total(nlohmann::json::object_t& members, const nlohmann::json* upstream_total);

// A charge in US dollars that can be used: a number (integer or floating point) that is finite and not negative.
bool is_valid_charge(const nlohmann::json& value);

// Writes "cache_read_tokens", "cache_write_tokens" and "uncached_input_tokens" (all counts) into `target`,
// replacing earlier values; a `target` that is not an object becomes an empty object first. The cache read comes
// from the first of the dialects' cache pointers that holds a count, and the uncached input from the input total
// that pairs with it (less the cache read when that total includes it, never below 0). A source that already holds
// both "cache_read_tokens" and "uncached_input_tokens" as counts was normalised before: its uncached count stands,
// because its "prompt_tokens" may not include the cached tokens.
void resolve_cache_tokens(const nlohmann::json& source, nlohmann::json& target);

struct CanonicalUsage {
  nlohmann::json usage;           // a copy of the source with the chat-style members set
  bool from_answer = true;        // whole answer (or attempt report), not a streamed event
  bool counts_present = false;    // the dialect's input and output counts were both counts
  bool all_zero = false;          // counts present, and prompt, completion, cache read and write all the count 0
};

// Nothing when `usage` is not an object.
std::optional<CanonicalUsage> canonical_usage(model::WireFormat wire, const nlohmann::json& usage, bool from_answer);
// The same made from a usage object the caller gives up, with no copy of it.
std::optional<CanonicalUsage> canonical_usage(model::WireFormat wire, nlohmann::json&& usage, bool from_answer);

// The flags canonical_usage gives for `usage`, its usage left null: for a reader of the flags alone, no copy is
// made. Nothing when `usage` is not an object.
std::optional<CanonicalUsage> canonical_usage_flags(model::WireFormat wire, const nlohmann::json& usage,
                                                    bool from_answer);

// The members canonical_usage writes on the Messages and Chat Completions wires, each a count: to a usage of counts
// alone, as convert_usage leaves it, the canonical form adds these where they are missing and changes nothing else.
// None for the other wires, which write more.
std::span<const std::string_view> canonical_count_members(model::WireFormat wire);

// "usageMetadata" for google-generate-content, else "usage", when it is an object; else nullptr.
const nlohmann::json* response_usage(model::WireFormat wire, const nlohmann::json& response);

// response_usage read as a whole answer's usage; nothing when there is none.
std::optional<CanonicalUsage> usage_from_response(model::WireFormat wire, const nlohmann::json& response);

// Gives `response.usage` the three cache members, creating it when absent. `response` should be an object; null
// becomes an empty object, and any other value is left alone.
void normalize_response_usage(nlohmann::json& response);
// The same for a whole chat answer, whose usage is only what it carries: a `usage` object gets the cache members,
// and a `usage` that is no object is dropped, so that an answer that counted nothing says so by having none.
void normalize_answer_usage(nlohmann::json& answer);

// A new object with only the counts the source carries, flat and in the known nested objects, plus "cost" as a
// floating-point number when it is a valid charge. Everything else is dropped.
nlohmann::json convert_usage(const nlohmann::json& usage);

// {"usage": convert_usage(...)} of `response.usageMetadata` (google-generate-content) or `response.usage`;
// nothing when that member is not an object.
std::optional<nlohmann::json> chatgpt_usage_to_chat(model::WireFormat wire, const nlohmann::json& response);

}  // namespace corvane::usage
