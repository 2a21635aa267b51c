#pragma once
// Whole answers in the client's dialect. Rendering issues the replay receipts of everything in the body that a
// client may send back (tool calls, signed reasoning), so it runs on the blocking pool inside a wire job; the
// closing events of a streamed answer are made from the rendered body, after its receipts exist.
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

#include "proxy/server/sse_event.hpp"
#include "proxy/wire/conversion_permit.hpp"
#include "proxy/wire/native_wire.hpp"
#include "proxy/wire/wire_job.hpp"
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

// The body of the client's dialect for a whole canonical answer, after issuing under `scope` a "call" receipt for
// every tool call and the dialect's reasoning receipts. The first receipt failure ends the rendering with the
// store's text; receipts issued before it stay.
std::expected<nlohmann::json, std::string> render_native_response(nlohmann::json answer, NativeWire dialect,
                                                                  const receipts::DefaultReceiptStore& store,
                                                                  std::string_view scope,
                                                                  WallSeconds now = unix_now_seconds);

// render_native_response on the blocking pool, under the render-side `permit` the caller took.
boost::asio::awaitable<std::optional<JobOutcome<nlohmann::json>>> native_render_job(
    boost::asio::thread_pool& pool, ConversionPermit permit, nlohmann::json answer, NativeWire dialect,
    receipts::DefaultReceiptStore store, std::string scope);

// The events that close a streamed answer, made from its rendered body (less what was already streamed). Chat:
// one chunk and "[DONE]", or only the dialect's 400 error body when the body lacks the chat shape. Messages (and
// every other dialect but Gemini): the message, block and stop events. Gemini: its closing chunks, unnamed.
std::vector<server::SseEvent> native_stream_closing_events(const nlohmann::json& body, NativeWire dialect);

}  // namespace corvane::proxy::wire
