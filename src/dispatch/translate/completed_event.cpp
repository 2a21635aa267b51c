/*
 * Turns the closing event of a Responses stream into a small JSON value in a single tokenizer
 * pass, or gives nothing so that the general way can take it. completed_event first tests the
 * stream's state and the payload's size and opening bytes, then scan_completed_event walks the
 * outer object and hands the response to scan_answer. The scanners share one tokenizer, which only
 * moves forward, one scratch string and, within the response, one skip allowance. A false from any
 * of them ends the whole scan, and what was built by then is dropped.
 */
#include "dispatch/translate/completed_event.hpp"

#include <array>
#include <string>
#include <utility>

#include "dispatch/translate/event_scan.hpp"
#include "dispatch/translate/stream_parsers.hpp"
#include "json/bounded.hpp"

namespace corvane::dispatch::translate {

namespace {

using Json = nlohmann::json;
using scan::Seen;
using scan::Step;
using scan::Tokenizer;
using scan::ValueStart;

// Members of a plain answer that no stage of the stream reads: checked, not built.
constexpr std::array<std::string_view, 22> kUnreadAnswerMembers = {
    "object",         "instructions",       "model",             "parallel_tool_calls",
    "tool_choice",    "tools",              "metadata",          "temperature",  "top_p",
    "max_output_tokens", "previous_response_id", "reasoning",    "store",        "text",
    "truncation",     "user",               "background",        "service_tier", "prompt_cache_key",
    "safety_identifier", "top_logprobs",    "max_tool_calls"};

// {"type":"output_text","text":T,"annotations":[...],"logprobs":[...]}, the last two optional.
bool scan_plain_text_part(Tokenizer& tok, std::string& scratch, scan::SkipAllowance& allowance) {
  // The numbers given to seen belong to this object alone: 0 type, 1 text, 2 annotations, 3
  // logprobs. first is asked before the value is read, so a repeated member is refused at its
  // name.
  Seen seen;
  const bool read = scan::scan_object(tok, [&](std::string_view name) {
    if (scan::name_is(name, "type")) return seen.first(0) && scan::read_text_is(tok, scratch, "output_text");
    if (scan::name_is(name, "text")) return seen.first(1) && scan::skip_text(tok);
    if (scan::name_is(name, "annotations")) return seen.first(2) && scan::skip_small_value(tok, scratch, allowance);
    return scan::name_is(name, "logprobs") && seen.first(3) && scan::skip_small_value(tok, scratch, allowance);
  });
  return read && seen.has(0) && seen.has(1);
}

// {"type":"message","id":I,"status":S,"role":R,"content":[output texts]}: no refusal, call, reasoning or hosted
// tool for any stage to find.
bool scan_plain_message_item(Tokenizer& tok, std::string& scratch, scan::SkipAllowance& allowance) {
  Seen seen;
  const bool read = scan::scan_object(tok, [&](std::string_view name) {
    if (scan::name_is(name, "type")) return seen.first(0) && scan::read_text_is(tok, scratch, "message");
    if (scan::name_is(name, "id")) return seen.first(1) && scan::skip_text(tok);
    if (scan::name_is(name, "status")) return seen.first(2) && scan::skip_text(tok);
    if (scan::name_is(name, "role")) return seen.first(3) && scan::read_text_is(tok, scratch, "assistant");
    // A name not listed above is refused here, as is a second content. A message with one part
    // that has a type, a text and an empty annotations array takes three nodes of the allowance:
    // the message, the part and the array.
    if (!scan::name_is(name, "content") || !seen.first(4)) return false;
    return scan::scan_items(tok, allowance, [&] { return scan_plain_text_part(tok, scratch, allowance); });
  });
  return read && seen.has(0) && seen.has(4);
}

bool scan_plain_output(Tokenizer& tok, std::string& scratch, scan::SkipAllowance& allowance) {
  return scan::scan_items(tok, allowance, [&] { return scan_plain_message_item(tok, scratch, allowance); });
}

enum AnswerMember : unsigned {
  kAnswerId, kAnswerCreated, kAnswerStatus, kAnswerUsage, kAnswerOutput, kAnswerError, kAnswerIncomplete
};

// Fills out as members arrive and may leave it half filled when it answers false;
// scan_completed_event then discards it. The one allowance covers the output and the unread
// members together, so a long tools list leaves fewer of its 1024 nodes for the messages.
bool scan_answer(Tokenizer& tok, std::string& scratch, Json& out) {
  Seen seen;
  // A second set, because the indexes of kUnreadAnswerMembers also start at 0 and would clash with
  // the AnswerMember bits.
  Seen unread;
  scan::SkipAllowance allowance;
  out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  const bool read = scan::scan_object(tok, [&](std::string_view name) {
    if (scan::name_is(name, "id")) return seen.first(kAnswerId) && scan::keep_id(tok, members, "id");
    if (scan::name_is(name, "created_at")) return seen.first(kAnswerCreated) && scan::keep_count(tok, members, "created_at");
    if (scan::name_is(name, "status")) {
      std::string status;
      if (!seen.first(kAnswerStatus) || tok.peek() != ValueStart::string || !tok.read_string(status)) return false;
      members.emplace("status", std::move(status));
      return true;
    }
    if (scan::name_is(name, "usage")) {
      Json usage;
      if (!seen.first(kAnswerUsage) || !scan::read_usage_counts(tok, scratch, usage)) return false;
      members.emplace("usage", std::move(usage));
      return true;
    }
    if (scan::name_is(name, "output")) return seen.first(kAnswerOutput) && scan_plain_output(tok, scratch, allowance);
    if (scan::name_is(name, "error")) return seen.first(kAnswerError) && scan::read_null(tok);
    // A reason for the end (a content filter say) is the general way's to read.
    if (scan::name_is(name, "incomplete_details")) return seen.first(kAnswerIncomplete) && scan::read_null(tok);
    for (unsigned i = 0; i < kUnreadAnswerMembers.size(); ++i) {
      if (scan::name_is(name, kUnreadAnswerMembers[i])) return unread.first(i) && scan::skip_small_value(tok, scratch, allowance);
    }
    // A name found nowhere above refuses the event, so a new upstream member sends it the general
    // way until it is listed here.
    return false;
  });
  // The mask is bits 0 to 4, 0b11111; error and incomplete_details, bits 5 and 6, may be absent.
  return read && seen.has_all((1u << kAnswerId) | (1u << kAnswerCreated) | (1u << kAnswerStatus) |
                              (1u << kAnswerUsage) | (1u << kAnswerOutput));
}

}  // namespace

std::optional<Json> scan_completed_event(std::string_view payload) {
  Tokenizer tok(payload);
  std::string scratch;
  Seen seen;
  Json answer;
  const bool read = scan::scan_object(tok, [&](std::string_view name) {
    if (scan::name_is(name, "type")) return seen.first(0) && scan::read_text_is(tok, scratch, "response.completed");
    if (scan::name_is(name, "sequence_number")) return seen.first(1) && scan::read_count(tok);
    return scan::name_is(name, "response") && seen.first(2) && scan_answer(tok, scratch, answer);
  });
  // The sequence number may be missing and is not carried into the value. Text left over after the
  // closing brace refuses the event.
  if (!read || !seen.has(0) || !seen.has(2) || !scan::at_end(tok)) return std::nullopt;
  Json event = Json::object();
  auto& members = event.get_ref<Json::object_t&>();
  members.emplace("type", "response.completed");
  members.emplace("response", std::move(answer));
  return event;
}

std::optional<Json> completed_event(const streaming::StreamState& state, std::string_view payload) {
  if (state.scope.wire != model::WireFormat::openai_responses || state.ended || state.terminal_seen) {
    return std::nullopt;
  }
  // Within an eighth of the budget's bytes and the scan's allowance, the whole value is far within the budget as
  // the general way measures it.
  if (payload.size() > corvane::json::STREAM_JSON_BUDGET.max_bytes / 8) return std::nullopt;
  // Stricter than the scan: the type must come first, without spaces or escapes, whereas
  // scan_completed_event takes the members in any order. The closing quote in the prefix keeps out
  // longer type names.
  if (!payload.starts_with(R"({"type":"response.completed")")) return std::nullopt;
  if (!row_reads_plain_deltas(state.scope)) return std::nullopt;
  return scan_completed_event(payload);
}

}  // namespace corvane::dispatch::translate
