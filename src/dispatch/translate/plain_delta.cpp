#include "dispatch/translate/plain_delta.hpp"

#include <string>
#include <utility>

#include "dispatch/translate/event_scan.hpp"
#include "dispatch/translate/stream_parsers.hpp"
#include "json/bounded.hpp"
#include "json/tokenizer.hpp"

namespace corvane::dispatch::translate {

namespace {

using scan::at_end;
using scan::Number;
using scan::read_any_number;
using scan::read_count;
using scan::read_null;
using scan::read_text_view;
using scan::scan_object;
using scan::Seen;
using scan::skip_text_or_null;
using scan::Step;
using scan::Tokenizer;
using scan::ValueStart;

// Where the values that change from one event of a stream to the next lie in the event scanned: the delta's text
// and, on the Responses wire, the sequence number.
struct Cut {
  static constexpr std::size_t kNone = std::string_view::npos;
  std::size_t number_start = kNone;
  std::size_t number_end = kNone;
  std::size_t text_start = kNone;
  std::size_t text_end = kNone;
};

// The delta's text, its place noted.
bool read_cut_text(Tokenizer& tok, std::string& out, Cut& cut) {
  if (tok.peek() != ValueStart::string) return false;
  cut.text_start = tok.offset();
  if (!tok.read_string(out)) return false;
  cut.text_end = tok.offset();
  return true;
}

// The sequence number, its place noted.
bool read_cut_number(Tokenizer& tok, Cut& cut) {
  if (tok.peek() != ValueStart::number) return false;
  cut.number_start = tok.offset();
  Number number;
  if (!tok.read_number(number)) return false;
  cut.number_end = tok.offset();
  return true;
}

// {"content":T} or {"role":R,"content":T}, in either order.
bool scan_chat_delta(Tokenizer& tok, PlainDelta& out, std::string& scratch, Cut& cut) {
  Seen seen;
  const bool read = scan_object(tok, [&](std::string_view name) {
    if (scan::name_is(name, "content")) return seen.first(0) && read_cut_text(tok, out.text, cut);
    std::string_view role;
    return scan::name_is(name, "role") && seen.first(1) && read_text_view(tok, role, scratch);
  });
  return read && seen.has(0);
}

// {"index":N,"delta":{...},"logprobs":null,"finish_reason":null}, the last two optional.
bool scan_chat_choice(Tokenizer& tok, PlainDelta& out, std::string& scratch, Cut& cut) {
  Seen seen;
  const bool read = scan_object(tok, [&](std::string_view name) {
    if (scan::name_is(name, "index")) return seen.first(0) && read_count(tok, out.choice);
    if (scan::name_is(name, "delta")) return seen.first(1) && scan_chat_delta(tok, out, scratch, cut);
    if (scan::name_is(name, "logprobs")) return seen.first(2) && read_null(tok);
    return scan::name_is(name, "finish_reason") && seen.first(3) && read_null(tok);
  });
  return read && seen.has(0) && seen.has(1);
}

// A whole event: an object whose members `member` reads (given the reader, its scratch, the delta it fills, the
// members met and the name), with every member of `required` met and nothing after it.
template <class Member>
bool scan_event(std::string_view payload, PlainDelta& out, unsigned required, Member&& member) {
  Tokenizer tok(payload);
  std::string scratch;
  Seen seen;
  const bool read =
      scan_object(tok, [&](std::string_view name) { return member(tok, scratch, out, seen, name); });
  return read && seen.has_all(required) && at_end(tok);
}

bool scan_chat_choices(Tokenizer& tok, PlainDelta& out, std::string& scratch, Cut& cut) {
  if (tok.peek() != ValueStart::array || !tok.begin_array()) return false;
  if (tok.next_element() != Step::item || !scan_chat_choice(tok, out, scratch, cut)) return false;
  return tok.next_element() == Step::end;
}

bool scan_chat(std::string_view payload, PlainDelta& delta, Cut& cut) {
  // id, created and choices are required.
  return scan_event(payload, delta, 0b111, [&cut](Tokenizer& tok, std::string& scratch, PlainDelta& out, Seen& seen,
                                           std::string_view name) {
    if (scan::name_is(name, "id")) {
      // The chunk's own identity: nothing is filled in from elsewhere.
      std::string_view id;
      return seen.first(0) && read_text_view(tok, id, scratch) && !id.empty();
    }
    if (scan::name_is(name, "created")) return seen.first(1) && read_any_number(tok);
    if (scan::name_is(name, "choices")) return seen.first(2) && scan_chat_choices(tok, out, scratch, cut);
    if (scan::name_is(name, "object")) return seen.first(3) && skip_text_or_null(tok);
    if (scan::name_is(name, "model")) return seen.first(4) && skip_text_or_null(tok);
    if (scan::name_is(name, "system_fingerprint")) return seen.first(5) && skip_text_or_null(tok);
    if (scan::name_is(name, "service_tier")) return seen.first(6) && skip_text_or_null(tok);
    return scan::name_is(name, "obfuscation") && seen.first(7) && skip_text_or_null(tok);
  });
}

// {"type":"text_delta","text":T}
bool scan_text_delta_block(Tokenizer& tok, PlainDelta& out, std::string& scratch, Cut& cut) {
  Seen seen;
  const bool read = scan_object(tok, [&](std::string_view name) {
    if (scan::name_is(name, "type")) {
      std::string_view type;
      return seen.first(0) && read_text_view(tok, type, scratch) && scan::name_is(type, "text_delta");
    }
    return scan::name_is(name, "text") && seen.first(1) && read_cut_text(tok, out.text, cut);
  });
  return read && seen.has(0) && seen.has(1);
}

bool scan_messages(std::string_view payload, PlainDelta& delta, Cut& cut) {
  // type and delta are required.
  return scan_event(payload, delta, 0b101, [&cut](Tokenizer& tok, std::string& scratch, PlainDelta& out, Seen& seen,
                                           std::string_view name) {
    if (scan::name_is(name, "type")) {
      std::string_view type;
      return seen.first(0) && read_text_view(tok, type, scratch) && scan::name_is(type, "content_block_delta");
    }
    std::uint64_t block = 0;
    if (scan::name_is(name, "index")) return seen.first(1) && read_count(tok, block);
    return scan::name_is(name, "delta") && seen.first(2) && scan_text_delta_block(tok, out, scratch, cut);
  });
}

bool scan_responses(std::string_view payload, PlainDelta& delta, Cut& cut) {
  // type and delta are required.
  return scan_event(payload, delta, 0b11, [&cut](Tokenizer& tok, std::string& scratch, PlainDelta& out, Seen& seen,
                                          std::string_view name) {
    if (scan::name_is(name, "type")) {
      std::string_view type;
      return seen.first(0) && read_text_view(tok, type, scratch) && scan::name_is(type, "response.output_text.delta");
    }
    if (scan::name_is(name, "delta")) return seen.first(1) && read_cut_text(tok, out.text, cut) && !out.text.empty();
    if (scan::name_is(name, "sequence_number")) return seen.first(2) && read_cut_number(tok, cut);
    if (scan::name_is(name, "item_id")) return seen.first(3) && skip_text_or_null(tok);
    std::uint64_t index = 0;
    if (scan::name_is(name, "output_index")) return seen.first(4) && read_count(tok, index);
    if (scan::name_is(name, "content_index")) return seen.first(5) && read_count(tok, index);
    // Read by no stage: checked, not built, and small enough to be sure the reader would take it.
    if (scan::name_is(name, "logprobs")) {
      scan::SkipAllowance allowance;
      return seen.first(6) && scan::skip_small_value(tok, scratch, allowance);
    }
    return scan::name_is(name, "obfuscation") && seen.first(7) && skip_text_or_null(tok);
  });
}

}  // namespace

namespace {

// Whether a member name "content" is written out in the event. A chat event that is no plain delta (a finish
// reason, a usage chunk) fails the whole scan only late; one without that name is left to the general way at once
// (as is, harmlessly, one that spells the name with escapes).
bool names_content(std::string_view payload) {
  constexpr std::string_view kName = "content\"";
  for (std::size_t at = payload.find(kName); at != std::string_view::npos; at = payload.find(kName, at + 1)) {
    if (at > 0 && payload[at - 1] == '"') return true;
  }
  return false;
}

bool scan_whole(model::WireFormat wire, std::string_view payload, PlainDelta& out, Cut& cut) {
  switch (wire) {
    case model::WireFormat::openai_chat: return names_content(payload) && scan_chat(payload, out, cut);
    case model::WireFormat::anthropic_messages: return scan_messages(payload, out, cut);
    case model::WireFormat::openai_responses: {
      // Most other events of the stream name their type first.
      const auto type = scan::leading_type(payload);
      return (!type || scan::name_is(*type, "response.output_text.delta")) && scan_responses(payload, out, cut);
    }
    case model::WireFormat::google_generate_content: break;
  }
  return false;
}

// A sequence number as the event the memo was cut from had it: digits only, without a leading zero.
std::size_t plain_count_length(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  if (n > 1 && text[0] == '0') return 0;
  return n;
}

// The text of a JSON string that is `value` exactly and holds only printable ASCII without escapes (the usual
// delta), which is its bytes between the quotes; nothing for any other value, which the tokenizer reads instead.
std::optional<std::string_view> bare_text(std::string_view value) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  const std::string_view inner = value.substr(1, value.size() - 2);
  for (const char c : inner) {
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return std::nullopt;
  }
  return inner;
}

// The event read against the memo: the same bytes as the event it was cut from but for the values that change,
// each of which is read on its own. The bytes around them were read whole before, so the event reads as that one
// did, with these values. Nothing when the event does not fit.
bool scan_against(const PlainDeltaMemo& memo, model::WireFormat wire, std::string_view payload, PlainDelta& out) {
  if (!memo.cut || !payload.starts_with(memo.head)) return false;
  std::string_view rest = payload.substr(memo.head.size());
  if (memo.numbered) {
    const std::size_t digits = plain_count_length(rest);
    if (digits == 0) return false;
    rest.remove_prefix(digits);
    if (!rest.starts_with(memo.middle)) return false;
    rest.remove_prefix(memo.middle.size());
  }
  if (rest.size() < memo.tail.size() || !rest.ends_with(memo.tail)) return false;
  rest.remove_suffix(memo.tail.size());
  if (const auto bare = bare_text(rest)) {
    out.text.assign(*bare);
  } else {
    Tokenizer tok(rest);
    if (tok.peek() != ValueStart::string || !tok.read_string(out.text) || !tok.finish()) return false;
  }
  if (wire == model::WireFormat::openai_responses && out.text.empty()) return false;
  out.choice = memo.choice;
  return true;
}

void cut_memo(PlainDeltaMemo& memo, std::string_view payload, const Cut& cut, std::uint64_t choice) {
  memo.cut = false;
  if (cut.text_start == Cut::kNone || cut.text_end == Cut::kNone) return;
  memo.numbered = cut.number_start != Cut::kNone;
  if (memo.numbered) {
    const std::string_view number = payload.substr(cut.number_start, cut.number_end - cut.number_start);
    // Only a plain count is matched by its digits, and it must come before the text.
    if (plain_count_length(number) != number.size() || cut.number_end > cut.text_start) return;
    memo.head.assign(payload.substr(0, cut.number_start));
    memo.middle.assign(payload.substr(cut.number_end, cut.text_start - cut.number_end));
  } else {
    memo.head.assign(payload.substr(0, cut.text_start));
    memo.middle.clear();
  }
  memo.tail.assign(payload.substr(cut.text_end));
  memo.choice = choice;
  memo.cut = true;
}

// The scan into `out` (a fresh one), which may be left partly written when the payload is no plain delta. A text
// read against the memo is read again by the whole scan, which sets the choice only once it has read it.
bool scan_plain_delta_into(model::WireFormat wire, std::string_view payload, PlainDeltaMemo* memo, PlainDelta& out) {
  if (memo != nullptr && scan_against(*memo, wire, payload, out)) return true;
  Cut cut;
  if (!scan_whole(wire, payload, out, cut)) return false;
  if (memo != nullptr) cut_memo(*memo, payload, cut, out.choice);
  return true;
}

}  // namespace

