/*
 * Converts the reasoning attached to a message, in its various list and flat-text forms, into
 * uniform blocks. An element is first classified into a form, and both its measured size and its
 * block follow from that form, so a change to one side needs the other. Two routes share the same
 * member search: one charges a budget and stamps a shared origin on first use, the other takes a
 * given origin and charges nothing. On the charged route the cost is paid before the block is
 * built, so a refused block is never copied.
 */
#include "reasoning/normalize.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "json/lookup.hpp"
#include "model/usage.hpp"
#include "reasoning/fields.hpp"
#include "reasoning/metadata_charge.hpp"
#include "streaming/stream_reasoning.hpp"

namespace corvane::reasoning {

using gateway::GatewayError;
using gateway::ReplayScope;
using model::ReasoningBlock;
using model::ReasoningKind;
using model::ReasoningOrigin;
using nlohmann::json;
using streaming::MetadataBudget;

namespace {

using corvane::json::object_member;
using corvane::json::text_member;

// These types make an element count as reasoning by themselves; any other element needs `thought:
// true`. Each has its own branch in form_of, and a type added only here would be read as a
// thought.
constexpr std::array<std::string_view, 6> kReasoningTypes = {
    "thinking", "reasoning", "reasoning.text", "redacted_thinking", "reasoning.summary", "reasoning.encrypted"};

// The form an element is read in; decided by its type, and for "reasoning" by whether it is encrypted.
enum class Form : std::uint8_t {
  thinking,
  encrypted_item,
  summary_item,
  reasoning_text,
  redacted,
  summary,
  encrypted,
  thought
};

Form form_of(const json& element) {
  const std::string* type = text_member(element, "type");
  // Treating a missing or unknown type as a thought relies on callers testing the element with
  // is_usable_reasoning_element first, which admits such an element only with `thought: true`.
  if (type == nullptr) return Form::thought;
  if (*type == "thinking") return Form::thinking;
  if (*type == "reasoning") {
    // One type covers two shapes. An `encrypted_content` text wins over a summary beside it, whose
    // text then does not go into the block's own text.
    return text_member(element, "encrypted_content") != nullptr ? Form::encrypted_item : Form::summary_item;
  }
  if (*type == "reasoning.text") return Form::reasoning_text;
  if (*type == "redacted_thinking") return Form::redacted;
  if (*type == "reasoning.summary") return Form::summary;
  if (*type == "reasoning.encrypted") return Form::encrypted;
  return Form::thought;
}

using model::add_checked;

std::uint64_t text_length(const json& value, std::string_view name) {
  const std::string* text = text_member(value, name);
  return text != nullptr ? text->size() : 0;
}

// The length streaming::join_text_parts would give, without building the text.
std::uint64_t joined_length(const json& value, std::string_view key, std::optional<std::string_view> type) {
  const json* parts = object_member(value, key);
  if (parts == nullptr || !parts->is_array()) return 0;
  std::uint64_t length = 0;
  bool first = true;
  for (const json& part : *parts) {
    if (type) {
      const std::string* part_type = text_member(part, "type");
      if (part_type == nullptr || *part_type != *type) continue;
    }
    const std::string* text = text_member(part, "text");
    if (text == nullptr) continue;
    // One byte is added for the separator before each text but the first: texts of 3, 4 and 5
    // bytes give 3 + 5 + 6 = 14.
    length += text->size() + (first ? 0 : 1);
    first = false;
  }
  return length;
}

std::uint64_t item_text_length(const json& item) {
  const std::uint64_t summary = joined_length(item, "summary", std::nullopt);
  // Makes the same choice as reasoning_item_text: `content` counts only when the summary comes to
  // nothing.
  return summary != 0 ? summary : joined_length(item, "content", "reasoning_text");
}

// Counts the texts that block_of copies for the form. The `id` is left out because
// reasoning_block_from_element adds it for every form.
std::uint64_t measured_length(Form form, const json& element) {
  switch (form) {
    case Form::thinking: return text_length(element, "thinking") + text_length(element, "signature");
    case Form::encrypted_item: return text_length(element, "encrypted_content");
    case Form::summary_item: return item_text_length(element);
    case Form::reasoning_text: return text_length(element, "text") + text_length(element, "signature");
    case Form::redacted:
    case Form::encrypted: return text_length(element, "data");
    case Form::summary: return text_length(element, "summary");
    case Form::thought: return text_length(element, "text") + text_length(element, "thoughtSignature");
  }
  return 0;
}

// An absent member leaves the field unset, where text_or_empty would make it an empty string.
std::optional<std::string> optional_text(const json& value, std::string_view name) {
  const std::string* text = text_member(value, name);
  return text != nullptr ? std::optional<std::string>(*text) : std::nullopt;
}

std::string text_or_empty(const json& value, std::string_view name) {
  const std::string* text = text_member(value, name);
  return text != nullptr ? *text : std::string();
}

// The block a usable element maps to; payload and source field are the caller's.
ReasoningBlock block_of(Form form, const json& element, ReasoningOrigin origin) {
  ReasoningBlock block;
  // Text is the starting kind; the forms that fill `data` replace it below.
  block.kind = ReasoningKind::text;
  block.origin = std::move(origin);
  switch (form) {
    case Form::thinking:
      block.text = text_or_empty(element, "thinking");
      block.signature = optional_text(element, "signature");
      break;
    case Form::encrypted_item:
      block.kind = ReasoningKind::encrypted;
      block.data = optional_text(element, "encrypted_content");
      block.item_id = optional_text(element, "id");
      break;
    case Form::summary_item:
      block.text = reasoning_item_text(element);
      block.item_id = optional_text(element, "id");
      break;
    case Form::reasoning_text:
      block.text = text_or_empty(element, "text");
      block.signature = optional_text(element, "signature");
      break;
    case Form::redacted:
      block.kind = ReasoningKind::redacted;
      block.data = optional_text(element, "data");
      break;
    case Form::summary: block.text = text_or_empty(element, "summary"); break;
    case Form::encrypted:
      block.kind = ReasoningKind::encrypted;
      block.data = optional_text(element, "data");
      break;
    case Form::thought:
      block.text = text_or_empty(element, "text");
      block.signature = optional_text(element, "thoughtSignature");
      break;
  }
  return block;
}

// Charging an answer's budget with its origin slot; absent for reasoning that a client sends back.
struct Charged {
  // References to the caller's objects: charges and a newly stamped origin are visible to the
  // caller, and the struct must not outlive the call.
  const ReplayScope& scope;
  OriginSlot& slot;
  MetadataBudget& budget;
};

// Exactly one of `charged` and `given` has to be set. With a budget the origin comes from its
// slot; without one `given` is dereferenced untested.
std::expected<std::vector<ReasoningBlock>, GatewayError> message_blocks(const json& message, Charged* charged,
                                                                        const ReasoningOrigin* given) {
  std::vector<ReasoningBlock> blocks;
  // Every member read below is a reasoning member; most messages have none.
  if (!may_hold_reasoning_fields(message)) return blocks;
  // The lists are alternatives in order of preference. The first one that gives a block ends the
  // search, so reasoning repeated in several forms is not taken twice; a list of unusable elements
  // lets the next form have its turn.
  for (const std::string_view name : {std::string_view("reasoning_details"), std::string_view("thinking_blocks")}) {
    const json* elements = object_member(message, name);
    if (elements == nullptr || !elements->is_array()) continue;
    for (const json& element : *elements) {
      if (charged != nullptr) {
        auto block = reasoning_block_from_element(element, charged->scope, charged->slot, name, true, charged->budget);
        if (!block) return std::unexpected(std::move(block.error()));
        if (*block) blocks.push_back(std::move(**block));
      } else if (is_usable_reasoning_element(element)) {
        ReasoningBlock block = block_of(form_of(element), element, *given);
        block.payload = element;
        block.source_field = std::string(name);
        blocks.push_back(std::move(block));
      }
    }
    if (!blocks.empty()) return blocks;
  }

  std::string_view text_field = "reasoning_content";
  const std::string* text = text_member(message, text_field);
  // `reasoning` is a fallback for a missing `reasoning_content` text, and text_field keeps the
  // name that was used, both for the charge and for the block's source.
  if (text == nullptr) {
    text_field = "reasoning";
    text = text_member(message, text_field);
  }
  const std::string* signature = text_member(message, "reasoning_signature");
  if (text != nullptr) {
    if (charged != nullptr) {
      // A 1000-byte text with a 200-byte signature under `reasoning_content` (17 bytes) counts as
      // 1217; the scope and the fixed cost are added by charge_block_metadata.
      const std::uint64_t length = text->size() + (signature != nullptr ? signature->size() : 0) + text_field.size();
      if (auto ok = charge_block_metadata(charged->scope, charged->budget, length); !ok) {
        return std::unexpected(ok.error());
      }
      // Has to succeed before the block is made, since the slot is dereferenced below. It costs
      // something only while the slot is empty.
      if (auto ok = ensure_reasoning_origin(charged->slot, charged->scope, charged->budget); !ok) {
        return std::unexpected(ok.error());
      }
    }
    ReasoningBlock block = model::reasoning_block_from_text(*text, charged != nullptr ? *charged->slot : *given);
    if (signature != nullptr) block.signature = *signature;
    block.source_field = std::string(text_field);
    blocks.push_back(std::move(block));
  }

  // Read in addition to the flat text, so one message can give two blocks, the text one first.
  if (const std::string* redacted = text_member(message, "redacted_reasoning_content")) {
    if (charged != nullptr) {
      if (auto ok = charge_block_metadata(charged->scope, charged->budget, redacted->size()); !ok) {
        return std::unexpected(ok.error());
      }
      if (auto ok = ensure_reasoning_origin(charged->slot, charged->scope, charged->budget); !ok) {
        return std::unexpected(ok.error());
      }
    }
    ReasoningBlock block;
    block.kind = ReasoningKind::redacted;
    block.data = *redacted;
    block.origin = charged != nullptr ? *charged->slot : *given;
    blocks.push_back(std::move(block));
  }
  return blocks;
}

}  // namespace

bool is_reasoning_element(const json& element) {
  if (const std::string* type = text_member(element, "type")) {
    for (const std::string_view known : kReasoningTypes) {
      if (*type == known) return true;
    }
  }
  const json* thought = object_member(element, "thought");
  // Only the boolean true counts; a text or a number in `thought` does not.
  return thought != nullptr && thought->is_boolean() && thought->get<bool>();
}

bool is_usable_reasoning_element(const json& element) {
  if (!is_reasoning_element(element)) return false;
  const std::string* type = text_member(element, "type");
  // These two types hold nothing but their `data`, so without it there is no block to make. An
  // item of type "reasoning" needs no such test, as it is read as a summary when it has no
  // encrypted text.
  if (type != nullptr && (*type == "redacted_thinking" || *type == "reasoning.encrypted")) {
    return text_member(element, "data") != nullptr;
  }
  return true;
}

std::string reasoning_item_text(const json& item) {
  std::string text = streaming::join_text_parts(item, "summary");
  // item_text_length has to follow any change to this choice, or blocks are charged for a
  // different text than they hold.
  if (!text.empty()) return text;
  return streaming::join_text_parts(item, "content", "reasoning_text");
}

std::expected<void, GatewayError> ensure_reasoning_origin(OriginSlot& slot, const ReplayScope& scope,
                                                          MetadataBudget& budget) {
  // A filled slot costs nothing, so blocks sharing a slot pay for the origin's fixed cost once.
  if (slot) return {};
  std::optional<std::uint64_t> bytes = scope_length(scope);
  if (!bytes || !add_checked(*bytes, kOriginMetadataBytes)) {
    return std::unexpected(streaming::metadata_limit_error(budget));
  }
  // The slot is filled only after the charge has passed, so a refusal leaves it empty. A scope of
  // 40 bytes costs 40 + 769 = 809 bytes and one item.
  if (auto ok = streaming::metadata_budget_charge(budget, *bytes, 1); !ok) return ok;
  slot = gateway::stamp_origin(scope);
  return {};
}

std::expected<std::optional<ReasoningBlock>, GatewayError> reasoning_block_from_element(
    const json& element, const ReplayScope& scope, OriginSlot& slot, std::optional<std::string_view> source_field,
    bool with_payload, MetadataBudget& budget) {
  // An element that cannot be used is no error: the result is a success without a block, and
  // nothing is charged.
  if (!is_usable_reasoning_element(element)) return std::nullopt;
  const Form form = form_of(element);

  const std::optional<std::uint64_t> scope_bytes = scope_length(scope);
  std::uint64_t bytes = scope_bytes.value_or(0);
  std::uint64_t items = 2;
  // Each addition runs only if the ones before it fitted. When the scope length itself overflowed,
  // the 0 put in its place is never charged.
  bool ok = scope_bytes && add_checked(bytes, measured_length(form, element)) &&
            add_checked(bytes, text_length(element, "id")) &&
            add_checked(bytes, source_field ? source_field->size() : 0) && add_checked(bytes, kBlockMetadataBytes);
  if (ok && with_payload) {
    // The payload is a full copy of the element, so its retained size is charged on top of the
    // texts taken from it.
    const auto size = streaming::retained_size_of(element);
    ok = size && add_checked(bytes, size->bytes) && add_checked(items, size->items);
  }
  // Doubling comes last so that it covers the payload too. A scope of 40, a text of 1000, no `id`,
  // the field `reasoning_details` (17) and no payload give 2 x (40 + 1000 + 17 + 1081) = 4276
  // bytes and 2 x 2 = 4 items.
  ok = ok && !__builtin_mul_overflow(bytes, 2, &bytes) && !__builtin_mul_overflow(items, 2, &items);
  if (!ok) return std::unexpected(streaming::metadata_limit_error(budget));
  if (auto charged = streaming::metadata_budget_charge(budget, bytes, items); !charged) {
    return std::unexpected(std::move(charged.error()));
  }
  // When this is refused, the block's own charge above stays on the budget.
  if (auto origin = ensure_reasoning_origin(slot, scope, budget); !origin) {
    return std::unexpected(std::move(origin.error()));
  }

  // The origin is copied out of the slot, which stays filled for the next block.
  ReasoningBlock block = block_of(form, element, *slot);
  if (with_payload) block.payload = element;
  if (source_field) block.source_field = std::string(*source_field);
  return block;
}

// A refusal part way returns only the error: blocks already built are dropped, but their charges
// remain on the budget.
std::expected<std::vector<ReasoningBlock>, GatewayError> normalize_message_reasoning(const json& message,
                                                                                     const ReplayScope& scope,
                                                                                     OriginSlot& slot,
                                                                                     MetadataBudget& budget) {
  Charged charged{scope, slot, budget};
  return message_blocks(message, &charged, nullptr);
}

// Takes the uncharged route. The size limits for it are in budget.cpp, whose legacy charges follow
// the same order of members.
std::vector<ReasoningBlock> legacy_reasoning_blocks(const json& message, const ReasoningOrigin& origin) {
  // Without a budget nothing can fail.
  return message_blocks(message, nullptr, &origin).value_or(std::vector<ReasoningBlock>{});
}

}  // namespace corvane::reasoning
