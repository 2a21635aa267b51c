#pragma once
// Small steps for the one-pass recognisers of common upstream events (plain_delta, quiet_event): each reads one value
// with the tokenizer, as the bounded reader would accept it, and answers false for anything the recogniser leaves to
// the general translation (a reader error, a value of another kind, a repeated member).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "json/lookup.hpp"
#include "json/tokenizer.hpp"
#include "json/utf8.hpp"

namespace corvane::dispatch::translate::scan {

using corvane::json::Number;
using corvane::json::Step;
using corvane::json::Tokenizer;
using corvane::json::ValueStart;

// Members seen so far, so that a repeated one (which the reader settles by keeping the last) goes the general way.
using Seen = corvane::json::MembersSeen;

using corvane::json::name_is;

inline bool read_text_view(Tokenizer& tok, std::string_view& out, std::string& scratch) {
  return tok.peek() == ValueStart::string && tok.read_string(out, scratch);
}

// A text that must be `expected`.
inline bool read_text_is(Tokenizer& tok, std::string& scratch, std::string_view expected) {
  std::string_view text;
  return read_text_view(tok, text, scratch) && text == expected;
}

inline bool read_count(Tokenizer& tok, std::uint64_t& out) {
  Number number;
  if (tok.peek() != ValueStart::number || !tok.read_number(number)) return false;
  if (number.kind != Number::Kind::unsigned_integer) return false;
  out = number.u;
  return true;
}

inline bool read_count(Tokenizer& tok) {
  std::uint64_t ignored = 0;
  return read_count(tok, ignored);
}

inline bool read_any_number(Tokenizer& tok) {
  Number number;
  return tok.peek() == ValueStart::number && tok.read_number(number);
}

inline bool read_null(Tokenizer& tok) { return tok.peek() == ValueStart::null && tok.read_null(); }

// A text the tokenizer announced, checked as the reader would; read in place, which for a text without escapes
// (nearly all) costs less than passing over it.
inline bool pass_text(Tokenizer& tok) {
  std::string_view ignored;
  std::string scratch;
  return tok.read_string(ignored, scratch);
}

// A text nothing reads: checked as the reader would.
inline bool skip_text(Tokenizer& tok) { return tok.peek() == ValueStart::string && pass_text(tok); }

// A text or null nothing reads: checked as the reader would.
inline bool skip_text_or_null(Tokenizer& tok) {
  const ValueStart kind = tok.peek();
  if (kind == ValueStart::null) return tok.read_null();
  return kind == ValueStart::string && pass_text(tok);
}

inline bool at_end(Tokenizer& tok) { return !tok.failed() && tok.finish(); }

// The type an event names first, when its text begins exactly `{"type":"` and that type has no escape in it: what
// the tokenizer reads as its first member. A recogniser that refuses a repeated member can refuse at once an event
// whose first type is none of its own. Nothing when the text begins any other way (the recogniser reads it then).
inline std::optional<std::string_view> leading_type(std::string_view payload) {
  constexpr std::string_view kHead = R"({"type":")";
  if (!payload.starts_with(kHead)) return std::nullopt;
  const char* start = payload.data() + kHead.size();
  const char* end = payload.data() + payload.size();
  // The first byte a text cannot pass through as is: its closing quote when the type is plain.
  const char* special = corvane::json::find_string_special(start, end);
  if (special == end || *special != '"') return std::nullopt;
  return std::string_view(start, static_cast<std::size_t>(special - start));
}

// Reads an object member by member, each value by `member`, which answers false to refuse the event; false then,
// or on a reader error. The name `member` gets stays valid while it reads the value.
template <class Member>
bool scan_object(Tokenizer& tok, Member&& member) {
  return corvane::json::read_members(tok, std::forward<Member>(member));
}

// A non-empty identity, kept as the reader keeps it.
inline bool keep_id(Tokenizer& tok, nlohmann::json::object_t& members, const char* name) {
  std::string id;
  if (tok.peek() != ValueStart::string || !tok.read_string(id) || id.empty()) return false;
  members.emplace(name, std::move(id));
  return true;
}

// A count, whose writing is no longer than its text, kept as the reader keeps it.
inline bool keep_count(Tokenizer& tok, nlohmann::json::object_t& members, const char* name) {
  std::uint64_t count = 0;
  if (!read_count(tok, count)) return false;
  members.emplace(name, count);
  return true;
}

// What a scan may still pass over unread: a few values of small nesting. Within it (and the payload size the
// recognisers take), nothing skipped can bring the event near the stream budget's node, byte or depth limits, so
// what the scan accepts the bounded reader accepts too.
struct SkipAllowance {
  static constexpr std::size_t kMaxDepth = 16;
  std::size_t nodes = 1024;
};

// Checks and passes over a value nothing reads, within the allowance; false for a reader error or when the value
// is too large for the allowance (the general way then decides).
bool skip_small_value(Tokenizer& tok, std::string& scratch, SkipAllowance& allowance, std::size_t depth = 0);

// Reads an array item by item, each by `item`, one node of the allowance each; false as soon as one is refused.
template <class Item>
bool scan_items(Tokenizer& tok, SkipAllowance& allowance, Item&& item) {
  if (tok.peek() != ValueStart::array || !tok.begin_array()) return false;
  for (;;) {
    const Step step = tok.next_element();
    if (step == Step::end) return true;
    if (step != Step::item || allowance.nodes == 0) return false;
    --allowance.nodes;
    if (!item()) return false;
  }
}

// A usage object as the reader builds it: counts and (at the top) objects of counts, each name once and at most
// 16 members to an object; false for anything else.
bool read_usage_counts(Tokenizer& tok, std::string& scratch, nlohmann::json& out, bool top = true);

}  // namespace corvane::dispatch::translate::scan
