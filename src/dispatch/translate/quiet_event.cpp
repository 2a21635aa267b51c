/*
 * Recognises stream events that yield no chunk and counts them without building a JSON value. The
 * rule tables pair each event type with a kind and two bit masks, the members it must have and
 * those it may have. The scan walks the payload once, marks a bit for each known member and looks
 * up the rule when it meets the type, then holds the marked bits against that rule at the end.
 * Taking an event first checks the stream's state, row and payload size, then scans, and touches
 * the assembler only once nothing can refuse the event any more. A refusal at any step leaves the
 * stream's state as it was, so the payload can still go the general way.
 */
#include "dispatch/translate/quiet_event.hpp"

#include <string>

#include "dispatch/translate/event_scan.hpp"
#include "dispatch/translate/stream_parsers.hpp"
#include "json/bounded.hpp"
#include "streaming/toolcall/tool_deltas.hpp"

namespace corvane::dispatch::translate {

namespace {

using scan::Seen;
using scan::SkipAllowance;
using scan::Tokenizer;

// The members an event may have, one bit each; which of them a kind needs and allows.
enum QuietMember : unsigned {
  // The values are bit positions, used both by the rule masks and by the marks of the scan.
  kQuietType,
  kQuietIndex,
  kQuietContentBlock,
  kQuietSequenceNumber,
  kQuietItemId,
  kQuietOutputIndex,
  kQuietContentIndex,
  kQuietItem,
  kQuietPart,
  kQuietText,
  kQuietLogprobs,
  // Must stay last: the check for members not allowed, at the end of scan_quiet_event, runs up to
  // this position, so a member added after it would go unchecked.
  kQuietObfuscation,
};
constexpr unsigned quiet_bit(QuietMember m) { return 1U << m; }

// One event type and its member masks. Each required set lies within the allowed one; otherwise no
// event could satisfy the rule.
struct QuietRule {
  std::string_view type;
  QuietKind kind;
  unsigned required;
  unsigned allowed;
};

constexpr unsigned kQuietResponsesCommon =
    quiet_bit(kQuietType) | quiet_bit(kQuietSequenceNumber) | quiet_bit(kQuietOutputIndex) | quiet_bit(kQuietObfuscation);
constexpr unsigned kQuietResponsesContent = kQuietResponsesCommon | quiet_bit(kQuietItemId) | quiet_bit(kQuietContentIndex);

// A content_block_start needs bits 0 and 2 (mask 5) and may also have bit 1 (mask 7), so its index
// can be absent.
constexpr QuietRule kMessagesRules[] = {
    {"content_block_start", QuietKind::text_block_start, quiet_bit(kQuietType) | quiet_bit(kQuietContentBlock),
     quiet_bit(kQuietType) | quiet_bit(kQuietIndex) | quiet_bit(kQuietContentBlock)},
    {"content_block_stop", QuietKind::block_stop, quiet_bit(kQuietType), quiet_bit(kQuietType) | quiet_bit(kQuietIndex)},
    {"message_stop", QuietKind::message_stop, quiet_bit(kQuietType), quiet_bit(kQuietType)},
    {"ping", QuietKind::ping, quiet_bit(kQuietType), quiet_bit(kQuietType)},
};

// The item is required because its own type decides whether the event is quiet; an item that is
// not a message refuses the event.
constexpr QuietRule kResponsesRules[] = {
    {"response.output_item.added", QuietKind::message_item, quiet_bit(kQuietType) | quiet_bit(kQuietItem), kQuietResponsesCommon | quiet_bit(kQuietItem)},
    {"response.output_item.done", QuietKind::message_item, quiet_bit(kQuietType) | quiet_bit(kQuietItem), kQuietResponsesCommon | quiet_bit(kQuietItem)},
    {"response.content_part.added", QuietKind::content_part, quiet_bit(kQuietType) | quiet_bit(kQuietPart), kQuietResponsesContent | quiet_bit(kQuietPart)},
    {"response.content_part.done", QuietKind::content_part, quiet_bit(kQuietType) | quiet_bit(kQuietPart), kQuietResponsesContent | quiet_bit(kQuietPart)},
    {"response.output_text.done", QuietKind::text_done, quiet_bit(kQuietType),
     kQuietResponsesContent | quiet_bit(kQuietText) | quiet_bit(kQuietLogprobs)},
};

template <std::size_t N>
const QuietRule* quiet_rule_for(const QuietRule (&rules)[N], std::string_view type) {
  for (const QuietRule& rule : rules) {
    if (scan::name_is(type, rule.type)) return &rule;
  }
  return nullptr;
}

// {"type":"text","text":T}: a block that is neither a tool call nor reasoning.
bool scan_text_block_start(Tokenizer& tok, std::string& scratch) {
  // Positions 0 and 1 are local to this object and unrelated to QuietMember. A member besides
  // these two refuses the whole event.
  Seen seen;
  const bool read = scan::scan_object(tok, [&](std::string_view name) {
    if (scan::name_is(name, "type")) return seen.first(0) && scan::read_text_is(tok, scratch, "text");
    return scan::name_is(name, "text") && seen.first(1) && scan::skip_text_or_null(tok);
  });
  return read && seen.has_all(0b11);
}

// An output item of type "message"; nothing else of it is read.
bool scan_message_item(Tokenizer& tok, std::string& scratch, SkipAllowance& allowance) {
  Seen seen;
  const bool read = scan::scan_object(tok, [&](std::string_view name) {
    if (scan::name_is(name, "type")) return seen.first(0) && scan::read_text_is(tok, scratch, "message");
    // Unlike in a text block, other members are passed over here, within the allowance shared by
    // the whole event.
    return scan::skip_small_value(tok, scratch, allowance);
  });
  return read && seen.has(0);
}


// One member of an event of either wire, its bit marked; false to refuse the event.
bool scan_quiet_member(model::WireFormat wire, Tokenizer& tok, std::string& scratch, std::string_view name, Seen& seen,
                 const QuietRule*& rule, QuietEvent& out, SkipAllowance& allowance) {
  const bool messages = wire == model::WireFormat::anthropic_messages;
  if (scan::name_is(name, "type")) {
    std::string_view type;
    if (!seen.first(kQuietType) || !scan::read_text_view(tok, type, scratch)) return false;
    // The type may stand after other members, so their marks can't be judged here and wait for the
    // end of the scan. The rule points into a constant table and stays valid when the scratch text
    // is reused.
    rule = messages ? quiet_rule_for(kMessagesRules, type) : quiet_rule_for(kResponsesRules, type);
    return rule != nullptr;
  }
  if (messages) {
    // The index is the one value kept; without it the block stays 0.
    if (scan::name_is(name, "index")) return seen.first(kQuietIndex) && scan::read_count(tok, out.block);
    return scan::name_is(name, "content_block") && seen.first(kQuietContentBlock) && scan_text_block_start(tok, scratch);
  }
  if (scan::name_is(name, "sequence_number")) return seen.first(kQuietSequenceNumber) && scan::read_any_number(tok);
  if (scan::name_is(name, "item_id")) return seen.first(kQuietItemId) && scan::skip_text_or_null(tok);
  if (scan::name_is(name, "output_index")) return seen.first(kQuietOutputIndex) && scan::read_count(tok);
  if (scan::name_is(name, "content_index")) return seen.first(kQuietContentIndex) && scan::read_count(tok);
  if (scan::name_is(name, "item")) return seen.first(kQuietItem) && scan_message_item(tok, scratch, allowance);
  if (scan::name_is(name, "part")) return seen.first(kQuietPart) && scan::skip_small_value(tok, scratch, allowance);
  if (scan::name_is(name, "text")) return seen.first(kQuietText) && scan::skip_text(tok);
  if (scan::name_is(name, "logprobs")) return seen.first(kQuietLogprobs) && scan::skip_small_value(tok, scratch, allowance);
  return scan::name_is(name, "obfuscation") && seen.first(kQuietObfuscation) && scan::skip_text_or_null(tok);
}

}  // namespace

std::optional<QuietEvent> scan_quiet_event(model::WireFormat wire, std::string_view payload) {
  if (wire != model::WireFormat::anthropic_messages && wire != model::WireFormat::openai_responses) {
    return std::nullopt;
  }
  const bool messages = wire == model::WireFormat::anthropic_messages;
  // Spares the full scan when the type is found up front and has no rule. Finding no leading type
  // decides nothing, and a known one is still read again by the scan.
  if (const auto type = scan::leading_type(payload); type) {
    if ((messages ? quiet_rule_for(kMessagesRules, *type) : quiet_rule_for(kResponsesRules, *type)) == nullptr) {
      return std::nullopt;
    }
  }
  Tokenizer tok(payload);
  std::string scratch;
  Seen seen;
  SkipAllowance allowance;
  const QuietRule* rule = nullptr;
  QuietEvent out;
  const bool read = scan::scan_object(tok, [&](std::string_view name) {
    return scan_quiet_member(wire, tok, scratch, name, seen, rule, out, allowance);
  });
  // The rule is still null when the object has no type member, so this test must come before the
  // rule is used below.
  if (!read || rule == nullptr || !scan::at_end(tok)) return std::nullopt;
  if (!seen.has_all(rule->required)) return std::nullopt;
  // Members of the other kinds are not allowed: seen bits outside the rule's set.
  for (unsigned m = 0; m <= kQuietObfuscation; ++m) {
    // A ping with an index has marks 0 and 1, but its rule allows mask 1 alone: position 1 gives
    // 2, and 1 & 2 is 0, so it is refused.
    if (seen.has(m) && (rule->allowed & (1U << m)) == 0) return std::nullopt;
  }
  out.kind = rule->kind;
  return out;
}

bool take_quiet_event(streaming::StreamState& state, std::string_view payload) {
  if (state.ended || state.terminal_seen) return false;
  const model::WireFormat wire = state.scope.wire;
  if (wire != model::WireFormat::anthropic_messages && wire != model::WireFormat::openai_responses) return false;
  // The general way reads larger payloads as text, where the size of their writing counts.
  if (payload.size() > corvane::json::STREAM_JSON_BUDGET.max_bytes / 8) return false;
  // False while a replacement parser is installed for the row, which must then get the event
  // itself, and for the chatgpt and xai rows of the Responses wire.
  if (!row_reads_plain_deltas(state.scope)) return false;
  const auto quiet = scan_quiet_event(wire, payload);
  if (!quiet) return false;
  // A block's stop completes a tool call assembled under it: only a stream with none open takes it quietly.
  if (quiet->kind == QuietKind::block_stop && !state.assembler.parts.empty()) return false;
  streaming::toolcall::count_event_without_tool_deltas(state.assembler);
  return true;
}

}  // namespace corvane::dispatch::translate
