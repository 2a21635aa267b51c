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

// A member read once only: a repeated name is left to the general reader, where the last one wins.
bool first_sight(unsigned& seen, unsigned bit) {
  if ((seen & bit) != 0) return false;
  seen |= bit;
  return true;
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
bool read_details(Tokenizer& tok, std::string& scratch, const std::pair<std::string_view, std::optional<std::uint64_t>*> (&wanted)[N]) {
  if (tok.peek() != ValueStart::object) return tok.skip_value_nested();  // no object: no counts in it
  if (!tok.begin_object()) return false;
  unsigned seen = 0;
  for (;;) {
    std::string_view name;
    const Step step = tok.next_member(name, scratch);
    if (step != Step::item) return step == Step::end;
    bool read = false;
    bool known = false;
    for (std::size_t i = 0; i < N && !known; ++i) {
      if (name != wanted[i].first) continue;
      known = true;
      read = first_sight(seen, 1u << i) && read_count(tok, *wanted[i].second);
    }
    if (!known) read = tok.skip_value_nested();
    if (!read) return false;
  }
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

bool read_usage(Tokenizer& tok, std::string& scratch, UsageCounts& counts, bool& is_object) {
  if (tok.peek() != ValueStart::object) return tok.skip_value_nested();  // no object: every count is 0
  if (!tok.begin_object()) return false;
  is_object = true;
  unsigned seen = 0;
  for (;;) {
    std::string_view name;
    const Step step = tok.next_member(name, scratch);
    if (step != Step::item) return step == Step::end;
    bool read = false;
    if (is(name, "prompt_tokens")) {
      read = first_sight(seen, 1) && read_count(tok, counts.prompt);
    } else if (is(name, "completion_tokens")) {
      read = first_sight(seen, 2) && read_count(tok, counts.completion);
    } else if (is(name, "total_tokens")) {
      read = first_sight(seen, 4) && read_count(tok, counts.total);
    } else if (is(name, "prompt_tokens_details")) {
      const std::pair<std::string_view, std::optional<std::uint64_t>*> wanted[] = {
          {"cached_tokens", &counts.cached}, {"cache_write_tokens", &counts.cache_write}};
      read = first_sight(seen, 8) && read_details(tok, scratch, wanted);
    } else if (is(name, "completion_tokens_details")) {
      const std::pair<std::string_view, std::optional<std::uint64_t>*> wanted[] = {
          {"reasoning_tokens", &counts.reasoning}};
      read = first_sight(seen, 16) && read_details(tok, scratch, wanted);
    } else {
      read = !foreign_usage_member(name) && tok.skip_value_nested();
    }
    if (!read) return false;
  }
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

bool read_message(Tokenizer& tok, std::string& scratch, PlainChatAnswer& answer) {
  if (tok.peek() != ValueStart::object || !tok.begin_object()) return false;
  unsigned seen = 0;
  for (;;) {
    std::string_view name;
    const Step step = tok.next_member(name, scratch);
    if (step != Step::item) return step == Step::end;
    bool read = false;
    if (is(name, "content")) {
      if (!first_sight(seen, 1)) return false;
      const ValueStart start = tok.peek();
      if (start == ValueStart::string) {
        std::string text;
        read = tok.read_string(text);
        answer.content = std::move(text);
      } else {
        read = start == ValueStart::null && tok.read_null();  // content parts: the general reader
      }
    } else if (is(name, "refusal")) {
      read = first_sight(seen, 2) && read_text(tok, answer.refusal);
    } else if (is(name, "tool_calls")) {
      // No call at all; any call has its identity and receipt to make.
      if (!first_sight(seen, 4)) return false;
      if (tok.peek() == ValueStart::array) {
        read = tok.begin_array() && tok.next_element() == Step::end;
        answer.empty_tool_calls = true;
      } else {
        read = read_null(tok);
      }
    } else if (reasoning_member(name)) {
      read = read_null(tok);
    } else if (is(name, "responses_output")) {
      read = false;  // shown as it is: the general reader
    } else {
      read = tok.skip_value_nested();
    }
    if (!read) return false;
  }
}

bool read_choice(Tokenizer& tok, std::string& scratch, PlainChatAnswer& answer) {
  if (tok.peek() != ValueStart::object || !tok.begin_object()) return false;
  unsigned seen = 0;
  for (;;) {
    std::string_view name;
    const Step step = tok.next_member(name, scratch);
    if (step == Step::error) return false;
    if (step == Step::end) return (seen & 1) != 0;
    bool read = false;
    if (is(name, "message")) {
      read = first_sight(seen, 1) && read_message(tok, scratch, answer);
    } else if (is(name, "finish_reason")) {
      read = first_sight(seen, 2) && read_text(tok, answer.finish_reason);
    } else if (is(name, "delta")) {
      read = false;  // charged as a message would be: the general reader
    } else {
      read = tok.skip_value_nested();
    }
    if (!read) return false;
  }
}

// Exactly one choice.
bool read_choices(Tokenizer& tok, std::string& scratch, PlainChatAnswer& answer) {
  if (tok.peek() != ValueStart::array || !tok.begin_array()) return false;
  if (tok.next_element() != Step::item || !read_choice(tok, scratch, answer)) return false;
  return tok.next_element() == Step::end;
}

bool read_answer(std::string_view text, PlainChatAnswer& answer) {
  Tokenizer tok(text, kPlainNesting);
  std::string scratch;
  if (tok.peek() != ValueStart::object || !tok.begin_object()) return false;
  UsageCounts counts;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> created;
  unsigned seen = 0;
  for (;;) {
    std::string_view name;
    const Step step = tok.next_member(name, scratch);
    if (step == Step::error) return false;
    if (step == Step::end) break;
    bool read = false;
    if (is(name, "choices")) {
      read = first_sight(seen, 1) && read_choices(tok, scratch, answer);
    } else if (is(name, "usage")) {
      read = first_sight(seen, 2) && read_usage(tok, scratch, counts, answer.has_usage);
    } else if (is(name, "id")) {
      read = first_sight(seen, 4) && read_text(tok, answer.id);
    } else if (is(name, "model")) {
      read = first_sight(seen, 8) && read_text(tok, answer.model);
    } else if (is(name, "created_at")) {
      read = first_sight(seen, 16) && read_seconds(tok, created_at);
    } else if (is(name, "created")) {
      read = first_sight(seen, 32) && read_seconds(tok, created);
    } else if (is(name, "error")) {
      read = read_null(tok);  // an error object: the general reader answers with it
    } else if (is(name, "x-corvane-served-model")) {
      read = false;  // taken as the served model: the general reader
    } else {
      read = tok.skip_value_nested();
    }
    if (!read) return false;
  }
  if ((seen & 1) == 0 || !tok.finish()) return false;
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
