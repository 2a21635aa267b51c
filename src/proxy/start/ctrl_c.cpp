/*
 * Runs the server as a separate task and lets the main task wait for its end or an interrupt,
 * whichever is first. ServerRun stores the outcome and then fires a lasting signal; InterruptWatch
 * holds the signal registrations; shutdown_on_ctrl_c races the two, releases the registrations and
 * reports which side won. It does not stop the server itself: that is left to the caller.
 */
#include "proxy/start/ctrl_c.hpp"

#include <signal.h>

#include <exception>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/select.hpp"

// GCC 12 wrongly pairs the coroutine frame's operator delete with a different operator new when a frame is
// inlined into its caller.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::proxy::start {
namespace {

namespace asio = boost::asio;

bool coin_flip() {
  // One engine per thread, seeded on first use, so no lock is needed.
  thread_local std::minstd_rand engine{std::random_device{}()};
  return (engine() & 1U) != 0;
}

}  // namespace

std::shared_ptr<ServerRun> ServerRun::spawn(asio::any_io_executor ex, asio::awaitable<ServeResult> server) {
  auto run = std::make_shared<ServerRun>(ex);
  // The completion handler holds `run`, so the object outlives a caller that drops its pointer
  // early.
  asio::co_spawn(ex, std::move(server), [run](std::exception_ptr error, ServeResult result) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        result = std::unexpected(std::string(e.what()));
      } catch (...) {
        result = std::unexpected(std::string("unknown error"));
      }
    }
    // Stored before the trigger: a waiter may read the result as soon as it wakes.
    run->result_ = std::move(result);
    run->done_.trigger();
  });
  return run;
}

InterruptWatch::InterruptWatch(asio::any_io_executor ex) : signals_(std::move(ex)) {
  boost::system::error_code ec;
  signals_.add(SIGINT, ec);
  // Both signals must register; one failure leaves `installed_` false.
  if (!ec) signals_.add(SIGTERM, ec);
  installed_ = !ec;
}

asio::awaitable<void> InterruptWatch::next() { co_await signals_.async_wait(asio::use_awaitable); }

void InterruptWatch::release() {
  // Removing the last registration of a signal restores its default action.
  boost::system::error_code ec;
  signals_.clear(ec);
  installed_ = false;
}

asio::awaitable<CtrlCOutcome> shutdown_on_ctrl_c(ServerRun& server, InterruptWatch& interrupts, std::ostream& err) {
  bool interrupted = true;  // a handler that could not be installed counts as an interrupt
  if (interrupts.installed()) {
    // The order of the arguments decides what the index means: here 0 is the server's end and 1
    // the interrupt, in the other branch the reverse.
    if (coin_flip()) {
      auto ended = server.wait();
      auto signalled = interrupts.next();
      auto first = co_await runtime::first_of(std::move(ended), std::move(signalled));
      interrupted = first.index() == 1;
    } else {
      auto signalled = interrupts.next();
      auto ended = server.wait();
      auto first = co_await runtime::first_of(std::move(signalled), std::move(ended));
      interrupted = first.index() == 0;
    }
  }
  // Released before the message is written and before the caller starts draining, so a second
  // interrupt can end a drain that takes too long.
  interrupts.release();
  if (!interrupted) co_return CtrlCOutcome::ServerEnded;
  err << kDrainingMessage << '\n';
  err.flush();
  co_return CtrlCOutcome::Interrupted;
}

}  // namespace corvane::proxy::start
