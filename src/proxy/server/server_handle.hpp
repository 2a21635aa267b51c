#pragma once
// The handle of one running server: graceful and hard shutdown signals, the drain deadline, and the live
// connections (counted, and told about shutdown).
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/stop_signal.hpp"

namespace corvane::proxy::server {

// What the server can ask of a live connection. Both are safe to call from any thread.
class ConnectionControl {
 public:
  virtual ~ConnectionControl() = default;
  // HTTP/1.1: take no further request, finish the one in progress, close at once when idle.
  virtual void shutdown_gracefully() = 0;
  // Close now, mid-response if need be.
  virtual void drop() = 0;
};

class ServerHandle {
 public:
  explicit ServerHandle(boost::asio::any_io_executor ex);
  static std::shared_ptr<ServerHandle> create(boost::asio::any_io_executor ex) {
    return std::make_shared<ServerHandle>(std::move(ex));
  }

  // Stores the drain deadline (none: wait for every connection), then sends the graceful signal. Later calls
  // change nothing.
  void request_graceful_shutdown(std::optional<std::chrono::milliseconds> drain_deadline = std::nullopt);
  // Sends the hard signal: every connection is dropped at once.
  void request_hard_shutdown();

  bool graceful_requested() const { return graceful_.triggered(); }
  bool hard_requested() const { return hard_.triggered(); }
  boost::asio::awaitable<void> wait_graceful() { return graceful_.wait(); }
  boost::asio::awaitable<void> wait_hard() { return hard_.wait(); }
  std::optional<std::chrono::milliseconds> drain_deadline() const;
  std::size_t connection_count() const;

  // Connection bookkeeping of the serving loops. A connection added after a shutdown signal is told at once.
  std::uint64_t add_connection(std::weak_ptr<ConnectionControl> connection);
  void remove_connection(std::uint64_t id);
  // No connection is added after this; wait_all_closed() returns once the count is zero.
  void stop_accepting();
  boost::asio::awaitable<void> wait_all_closed() { return all_closed_.wait(); }

 private:
  void notify_all(bool hard);

  runtime::StopSignal graceful_;
  runtime::StopSignal hard_;
  runtime::StopSignal all_closed_;
  mutable std::mutex mutex_;
  std::optional<std::chrono::milliseconds> drain_deadline_;
  bool graceful_sent_ = false;
  bool hard_sent_ = false;
  bool accepting_ = true;
  std::uint64_t next_id_ = 0;
  std::unordered_map<std::uint64_t, std::weak_ptr<ConnectionControl>> connections_;
};

}  // namespace corvane::proxy::server
