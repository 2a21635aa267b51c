#pragma once
// Hand-overs between tasks of one shard without a look at the sockets in between.
//
// Every step posted to an io_context costs, besides the step, a pass of its loop over the reactor (a system call)
// whenever other steps are queued. Two tasks of one shard that hand work to each other step by step (a relay and
// its consumer, taking turns over a channel of one item) paid that call on every step. A step posted here from the
// shard's own thread joins the shard's turn queue instead: one posted drain runs the queued steps in order, steps
// they queue included, up to a bound, and then lets the loop look at the sockets again.
//
// Steps still run later, never inside the call that queues them, and in the order they were queued. Steps queued
// from another thread, or for an executor that is not the calling shard's own context (a strand, say), are posted
// as usual.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <utility>

namespace corvane::runtime {

// Steps one drain runs before the loop gets its turn again.
inline constexpr std::size_t kTurnDrainSteps = 64;

// Runs `step` on `ex` after this call returns, as boost::asio::post does; through the turn queue when the caller runs
// on the shard `ex` names.
void post_turn(const boost::asio::any_io_executor& ex, boost::asio::any_completion_handler<void()> step);

// Awaited: gives the other steps queued on the awaiting coroutine's executor their turn, then goes on. Bind it to a
// named local before the co_await.
inline auto yield_turn() {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [](auto handler) {
        const boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
        post_turn(ex, boost::asio::any_completion_handler<void()>(std::move(handler)));
      },
      boost::asio::use_awaitable);
}

}  // namespace corvane::runtime
