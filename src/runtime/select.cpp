/*
 * Turns durations into steady-clock deadlines that cannot overflow, and waits for them on a timer
 * bound to the awaiting coroutine's executor.
 */
#include "runtime/select.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

namespace corvane::runtime {

bool deadline_in_range(std::chrono::steady_clock::duration d) noexcept {
  if (d <= std::chrono::steady_clock::duration::zero()) return true;
  const auto now = std::chrono::steady_clock::now();
  // Compares with the room left, since computing now + d could itself overflow.
  return d <= std::chrono::steady_clock::time_point::max() - now;
}

boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point t) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_at(t);
  // A cancelled wait throws operation_aborted from here.
  co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<bool> sleep_until_fired(std::chrono::steady_clock::time_point t) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_at(t);
  // as_tuple delivers the error code as a value, so cancellation yields false instead of a throw.
  auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !ec;
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::duration d) noexcept {
  const auto now = std::chrono::steady_clock::now();
  // The check reads the clock after `now`, so a `d` that passes it also fits here; -5s gives
  // `now`.
  return deadline_in_range(d) ? now + std::max(d, std::chrono::steady_clock::duration::zero())
                              : std::chrono::steady_clock::time_point::max();
}

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  // The coroutine body starts when awaited, so `d` counts from then.
  const auto deadline = deadline_after(d);
  co_await sleep_until(deadline);
}

}  // namespace corvane::runtime
