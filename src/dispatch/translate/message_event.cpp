/*
 * Reads the opening and closing events of a Messages stream into a MessageEvent in one tokenizer
 * pass. message_event tests the stream's state and the payload's size and first bytes, then
 * scan_message_event reads the outer object, sending the message to scan_message and the delta to
 * scan_delta. Both kinds fill the same struct, and the usage comes from inside the message for one
 * and from the outer object for the other, both through scan_usage. Members may come in any order,
 * so whether they suit the kind is settled only after the whole object is read.
 */
#include "dispatch/translate/message_event.hpp"

#include <array>

#include "dispatch/translate/event_scan.hpp"
#include "dispatch/translate/stream_parsers.hpp"
#include "json/bounded.hpp"

namespace corvane::dispatch::translate {

namespace {

using scan::Seen;
using scan::Tokenizer;

constexpr std::array<std::string_view, 4> kUsageCounts = {"input_tokens", "output_tokens", "cache_read_input_tokens",
                                                          "cache_creation_input_tokens"};

// An object of a few counts under names of its own, each once, built as the reader builds it.
bool scan_counts(Tokenizer& tok, nlohmann::json& out) {
  // The size is tested before the insertion, so an eighth count is taken and a ninth refuses the
  // object.
  constexpr std::size_t kMostCounts = 8;
  out = nlohmann::json::object();
  return scan::scan_object(tok, [&](std::string_view name) {
    std::uint64_t count = 0;
    if (out.size() >= kMostCounts || out.contains(name) || !scan::read_count(tok, count)) return false;
    out[std::string(name)] = count;
    return true;
  });
}

// The usage object: the counts above, the breakdowns of cache writes and of server tool use as objects of counts,
// the service tier as a text or null; built as the reader builds it.
bool scan_usage(Tokenizer& tok, nlohmann::json& out) {
  // The bits follow on from the indexes of kUsageCounts, which take 0 to 3: these are 4, 5 and 6.
  // A name added to that array moves them up by itself.
  enum Extra : unsigned { kCacheCreation = kUsageCounts.size(), kServerToolUse, kServiceTier };
  Seen seen;
  out = nlohmann::json::object();
  return scan::scan_object(tok, [&](std::string_view name) {
    for (unsigned i = 0; i < kUsageCounts.size(); ++i) {
      if (!scan::name_is(name, kUsageCounts[i])) continue;
      std::uint64_t count = 0;
      if (!seen.first(i) || !scan::read_count(tok, count)) return false;
      out[std::string(name)] = count;
      return true;
    }
    if (scan::name_is(name, "cache_creation") || scan::name_is(name, "server_tool_use")) {
      nlohmann::json counts;
      // The two breakdowns share this path but not their bit, so each may occur once and neither
      // blocks the other.
      if (!seen.first(scan::name_is(name, "cache_creation") ? kCacheCreation : kServerToolUse) || !scan_counts(tok, counts)) {
        return false;
      }
      out[std::string(name)] = std::move(counts);
      return true;
    }
    if (!scan::name_is(name, "service_tier") || !seen.first(kServiceTier)) return false;
    // A null tier is kept as a null member rather than left out, so the built usage still has the
    // name.
    if (tok.peek() == scan::ValueStart::null) {
      if (!tok.read_null()) return false;
      out["service_tier"] = nullptr;
      return true;
    }
    std::string tier;
    if (tok.peek() != scan::ValueStart::string || !tok.read_string(tier)) return false;
    out["service_tier"] = std::move(tier);
    return true;
  });
}

// An array with even one item answers false and leaves the tokenizer before that item, so the
// caller must refuse the event.
bool read_empty_array(Tokenizer& tok) {
  return tok.peek() == scan::ValueStart::array && tok.begin_array() && tok.next_element() == scan::Step::end;
}

enum MessageMember : unsigned { kId, kType, kRole, kModel, kContent, kStopReason, kStopSequence, kUsage };

// Writes the id and usage straight into out, which may be partly filled on a false answer;
// scan_message_event returns nothing then.
bool scan_message(Tokenizer& tok, std::string& scratch, MessageEvent& out) {
  Seen seen;
  const bool read = scan::scan_object(tok, [&](std::string_view name) {
    if (scan::name_is(name, "id")) {
      return seen.first(kId) && tok.peek() == scan::ValueStart::string && tok.read_string(out.id) && !out.id.empty();
    }
    if (scan::name_is(name, "type")) return seen.first(kType) && scan::read_text_is(tok, scratch, "message");
    if (scan::name_is(name, "role")) return seen.first(kRole) && scan::read_text_is(tok, scratch, "assistant");
    if (scan::name_is(name, "model")) return seen.first(kModel) && scan::skip_text(tok);
    if (scan::name_is(name, "content")) return seen.first(kContent) && read_empty_array(tok);
    if (scan::name_is(name, "stop_reason")) return seen.first(kStopReason) && scan::read_null(tok);
    if (scan::name_is(name, "stop_sequence")) return seen.first(kStopSequence) && scan::read_null(tok);
    return scan::name_is(name, "usage") && seen.first(kUsage) && scan_usage(tok, out.usage);
  });
  // Members that are present must still have the values tested above: a missing role passes, a
  // role other than assistant does not.
  return read && seen.has(kId) && seen.has(kUsage);
}

// The stop reason has to be a text, though an empty one passes; a null there is refused. A stop
// sequence that is a text also refuses the event, since only null is read for it.
bool scan_delta(Tokenizer& tok, MessageEvent& out) {
  Seen seen;
  const bool read = scan::scan_object(tok, [&](std::string_view name) {
    if (scan::name_is(name, "stop_reason")) {
      return seen.first(0) && tok.peek() == scan::ValueStart::string && tok.read_string(out.stop_reason);
    }
    return scan::name_is(name, "stop_sequence") && seen.first(1) && scan::read_null(tok);
  });
  return read && seen.has(0);
}

enum EventMember : unsigned { kEventType, kEventMessage, kEventDelta, kEventUsage };

}  // namespace

std::optional<MessageEvent> scan_message_event(std::string_view payload) {
  Tokenizer tok(payload);
  std::string scratch;
  Seen seen;
  MessageEvent out;
  const bool read = scan::scan_object(tok, [&](std::string_view name) {
    if (scan::name_is(name, "type")) {
      std::string_view type;
      if (!seen.first(kEventType) || !scan::read_text_view(tok, type, scratch)) return false;
      if (scan::name_is(type, "message_start")) {
        out.kind = MessageEvent::Kind::start;
      } else if (scan::name_is(type, "message_delta")) {
        out.kind = MessageEvent::Kind::delta;
      } else {
        return false;
      }
      return true;
    }
    if (scan::name_is(name, "message")) return seen.first(kEventMessage) && scan_message(tok, scratch, out);
    if (scan::name_is(name, "delta")) return seen.first(kEventDelta) && scan_delta(tok, out);
    return scan::name_is(name, "usage") && seen.first(kEventUsage) && scan_usage(tok, out.usage);
  });
  // The type must have been met before the kind is used: kind starts out as start, so an event
  // without a type would otherwise count as one.
  if (!read || !seen.has(kEventType) || !scan::at_end(tok)) return std::nullopt;
  // Each kind has its own members, all of them needed.
  const bool start = out.kind == MessageEvent::Kind::start;
  // For a start the message must be there and the outer delta and usage must not; for a delta it
  // is the reverse. A message_delta without usage gives start false and has(kEventUsage) false,
  // which are equal, so it is refused.
  if (start != seen.has(kEventMessage) || start == seen.has(kEventDelta) || start == seen.has(kEventUsage)) {
    return std::nullopt;
  }
  return out;
}

std::optional<MessageEvent> message_event(const streaming::StreamState& state, std::string_view payload) {
  if (state.scope.wire != model::WireFormat::anthropic_messages || state.ended || state.terminal_seen) {
    return std::nullopt;
  }
  // A payload of exactly an eighth of the budget's bytes still passes.
  if (payload.size() > corvane::json::STREAM_JSON_BUDGET.max_bytes / 8) return std::nullopt;
  // Both kinds start with their type; anything else is not looked at further.
  if (!payload.starts_with(R"({"type":"message_)")) return std::nullopt;
  // Asked only after the cheap prefix test, so other events of the stream do not reach it.
  if (!row_reads_plain_deltas(state.scope)) return std::nullopt;
  return scan_message_event(payload);
}

}  // namespace corvane::dispatch::translate
