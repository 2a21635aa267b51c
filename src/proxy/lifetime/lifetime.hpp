#pragma once
// The logical lifetime of an admitted request: one time budget on the monotonic clock from admission until the
// last byte of the answer has been handed to the connection. A request starts under the unary deadline (the
// stream deadline for "/v1/chat/stream") and may switch, once, to the stream deadline when it turns out to stream.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "proxy/server/service.hpp"
#include "runtime/watch.hpp"

namespace corvane::proxy {

using LifetimeClock = std::chrono::steady_clock;

inline constexpr std::string_view kUnaryTimeoutVar = "CORVANE_PROXY_UNARY_TIMEOUT_MS";
inline constexpr std::string_view kStreamTimeoutVar = "CORVANE_PROXY_STREAM_TIMEOUT_MS";
inline constexpr std::uint64_t kDefaultUnaryTimeoutSecs = 7200;
inline constexpr std::uint64_t kDefaultStreamTimeoutSecs = 21600;

struct LifetimeTimeouts {
  std::chrono::nanoseconds unary{std::chrono::seconds(kDefaultUnaryTimeoutSecs)};
  std::chrono::nanoseconds stream{std::chrono::seconds(kDefaultStreamTimeoutSecs)};
};

// Both timeouts, read once by the router.
LifetimeTimeouts lifetime_timeouts_from_env();

// A shared handle: copies share one record (one copy lives in the request's extensions).
class LogicalRequestLifetime {
 public:
  using TimePoint = LifetimeClock::time_point;
  using Subscriber = runtime::Watch<TimePoint>::Subscriber;

  // The deadline in force now.
  TimePoint deadline() const;
  // Creation time plus the stream timeout; fixed.
  TimePoint stream_deadline() const;
  // Wakes on every replacement of the deadline; has seen the current one.
  Subscriber subscribe() const;

  struct State;  // defined with the functions below

 private:
  explicit LogicalRequestLifetime(std::shared_ptr<State> state) : state_(std::move(state)) {}
  friend LogicalRequestLifetime new_request_lifetime(boost::asio::any_io_executor, std::string_view,
                                                     std::chrono::nanoseconds, std::chrono::nanoseconds);
  friend bool lifetime_expired(const LogicalRequestLifetime&, bool);
  friend boost::asio::awaitable<std::optional<server::Response>> run_within_lifetime(
      LogicalRequestLifetime, boost::asio::awaitable<server::Response>);
  friend class InlineLifetimeRace;
  std::shared_ptr<State> state_;
};

// `ex` serves only subscribers whose wait has no executor of its own. A timeout whose sum with now does not fit
// the clock falls back to its default.
LogicalRequestLifetime new_request_lifetime(boost::asio::any_io_executor ex, std::string_view path,
                                            std::chrono::nanoseconds unary_timeout,
                                            std::chrono::nanoseconds stream_timeout);

// True when now is at or past the deadline in force. Changes nothing.
bool lifetime_has_expired(const LogicalRequestLifetime& lifetime);

// The check handlers make before they start work. With `use_stream_deadline` a lifetime that has not expired
// switches to the stream deadline (waking every subscriber); an expired one is never extended.
bool lifetime_expired(const LogicalRequestLifetime& lifetime, bool use_stream_deadline);

// Completes once now reaches the deadline in force, following every switch of it. Cancellable.
boost::asio::awaitable<void> lifetime_wait_expired(LogicalRequestLifetime lifetime);

// Runs `work` against the lifetime: its answer, or nothing when the deadline in force (followed through every
// switch) came first, in which case `work` has been cancelled and has ended. The expiry is looked at first at every
// wake-up, and a lifetime already over never starts `work`. `work` runs on a strand of the caller's executor;
// cancelling this wait cancels `work` and waits for it to end.
boost::asio::awaitable<std::optional<server::Response>> run_within_lifetime(LogicalRequestLifetime lifetime,
                                                                           boost::asio::awaitable<server::Response> work);

// Whether run_within_lifetime_inline races work awaited on `ex` without a task of its own: on the shard thread
// that `ex` runs, where the lifetime's deadline waits in the shard's queue.
bool lifetime_races_inline(const boost::asio::any_io_executor& ex);

// The parts of run_within_lifetime_inline, for a caller that awaits the work in its own frame: arm() before the
// work starts (false: the deadline has passed, so it must not start), end() once it has ended, however it ended;
// when fired(), the deadline came, the work was cancelled for it and what it gave does not count, and the caller
// resets its cancellation state before it waits again. Used on the shard thread of `ex` only.
class InlineLifetimeRace {
 public:
  InlineLifetimeRace(const LogicalRequestLifetime& lifetime, const boost::asio::any_io_executor& ex,
                     boost::asio::cancellation_signal& interrupt);
  InlineLifetimeRace(InlineLifetimeRace&&) noexcept = default;
  InlineLifetimeRace& operator=(InlineLifetimeRace&&) noexcept = default;
  ~InlineLifetimeRace();

  bool arm();
  void end();
  bool fired() const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The same race as run_within_lifetime, with `work` awaited in the caller's own coroutine thread instead of a task
// of its own: the expiry ends it by emitting `interrupt`, the signal whose slot that thread takes its cancellation
// from (a service call's, see server::ConnectionInfo::call_cancel), and the thread then takes waits again. The
// caller's cancellation reaches `work` as it reaches the caller. Needs lifetime_races_inline of the caller's executor.
boost::asio::awaitable<std::optional<server::Response>> run_within_lifetime_inline(
    LogicalRequestLifetime lifetime, boost::asio::awaitable<server::Response> work,
    boost::asio::cancellation_signal& interrupt);

// The complete 504 answer for a request on `path`, in the path's client dialect.
server::Response lifetime_exceeded_response(std::string_view path);

// The one SSE event that ends a stream cut at its deadline, in the path's client dialect.
std::string lifetime_expiry_event(std::string_view path);

}  // namespace corvane::proxy
