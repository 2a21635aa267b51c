#pragma once
// A one-shot broadcast: once triggered it stays triggered, and every waiter, present or later, is released.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

namespace corvane::runtime {

namespace detail {
struct StopState;
}

class StopSignal {
 public:
  // `ex` serves only waiters whose completion has no executor of its own.
  explicit StopSignal(boost::asio::any_io_executor ex);
  StopSignal(StopSignal&&) noexcept = default;
  StopSignal& operator=(StopSignal&&) noexcept = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  ~StopSignal();

  void trigger();
  bool triggered() const noexcept;
  // Returns at once when already triggered; a cancelled wait throws operation_aborted.
  boost::asio::awaitable<void> wait();
  // Answers true once triggered, or false at once when cancelled: no exception either way. As the losing side of
  // first_of it ends without the cost of a throw; a caller that races it must read false as its own cancellation.
  boost::asio::awaitable<bool> wait_fired();

 private:
  template <class CompletionToken>
  auto async_wait(CompletionToken&& token);

  std::shared_ptr<detail::StopState> state_;
};

}  // namespace corvane::runtime
