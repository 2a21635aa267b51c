/*
 * Estimates what a request's reasoning will cost once it is turned into blocks, and refuses the
 * request at the first charge that passes a limit. The request check walks the messages with one
 * shared budget. Each message pays for its block array or else for its legacy members, and then
 * for the signatures on its tool calls. The counters are checked and updated in one function that
 * the other charges go through. The legacy path picks members in the same order as the conversion
 * in normalize.cpp, so the two have to change together.
 */
#include "reasoning/budget.hpp"

#include <limits>
#include <string>
#include <string_view>

#include "model/reasoning.hpp"
#include "reasoning/fields.hpp"
#include "reasoning/normalize.hpp"
#include "streaming/retention.hpp"
#include "json/lookup.hpp"

namespace corvane::reasoning {

using gateway::GatewayError;
using nlohmann::json;

namespace {

using corvane::json::object_member;
using corvane::json::text_member;

using Charge = std::expected<void, GatewayError>;

// Added once for each block to be built, from an array element or a flat text, on top of the
// measured sizes.
constexpr std::uint64_t kUsableElementBytes = 512;
constexpr std::uint64_t kTextOverheadBytes = 96;

// Charges each element of the array member; the usable ones also pay for the block and origin they will become.
// Returns whether any element was usable.
std::expected<bool, GatewayError> charge_elements(ReasoningBudget& budget, const json& message, std::string_view name,
                                                  const json& origin) {
  const json* elements = object_member(message, name);
  // A missing or non-array member costs nothing and yields false, so the caller goes on to the
  // next form.
  if (elements == nullptr || !elements->is_array()) return false;
  bool usable = false;
  for (const json& element : *elements) {
    // Charged before the usability test, so a long array of unusable entries still uses up bytes
    // and one item per entry.
    if (auto ok = charge_reasoning_value(budget, element, 2, 1); !ok) return std::unexpected(ok.error());
    if (!is_usable_reasoning_element(element)) continue;
    usable = true;
    // Every usable element pays for the origin again, since its block carries its own copy. With
    // both element charges it costs 4 x its size + 4 x the origin's + 512 bytes: for sizes of 100
    // and 50 that is 400 + 200 + 512 = 1112.
    if (auto ok = charge_reasoning_value(budget, origin, 4, 0); !ok) return std::unexpected(ok.error());
    if (auto ok = charge_reasoning_value(budget, element, 2, 0); !ok) return std::unexpected(ok.error());
    if (auto ok = charge_reasoning_bytes(budget, kUsableElementBytes, 0); !ok) return std::unexpected(ok.error());
  }
  return usable;
}

// A reasoning text becomes a block (its text copied twice) stamped with the origin.
Charge charge_text_block(ReasoningBudget& budget, std::uint64_t length, const std::string* signature,
                         const json& origin) {
  // Only this charge counts an item; the ones below add bytes for the same block. A 1000-byte text
  // without a signature and an origin of size 50 cost 2192 + 200 + 2192 + 512 = 5096 bytes.
  if (auto ok = charge_reasoning_text(budget, length, 1); !ok) return ok;
  if (signature != nullptr) {
    if (auto ok = charge_reasoning_text(budget, signature->size(), 0); !ok) return ok;
  }
  if (auto ok = charge_reasoning_value(budget, origin, 4, 0); !ok) return ok;
  if (auto ok = charge_reasoning_text(budget, length, 0); !ok) return ok;
  return charge_reasoning_bytes(budget, kUsableElementBytes, 0);
}

Charge charge_legacy_members(ReasoningBudget& budget, const json& message, const json& origin) {
  // Paid before the origin is parsed, so an unreadable one still uses up bytes.
  if (auto ok = charge_reasoning_value(budget, origin, 2, 0); !ok) return ok;
  // Legacy reasoning without a readable origin is dropped later, so it costs nothing more.
  if (!model::reasoning_origin_from_json(origin)) return {};

  for (const std::string_view name : {std::string_view("reasoning_details"), std::string_view("thinking_blocks")}) {
    const auto usable = charge_elements(budget, message, name, origin);
    if (!usable) return std::unexpected(usable.error());
    // One usable element settles the matter: the conversion then takes this array alone, so
    // neither the other array nor the flat texts are charged.
    if (*usable) return {};
  }

  const std::string* text = text_member(message, "reasoning_content");
  if (text == nullptr) text = text_member(message, "reasoning");
  if (text != nullptr) {
    if (auto ok = charge_text_block(budget, text->size(), text_member(message, "reasoning_signature"), origin); !ok) {
      return ok;
    }
  }
  // Not an alternative to the text above: a message holding both becomes two blocks and pays for
  // both.
  if (const std::string* redacted = text_member(message, "redacted_reasoning_content")) {
    if (auto ok = charge_text_block(budget, redacted->size(), nullptr, origin); !ok) return ok;
  }
  return {};
}

// The two places where a signature may stand are charged separately, so a call that has both pays
// for both, one item each.
Charge charge_tool_call_signatures(ReasoningBudget& budget, const json& message) {
  const json* calls = object_member(message, "tool_calls");
  if (calls == nullptr || !calls->is_array()) return {};
  for (const json& call : *calls) {
    if (const json* signature = object_member(call, "thought_signature")) {
      if (auto ok = charge_reasoning_value(budget, *signature, 3, 1); !ok) return ok;
    }
    const json* extra = object_member(call, "extra_content");
    const json* google = extra != nullptr ? object_member(*extra, "google") : nullptr;
    if (const json* signature = google != nullptr ? object_member(*google, "thought_signature") : nullptr) {
      if (auto ok = charge_reasoning_value(budget, *signature, 2, 1); !ok) return ok;
    }
  }
  return {};
}

// `reasoning` counts here only as a text, because its array form is handled before this is asked.
// The other names count whatever type they hold.
bool has_legacy_reasoning(const json& message) {
  for (const char* name : {"reasoning_content", "reasoning_signature", "redacted_reasoning_content",
                           "reasoning_details", "thinking_blocks"}) {
    if (object_member(message, name) != nullptr) return true;
  }
  return text_member(message, "reasoning") != nullptr;
}

}  // namespace

GatewayError reasoning_budget_error() {
  return GatewayError::provider_error(400, "request reasoning metadata exceeds derived size limit");
}

Charge charge_reasoning_bytes(ReasoningBudget& budget, std::uint64_t bytes, std::uint64_t items) {
  std::uint64_t new_bytes = 0;
  std::uint64_t new_items = 0;
  // Both sums are built in locals and stored only when both pass, so a refusal changes neither
  // counter. A sum equal to its limit still passes. Overflow is tested too because a wrapped sum
  // could look small.
  if (__builtin_add_overflow(budget.used_bytes, bytes, &new_bytes) ||
      __builtin_add_overflow(budget.used_items, items, &new_items) || new_bytes > budget.max_bytes ||
      new_items > budget.max_items) {
    return std::unexpected(reasoning_budget_error());
  }
  budget.used_bytes = new_bytes;
  budget.used_items = new_items;
  return {};
}

Charge charge_reasoning_text(ReasoningBudget& budget, std::uint64_t length, std::uint64_t items) {
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Keeps the doubling below within 64 bits: length + 96 is at most 2^63 - 1, so twice that is at
  // most 2^64 - 2.
  if (length > kLargest - kTextOverheadBytes) return std::unexpected(reasoning_budget_error());
  return charge_reasoning_bytes(budget, 2 * (length + kTextOverheadBytes), items);
}

Charge charge_reasoning_value(ReasoningBudget& budget, const json& value, std::uint64_t multiplier,
                              std::uint64_t items) {
  const auto size = streaming::retained_size_of(value);
  std::uint64_t bytes = 0;
  if (!size || __builtin_mul_overflow(multiplier, size->bytes, &bytes)) return std::unexpected(reasoning_budget_error());
  return charge_reasoning_bytes(budget, bytes, items);
}

Charge charge_message_reasoning(ReasoningBudget& budget, const json& message) {
  // Most messages carry neither reasoning nor tool calls; one pass over their names shows it.
  if (!may_hold_reasoning_fields(message) && object_member(message, "tool_calls") == nullptr) return {};
  const json* blocks = object_member(message, "reasoning");
  // A block array takes precedence: legacy members beside it are not charged. The array as a whole
  // pays 3 x its size and one item per entry.
  if (blocks != nullptr && blocks->is_array()) {
    if (auto ok = charge_reasoning_value(budget, *blocks, 3, blocks->size()); !ok) return ok;
  } else if (has_legacy_reasoning(message)) {
    if (const json* origin = object_member(message, "reasoning_origin")) {
      if (auto ok = charge_legacy_members(budget, message, *origin); !ok) return ok;
    }
  }
  return charge_tool_call_signatures(budget, message);
}

Charge check_request_reasoning_budget(const json& request) {
  const json* messages = object_member(request, "messages");
  if (messages == nullptr || !messages->is_array()) return {};
  // One budget serves the whole loop, so the limits hold for the sum over the messages and not for
  // each one alone.
  ReasoningBudget budget;
  for (const json& message : messages->get_ref<const json::array_t&>()) {
    if (auto ok = charge_message_reasoning(budget, message); !ok) return ok;
  }
  return {};
}

}  // namespace corvane::reasoning
