#pragma once
// A mutex for coroutines that may be held across a co_await (a std::mutex must never be). Lockers are served in
// arrival order; a cancelled lock() leaves the queue without holding the lock.
#include "runtime/async_semaphore.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <optional>

namespace corvane::runtime {

// Holds the lock until destroyed or unlock()ed. Move-only.
class AsyncMutexGuard {
 public:
  AsyncMutexGuard(AsyncMutexGuard&&) noexcept = default;
  AsyncMutexGuard& operator=(AsyncMutexGuard&&) noexcept = default;
  void unlock() { permit_.release(); }
  bool owns_lock() const noexcept { return permit_.holds(); }

 private:
  friend class AsyncMutex;
  explicit AsyncMutexGuard(SemaphorePermit permit) noexcept : permit_(std::move(permit)) {}
  SemaphorePermit permit_;
};

class AsyncMutex {
 public:
  // `ex` serves only lockers whose completion has no executor of its own.
  explicit AsyncMutex(boost::asio::any_io_executor ex);
  AsyncMutex();

  boost::asio::awaitable<AsyncMutexGuard> lock();
  std::optional<AsyncMutexGuard> try_lock();

 private:
  AsyncSemaphore sem_;
};

}  // namespace corvane::runtime
