#include "runtime/blocking_job.hpp"

#include <algorithm>

namespace corvane::runtime::detail {

void CallerWaits::add(std::weak_ptr<DroppableWait> wait) {
  std::lock_guard lock(mu_);
  if (waits_.size() >= sweep_at_) {
    std::erase_if(waits_, [](const std::weak_ptr<DroppableWait>& w) { return w.expired(); });
    sweep_at_ = std::max<std::size_t>(16, waits_.size() * 2);
  }
  waits_.push_back(std::move(wait));
}

void CallerWaits::shutdown() {
  std::vector<std::shared_ptr<DroppableWait>> live;
  {
    std::lock_guard lock(mu_);
    for (const auto& wait : waits_) {
      if (auto held = wait.lock()) live.push_back(std::move(held));
    }
    waits_.clear();
  }
  // Outside the lock: dropping destroys the callers, and what they hold runs its destructors.
  for (const auto& wait : live) wait->drop();
}

}  // namespace corvane::runtime::detail
