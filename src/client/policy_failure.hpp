#pragma once
// How an attempt's policy bookkeeping failed, and the shared cell that carries such a failure from the task that
// met it (the stream relay) to whoever ends the attempt (a fold, a stream consumer). When both a stream error and
// a policy failure are known, the policy failure is the one reported.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "gateway/gateway_error.hpp"

namespace corvane::client {

// 0: the policy did not answer in time; 1: it refused an observation.
enum class PolicyFailure : std::uint8_t { CoordinatorUnavailable = 0, ObservationFailed = 1 };

// At most one failure; the lock is held only for a copy.
class PolicyFailureCell {
 public:
  // Replaces whatever the cell held.
  void set(PolicyFailure failure) {
    const std::lock_guard lock(mutex_);
    failure_ = failure;
  }
  // The failure, leaving the cell empty, so a second reader sees nothing.
  std::optional<PolicyFailure> take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(failure_, std::nullopt);
  }
  std::optional<PolicyFailure> peek() const {
    const std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<PolicyFailure> failure_;
};

using PolicyFailureSlot = std::shared_ptr<PolicyFailureCell>;

inline PolicyFailureSlot policy_failure_cell_new() { return std::make_shared<PolicyFailureCell>(); }

// Why a streamed answer could not be had: the stream's own error or the policy failure recorded meanwhile.
using StreamFailure = std::variant<gateway::GatewayError, PolicyFailure>;

// The policy failure the slot holds, emptying it, or else `error`.
inline StreamFailure stream_failure_from(PolicyFailureCell& slot, gateway::GatewayError error) {
  if (const auto failure = slot.take()) return *failure;
  return error;
}

}  // namespace corvane::client
