#include "dispatch/translate/plain_delta.hpp"

#include <string>
#include <utility>

#include "dispatch/translate/stream_parsers.hpp"
#include "json/bounded.hpp"
#include "json/tokenizer.hpp"

namespace corvane::dispatch::translate {

namespace {

using corvane::json::Number;
using corvane::json::Step;
using corvane::json::Tokenizer;
using corvane::json::ValueStart;

// Members seen so far, so that a repeated one (which the reader settles by keeping the last) goes the general way.
class Seen {
 public:
  Seen() = default;
  explicit Seen(unsigned bits) : seen_(bits) {}
  unsigned bits() const { return seen_; }
  bool first(unsigned bit) {
    const unsigned mask = 1U << bit;
    if ((seen_ & mask) != 0) return false;
    seen_ |= mask;
    return true;
  }
  bool has(unsigned bit) const { return (seen_ & (1U << bit)) != 0; }

 private:
  unsigned seen_ = 0;
};

bool read_text(Tokenizer& tok, std::string& out) { return tok.peek() == ValueStart::string && tok.read_string(out); }

bool read_text_view(Tokenizer& tok, std::string_view& out, std::string& scratch) {
  return tok.peek() == ValueStart::string && tok.read_string(out, scratch);
}

bool read_count(Tokenizer& tok, std::uint64_t& out) {
  Number number;
  if (tok.peek() != ValueStart::number || !tok.read_number(number)) return false;
  if (number.kind != Number::Kind::unsigned_integer) return false;
  out = number.u;
  return true;
}

bool read_any_number(Tokenizer& tok) {
  Number number;
  return tok.peek() == ValueStart::number && tok.read_number(number);
}

bool read_null(Tokenizer& tok) { return tok.peek() == ValueStart::null && tok.read_null(); }

// A text or null nothing reads: checked as the reader would, not decoded.
bool skip_text_or_null(Tokenizer& tok) {
  const ValueStart kind = tok.peek();
  if (kind == ValueStart::null) return tok.read_null();
  return kind == ValueStart::string && tok.skip_value();
}

bool at_end(Tokenizer& tok) { return !tok.failed() && tok.finish(); }

// {"content":T} or {"role":R,"content":T}, in either order.
bool scan_chat_delta(Tokenizer& tok, PlainDelta& out, std::string& scratch) {
  if (tok.peek() != ValueStart::object || !tok.begin_object()) return false;
  Seen seen;
  for (;;) {
    std::string_view name;
    const Step step = tok.next_member(name, scratch);
    if (step == Step::end) return seen.has(0);
    if (step == Step::error) return false;
    if (name == "content") {
      if (!seen.first(0) || !read_text(tok, out.text)) return false;
    } else if (name == "role") {
      std::string_view role;
      if (!seen.first(1) || !read_text_view(tok, role, scratch)) return false;
    } else {
      return false;
    }
  }
}

// {"index":N,"delta":{...},"logprobs":null,"finish_reason":null}, the last two optional.
bool scan_chat_choice(Tokenizer& tok, PlainDelta& out, std::string& scratch) {
  if (tok.peek() != ValueStart::object || !tok.begin_object()) return false;
  Seen seen;
  for (;;) {
    std::string_view name;
    const Step step = tok.next_member(name, scratch);
    if (step == Step::end) return seen.has(0) && seen.has(1);
    if (step == Step::error) return false;
    bool ok = false;
    if (name == "index") {
      ok = seen.first(0) && read_count(tok, out.choice);
    } else if (name == "delta") {
      ok = seen.first(1) && scan_chat_delta(tok, out, scratch);
    } else if (name == "logprobs") {
      ok = seen.first(2) && read_null(tok);
    } else if (name == "finish_reason") {
      ok = seen.first(3) && read_null(tok);
    }
    if (!ok) return false;
  }
}

bool scan_chat_choices(Tokenizer& tok, PlainDelta& out, std::string& scratch) {
  if (tok.peek() != ValueStart::array || !tok.begin_array()) return false;
  if (tok.next_element() != Step::item || !scan_chat_choice(tok, out, scratch)) return false;
  return tok.next_element() == Step::end;
}

// The members of a chat chunk, from its opening brace on; `seen` holds members met before (in a stand-in opening).
// On success `choices_at` is where the value of "choices" starts and `before_choices` the members before it.
std::optional<PlainDelta> scan_chat_members(std::string_view text, Seen seen, std::size_t& choices_at,
                                            Seen& before_choices) {
  Tokenizer tok(text);
  std::string scratch;
  PlainDelta out;
  if (tok.peek() != ValueStart::object || !tok.begin_object()) return std::nullopt;
  for (;;) {
    std::string_view name;
    const Step step = tok.next_member(name, scratch);
    if (step == Step::error) return std::nullopt;
    if (step == Step::end) break;
    bool ok = false;
    if (name == "id") {
      // The chunk's own identity: nothing is filled in from elsewhere.
      std::string_view id;
      ok = seen.first(0) && read_text_view(tok, id, scratch) && !id.empty();
    } else if (name == "created") {
      ok = seen.first(1) && read_any_number(tok);
    } else if (name == "choices") {
      choices_at = tok.offset();
      before_choices = seen;
      ok = seen.first(2) && scan_chat_choices(tok, out, scratch);
    } else if (name == "object") {
      ok = seen.first(3) && skip_text_or_null(tok);
    } else if (name == "model") {
      ok = seen.first(4) && skip_text_or_null(tok);
    } else if (name == "system_fingerprint") {
      ok = seen.first(5) && skip_text_or_null(tok);
    } else if (name == "service_tier") {
      ok = seen.first(6) && skip_text_or_null(tok);
    } else if (name == "obfuscation") {
      ok = seen.first(7) && skip_text_or_null(tok);
    }
    if (!ok) return std::nullopt;
  }
  if (!seen.has(0) || !seen.has(1) || !seen.has(2) || !at_end(tok)) return std::nullopt;
  return out;
}

constexpr std::string_view kChoicesOpening = R"({"choices":)";

std::optional<PlainDelta> scan_chat(std::string_view payload, PlainDeltaMemo* memo) {
  std::size_t choices_at = 0;
  Seen before_choices;
  if (memo != nullptr && !memo->prefix.empty() && payload.starts_with(memo->prefix)) {
    // The same bytes up to the choices read the same way as before: the rest is read behind a stand-in opening
    // that leaves the reader where those bytes left it, inside the object with the same members met.
    memo->text.assign(kChoicesOpening);
    memo->text.append(payload.substr(memo->prefix.size()));
    return scan_chat_members(memo->text, Seen(memo->seen), choices_at, before_choices);
  }
  auto scanned = scan_chat_members(payload, Seen(), choices_at, before_choices);
  if (scanned && memo != nullptr) {
    memo->prefix.assign(payload.substr(0, choices_at));
    memo->seen = before_choices.bits();
  }
  return scanned;
}

// {"type":"text_delta","text":T}
bool scan_text_delta_block(Tokenizer& tok, PlainDelta& out, std::string& scratch) {
  if (tok.peek() != ValueStart::object || !tok.begin_object()) return false;
  Seen seen;
  for (;;) {
    std::string_view name;
    const Step step = tok.next_member(name, scratch);
    if (step == Step::end) return seen.has(0) && seen.has(1);
    if (step == Step::error) return false;
    if (name == "type") {
      std::string_view type;
      if (!seen.first(0) || !read_text_view(tok, type, scratch) || type != "text_delta") return false;
    } else if (name == "text") {
      if (!seen.first(1) || !read_text(tok, out.text)) return false;
    } else {
      return false;
    }
  }
}

std::optional<PlainDelta> scan_messages(std::string_view payload) {
  Tokenizer tok(payload);
  std::string scratch;
  PlainDelta out;
  if (tok.peek() != ValueStart::object || !tok.begin_object()) return std::nullopt;
  Seen seen;
  for (;;) {
    std::string_view name;
    const Step step = tok.next_member(name, scratch);
    if (step == Step::error) return std::nullopt;
    if (step == Step::end) break;
    bool ok = false;
    if (name == "type") {
      std::string_view type;
      ok = seen.first(0) && read_text_view(tok, type, scratch) && type == "content_block_delta";
    } else if (name == "index") {
      std::uint64_t block = 0;
      ok = seen.first(1) && read_count(tok, block);
    } else if (name == "delta") {
      ok = seen.first(2) && scan_text_delta_block(tok, out, scratch);
    }
    if (!ok) return std::nullopt;
  }
  if (!seen.has(0) || !seen.has(2) || !at_end(tok)) return std::nullopt;
  return out;
}

std::optional<PlainDelta> scan_responses(std::string_view payload) {
  Tokenizer tok(payload);
  std::string scratch;
  PlainDelta out;
  if (tok.peek() != ValueStart::object || !tok.begin_object()) return std::nullopt;
  Seen seen;
  for (;;) {
    std::string_view name;
    const Step step = tok.next_member(name, scratch);
    if (step == Step::error) return std::nullopt;
    if (step == Step::end) break;
    bool ok = false;
    if (name == "type") {
      std::string_view type;
      ok = seen.first(0) && read_text_view(tok, type, scratch) && type == "response.output_text.delta";
    } else if (name == "delta") {
      ok = seen.first(1) && read_text(tok, out.text) && !out.text.empty();
    } else if (name == "sequence_number") {
      ok = seen.first(2) && read_any_number(tok);
    } else if (name == "item_id") {
      ok = seen.first(3) && skip_text_or_null(tok);
    } else if (name == "output_index") {
      std::uint64_t index = 0;
      ok = seen.first(4) && read_count(tok, index);
    } else if (name == "content_index") {
      std::uint64_t index = 0;
      ok = seen.first(5) && read_count(tok, index);
    } else if (name == "logprobs") {
      // Read by no stage: checked, not built.
      ok = seen.first(6) && tok.skip_value();
    } else if (name == "obfuscation") {
      ok = seen.first(7) && skip_text_or_null(tok);
    }
    if (!ok) return std::nullopt;
  }
  if (!seen.has(0) || !seen.has(1) || !at_end(tok)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<PlainDelta> scan_plain_delta(model::WireFormat wire, std::string_view payload, PlainDeltaMemo* memo) {
  switch (wire) {
    case model::WireFormat::openai_chat: return scan_chat(payload, memo);
    case model::WireFormat::anthropic_messages: return scan_messages(payload);
    case model::WireFormat::openai_responses: return scan_responses(payload);
    case model::WireFormat::google_generate_content: break;
  }
  return std::nullopt;
}

std::optional<TextDeltaChunk> plain_delta_chunk(const streaming::StreamState& state, std::string_view payload,
                                                std::string& owner, PlainDeltaMemo& memo) {
  if (state.ended || state.terminal_seen) return std::nullopt;
  // The general way reads larger payloads as text, where the size of their writing counts.
  if (payload.size() > corvane::json::STREAM_JSON_BUDGET.max_bytes / 8) return std::nullopt;
  const model::WireFormat wire = state.scope.wire;
  // Once a Messages choice has finished, the next chunk is stamped with the served model.
  if (wire == model::WireFormat::anthropic_messages && state.finish_seen && !state.served_model_stamped) {
    return std::nullopt;
  }
  if (!row_reads_plain_deltas(state.scope)) return std::nullopt;
  auto scanned = scan_plain_delta(wire, payload, &memo);
  if (!scanned) return std::nullopt;
  TextDeltaChunk chunk;
  chunk.text = std::move(scanned->text);
  chunk.choice = scanned->choice;
  if (wire == model::WireFormat::openai_chat) {
    // The chat wire passes the event through: the chunk is the event.
    chunk.kind = TextDeltaChunk::Basis::event;
    chunk.basis = payload.size() == owner.size() ? std::move(owner) : std::string(payload);
  } else {
    chunk.kind = TextDeltaChunk::Basis::content;
    chunk.basis = state.scope.model;
  }
  return chunk;
}

}  // namespace corvane::dispatch::translate
