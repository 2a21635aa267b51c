#pragma once
// Whether an execution context has been shut down, readable from any thread and after the context is gone. Work
// handed to a context after that would never run, and the context's memory may already be released: whoever may
// outlive a context (a response of the process-wide upstream client, say) asks before handing it anything.
#include <boost/asio/execution_context.hpp>

#include <atomic>
#include <memory>

namespace corvane::runtime {

class ContextLife {
 public:
  // Watches `context`; cheap to copy, and safe to keep beyond the context's own life.
  explicit ContextLife(boost::asio::execution_context& context);

  bool ended() const noexcept { return ended_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<const std::atomic<bool>> ended_;
};

}  // namespace corvane::runtime
