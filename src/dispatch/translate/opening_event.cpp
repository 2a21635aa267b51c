/*
 * Recognises the events that start a Responses answer and turns each into a typed chunk without
 * building a JSON value. opening_chunk checks the stream's state and the payload's size, has
 * scan_opening_event read the text, and moves the id and creation time it found into the chunk.
 * One tokenizer runs through the outer object and the nested response, and a refusal in either
 * yields no chunk.
 */
#include "dispatch/translate/opening_event.hpp"

#include <utility>

#include "dispatch/translate/event_scan.hpp"
#include "json/bounded.hpp"

namespace corvane::dispatch::translate {

namespace {

using scan::Seen;
using scan::Tokenizer;

// {"id":I,"created_at":C,"usage":null,...}: the identity read, the usage absent or null, the rest checked.
bool scan_opening_response(Tokenizer& tok, std::string& scratch, OpeningEvent& out) {
  Seen seen;
  scan::SkipAllowance allowance;
  const bool read = scan::scan_object(tok, [&](std::string_view name) {
    if (scan::name_is(name, "id")) {
      return seen.first(0) && tok.peek() == scan::ValueStart::string && tok.read_string(out.id) && !out.id.empty();
    }
    if (scan::name_is(name, "created_at")) return seen.first(1) && scan::read_count(tok, out.created);
    if (scan::name_is(name, "usage")) return seen.first(2) && scan::read_null(tok);
    // Read by no stage while the identity above is there: checked, not built.
    return scan::skip_small_value(tok, scratch, allowance);
  });
  // Bits 0 and 1, the id and the creation time, are required; bit 2, the usage, may be missing.
  return read && seen.has_all(0b11);
}

}  // namespace

std::optional<OpeningEvent> scan_opening_event(std::string_view payload) {
  // A type that can be read at the front and is neither of the two ends the work before the
  // tokenizer starts. Without such a type, as when another member comes first, the full scan
  // decides.
  if (const auto type = scan::leading_type(payload);
      type && *type != "response.created" && *type != "response.in_progress") {
    return std::nullopt;
  }
  Tokenizer tok(payload);
  std::string scratch;
  Seen seen;
  OpeningEvent out;
  const bool read = scan::scan_object(tok, [&](std::string_view name) {
    if (scan::name_is(name, "type")) {
      std::string_view type;
      return seen.first(0) && scan::read_text_view(tok, type, scratch) &&
             (scan::name_is(type, "response.created") || scan::name_is(type, "response.in_progress"));
    }
    // Unlike created_at, this takes a negative or fractional number too, since the value is not
    // kept.
    if (scan::name_is(name, "sequence_number")) return seen.first(1) && scan::read_any_number(tok);
    return scan::name_is(name, "response") && seen.first(2) && scan_opening_response(tok, scratch, out);
  });
  if (!read || !seen.has(0) || !seen.has(2) || !scan::at_end(tok)) return std::nullopt;
  return out;
}

std::optional<TextDeltaChunk> opening_chunk(const streaming::StreamState& state, std::string_view payload) {
  // Every row of the wire opens the answer with this chunk: the translation makes it before any row reads.
  if (state.scope.wire != model::WireFormat::openai_responses || state.ended || state.terminal_seen) return std::nullopt;
  if (payload.size() > corvane::json::STREAM_JSON_BUDGET.max_bytes / 8) return std::nullopt;
  auto opening = scan_opening_event(payload);
  if (!opening) return std::nullopt;
  TextDeltaChunk chunk;
  // In a chunk of this kind the text field carries the answer's id, not words of the answer, and
  // the basis is the model from the stream's scope.
  chunk.kind = TextDeltaChunk::Basis::opening;
  chunk.basis = state.scope.model;
  chunk.text = std::move(opening->id);
  chunk.created = opening->created;
  return chunk;
}

}  // namespace corvane::dispatch::translate
