/*
 * Recognises the closing chunks of a chat stream and reads them in a single pass. chat_event first
 * turns away streams and payloads that do not qualify, using cheap tests on state, size and text;
 * scan_chat_event then walks the JSON and builds the value as it goes. The scan is strict: an
 * unexpected member, a repeated one or a value of another shape makes a callback return false,
 * which ends in an empty result. Nothing in the stream state is changed, so the caller can still
 * send a refused payload the general way.
 */
#include "dispatch/translate/chat_event.hpp"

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

// The next value is peeked at before it is read, so a number, object or array is refused without
// being consumed.
bool read_chat_text_or_null(Tokenizer& tok, Json& out) {
  if (tok.peek() == ValueStart::null) {
    if (!tok.read_null()) return false;
    out = nullptr;
    return true;
  }
  std::string text;
  if (tok.peek() != ValueStart::string || !tok.read_string(text)) return false;
  out = std::move(text);
  return true;
}

// Bit positions in `Seen`, used both to refuse a repeated member and to check at the end that the
// required ones came.
enum ChatChoiceMember : unsigned { kChatIndex, kChatDelta, kChatLogprobs, kChatFinishReason };

// {"index":K,"delta":{},"logprobs":null,"finish_reason":R}, logprobs optional.
bool scan_finished_choice(Tokenizer& tok, ChatEvent& out, Json& choice) {
  Seen seen;
  choice = Json::object();
  // Members go straight into the object's own map, so `choice` may be partly filled when the scan
  // fails; the callers then drop it.
  auto& members = choice.get_ref<Json::object_t&>();
  const bool read = scan::scan_object(tok, [&](std::string_view name) {
    if (scan::name_is(name, "index")) {
      if (!seen.first(kChatIndex) || !scan::read_count(tok, out.choice)) return false;
      members.emplace("index", out.choice);
      return true;
    }
    if (scan::name_is(name, "delta")) {
      // The inner callback refuses every name, so only an empty delta passes. A chunk that still
      // carries text or tool calls beside its finish reason is left to the general translation.
      if (!seen.first(kChatDelta) || !scan::scan_object(tok, [](std::string_view) { return false; })) {
        return false;
      }
      members.emplace("delta", Json::object());
      return true;
    }
    if (scan::name_is(name, "logprobs")) {
      if (!seen.first(kChatLogprobs) || !scan::read_null(tok)) return false;
      members.emplace("logprobs", nullptr);
      return true;
    }
    // The last name accepted: any other member ends the scan here, and so does a null reason,
    // which means the choice is still going.
    if (!scan::name_is(name, "finish_reason") || !seen.first(kChatFinishReason)) return false;
    std::string reason;
    if (tok.peek() != ValueStart::string || !tok.read_string(reason)) return false;
    members.emplace("finish_reason", std::move(reason));
    return true;
  });
  // "logprobs" is left out of this check because it may be missing.
  return read && seen.has(kChatIndex) && seen.has(kChatDelta) && seen.has(kChatFinishReason);
}

// [] for a usage chunk, [one finished choice] for a finish.
bool scan_chat_choices(Tokenizer& tok, ChatEvent& out, Json& choices) {
  // The length of the array decides the kind of event: none is a usage chunk, one a finish, and a
  // second choice makes the scan fail.
  if (tok.peek() != ValueStart::array || !tok.begin_array()) return false;
  choices = Json::array();
  const Step first = tok.next_element();
  if (first == Step::end) {
    out.kind = ChatEvent::Kind::usage;
    return true;
  }
  if (first != Step::item) return false;
  Json choice;
  if (!scan_finished_choice(tok, out, choice)) return false;
  choices.push_back(std::move(choice));
  out.kind = ChatEvent::Kind::finish;
  return tok.next_element() == Step::end;
}

// Numbered in one run so that each member has its own bit; the first three are the required ones,
// giving the mask 1 + 2 + 4 = 7.
enum ChatEventMember : unsigned {
  kChatId,
  kChatCreated,
  kChatChoices,
  kChatUsage,
  kChatObject,
  kChatModel,
  kChatSystemFingerprint,
  kChatServiceTier,
  kChatObfuscation,
};

