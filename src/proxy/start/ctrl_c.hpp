#pragma once
// Plain mode's stop on Ctrl-C: the server runs on a task of its own while the main task waits for the first of
// its end and an interrupt (SIGINT, or SIGTERM, which a service manager sends).
#include <expected>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

#include "runtime/stop_signal.hpp"

namespace corvane::proxy::start {

inline constexpr std::string_view kDrainingMessage = "shutdown signal received; draining in-flight requests...";

using ServeResult = std::expected<void, std::string>;

// A server spawned on its own task; whoever holds it can wait for its end as often as needed.
class ServerRun {
 public:
  explicit ServerRun(boost::asio::any_io_executor ex) : done_(std::move(ex)) {}

  // Starts `server` on `ex`. Something it throws ends it with the exception's text as its error.
  static std::shared_ptr<ServerRun> spawn(boost::asio::any_io_executor ex,
                                          boost::asio::awaitable<ServeResult> server);

  boost::asio::awaitable<void> wait() { return done_.wait(); }
  bool finished() const noexcept { return done_.triggered(); }
  // Meaningful once finished.
  const ServeResult& result() const { return result_; }

 private:
  runtime::StopSignal done_;
  ServeResult result_;
};

// The interrupt handler, installed at construction so that an interrupt that comes before anyone waits is kept
// for the wait; released by shutdown_on_ctrl_c (or at destruction), after which the system's default applies.
class InterruptWatch {
 public:
  explicit InterruptWatch(boost::asio::any_io_executor ex);
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  bool installed() const noexcept { return installed_; }
  boost::asio::awaitable<void> next();
  void release();

 private:
  boost::asio::signal_set signals_;
  bool installed_ = false;
};

enum class CtrlCOutcome { ServerEnded, Interrupted };

// Waits for the first of the server's end and an interrupt, polling the two in random order. On an interrupt,
// or when the handler could not be installed, writes kDrainingMessage and a line end on `err`. Either way the
// handler is released before returning, so a second interrupt gets the system's default: the process ends.
boost::asio::awaitable<CtrlCOutcome> shutdown_on_ctrl_c(ServerRun& server, InterruptWatch& interrupts,
                                                        std::ostream& err);

}  // namespace corvane::proxy::start
