/*
 * Serves time-dependent tests from a shared counter of nanoseconds, so waits and refills come out
 * exact without sleeping.
 */
#pragma once
// A clock that only moves when told to.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "dispatch/rate_limiter.hpp"

namespace corvane::test_support {

struct FakeClock {
  std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000'000);
  dispatch::MonoClock source() const {
    // The closure owns a share of the counter, so a limiter holding it sees later advances.
    return [ns = ns] { return dispatch::MonoTime(std::chrono::nanoseconds(ns->load())); };
  }
  dispatch::MonoTime now() const { return dispatch::MonoTime(std::chrono::nanoseconds(ns->load())); }
  void advance(std::chrono::nanoseconds d) const { ns->fetch_add(d.count()); }
};

}  // namespace corvane::test_support
