#pragma once
// The frame every blocking job of the wire runs in (request conversions, answer renderings): receipt operations
// take a file lock and touch files, so the work runs on the blocking pool, bounded by a conversion permit that the
// job releases however it ends, and with the store's lock timeout as its thread's wait for the receipts lock.
//
// A caller that stops waiting leaves at once: its guard marks the job abandoned, a job that has not started yet
// skips its work, and one already running finishes with its outcome dropped.
#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "proxy/wire/conversion_permit.hpp"
#include "receipts/error.hpp"
#include "receipts/store.hpp"
#include "runtime/blocking_job.hpp"

namespace corvane::proxy::wire {

// No permit in time, or the receipts lock not obtained within the lock timeout.
struct JobBusy {
  bool operator==(const JobBusy&) const = default;
};

struct JobError {
  std::string text;
  bool operator==(const JobError&) const = default;
};

template <class T>
using JobOutcome = std::variant<T, JobError, JobBusy>;

// What a job's work returns: its value or an error text.
template <class T>
using JobWorkResult = std::expected<T, std::string>;

template <class F>
using JobValue = typename std::invoke_result_t<F&>::value_type;

// Held by the waiting caller. Destroyed while armed (the caller was dropped, or the job gave no outcome) it marks
// the job abandoned.
class AbandonGuard {
 public:
  explicit AbandonGuard(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  AbandonGuard(AbandonGuard&&) noexcept = default;
  AbandonGuard& operator=(AbandonGuard&&) = delete;
  AbandonGuard(const AbandonGuard&) = delete;
  AbandonGuard& operator=(const AbandonGuard&) = delete;
  ~AbandonGuard() {
    if (flag_) flag_->store(true, std::memory_order_release);
  }

  void disarm() noexcept { flag_.reset(); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// One job on its pool thread. An abandoned job drops `work` unrun. Otherwise the work runs with `lock_timeout` as
// the thread's receipts lock wait (the previous wait comes back on every exit); the store's busy text becomes
// JobBusy and other texts stay errors. The permit is given back before the outcome leaves, also when the work
// throws (the exception passes on).
template <class F>
JobOutcome<JobValue<F>> run_job_frame(const std::atomic<bool>& abandoned, ConversionPermit permit,
                                      std::chrono::milliseconds lock_timeout, F work) {
  ConversionPermit held = std::move(permit);
  if (abandoned.load(std::memory_order_acquire)) {
    {
      [[maybe_unused]] F dropped = std::move(work);  // the captured input goes before the permit
    }
    held.release();
    return JobBusy{};
  }
  JobWorkResult<JobValue<F>> result = receipts::with_receipt_lock_timeout(lock_timeout, [&work] { return work(); });
  held.release();
  if (result) return std::move(*result);
  if (result.error() == receipts::kReceiptsBusy) return JobBusy{};
  return JobError{std::move(result.error())};
}

// Spawns `work` on `pool` under `permit` and waits for its outcome; nothing when the job ended without one (its
// work threw). A cancelled wait throws operation_aborted at once and leaves the job to end on its own.
template <class F>
boost::asio::awaitable<std::optional<JobOutcome<JobValue<F>>>> run_wire_job(boost::asio::thread_pool& pool,
                                                                            ConversionPermit permit,
                                                                            std::chrono::milliseconds lock_timeout,
                                                                            F work) {
  using Outcome = JobOutcome<JobValue<F>>;
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  AbandonGuard guard(abandoned);
  auto job = [abandoned, permit = std::move(permit), lock_timeout,
              work = std::move(work)]() mutable -> std::optional<Outcome> {
    try {
      return run_job_frame(*abandoned, std::move(permit), lock_timeout, std::move(work));
    } catch (...) {
      return std::nullopt;
    }
  };
  std::optional<Outcome> outcome = co_await runtime::spawn_blocking_cancellable(pool, std::move(job));
  if (outcome) guard.disarm();
  co_return outcome;
}

}  // namespace corvane::proxy::wire
