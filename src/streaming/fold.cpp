/*
 * Counts and parses each chunk text, then moves its parts into one answer: top-level members go to
 * `result_`, choice data to the entry of `choices_` for its index. Content pieces and reasoning
 * are kept beside the message until finish() puts them in. finish() moves the state out, so it is
 * meant to be called once, after the last merge(). aggregate_stream_chunks() drives a fold over a
 * live stream and gives it up at the first error.
 */
#include "streaming/fold.hpp"

#include <limits>
#include <string>
#include <utility>

#include "json/bounded.hpp"

namespace corvane::streaming {

namespace {

using gateway::GatewayError;
using Json = nlohmann::json;

constexpr std::string_view kSizeLimit = "buffered response exceeded size limit";
constexpr std::string_view kComplexityLimit = "stream JSON exceeds complexity limit";

// A valid choice index, else 0 (missing, negative, fractional or not a number).
std::uint64_t choice_index(const Json& element) {
  if (!element.is_object()) return 0;
  const auto it = element.find("index");
  if (it == element.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return 0;
}

// A text target is extended; anything else (null at first) becomes the text.
void append_text(Json& target, const std::string& text) {
  if (target.is_string()) {
    target.get_ref<std::string&>() += text;
  } else {
    target = text;
  }
}

// Null both for an absent member and for a value that is no object, so callers need no type check
// first. The pointer leads into `value`, which lets them move the member out.
Json* find_member(Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

}  // namespace

ChunkFold::ChunkFold() : result_{{"choices", Json::array()}, {"object", "chat.completion"}} {}

std::expected<void, GatewayError> ChunkFold::merge(std::string_view text) {
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t size = text.size();
  // Saturates instead of wrapping, so a sum past 64 bits still lands above the limit. The total
  // never goes down: once it has passed the limit, every later merge fails as well.
  total_bytes_ = size > kMost - total_bytes_ ? kMost : total_bytes_ + size;
  if (total_bytes_ > kBufferedResponseLimit) return std::unexpected(GatewayError::stream(std::string(kSizeLimit)));

  auto parsed = json::json_from_str_bounded(text, json::STREAM_JSON_BUDGET);
  if (!parsed) {
    if (parsed.error().exceeds_complexity_limit()) {
      return std::unexpected(GatewayError::stream(std::string(kComplexityLimit)));
    }
    return std::unexpected(GatewayError::json_error(std::move(*parsed.error().error)));
  }
  Json& chunk = *parsed;
  if (!chunk.is_object()) return {};

  // A null that is present counts as a value too and replaces what an earlier chunk gave.
  for (const char* name : {"id", "created", "model", "provider", "usage", "system_fingerprint"}) {
    if (Json* value = find_member(chunk, name)) result_[name] = std::move(*value);
  }
  Json* elements = find_member(chunk, "choices");
  if (elements == nullptr || !elements->is_array()) return {};
  for (Json& element : *elements) {
    // An error here leaves the elements before it merged, so a fold that has failed holds a
    // partial answer.
    if (auto merged = merge_choice(element); !merged) return merged;
  }
  return {};
}

std::expected<void, GatewayError> ChunkFold::merge_choice(Json& element) {
  // The entry is made on first sight of an index, so a choice that never brings a delta still
  // appears in the answer. Elements without a usable index share entry 0.
  Choice& choice = choices_[choice_index(element)];
  Json& message = choice.message;
  // "content" stays null unless a content text arrives, as in an answer made only of tool calls.
  if (!message.is_object()) message = Json{{"content", nullptr}, {"role", "assistant"}};

  // With no delta, the lookups below run on this null and find nothing, while the members of the
  // element itself are still read.
  Json no_delta;
  Json* found = find_member(element, "delta");
  Json& delta = found != nullptr ? *found : no_delta;

  if (Json* content = find_member(delta, "content"); content != nullptr && content->is_string()) {
    auto& text = content->get_ref<std::string&>();
    // Set for an empty text too, because it decides between "" and null at the end: "", "Hel",
    // "lo" give "Hello", and a lone "" gives "".
    choice.has_content = true;
    if (!text.empty()) {
      choice.content_bytes += text.size();
      choice.content.push_back(std::move(text));
    }
  }
  if (Json* reasoning = find_member(delta, "reasoning"); reasoning != nullptr && reasoning->is_array()) {
    if (!choice.reasoning) choice.reasoning.emplace(retained_state_new());
    if (auto merged = merge_stream_reasoning_state(*choice.reasoning, delta); !merged) return merged;
  }
  if (Json* calls = find_member(delta, "tool_calls"); calls != nullptr && calls->is_array()) {
    Json& kept = message["tool_calls"];
    if (!kept.is_array()) kept = Json::array();
    for (Json& call : *calls) kept.push_back(std::move(call));
  }
  // A refusal that is neither null nor text counts as empty text: it makes the member "" if there
  // was none and leaves earlier text as it is.
  if (Json* refusal = find_member(delta, "refusal"); refusal != nullptr && !refusal->is_null()) {
    static const std::string kEmpty;
    append_text(message["refusal"], refusal->is_string() ? refusal->get_ref<const std::string&>() : kEmpty);
  }
  // Only a text replaces the reason, so a null in a later chunk does not clear one already seen.
  if (Json* reason = find_member(element, "finish_reason"); reason != nullptr && reason->is_string()) {
    choice.finish_reason = std::move(*reason);
  }
  if (Json* sequence = find_member(element, "stop_sequence"); sequence != nullptr && sequence->is_string()) {
    choice.stop_sequence = std::move(*sequence);
  }
  // Only a JSON true matches, not 1 or "true", and nothing sets the flag back.
  if (Json* paused = find_member(element, "pause_turn"); paused != nullptr && *paused == true) choice.pause_turn = true;
  if (Json* full = find_member(element, "context_window_exceeded"); full != nullptr && *full == true) {
    choice.context_window_exceeded = true;
  }
  return {};
}

Json ChunkFold::finish() {
  Json out = Json::array();
  for (auto& [index, choice] : choices_) {
    if (choice.has_content) {
      std::string content;
      // The byte count kept while merging lets the join allocate once, whatever the number of
      // pieces.
      content.reserve(choice.content_bytes);
      for (const std::string& piece : choice.content) content += piece;
      choice.content.clear();
      choice.message["content"] = std::move(content);
    }
    if (choice.reasoning) {
      auto blocks = snapshot_stream_reasoning(*choice.reasoning);
      if (!blocks.empty()) choice.message["reasoning"] = Json(std::move(blocks));
    }
    out.push_back(Json{{"finish_reason", std::move(choice.finish_reason)},
                       {"index", index},
                       {"message", std::move(choice.message)}});
    if (choice.stop_sequence.is_string()) out.back()["stop_sequence"] = std::move(choice.stop_sequence);
    if (choice.pause_turn) out.back()["pause_turn"] = true;
    if (choice.context_window_exceeded) out.back()["context_window_exceeded"] = true;
  }
  choices_.clear();
  result_["choices"] = std::move(out);
  return std::move(result_);
}

boost::asio::awaitable<FoldResult> aggregate_stream_chunks(client::ChunkStreamPtr stream,
                                                           client::PolicyFailureSlot slot) {
  ChunkFold fold;
  std::optional<GatewayError> failure;
  while (true) {
    // An empty optional is the normal end of the stream; an item that holds an error is a failure.
    std::optional<client::ChunkItem> item = co_await stream->next();
    if (!item) break;
    if (!*item) {
      failure = std::move(item->error());
      break;
    }
    if (auto merged = fold.merge(**item); !merged) {
      failure = std::move(merged.error());
      break;
    }
  }
  // The stream is let go on both paths before the slot is looked at or the answer is built.
  stream.reset();
  if (failure) {
    client::StreamFailure outcome = slot ? client::stream_failure_from(*slot, std::move(*failure))
                                         : client::StreamFailure(std::move(*failure));
    slot.reset();
    co_return std::unexpected(std::move(outcome));
  }
  slot.reset();
  co_return fold.finish();
}

}  // namespace corvane::streaming
