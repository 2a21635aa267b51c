#include "runtime/runtime.hpp"

#include <algorithm>
#include <cstdio>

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
    pool_ = std::make_unique<boost::asio::thread_pool>(blocking_threads);
    work_.emplace(io_.get_executor());
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { worker(); });
  } catch (const std::system_error& e) {
    return e.code();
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
  stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  if (pool_) {
    pool_->stop();
    pool_->join();
    // Pool jobs not run yet hold handlers with work on io_: destroy them while io_ is still alive.
    pool_.reset();
  }
}

}  // namespace corvane::runtime
