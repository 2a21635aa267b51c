#include "runtime/runtime.hpp"

#include "runtime/background.hpp"

#include <algorithm>
#include <cstdio>

#include <boost/system/system_error.hpp>

namespace corvane::runtime {

Runtime::Runtime() = default;

std::expected<std::unique_ptr<Runtime>, std::error_code> Runtime::create(unsigned threads,
                                                                        unsigned blocking_threads) {
  std::unique_ptr<Runtime> runtime(new Runtime());
  if (std::error_code ec = runtime->start(threads, blocking_threads)) return std::unexpected(ec);
  return runtime;
}

std::error_code Runtime::start(unsigned threads, unsigned blocking_threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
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
  } catch (const std::system_error& e) {
    return e.code();
  } catch (const boost::system::system_error& e) {
    return std::error_code(e.code().value(), std::generic_category());
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
  return {};
}

void Runtime::worker() {
  for (;;) {
    try {
      io_.run();
      return;
    } catch (const std::exception& e) {
      // A handler let an exception escape: report it and keep serving the other tasks.
      std::fprintf(stderr, "runtime worker: unhandled exception: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "runtime worker: unhandled exception\n");
    }
  }
}

void Runtime::stop() {
  work_.reset();
  io_.stop();
}

Runtime::~Runtime() {
  if (current_) {
    (void)finish_background(kBackgroundExitBound);
    detail::clear_background_runtime(this);
  }
  stop();
  for (auto& t : threads_) {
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
}

}  // namespace corvane::runtime
