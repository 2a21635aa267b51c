/*
 * Folds streamed reasoning pieces into whole blocks while keeping a byte and item tally in step
 * with a budget. merge walks the delta and merge_element picks the path: store for a new or
 * replacing block, append_retained_text or retain_stream_value for a further piece. keys_ holds
 * the order of arrival and entries_ the blocks, so the two must change together. totals_ mirrors
 * what this state has charged to budget_, and clear hands that sum back. Reading goes through
 * export_retained_reasoning, which works on copies; the helpers at the end pull plain text out of
 * single JSON values.
 */
#include "streaming/stream_reasoning.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <new>
#include <stdexcept>

#include "json/write.hpp"
#include "model/wire_identity.hpp"

namespace corvane::streaming {

using gateway::GatewayError;

namespace {

constexpr std::uint64_t kKeyOverheadBytes = 64;
constexpr std::uint64_t kMemberSlotBytes = 64;  // as json_retained_size counts an object member
// Top-level strings that grow from piece to piece. Apart from "payload", other top-level members
// of a later piece are ignored unless the piece replaces the block.
constexpr std::array<const char*, 3> kAppendedMembers = {"text", "signature", "data"};
// The same inside "payload", for string values alone: a "summary" that arrives as an array
// overwrites the kept one instead of extending it.
constexpr std::array<std::string_view, 5> kAppendedPayloadMembers = {"text", "data", "summary", "thinking",
                                                                    "signature"};

// Clamps because a wrapped tally would look almost empty: max - 1 plus 5 gives max, not 3.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// total - old + new; a total smaller than the old charge becomes the new charge.
std::uint64_t moved(std::uint64_t total, std::uint64_t old_charge, std::uint64_t new_charge) noexcept {
  // With a total of 100, moving a charge from 30 to 50 gives 120. With a total of 20 the
  // subtraction would wrap, so the result is 50.
  return total < old_charge ? new_charge : saturating_add(total - old_charge, new_charge);
}

// The prefixes keep an item_id of "0" apart from index 0. An index is keyed by its JSON text, so
// the number 2 and a bare element at position 2 both give "index:2" and merge into one block.
std::string block_key(const nlohmann::json& element, std::size_t position) {
  if (element.is_object()) {
    if (const auto id = element.find("item_id"); id != element.end() && id->is_string()) {
      return "item:" + id->get<std::string>();
    }
    if (const auto index = element.find("index"); index != element.end()) {
      return "index:" + json::to_json_string(*index);
    }
  }
  return "index:" + std::to_string(position);
}

bool is_true(const nlohmann::json& element, const char* member) {
  if (!element.is_object()) return false;
  const auto it = element.find(member);
  return it != element.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

StreamReasoningState::StreamReasoningState(std::shared_ptr<RetentionBudget> budget) : budget_(std::move(budget)) {}

StreamReasoningState retained_state_new() {
  return StreamReasoningState(std::make_shared<RetentionBudget>(16777216, 4096));
}

void StreamReasoningState::clear() noexcept {
  // Other holders may charge the same budget, so this state returns its own totals_ and does not
  // reset the budget. The release has to read totals_ before the next line zeroes it. A moved-from
  // state has a null budget_ and releases nothing, because the charge went along with the pointer.
  if (budget_) budget_->release(totals_);
  totals_ = {};
  entries_.clear();
  keys_.clear();
}

std::expected<void, GatewayError> StreamReasoningState::merge(const nlohmann::json& delta) {
  if (!delta.is_object()) return {};
  const auto reasoning = delta.find("reasoning");
  if (reasoning == delta.end() || !reasoning->is_array()) return {};
  std::expected<void, GatewayError> result;
  try {
    std::size_t position = 0;
    for (const auto& element : *reasoning) {
      // The position also counts elements that have an id of their own, so a bare element after
      // two others is keyed "index:2".
      result = merge_element(element, position++);
      if (!result) break;
    }
  } catch (const std::bad_alloc&) {
    result = std::unexpected(retained_state_limit_error());
  } catch (const std::length_error&) {
    result = std::unexpected(retained_state_limit_error());
  }
  // Blocks merged earlier in the same delta go too: half a delta is never kept.
  if (!result) clear();
  return result;
}

std::expected<void, GatewayError> StreamReasoningState::merge_element(const nlohmann::json& element,
                                                                      std::size_t position) {
  std::string key = block_key(element, position);
  const auto found = entries_.find(key);
  Entry* existing = found == entries_.end() ? nullptr : &found->second;
  if (existing == nullptr || is_true(element, "replace")) return store(std::move(key), element, existing);

  Entry& entry = *existing;
  if (entry.value.is_object()) {
    for (const char* member : kAppendedMembers) {
      // On an element that is not an object, find gives end(), so such a piece appends nothing;
      // the payload check below then returns success with the block unchanged.
      const auto it = element.find(member);
      if (it == element.end() || !it->is_string()) continue;
      if (auto ok = append_retained_text(entry, entry.value, member, it->get_ref<const std::string&>()); !ok) return ok;
    }
  }
  const auto payload = element.is_object() ? element.find("payload") : element.end();
  if (payload == element.end()) return {};
  const bool retained_payload_object =
      entry.value.is_object() && entry.value.contains("payload") && entry.value["payload"].is_object();
  // Two payload objects merge member by member: {"thinking":"ab"} followed by
  // {"thinking":"cd","n":2} gives {"thinking":"abcd","n":2}. If either is not an object, the new
  // payload takes the old one's place whole.
  if (retained_payload_object && payload->is_object()) {
    for (const auto& [name, value] : payload->items()) {
      nlohmann::json& target = entry.value["payload"];
      const bool appended = value.is_string() && std::find(kAppendedPayloadMembers.begin(),
                                                           kAppendedPayloadMembers.end(),
                                                           name) != kAppendedPayloadMembers.end();
      auto ok = appended ? append_retained_text(entry, target, name, value.get_ref<const std::string&>())
                         : retain_stream_value(entry, target, name, value);
      if (!ok) return ok;
    }
    return {};
  }
  // A block whose first piece was a bare string or number has no members to hold a payload; the
  // error makes merge drop all retained blocks.
  if (!entry.value.is_object()) return std::unexpected(retained_state_limit_error());
  return retain_stream_value(entry, entry.value, "payload", *payload);
}

std::expected<void, GatewayError> StreamReasoningState::store(std::string key, const nlohmann::json& element,
                                                              Entry* existing) {
  nlohmann::json value = element;
  if (existing != nullptr && value.is_object()) {
    // A replacement cannot bring its own origin: the old block's is written over it, or null when
    // the old block had none.
    const auto origin = existing->value.is_object() ? existing->value.find("origin") : existing->value.end();
    value["origin"] = origin != existing->value.end() ? *origin : nlohmann::json(nullptr);
  }
  const auto size = json_retained_size(value);
  if (!size) return std::unexpected(size.error());

  if (existing != nullptr) {
    // existing->charge covers the value alone. The key's cost stays in totals_ from the first
    // store, and keys_ is left as it is, so the replacement keeps its place in the order.
    if (auto ok = budget_->charge(existing->charge, *size); !ok) return ok;
    totals_.bytes = moved(totals_.bytes, existing->charge.bytes, size->bytes);
    totals_.items = moved(totals_.items, existing->charge.items, size->items);
    existing->value = std::move(value);
    existing->charge = *size;
    return {};
  }

  // The key is held twice, in keys_ and in entries_, hence the factor of two. For "index:0" that
  // is 14 + 64 = 78 bytes and one item on top of the value's own size.
  RetainedSize charge{0, 0};
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(key.size()), std::uint64_t{2}, &charge.bytes) ||
      __builtin_add_overflow(charge.bytes, kKeyOverheadBytes, &charge.bytes) ||
      __builtin_add_overflow(charge.bytes, size->bytes, &charge.bytes) ||
      __builtin_add_overflow(size->items, std::uint64_t{1}, &charge.items)) {
    return std::unexpected(retained_state_limit_error());
  }
  // The new totals are worked out in a copy, so an overflow is refused before the budget is
  // charged and nothing needs undoing.
  RetainedSize totals = totals_;
  if (__builtin_add_overflow(totals.bytes, charge.bytes, &totals.bytes) ||
      __builtin_add_overflow(totals.items, charge.items, &totals.items)) {
    return std::unexpected(retained_state_limit_error());
  }
  if (auto ok = budget_->charge({0, 0}, charge); !ok) return ok;
  // Recorded straight after the charge: if an insertion below throws, merge's clear still returns
  // what was charged.
  totals_ = totals;
  keys_.push_back(key);
  entries_.insert_or_assign(std::move(key), Entry{std::move(value), *size});
  return {};
}

// The charge moves by the member's change in retained size before the member is changed.
std::expected<void, GatewayError> StreamReasoningState::recharge(Entry& entry, RetainedSize before,
                                                                 RetainedSize after) {
  // The sizes are those of one member, not of the whole entry. A refused charge returns with both
  // tallies untouched, so totals_ does not count what the budget turned down.
  if (auto ok = budget_->charge(before, after); !ok) return ok;
  totals_.bytes = moved(totals_.bytes, before.bytes, after.bytes);
  totals_.items = moved(totals_.items, before.items, after.items);
  entry.charge.bytes = moved(entry.charge.bytes, before.bytes, after.bytes);
  entry.charge.items = moved(entry.charge.items, before.items, after.items);
  return {};
}

// The text is appended first and charged after, by the member's change in retained size; a failed charge ends the
// stream, which drops the state whole.
std::expected<void, GatewayError> StreamReasoningState::append_retained_text(Entry& entry, nlohmann::json& object,
                                                                             const std::string& member,
                                                                             std::string_view text) {
  const auto it = object.find(member);
  if (it == object.end()) return retain_stream_value(entry, object, member, nlohmann::json(std::string(text)));
  // The old size must be read now because the append changes the string in place. When "cde"
  // follows "ab", the charge moves from the size of "ab" to that of "abcde".
  const auto before = json_retained_size(*it);
  if (!before) return std::unexpected(before.error());
  if (it->is_string()) {
    std::string& kept = it->get_ref<std::string&>();
    try {
      kept.reserve(kept.size() + text.size());
    } catch (const std::exception&) {
      return std::unexpected(retained_state_limit_error());
    }
    kept.append(text);
  } else {
    *it = std::string(text);
  }
  const auto after = json_retained_size(*it);
  if (!after) return std::unexpected(after.error());
  return recharge(entry, *before, *after);
}

std::expected<void, GatewayError> StreamReasoningState::retain_stream_value(Entry& entry, nlohmann::json& object,
                                                                            const std::string& member,
                                                                            const nlohmann::json& value) {
  const auto it = object.find(member);
  // Stays zero for a new member; for an existing one the old value's size is given back in the
  // same move that charges the new.
  RetainedSize before{0, 0};
  if (it != object.end()) {
    const auto size = json_retained_size(*it);
    if (!size) return std::unexpected(size.error());
    before = *size;
  }
  // A new member "n" raises this by 64 + 1 = 65 bytes and one item before the charge.
  auto after = json_retained_size(value);
  if (!after) return std::unexpected(after.error());
  // A new member also costs its slot, its name and one item, which the upstream chooses: left uncharged, a
  // payload of ever new member names would grow without limit.
  if (it == object.end() && (__builtin_add_overflow(after->bytes, kMemberSlotBytes, &after->bytes) ||
                             __builtin_add_overflow(after->bytes, static_cast<std::uint64_t>(member.size()),
                                                    &after->bytes) ||
                             __builtin_add_overflow(after->items, std::uint64_t{1}, &after->items))) {
    return std::unexpected(retained_state_limit_error());
  }
  if (auto ok = recharge(entry, before, *after); !ok) return ok;
  object[member] = value;
  return {};
}

std::vector<nlohmann::json> export_retained_reasoning(std::span<const std::string> keys,
                                                      const RetainedBlockLookup& lookup) {
  const std::string_view anthropic = model::wire_format_name(model::WireFormat::anthropic_messages);
  std::vector<nlohmann::json> blocks;
  blocks.reserve(keys.size());
  for (const std::string& key : keys) {
    const nlohmann::json* stored = lookup(key);
    if (stored == nullptr) continue;
    nlohmann::json block = *stored;
    if (block.is_object()) {
      block.erase("index");
      block.erase("replace");
      const auto origin = block.find("origin");
      // store may have set a null origin on a replaced block; such a block keeps its payload.
      if (origin != block.end() && origin->is_object()) {
        const auto wire = origin->find("wire");
        // Anthropic's raw block payload is only meaningful to the stream that produced it.
        if (wire != origin->end() && wire->is_string() && wire->get_ref<const std::string&>() == anthropic) {
          block.erase("payload");
        }
      }
    }
    blocks.push_back(std::move(block));
  }
  return blocks;
}

std::vector<nlohmann::json> export_retained_reasoning(std::span<const std::string> keys,
                                                      const nlohmann::json& blocks) {
  return export_retained_reasoning(keys, [&blocks](const std::string& key) -> const nlohmann::json* {
    if (!blocks.is_object()) return nullptr;
    const auto it = blocks.find(key);
    return it == blocks.end() ? nullptr : &*it;
  });
}

std::vector<nlohmann::json> StreamReasoningState::snapshot() const {
  // store adds a key to keys_ only when entries_ lacks it, so each block comes out once.
  return export_retained_reasoning(keys_, [this](const std::string& key) -> const nlohmann::json* {
    const auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second.value;
  });
}

std::vector<nlohmann::json> StreamReasoningState::take() {
  // Copied before clearing, so an exception while copying leaves the blocks and their charge in
  // place.
  std::vector<nlohmann::json> blocks = snapshot();
  clear();
  return blocks;
}

std::expected<void, GatewayError> merge_stream_reasoning_state(StreamReasoningState& state,
                                                               const nlohmann::json& delta) {
  return state.merge(delta);
}

std::vector<nlohmann::json> snapshot_stream_reasoning(const StreamReasoningState& state) { return state.snapshot(); }

std::vector<nlohmann::json> take_stream_reasoning(StreamReasoningState& state) { return state.take(); }

std::string join_text_parts(const nlohmann::json& value, std::string_view key, std::optional<std::string_view> type) {
  std::string out;
  if (!value.is_object()) return out;
  const auto parts = value.find(key);
  if (parts == value.end() || !parts->is_array()) return out;
  // A flag rather than a test for an empty result, so that an empty first text still gets its
  // separator: "" and "a" give a line feed followed by "a".
  bool first = true;
  for (const auto& part : *parts) {
    if (!part.is_object()) continue;
    if (type) {
      const auto t = part.find("type");
      if (t == part.end() || !t->is_string() || t->get_ref<const std::string&>() != *type) continue;
    }
    const auto text = part.find("text");
    if (text == part.end() || !text->is_string()) continue;
    if (!first) out += '\n';
    out += text->get_ref<const std::string&>();
    first = false;
  }
  return out;
}

void message_item_refusal(std::string& out, const nlohmann::json& item) {
  if (!item.is_object()) return;
  const auto type = item.find("type");
  if (type == item.end() || !type->is_string() || type->get_ref<const std::string&>() != "message") return;
  const auto content = item.find("content");
  if (content == item.end() || !content->is_array()) return;
  for (const auto& part : *content) {
    if (!part.is_object()) continue;
    // The part's own "type" is not looked at; a string "refusal" is enough.
    const auto refusal = part.find("refusal");
    if (refusal != part.end() && refusal->is_string()) out += refusal->get_ref<const std::string&>();
  }
}

std::optional<std::string> reasoning_delta_text(const nlohmann::json& block) {
  if (!block.is_object()) return std::nullopt;
  if (const auto replace = block.find("replace"); replace != block.end() && replace->is_boolean() && replace->get<bool>())
    return std::nullopt;
  // An empty "text" still counts and ends the search; the payload is read only when "text" is
  // missing or not a string.
  if (const auto text = block.find("text"); text != block.end() && text->is_string())
    return text->get_ref<const std::string&>();
  const auto payload = block.find("payload");
  if (payload == block.end()) return std::nullopt;
  std::string summary = join_text_parts(*payload, "summary");
  if (!summary.empty()) return summary;
  return join_text_parts(*payload, "content", "reasoning_text");
}

}  // namespace corvane::streaming
