#include "providers/chat_answer.hpp"

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "json/bounded.hpp"
#include "json/tokenizer.hpp"

namespace corvane::providers {
namespace {

using json::Number;
using json::Step;
using json::Tokenizer;
using json::ValueStart;

// Far below the general reader's nesting allowance: whatever nests deeper is left to it.
constexpr std::size_t kPlainNesting = 16;
// A text of at most this many bytes holds at most as many values and is charged far less than the upstream budget
// allows (under 128 bytes per byte of text), so only its nesting can fail the general reader; a longer one is
// checked against the budget first.
constexpr std::size_t kWithinBudgetSize = 65536;

// A member name compared with a literal of known length: a few loads, no call.
template <std::size_t N>
[[gnu::always_inline]] inline bool is(std::string_view name, const char (&literal)[N]) {
  return name.size() == N - 1 && std::memcmp(name.data(), literal, N - 1) == 0;
}

// A text member as the native answer takes it: a text, or nothing for any other value.
bool read_text(Tokenizer& tok, std::optional<std::string>& out) {
  if (tok.peek() != ValueStart::string) return tok.skip_value_nested();
  out.emplace();
  return tok.read_string(*out);
}

// A count: a non-negative integer, which the tokenizer reads as unsigned; nothing for any other value.
bool read_count(Tokenizer& tok, std::optional<std::uint64_t>& out) {
  if (tok.peek() != ValueStart::number) return tok.skip_value_nested();
  Number number;
  if (!tok.read_number(number)) return false;
  if (number.kind == Number::Kind::unsigned_integer) out = number.u;
  return true;
}

// Unix seconds: an integer that fits a signed 64-bit value; nothing for any other value.
bool read_seconds(Tokenizer& tok, std::optional<std::int64_t>& out) {
  if (tok.peek() != ValueStart::number) return tok.skip_value_nested();
  Number number;
  if (!tok.read_number(number)) return false;
  if (number.kind == Number::Kind::signed_integer) {
    out = number.i;
  } else if (number.kind == Number::Kind::unsigned_integer &&
             number.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(number.u);
  }
  return true;
}

bool read_null(Tokenizer& tok) { return tok.peek() == ValueStart::null && tok.read_null(); }

struct UsageCounts {
  std::optional<std::uint64_t> prompt, completion, total, cached, cache_write, reasoning;
};

// The members of a details object that are read: each found at most once, every other one passed over.
template <std::size_t N>
bool read_details(Tokenizer& tok, const std::pair<std::string_view, std::optional<std::uint64_t>*> (&wanted)[N]) {
  if (tok.peek() != ValueStart::object) return tok.skip_value_nested();  // no object: no counts in it
  json::MembersSeen seen;
  return json::read_members(tok, [&](std::string_view name) {
    for (std::size_t i = 0; i < N; ++i) {
      if (name == wanted[i].first) return seen.first(static_cast<unsigned>(i)) && read_count(tok, *wanted[i].second);
    }
    return tok.skip_value_nested();
  });
}

// Usage members of other dialects, our own normalized members and costs change what the normalization and the
// pricing make of a usage: such a usage is left to the general reader.
bool foreign_usage_member(std::string_view name) {
  static constexpr std::string_view kForeign[] = {
      "input_tokens",       "input_tokens_details",  "cache_read_input_tokens", "cache_creation_input_tokens",
      "cache_read_tokens",  "cache_write_tokens",    "uncached_input_tokens",   "reasoning_tokens",
      "promptTokenCount",   "cachedContentTokenCount", "prompt_cache_hit_tokens", "cost",
      "cost_usd",           "cost_source",           "provider_cost_floor_usd",
  };
  for (const std::string_view foreign : kForeign) {
    if (name == foreign) return true;
  }
  return false;
}

bool read_usage(Tokenizer& tok, UsageCounts& counts, bool& is_object) {
  if (tok.peek() != ValueStart::object) return tok.skip_value_nested();  // no object: every count is 0
  is_object = true;
  json::MembersSeen seen;
  return json::read_members(tok, [&](std::string_view name) {
    if (is(name, "prompt_tokens")) return seen.first(0) && read_count(tok, counts.prompt);
    if (is(name, "completion_tokens")) return seen.first(1) && read_count(tok, counts.completion);
    if (is(name, "total_tokens")) return seen.first(2) && read_count(tok, counts.total);
    if (is(name, "prompt_tokens_details")) {
      const std::pair<std::string_view, std::optional<std::uint64_t>*> wanted[] = {
          {"cached_tokens", &counts.cached}, {"cache_write_tokens", &counts.cache_write}};
      return seen.first(3) && read_details(tok, wanted);
    }
    if (is(name, "completion_tokens_details")) {
      const std::pair<std::string_view, std::optional<std::uint64_t>*> wanted[] = {
          {"reasoning_tokens", &counts.reasoning}};
      return seen.first(4) && read_details(tok, wanted);
    }
    return !foreign_usage_member(name) && tok.skip_value_nested();
  });
}

// What the normalization writes into the usage (the cached count of the prompt details, paired with the prompt
// count that includes it) and the native answer then reads from it.
model::Usage normalized_usage(const UsageCounts& counts) {
  model::Usage usage;
  const std::uint64_t prompt = counts.prompt.value_or(0);
  usage.input_tokens = prompt;
  usage.output_tokens = counts.completion.value_or(0);
  usage.total_tokens = counts.total.value_or(model::add_saturating(usage.input_tokens, usage.output_tokens));
  usage.reasoning_tokens = counts.reasoning.value_or(0);
  usage.cache_read_tokens = counts.cached.value_or(0);
  usage.uncached_input_tokens = counts.cached ? model::sub_floor(prompt, *counts.cached) : prompt;
  usage.cache_write_tokens = counts.cache_write.value_or(0);
  return usage;
}

// Members the reasoning pass reads or strips: harmless only when null.
bool reasoning_member(std::string_view name) {
  return name.starts_with("reasoning") || is(name, "redacted_reasoning_content") || is(name, "thinking_blocks");
}

bool read_message(Tokenizer& tok, PlainChatAnswer& answer) {
  json::MembersSeen seen;
  return json::read_members(tok, [&](std::string_view name) {
    if (is(name, "content")) {
      if (!seen.first(0)) return false;
      if (tok.peek() != ValueStart::string) return read_null(tok);  // content parts: the general reader
      std::string text;
      if (!tok.read_string(text)) return false;
      answer.content = std::move(text);
      return true;
    }
    if (is(name, "refusal")) return seen.first(1) && read_text(tok, answer.refusal);
    if (is(name, "tool_calls")) {
      // No call at all; any call has its identity and receipt to make.
      if (!seen.first(2)) return false;
      if (tok.peek() != ValueStart::array) return read_null(tok);
      answer.empty_tool_calls = true;
      return tok.begin_array() && tok.next_element() == Step::end;
    }
    if (reasoning_member(name)) return read_null(tok);
    if (is(name, "responses_output")) return false;  // shown as it is: the general reader
    return tok.skip_value_nested();
  });
}

bool read_choice(Tokenizer& tok, PlainChatAnswer& answer) {
  json::MembersSeen seen;
  const bool read = json::read_members(tok, [&](std::string_view name) {
    if (is(name, "message")) return seen.first(0) && read_message(tok, answer);
    if (is(name, "finish_reason")) return seen.first(1) && read_text(tok, answer.finish_reason);
    if (is(name, "delta")) return false;  // charged as a message would be: the general reader
    return tok.skip_value_nested();
  });
  return read && seen.has(0);
}

// Exactly one choice.
bool read_choices(Tokenizer& tok, PlainChatAnswer& answer) {
  if (tok.peek() != ValueStart::array || !tok.begin_array()) return false;
  if (tok.next_element() != Step::item || !read_choice(tok, answer)) return false;
  return tok.next_element() == Step::end;
}

bool read_answer(std::string_view text, PlainChatAnswer& answer) {
  Tokenizer tok(text, kPlainNesting);
  UsageCounts counts;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> created;
  json::MembersSeen seen;
  const bool read = json::read_members(tok, [&](std::string_view name) {
    if (is(name, "choices")) return seen.first(0) && read_choices(tok, answer);
    if (is(name, "usage")) return seen.first(1) && read_usage(tok, counts, answer.has_usage);
    if (is(name, "id")) return seen.first(2) && read_text(tok, answer.id);
    if (is(name, "model")) return seen.first(3) && read_text(tok, answer.model);
    if (is(name, "created_at")) return seen.first(4) && read_seconds(tok, created_at);
    if (is(name, "created")) return seen.first(5) && read_seconds(tok, created);
    if (is(name, "error")) return read_null(tok);  // an error object: the general reader answers with it
    if (is(name, "x-corvane-served-model")) return false;  // taken as the served model: the general reader
    return tok.skip_value_nested();
  });
  if (!read || !seen.has(0) || !tok.finish()) return false;
  answer.created = created_at ? created_at : created;
  answer.usage = normalized_usage(counts);
  return true;
}

}  // namespace

std::unique_ptr<PlainChatAnswer> read_plain_chat_answer(std::string_view text) {
  if (text.size() > kWithinBudgetSize && !json::json_check_bounded(text, json::UPSTREAM_JSON_BUDGET)) return nullptr;
  try {
    auto answer = std::make_unique<PlainChatAnswer>();
    if (!read_answer(text, *answer)) return nullptr;
    return answer;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return nullptr;
}

}  // namespace corvane::providers
