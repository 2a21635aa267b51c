#pragma once
// The answer half of the wire layer: the chat handler's native answer back in the client's dialect. A whole
// answer is rendered on the blocking pool (its receipts issued there), an event stream is re-encoded as it is
// read, and every error answer gets the dialect's error body while keeping its status and headers.
#include <cstddef>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "proxy/server/service.hpp"
#include "proxy/wire/layer.hpp"

namespace corvane::proxy::wire {

inline constexpr std::size_t kWireAnswerLimit = 33554432;

inline constexpr std::string_view kAnswerTooLarge = "response exceeds size limit";
inline constexpr std::string_view kAnswerNotJson = "invalid response from handler";
inline constexpr std::string_view kAnswerFailedText = "request failed";
inline constexpr std::string_view kServedModelHeader = "x-corvane-served-model";

// A 2xx answer whose first "content-type" is printable ASCII (tabs allowed), at least 17 bytes, beginning with
// exactly "text/event-stream".
bool is_event_stream_answer(const server::Response& answer);

// The client's answer for `native` when it is the usual whole answer, held in memory, with nothing to issue: what
// native_wire_answer would give, written at once. Nothing, and `native` and `record` untouched, for any other.
std::optional<server::Response> plain_wire_answer(server::Response& native, NativeRequestRecord& record);

// The client's answer for `native`, the handler's answer to the request `record` was kept for. Event streams run
// their encoder on `pool` at their end; whole answers render there at once.
boost::asio::awaitable<server::Response> native_wire_answer(server::Response native, NativeRequestRecord record,
                                                            boost::asio::thread_pool& pool);

}  // namespace corvane::proxy::wire
