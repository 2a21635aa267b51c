#pragma once
// A runtime and a receipt store for the tests of the wire's permits, jobs and rendered answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "receipts/receipts.hpp"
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

// The receipt of `kind` filed under `identity` in `scope`, if any; a failed lookup throws.
inline std::optional<nlohmann::json> stored_receipt(const receipts::DefaultReceiptStore& store, std::string_view scope,
                                                    std::string_view kind, const nlohmann::json& identity) {
  auto loaded = receipts::load_receipt(*store.state, scope, kind, identity);
  if (!loaded) throw std::runtime_error("receipt lookup failed");
  return *loaded;
}

// How many receipts the store in `dir` has set aside as retained.
inline std::size_t retained_receipt_files(const std::filesystem::path& dir) {
  const auto retained = receipts::retained_receipts_dir(dir);
  if (!std::filesystem::exists(retained)) return 0;
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(retained)) {
    if (entry.path().filename().string().front() != '.') ++count;
  }
  return count;
}

// A rendered body, or a throw naming why it failed.
inline nlohmann::json rendered_or_throw(std::expected<nlohmann::json, std::string> body) {
  if (!body) throw std::runtime_error("render failed: " + body.error());
  return std::move(*body);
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

// Holds `threads` threads of the runtime's blocking pool until released (or destroyed), so that a job posted
// meanwhile waits in the pool's queue.
class BlockedPool {
 public:
  BlockedPool(runtime::Runtime& rt, int threads) : released_(release_.get_future().share()) {
    auto blocked = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < threads; ++i) {
      boost::asio::post(rt.blocking_pool(), [blocked, released = released_] {
        ++*blocked;
        released.wait();
      });
    }
    rt.block_on(until([&] { return blocked->load() == threads; }));
  }
  BlockedPool(const BlockedPool&) = delete;
  BlockedPool& operator=(const BlockedPool&) = delete;
  ~BlockedPool() { release(); }

  void release() {
    if (done_) return;
    done_ = true;
    release_.set_value();
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_;
  bool done_ = false;
};

}  // namespace corvane::proxy::wire::test
