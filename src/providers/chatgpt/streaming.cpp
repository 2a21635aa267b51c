/*
 * Reads the body of a ChatGPT answer as server-sent events and turns Responses events into
 * chat-completion JSON. ChatgptSseStream pulls body pieces on demand: try_next drains what the
 * parser already holds and notes in pending_ why it had to stop, and next satisfies that wait and
 * tries again. chatgpt_event_to_chunk works on the text of one frame: check_terminal_event sorts
 * it, ordinary events go to the shared OpenAI translator, and terminal ones pass through
 * chatgpt_response_to_completion. translate_chatgpt_response uses that same step for a whole
 * answer, so both paths share the model name and finish reason rules.
 */
#include "providers/chatgpt/streaming.hpp"

#include <string>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "json/bounded.hpp"
#include "json/lookup.hpp"
#include "json/text.hpp"
#include "json/write.hpp"
#include "providers/answer_passes.hpp"
#include "providers/base_url.hpp"
#include "providers/openai_family.hpp"

namespace corvane::providers::chatgpt {

using gateway::GatewayError;
using Json = nlohmann::json;

namespace {

namespace asio = boost::asio;

using corvane::json::object_member;
using corvane::json::text_member;

// The OpenAI side of the translation. Without a key its scope carries no account, so any valid base serves; the
// record is immutable and shared by every thread.
const OpenAiProvider& responses_translator() {
  // Built on the first call; the language runs this initialisation once even when several threads
  // arrive together.
  static const OpenAiProvider provider(std::string(), default_base_url("openai"));
  return provider;
}

std::string served_model_name(std::string_view model) {
  std::string name = "chatgpt/";
  name += model;
  return name;
}

// Trimming serves only the comparison; the caller goes on with the untrimmed data.
bool blank_or_done(std::string_view data) {
  const std::string_view trimmed = corvane::json::trim_unicode_space(data);
  return trimmed.empty() || trimmed == "[DONE]";
}

// The whole data text under the stream budget; the reader's own nesting refusal counts as the complexity limit.
std::expected<Json, GatewayError> parse_event_data(std::string_view data,
                                                   const corvane::json::JsonSelection* selection = nullptr) {
  // A null selection means the whole event is built; both readers work under the same budget, so
  // the limits do not depend on the choice.
  auto parsed = selection != nullptr
                    ? corvane::json::json_from_str_bounded_selected(data, corvane::json::STREAM_JSON_BUDGET, *selection)
                    : corvane::json::json_from_str_bounded(data, corvane::json::STREAM_JSON_BUDGET);
  if (parsed) return std::move(*parsed);
  if (parsed.error().exceeds_complexity_limit()) {
    return std::unexpected(GatewayError::stream("ChatGPT: upstream JSON exceeds complexity limit"));
  }
  return std::unexpected(GatewayError::stream("ChatGPT: invalid SSE JSON"));
}

// Looks at the type alone, so a "response.completed" with a wrong status still ends the stream;
// check_terminal_event is what judges the status.
bool is_terminal_type(const Json& event) {
  const std::string* type = text_member(event, "type");
  return type != nullptr && (*type == "error" || *type == "response.failed" || *type == "response.completed" ||
                             *type == "response.incomplete");
}

GatewayError ended_early_error() {
  return GatewayError::stream("ChatGPT: stream ended before a terminal response");
}

// The pointer leads into the completion, so it holds only while the "choices" list is left
// unchanged; null when the list is missing, empty or not an array.
Json* first_choice_of(Json& completion) {
  const auto choices = completion.find("choices");
  if (choices == completion.end() || !choices->is_array() || choices->empty()) return nullptr;
  return &choices->front();
}

// The closing chunk of a terminal event: the completion's identity, finish reason and usage (none when it carries
// none: nothing was counted), no text (that has gone out in the chunks before it).
std::string closing_chunk(Json& completion) {
  // Stays null in the chunk when the completion has no usable first choice or that choice has no
  // finish reason.
  Json finish = nullptr;
  if (Json* first = first_choice_of(completion); first != nullptr && first->is_object()) {
    if (const auto found = first->find("finish_reason"); found != first->end()) finish = std::move(*found);
  }
  Json choice = Json::object();
  choice["delta"] = Json::object();
  choice["finish_reason"] = std::move(finish);
  choice["index"] = 0;

  Json chunk = Json::object();
  chunk["id"] = corvane::json::member_or_null(completion, "id");
  chunk["object"] = "chat.completion.chunk";
  chunk["model"] = corvane::json::member_or_null(completion, "model");
  chunk["choices"] = Json::array();
  chunk["choices"].push_back(std::move(choice));
  if (const Json* usage = corvane::json::object_member(completion, "usage")) chunk["usage"] = *usage;
  return corvane::json::to_json_string(chunk);
}

}  // namespace

GatewayError chatgpt_error(std::uint16_t status, std::string_view text) {
  std::string body = "ChatGPT: ";
  body += text;
  return GatewayError::provider_error(status, std::move(body));
}

GatewayError upstream_body_timeout_error() {
  return GatewayError::provider_error(504, "upstream response body timed out");
}

// The selection is kept as a bare pointer, so the caller must keep it alive as long as the stream.
ChatgptSseStream::ChatgptSseStream(BodyPieces pieces, const corvane::json::JsonSelection* selection)
    : pieces_(std::move(pieces)), selection_(selection), parser_(streaming::SSE_LIMITS) {}

void ChatgptSseStream::release() noexcept {
  // The parser is closed first because it scans the text held in chunk_, which the next line
  // replaces.
  parser_.close();
  chunk_ = std::string();
  // Dropping the source drops the response, which removes the transfer: nothing more of the body is read.
  pieces_ = nullptr;
}

// Only marks the stream as finished; the body and parser are let go on the following try_next,
// which reports the end.
ChatgptStreamItem ChatgptSseStream::finish(GatewayError error) {
  finished_ = true;
  return ChatgptStreamItem(std::unexpected(std::move(error)));
}

// The result has three states: an empty outer optional means a wait is needed, an outer one
// holding an empty item is the end, and anything else is an event or an error.
std::optional<ChatgptStreamItem> ChatgptSseStream::try_next() {
  if (finished_) {
    release();
    // The in_place form builds an outer optional around an empty item. A plain nullopt here would
    // read as "wait needed", and next would loop forever on a finished stream.
    return std::optional<ChatgptStreamItem>(std::in_place);
  }
  // A wait is still owed, so the parser must not be polled; only next clears pending_, after it
  // has fed the parser or yielded.
  if (pending_ != Pending::none) return std::nullopt;
  for (;;) {
    streaming::SsePoll polled = parser_.poll();
    switch (polled.status) {
      case streaming::SseStatus::Frame: {
        const std::string_view trimmed = corvane::json::trim_unicode_space(polled.frame);
        if (trimmed.empty()) continue;
        // A terminal event sets finished_ and stops polling, so a "[DONE]" seen here always came
        // before one and counts as a cut-off answer.
        if (trimmed == "[DONE]") return finish(ended_early_error());
        auto event = parse_event_data(polled.frame, selection_);
        if (!event) return finish(std::move(event.error()));
        // Set before the event is handed out, so finished() is already true while the caller
        // handles the terminal event, and later frames in the same piece are never read.
        finished_ = is_terminal_type(*event);
        return ChatgptStreamItem(std::move(*event));
      }
      case streaming::SseStatus::NeedInput:
        pending_ = Pending::input;
        return std::nullopt;
      case streaming::SseStatus::Yield:
        pending_ = Pending::yield;
        return std::nullopt;
      case streaming::SseStatus::End:
        return finish(ended_early_error());
      case streaming::SseStatus::Error:
        break;
    }
    return finish(GatewayError::stream("ChatGPT: could not read upstream SSE"));
  }
}

// Each round settles the wait left by the previous try_next, then tries again. On the first call
// nothing is pending, so it goes straight to the parser, which then asks for input.
asio::awaitable<ChatgptStreamItem> ChatgptSseStream::next() {
  for (;;) {
    if (pending_ == Pending::input) {
      auto reading = pieces_();
      client::BodyEvent piece = co_await std::move(reading);
      if (!piece) {
        // The failure and the end of the body are only told to the parser; the item they lead to
        // comes from polling it in try_next.
        parser_.read_failed();
      } else if (!*piece) {
        parser_.end_of_body();
      } else {
        // The piece is stored in the member before it is fed, because the parser scans it across
        // several polls and a local would be gone by then.
        chunk_ = std::move(**piece);
        parser_.feed(chunk_);
      }
    } else if (pending_ == Pending::yield) {
      // One large piece used up the reader's budget: let other work run first.
      const auto executor = co_await asio::this_coro::executor;
      co_await asio::post(executor, asio::use_awaitable);
    }
    // Must be cleared before try_next, which otherwise returns at once without polling.
    pending_ = Pending::none;
    if (auto ready = try_next()) co_return std::move(*ready);
  }
}

BodyPieces response_body_pieces(client::HttpResponse response) {
  // std::function needs a copyable callable, so the response sits behind a shared pointer; copies
  // of the source read on from the same body, and the last one dropped releases it.
  auto body = std::make_shared<client::HttpResponse>(std::move(response));
  return [body]() { return body->next_chunk(); };
}

std::unique_ptr<ChatgptSseStream> open_chatgpt_event_stream(client::HttpResponse response) {
  return std::make_unique<ChatgptSseStream>(response_body_pieces(std::move(response)));
}

std::expected<TerminalEvent, GatewayError> check_terminal_event(const Json& event) {
  const std::string* type = text_member(event, "type");
  if (type == nullptr) return TerminalEvent::not_terminal;
  if (*type == "error" || *type == "response.failed") return std::unexpected(chatgpt_error(502, "upstream response failed"));
  // The event type fixes the status its response must carry: "response.completed" with status
  // "incomplete" is refused, as is a response without a status.
  std::string_view expected_status;
  if (*type == "response.completed") {
    expected_status = "completed";
  } else if (*type == "response.incomplete") {
    expected_status = "incomplete";
  } else {
    return TerminalEvent::not_terminal;
  }
  const Json* response = object_member(event, "response");
  const std::string* status = response != nullptr ? text_member(*response, "status") : nullptr;
  const Json* error = response != nullptr ? object_member(*response, "error") : nullptr;
  if (status == nullptr || *status != expected_status || (error != nullptr && !error->is_null())) {
    return std::unexpected(GatewayError::stream("ChatGPT: invalid terminal response"));
  }
  return TerminalEvent::terminal;
}

std::expected<std::optional<std::string>, GatewayError> chatgpt_event_to_chunk(std::string_view model,
                                                                               std::string_view data) {
  if (blank_or_done(data)) return std::nullopt;
  auto event = parse_event_data(data);
  if (!event) return std::unexpected(std::move(event.error()));
  const auto terminal = check_terminal_event(*event);
  if (!terminal) return std::unexpected(std::move(terminal.error()));
  if (*terminal == TerminalEvent::not_terminal) {
    // The translator takes the raw text and parses it itself; the event parsed above served only
    // for the terminal check.
    return responses_translator().parse_stream_event(served_model_name(model), data);
  }

  // The check has made sure the response is an object.
  Json response = std::move((*event)["response"]);
  // A terminal response without an output list gets an empty one, so the translation works on a
  // list and the closing chunk can still carry id, finish reason and usage.
  if (const Json* output = object_member(response, "output"); output == nullptr || !output->is_array()) {
    response["output"] = Json::array();
  }
  auto completion = chatgpt_response_to_completion(model, std::move(response));
  if (!completion) return std::unexpected(std::move(completion.error()));
  return closing_chunk(*completion);
}

std::expected<Json, GatewayError> chatgpt_response_to_completion(std::string_view model, Json response) {
  // Translated under the bare model name; the prefixed name is then written over whatever "model"
  // the translation set.
  auto translated = responses_translator().parse_response(model, response);
  if (!translated) return translated;
  Json& completion = *translated;
  completion["model"] = served_model_name(model);

  // The message texts of every output item, in order and without separator.
  std::optional<std::string> text;
  // Any content part with a text string counts, whatever its type: message items holding "Hel" and
  // "lo" give "Hello". When no part has text, the optional stays empty and the translator's
  // content is kept, which differs from joining to an empty string.
  if (const Json* output = object_member(response, "output"); output != nullptr && output->is_array()) {
    for (const Json& item : *output) {
      if (!corvane::json::type_is(item, "message")) continue;
      const Json* parts = object_member(item, "content");
      if (parts == nullptr || !parts->is_array()) continue;
      for (const Json& part : *parts) {
        if (const std::string* piece = text_member(part, "text"); piece != nullptr) {
          if (!text) text.emplace();
          *text += *piece;
        }
      }
    }
  }

  Json* first = first_choice_of(completion);
  Json* message = nullptr;
  if (first != nullptr && first->is_object()) {
    if (const auto found = first->find("message"); found != first->end() && found->is_object()) message = &*found;
  }
  if (message == nullptr) return completion;
  if (text) (*message)["content"] = std::move(*text);
  const std::string* status = text_member(response, "status");
  // An incomplete answer keeps the translator's finish reason even when it has calls, so the
  // client can still see that it was cut short.
  if (status != nullptr && *status == "completed" && corvane::json::array_member(*message, "tool_calls") != nullptr) {
    (*first)["finish_reason"] = "tool_calls";
  }
  return completion;
}

std::expected<Json, GatewayError> translate_chatgpt_response(const gateway::ReplayScope& scope,
                                                             std::string_view model, Json response) {
  // Passes a copy, because finish_canonical_answer needs the original response beside the
  // completion.
  auto completion = chatgpt_response_to_completion(model, response);
  if (!completion) return completion;
  return finish_canonical_answer(scope, response, std::move(*completion));
}

}  // namespace corvane::providers::chatgpt
