#pragma once
// The ChatGPT backend's answer: a server-sent-event stream of Responses events, whether the client streams or not.
// Streaming requests turn each event into at most one chunk; whole answers read the body as parsed events and
// translate the final Responses object. The backend decides only the four terminal events itself; every other
// event goes through the OpenAI Responses translation under the model name "chatgpt/<model>".
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "client/http_client.hpp"
#include "gateway/gateway_error.hpp"
#include "gateway/replay_scope.hpp"
#include "json/bounded.hpp"
#include "streaming/sse_parser.hpp"

namespace corvane::providers::chatgpt {

// ProviderError {status, "ChatGPT: " + text}, without retry-after.
gateway::GatewayError chatgpt_error(std::uint16_t status, std::string_view text);

// ProviderError {504, "upstream response body timed out"}: no "ChatGPT: " prefix, no retry-after.
gateway::GatewayError upstream_body_timeout_error();

// One item of the event stream: a parsed event or an error; none at the end.
using ChatgptStreamItem = std::optional<std::expected<nlohmann::json, gateway::GatewayError>>;

// Where the event stream's bytes come from: the next piece of the body, nothing at its end, or the read error.
using BodyPieces = std::function<boost::asio::awaitable<client::BodyEvent>()>;

// The backend body read as parsed events. After a terminal event or an error it reads nothing more: the next item
// is the end, and the body and reader are released then. Owned and polled by one task.
class ChatgptSseStream {
 public:
  // With a selection, only what it names of each event is built (the whole event is still read and checked).
  explicit ChatgptSseStream(BodyPieces pieces, const json::JsonSelection* selection = nullptr);
  ChatgptSseStream(const ChatgptSseStream&) = delete;
  ChatgptSseStream& operator=(const ChatgptSseStream&) = delete;

  // Blank frames are skipped; "[DONE]" or the end of the body is the Stream error "ChatGPT: stream ended before a
  // terminal response"; a reader failure (its limits included) "ChatGPT: could not read upstream SSE"; data that
  // is not JSON within the stream budget "ChatGPT: invalid SSE JSON" or "ChatGPT: upstream JSON exceeds complexity
  // limit". The event's type alone ends the stream here; the terminal status checks are the caller's.
  boost::asio::awaitable<ChatgptStreamItem> next();

  // The next item when the body already read holds it (the end included); nothing when it takes a wait. next()
  // gives what this would have given.
  std::optional<ChatgptStreamItem> try_next();

  bool finished() const noexcept { return finished_; }

 private:
  enum class Pending : std::uint8_t { none, input, yield };

  ChatgptStreamItem finish(gateway::GatewayError error);
  void release() noexcept;

  BodyPieces pieces_;
  const json::JsonSelection* selection_;
  std::string chunk_;  // the body piece the reader is scanning
  streaming::SseParser parser_;
  Pending pending_ = Pending::none;  // what the reader waits for before it can go on
  bool finished_ = false;
};

// The pieces of a response's body, the response held by the source.
BodyPieces response_body_pieces(client::HttpResponse response);

// The stream over a response's body, read under the standard SSE limits.
std::unique_ptr<ChatgptSseStream> open_chatgpt_event_stream(client::HttpResponse response);

enum class TerminalEvent : std::uint8_t { not_terminal, terminal };

// "error" and "response.failed" are 502 "ChatGPT: upstream response failed"; "response.completed" and
// "response.incomplete" are terminal when their response has the matching status and no error (absent or null),
// else the Stream error "ChatGPT: invalid terminal response". Anything else is not terminal.
std::expected<TerminalEvent, gateway::GatewayError> check_terminal_event(const nlohmann::json& event);

// One data frame of a ChatGPT stream for `model` (without "chatgpt/"): nothing for blank data and "[DONE]", the
// OpenAI Responses chunk of an ordinary event, or for a terminal event one closing chunk with exactly "id",
// "object", "model", "choices" (an empty delta and the answer's finish reason) and "usage", written compactly.
std::expected<std::optional<std::string>, gateway::GatewayError> chatgpt_event_to_chunk(std::string_view model,
                                                                                        std::string_view data);

// A final Responses object as a chat completion for "chatgpt/<model>": the OpenAI translation, with the message
// texts of every output item joined and "tool_calls" as the finish reason of a completed answer with calls.
std::expected<nlohmann::json, gateway::GatewayError> chatgpt_response_to_completion(std::string_view model,
                                                                                    nlohmann::json response);

// The completion with its reasoning stamped with the scope's origin and its calls given their wire identities
// under the scope, all charged to one fresh per-answer metadata budget.
std::expected<nlohmann::json, gateway::GatewayError> translate_chatgpt_response(const gateway::ReplayScope& scope,
                                                                                std::string_view model,
                                                                                nlohmann::json response);

}  // namespace corvane::providers::chatgpt
