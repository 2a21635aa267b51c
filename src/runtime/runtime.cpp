#include "runtime/runtime.hpp"

#include "runtime/background.hpp"

#include <boost/asio/strand.hpp>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include <boost/system/system_error.hpp>

namespace corvane::runtime {
namespace {

thread_local ShardSlot tl_shard;
thread_local const Runtime* tl_shard_runtime = nullptr;

// The live runtimes with shards, for the executor lookups below (made per connection or client, not per request).
struct LiveRuntimes {
  std::mutex mutex;
  std::vector<Runtime*> runtimes;
  std::atomic<std::size_t> next_shard{0};
};
LiveRuntimes& live_runtimes() {
  static auto* live = new LiveRuntimes();  // outlives every runtime, static ones included
  return *live;
}

void run_loop(boost::asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      // A handler let an exception escape: report it and keep serving the other tasks.
      std::fprintf(stderr, "runtime worker: unhandled exception: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "runtime worker: unhandled exception\n");
    }
  }
}

}  // namespace

unsigned usable_cpu_count() noexcept {
  // The CPUs this process may run on, not the machine's: a process pinned to a few CPUs that starts a thread per
  // machine CPU gets threads that wait for each other in the run queue, which shows as latency under load.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

Runtime::Runtime() = default;

bool Runtime::in_runtime_thread() const noexcept {
  return tl_shard_runtime == this || const_cast<Context&>(io_).get_executor().running_in_this_thread();
}

ShardSlot this_thread_shard() noexcept { return tl_shard; }

boost::asio::any_io_executor serial_executor(const boost::asio::any_io_executor& ex) {
  if (ex.target<boost::asio::strand<boost::asio::any_io_executor>>() != nullptr ||
      ex.target<boost::asio::strand<boost::asio::io_context::executor_type>>() != nullptr) {
    return ex;
  }
  // Only a shard's own thread can tell its context for sure; elsewhere a strand is the safe answer.
  if (tl_shard.context != nullptr && &ex.context() == tl_shard.context) return ex;
  return boost::asio::make_strand(ex);
}

std::vector<boost::asio::any_io_executor> shard_executors_for(const boost::asio::any_io_executor& ex) {
  std::vector<boost::asio::any_io_executor> out;
  auto& live = live_runtimes();
  std::lock_guard lock(live.mutex);
  for (Runtime* r : live.runtimes) {
    if (&ex.context() != &r->io()) continue;
    for (std::size_t i = 0; i < r->shard_count(); ++i) out.push_back(r->shard_executor(i));
  }
  return out;
}

boost::asio::any_io_executor detached_executor(const boost::asio::any_io_executor& ex) {
  // The usual caller, a connection on its own shard, keeps its work without a look at the registry.
  if (tl_shard.context != nullptr && &ex.context() == tl_shard.context) return ex;
  auto& live = live_runtimes();
  std::lock_guard lock(live.mutex);
  for (Runtime* r : live.runtimes) {
    if (r->is_main_loop(ex.context())) return r->executor();
  }
  return ex;
}

boost::asio::any_io_executor connection_executor(const boost::asio::any_io_executor& home) {
  auto& live = live_runtimes();
  {
    std::lock_guard lock(live.mutex);
    for (Runtime* r : live.runtimes) {
      if (&home.context() != &r->io() || r->shard_count() == 0) continue;
      return r->shard_executor(live.next_shard.fetch_add(1, std::memory_order_relaxed) % r->shard_count());
    }
  }
  return boost::asio::make_strand(home);
}

std::expected<std::unique_ptr<Runtime>, std::error_code> Runtime::create(unsigned threads,
                                                                        unsigned blocking_threads) {
  std::unique_ptr<Runtime> runtime(new Runtime());
  if (std::error_code ec = runtime->start(threads, blocking_threads)) return std::unexpected(ec);
  return runtime;
}

std::error_code Runtime::start(unsigned threads, unsigned blocking_threads) {
  if (threads == 0) threads = usable_cpu_count();
  if (blocking_threads == 0) blocking_threads = std::clamp(threads * 2, 4u, 64u);
  try {
    // The pool starts without threads of its own and is served by ours: a pool whose constructor fails to start
    // a thread would wait for its other threads forever, and what it throws is not a std::system_error.
    pool_ = std::make_unique<boost::asio::thread_pool>(0);
    pool_threads_.reserve(blocking_threads);
    for (unsigned i = 0; i < blocking_threads; ++i) pool_threads_.emplace_back([pool = pool_.get()] { pool->attach(); });
    work_.emplace(io_.get_executor());
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { worker(); });
    shards_.reserve(threads);
    shard_work_.reserve(threads);
    shard_threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
      // One thread per shard: the hint lets the context skip the locking a shared queue needs.
      shards_.push_back(std::make_unique<Context>(1));
      shard_work_.push_back(boost::asio::make_work_guard(*shards_.back()));
    }
    for (unsigned i = 0; i < threads; ++i) {
      shard_threads_.emplace_back([this, i] {
        tl_shard = ShardSlot{shards_[i].get(), i};
        tl_shard_runtime = this;
        run_loop(*shards_[i]);
      });
    }
    auto& live = live_runtimes();
    std::lock_guard lock(live.mutex);
    live.runtimes.push_back(this);
  } catch (const std::system_error& e) {
    return e.code();
  } catch (const boost::system::system_error& e) {
    return std::error_code(e.code().value(), std::generic_category());
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
  return {};
}

void Runtime::worker() { run_loop(io_); }

void Runtime::stop() {
  work_.reset();
  io_.stop();
  shard_work_.clear();
  for (auto& shard : shards_) shard->stop();
}

Runtime::~Runtime() {
  {
    auto& live = live_runtimes();
    std::lock_guard lock(live.mutex);
    std::erase(live.runtimes, this);
  }
  if (current_) {
    (void)finish_background(kBackgroundExitBound);
    detail::clear_background_runtime(this);
  }
  stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  for (auto& t : shard_threads_) {
    if (t.joinable()) t.join();
  }
  if (pool_) {
    pool_->stop();
    for (auto& t : pool_threads_) {
      if (t.joinable()) t.join();
    }
    pool_->join();
    // Pool jobs not run yet hold handlers with work on io_: destroy them while io_ is still alive.
    pool_.reset();
  }
  destroy_pending_work();
}

void Runtime::destroy_pending_work() {
  // Tasks still parked (a relay waiting on its upstream, what the main task left behind) are destroyed while every
  // context they may hand work to still exists: the main loop first, whose tasks hold work on the others, then the
  // shards and the shared context. What their destruction hands to a context already done with is destroyed in a
  // second round, still before any context goes away.
  for (int round = 0; round < 2; ++round) {
    main_.destroy_pending();
    for (auto& shard : shards_) shard->destroy_pending();
    io_.destroy_pending();
  }
}

}  // namespace corvane::runtime
