#pragma once
// A counting semaphore for coroutines. Waiters are served in arrival order; a waiter that is cancelled leaves the
// queue without taking a permit, and a permit granted to a waiter cancelled at that very moment passes on to the
// next waiter (or back to the count). Permits keep the semaphore's state alive, so they may outlive the semaphore.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

namespace corvane::runtime {

namespace detail {
struct SemaphoreState;
}

// One permit; given back when destroyed or released. Move-only.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept = default;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit();

  // Gives the permit back now.
  void release();
  // Drops the permit without giving it back: the semaphore has one permit less for good.
  void forget() noexcept;
  bool holds() const noexcept { return state_ != nullptr; }

 private:
  friend class AsyncSemaphore;
  explicit SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state) noexcept : state_(std::move(state)) {}
  std::shared_ptr<detail::SemaphoreState> state_;
};

class AsyncSemaphore {
 public:
  // `ex` is used only for waiters whose completion has no executor of its own.
  AsyncSemaphore(boost::asio::any_io_executor ex, std::size_t permits);
  AsyncSemaphore(AsyncSemaphore&&) noexcept = default;
  AsyncSemaphore& operator=(AsyncSemaphore&&) noexcept = default;
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;
  ~AsyncSemaphore();

  // Waits for a permit; nothing only once the semaphore is closed. A cancelled wait throws operation_aborted.
  boost::asio::awaitable<std::optional<SemaphorePermit>> acquire();

  // Like acquire() for at most `d`. A free permit is always taken, also when `d` is zero or negative; a `d` whose
  // deadline lies beyond the clock's range waits without a deadline. Nothing on timeout or close.
  boost::asio::awaitable<std::optional<SemaphorePermit>> acquire_for(std::chrono::steady_clock::duration d);

  // A permit if one is free and nobody is queued before us (FIFO); nothing otherwise or once closed.
  std::optional<SemaphorePermit> try_acquire();

  std::size_t available() const;
  // How many acquisitions are parked.
  std::size_t waiting() const;
  void add_permits(std::size_t n);

  // Wakes every waiter with nothing; later acquisitions fail. Permits still out may be given back.
  void close();
  bool is_closed() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace corvane::runtime