std::optional<PlainDelta> scan_plain_delta(model::WireFormat wire, std::string_view payload, PlainDeltaMemo* memo) {
  std::optional<PlainDelta> out(std::in_place);
  if (!scan_plain_delta_into(wire, payload, memo, *out)) out.reset();
  return out;
}

bool plain_delta_chunk_into(const streaming::StreamState& state, std::string_view payload, std::string& owner,
                            PlainDeltaMemo& memo, TextDeltaChunk& chunk) {
  if (state.ended || state.terminal_seen) return false;
  // The general way reads larger payloads as text, where the size of their writing counts.
  if (payload.size() > corvane::json::STREAM_JSON_BUDGET.max_bytes / 8) return false;
  const model::WireFormat wire = state.scope.wire;
  // Once a Messages choice has finished, the next chunk is stamped with the served model.
  if (wire == model::WireFormat::anthropic_messages && state.finish_seen && !state.served_model_stamped) {
    return false;
  }
  if (!row_reads_plain_deltas(state.scope)) return false;
  PlainDelta scanned;
  if (!scan_plain_delta_into(wire, payload, &memo, scanned)) return false;
  chunk.text = std::move(scanned.text);
  chunk.choice = scanned.choice;
  if (wire == model::WireFormat::openai_chat) {
    // The chat wire passes the event through: the chunk is the event.
    chunk.kind = TextDeltaChunk::Basis::event;
    if (payload.size() == owner.size()) {
      chunk.basis.swap(owner);
    } else {
      chunk.basis.assign(payload);
    }
  } else {
    chunk.kind = TextDeltaChunk::Basis::content;
    chunk.basis = state.scope.model;
  }
  return true;
}

std::optional<TextDeltaChunk> plain_delta_chunk(const streaming::StreamState& state, std::string_view payload,
                                                std::string& owner, PlainDeltaMemo& memo) {
  std::optional<TextDeltaChunk> chunk(std::in_place);
  if (!plain_delta_chunk_into(state, payload, owner, memo, *chunk)) chunk.reset();
  return chunk;
}

}  // namespace corvane::dispatch::translate
