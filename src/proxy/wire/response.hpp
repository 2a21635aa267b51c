#pragma once
// Whole answers in the client's dialect. Rendering is pure work that also lists the replay receipts of everything
// in the body that a client may send back (tool calls, signed reasoning); issuing them is file work, done apart
// (answer_receipts.hpp). The closing events of a streamed answer are made from the rendered body.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "model/responses_items.hpp"
#include "model/usage.hpp"
#include "proxy/server/sse_event.hpp"
#include "proxy/wire/conversion_permit.hpp"
#include "proxy/wire/native_wire.hpp"
#include "proxy/wire/wire_job.hpp"
#include "receipts/receipts.hpp"
#include "receipts/store.hpp"

namespace corvane::proxy::wire {

inline constexpr std::string_view kNativeChatShapeMessage =
    "native chat response requires object choices, messages, and tool calls";

// Seconds since the Unix epoch; the `created` of an answer that carries none.
using WallSeconds = std::int64_t (*)();
std::int64_t unix_now_seconds();

// A copy of the answer's `usage` (an empty object when it is none) whose seven counters (input, uncached input,
// reasoning, output, total, cache read, cache write) are non-negative integers: anything else reads as 0.
nlohmann::json normalized_answer_usage(const nlohmann::json& answer);
// One counter of that copy read straight from the answer's `usage` (null when it has none): 0 unless it is a
// non-negative integer.
std::uint64_t normalized_usage_counter(const nlohmann::json* usage, std::string_view name);

// A whole answer in the client's dialect, and the receipts it leaves to issue.
struct RenderedAnswer {
  nlohmann::json body;
  receipts::ReceiptBatch receipts;  // empty: nothing in the body can come back
  // The body already written as compact JSON text (a shaped Responses body): `body` then holds only its
  // `x-corvane-served-model`, when it has one.
  std::optional<std::string> written;
};

// What shapes a Responses body to its client's request (responses/output_controls.hpp) while it is still typed,
// so that it is written once, straight to text: the request's carrier and whether it asked for encrypted
// reasoning. A shaping that fails leaves its text in `failure`: the receipts are still listed, and the body must
// not be sent.
struct ResponsesShaping {
  nlohmann::json carrier;
  bool include_encrypted = false;
  std::optional<std::string> failure;
};

// The body of the client's dialect for a whole canonical answer, with a "call" receipt for every tool call and the
// dialect's reasoning receipts to issue. Touches no file. The first failure ends the rendering with its text.
// With `shaping` (Responses only), applied after the receipts are listed, the body comes `written`.
std::expected<RenderedAnswer, std::string> render_native_answer(nlohmann::json answer, NativeWire dialect,
                                                                WallSeconds now = unix_now_seconds,
                                                                ResponsesShaping* shaping = nullptr);

// The Responses body render_native_answer gives for `answer` (without shaping), still typed, and the receipts it
// leaves to issue: what a streamed answer's closing events are made of, without writing the body and reading it
// back. Touches no file.
struct TypedResponsesAnswer {
  model::Response response;
  receipts::ReceiptBatch receipts;
};
TypedResponsesAnswer render_responses_answer(const nlohmann::json& answer);
// The same with the digest of the answer's id given (responses::responses_answer_digest): a stream draws it once.
TypedResponsesAnswer render_responses_answer(const nlohmann::json& answer, std::string_view digest);

// render_native_answer, then its receipts issued under `scope` in one batch, on the calling thread; a receipt
// failure ends it with the store's text.
std::expected<nlohmann::json, std::string> render_native_response(nlohmann::json answer, NativeWire dialect,
                                                                  const receipts::DefaultReceiptStore& store,
                                                                  std::string_view scope,
                                                                  WallSeconds now = unix_now_seconds);

// The events that close a streamed answer, made from its rendered body (less what was already streamed). Chat:
// one chunk and "[DONE]", or only the dialect's 400 error body when the body lacks the chat shape. Messages (and
// every other dialect but Gemini): the message, block and stop events. Gemini: its closing chunks, unnamed.
std::vector<server::SseEvent> native_stream_closing_events(const nlohmann::json& body, NativeWire dialect);

// The closing events of a Chat stream straight from its canonical `answer`, when the answer's message holds only
// its role and the text that went out live (so nothing lists a receipt): the same bytes as the rendered answer's
// closing events with the streamed text trimmed, without the rendering. Nothing for any other shape. With `usage`
// the closing usage is written from it, as from the `usage` its "usage" event would read back as, and the
// answer's own `usage` is not read.
std::optional<std::vector<server::SseEvent>> plain_chat_closing_events(const nlohmann::json& answer,
                                                                       const model::Usage* usage = nullptr);

}  // namespace corvane::proxy::wire
