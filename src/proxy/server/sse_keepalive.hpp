#pragma once
// The keep-alive body of a re-encoded event stream: the events of the inner body, one frame each, and the comment
// ":\n\n" whenever the inner body has been silent for the interval since the body was made or since the last frame.
// Events are never held back: a keep-alive goes out only while the inner body has nothing to give.
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "proxy/server/service.hpp"

namespace corvane::proxy::server {

// A body whose wait for its next frame can also end at an instant, without losing the frame it was reading: the
// next pull hands that over. A guard with a deadline of its own waits on it directly, with no task to race.
class BoundedWaitBody : public BodySource {
 public:
  // The next frame, or nothing when `until` passes first. Throws when the waiting coroutine is cancelled.
  virtual boost::asio::awaitable<std::optional<BodyFrame>> next_until(
      std::chrono::steady_clock::time_point until) = 0;
};

inline constexpr std::chrono::seconds kSseKeepAliveInterval{15};
inline constexpr std::string_view kSseKeepAliveEvent = ":\n\n";

// Reads the inner body only when asked for a frame, one read at a time, so the inner body is read no faster than
// this body is consumed. An inner failure is handed on and ends the body; dropping the body cancels a read in
// progress and drops the inner body. The body is a BoundedWaitBody.
std::unique_ptr<BodySource> sse_keepalive_poll(std::unique_ptr<BodySource> inner,
                                               std::chrono::steady_clock::duration interval = kSseKeepAliveInterval);

}  // namespace corvane::proxy::server
