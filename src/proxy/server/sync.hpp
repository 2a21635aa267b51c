#pragma once
// Stand-ins for the runtime's semaphore, stop signal and sleep, until those land: only what the server needs.
// Waits are not cancellable; the server ends them by closing the semaphore or triggering the signal.
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace corvane::proxy::server::sync {

namespace detail {
struct SemaphoreState;
struct SignalState;
}  // namespace detail

class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&&) noexcept = default;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  ~SemaphorePermit();
  void release();
  bool holds() const { return state_ != nullptr; }

 private:
  friend class AsyncSemaphore;
  explicit SemaphorePermit(std::shared_ptr<detail::SemaphoreState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::SemaphoreState> state_;
};

class AsyncSemaphore {
 public:
  AsyncSemaphore(boost::asio::any_io_executor ex, std::uint64_t permits);
  // Nothing once closed.
  boost::asio::awaitable<std::optional<SemaphorePermit>> acquire();
  std::optional<SemaphorePermit> try_acquire();
  std::uint64_t available() const;
  void close();

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

class StopSignal {
 public:
  explicit StopSignal(boost::asio::any_io_executor ex);
  void trigger();
  bool triggered() const;
  // Returns at once when triggered.
  boost::asio::awaitable<void> wait();

 private:
  std::shared_ptr<detail::SignalState> state_;
};

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace corvane::proxy::server::sync
