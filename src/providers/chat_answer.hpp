#pragma once
// The common whole answer of a Chat Completions upstream, read straight from its text into typed fields: one choice
// whose message is text (or a refusal) with no tool call and no reasoning, an optional usage and a finish reason.
// Such an answer gives the passes nothing to do, so reading it whole into a JSON value, normalizing it and reading
// the native answer back out of that value only costs time. Every other answer, and anything out of the ordinary in
// this one, is left to the general reader, which stays the reference: what is read here is what it would give.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "model/usage.hpp"

namespace corvane::providers {

struct PlainChatAnswer {
  std::optional<std::int64_t> created;  // "created_at", else "created", when it is an integer that fits
  std::optional<std::string> id;        // when a text, even an empty one
  std::optional<std::string> model;     // when a text
  std::optional<std::string> finish_reason;
  nlohmann::json content;  // the message's text, or null
  std::optional<std::string> refusal;
  bool empty_tool_calls = false;  // the message holds "tool_calls": []
  bool has_usage = false;         // the answer's usage is an object (an attempt reports it)
  // The counts as the normalized usage gives them; the cost is left to the pricing.
  model::Usage usage;

  bool operator==(const PlainChatAnswer&) const = default;
};

// The answer in `text` when it is of the common shape, as the chat wire's parse of the same text would give it
// (after its usage is normalized, its passes run and its native fields are read): null otherwise. Held on the heap,
// it travels from the upstream read to the native answer without being copied member by member. Nothing too
// for an error object, text the general reader would refuse, and anything this reader does not know to be
// without effect there: a repeated member it reads, reasoning members that are not null, a member the native
// answer would show that is an array or object, deep nesting, usage members of other dialects or a cost.
std::unique_ptr<PlainChatAnswer> read_plain_chat_answer(std::string_view text);

}  // namespace corvane::providers