// The envelope's members that are texts or null, read by no stage but kept in the value.
constexpr std::pair<std::string_view, unsigned> kChatTextMembers[] = {{"object", kChatObject},
                                                                  {"model", kChatModel},
                                                                  {"system_fingerprint", kChatSystemFingerprint},
                                                                  {"service_tier", kChatServiceTier},
                                                                  {"obfuscation", kChatObfuscation}};

}  // namespace

// Needs no stream state, so it judges the shape of the text alone; whether the stream may take the
// event is settled in chat_event.
std::optional<ChatEvent> scan_chat_event(std::string_view payload) {
  Tokenizer tok(payload);
  std::string scratch;
  Seen seen;
  ChatEvent out;
  out.value = Json::object();
  auto& members = out.value.get_ref<Json::object_t&>();
  const bool read = scan::scan_object(tok, [&](std::string_view name) {
    Json member;
    // The chunk's own identity: nothing is filled in from elsewhere.
    if (scan::name_is(name, "id")) return seen.first(kChatId) && scan::keep_id(tok, members, "id");
    if (scan::name_is(name, "created")) return seen.first(kChatCreated) && scan::keep_count(tok, members, "created");
    if (scan::name_is(name, "choices")) {
      if (!seen.first(kChatChoices) || !scan_chat_choices(tok, out, member)) return false;
      members.emplace("choices", std::move(member));
      return true;
    }
    if (scan::name_is(name, "usage")) {
      if (!seen.first(kChatUsage) || !scan::read_usage_counts(tok, scratch, member)) return false;
      members.emplace("usage", std::move(member));
      return true;
    }
    // The table's names differ from the four handled above, and a name found in neither falls
    // through to the refusal below.
    for (const auto& [text_name, bit] : kChatTextMembers) {
      if (name != text_name) continue;
      if (!seen.first(bit) || !read_chat_text_or_null(tok, member)) return false;
      members.emplace(std::string(text_name), std::move(member));
      return true;
    }
    return false;
  });
  // Text left over after the closing brace is refused too, so a payload holding two objects does
  // not pass as its first.
  if (!read || !seen.has_all((1u << kChatId) | (1u << kChatCreated) | (1u << kChatChoices)) || !scan::at_end(tok)) {
    return std::nullopt;
  }
  // A finish carries no usage, a usage chunk nothing else.
  if ((out.kind == ChatEvent::Kind::usage) != seen.has(kChatUsage)) return std::nullopt;
  return out;
}

std::optional<ChatEvent> chat_event(const streaming::StreamState& state, std::string_view payload) {
  // Once the stream has ended or its terminal event was seen, even a well-formed closing chunk is
  // not taken here.
  if (state.scope.wire != model::WireFormat::openai_chat || state.ended || state.terminal_seen) return std::nullopt;
  // The general way reads larger payloads as text, where the size of their writing counts.
  if (payload.size() > corvane::json::STREAM_JSON_BUDGET.max_bytes / 8) return std::nullopt;
  // A finish names its reason, a usage chunk has no choice: other events (tool calls above all) are not scanned.
  // Looked for by characters rare in such events ('_', '['), so that the search seldom stops.
  const bool finish = payload.find(R"(_reason":")") != std::string_view::npos;
  // The first "[]" must directly follow "choices":, so an empty array earlier in the payload turns
  // it away. Both searches expect no space after the colon; a payload written with spaces goes the
  // general way. They only select candidates, and the scan still checks the whole shape.
  const std::size_t empty = finish ? std::string_view::npos : payload.find("[]");
  if (!finish && (empty == std::string_view::npos || !payload.substr(0, empty).ends_with(R"("choices":)"))) {
    return std::nullopt;
  }
  if (!row_reads_plain_deltas(state.scope)) return std::nullopt;
  return scan_chat_event(payload);
}

}  // namespace corvane::dispatch::translate
