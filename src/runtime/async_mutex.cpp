#include "runtime/async_mutex.hpp"

#include <boost/asio/system_executor.hpp>

namespace corvane::runtime {

AsyncMutex::AsyncMutex(boost::asio::any_io_executor ex) : sem_(std::move(ex), 1) {}

AsyncMutex::AsyncMutex() : AsyncMutex(boost::asio::any_io_executor(boost::asio::system_executor())) {}

boost::asio::awaitable<AsyncMutexGuard> AsyncMutex::lock() {
  // The semaphore is never closed, so acquire() always yields a permit (or throws when cancelled).
  auto permit = co_await sem_.acquire();
  co_return AsyncMutexGuard(std::move(*permit));
}

std::optional<AsyncMutexGuard> AsyncMutex::try_lock() {
  auto permit = sem_.try_acquire();
  if (!permit) return std::nullopt;
  return AsyncMutexGuard(std::move(*permit));
}

}  // namespace corvane::runtime
