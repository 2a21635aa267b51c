#pragma once
// A runtime and a receipt store for the tests of the wire's permits and jobs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "receipts/store.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "test_support/scoped_env.hpp"

namespace corvane::proxy::wire::test {

inline std::unique_ptr<runtime::Runtime> make_runtime(unsigned threads, unsigned blocking_threads) {
  auto rt = runtime::Runtime::create(threads, blocking_threads);
  if (!rt) throw std::runtime_error("runtime: " + rt.error().message());
  return std::move(*rt);
}

// The store the proxy builds, its folder in `dir`.
inline receipts::DefaultReceiptStore store_in(const std::filesystem::path& dir) {
  test_support::ScopedEnv env("CORVANE_REPLAY_RECEIPTS_DIR", dir.string());
  return receipts::receipt_store_from_env();
}

struct PermitCounts {
  std::size_t run, request_run, request_admission, render_admission;
  bool operator==(const PermitCounts&) const = default;
};

inline PermitCounts available(const receipts::DefaultReceiptStore& store) {
  return {store.run_permits->available(), store.request_run_permits->available(),
          store.request_admission_permits->available(), store.render_admission_permits->available()};
}

inline std::ostream& operator<<(std::ostream& os, const PermitCounts& c) {
  return os << "{run " << c.run << ", request run " << c.request_run << ", request admission "
            << c.request_admission << ", render admission " << c.render_admission << "}";
}

inline constexpr PermitCounts kAllFree{2, 1, 8, 4};

// Waits written as the semaphores take them, so that no conversion happens inside a co_await.
using Wait = std::chrono::steady_clock::duration;
inline constexpr Wait kLong = std::chrono::hours(1);
inline constexpr Wait kPause = std::chrono::milliseconds(1);

// Yields until `pred` holds (20 s at most), to order steps between coroutines and threads.
template <class Pred>
boost::asio::awaitable<void> until(Pred pred) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const std::chrono::steady_clock::duration pause = std::chrono::microseconds(200);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "condition never held";
      throw std::runtime_error("condition never held");
    }
    co_await runtime::sleep_for(pause);
  }
}

}  // namespace corvane::proxy::wire::test
