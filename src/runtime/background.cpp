#include "runtime/background.hpp"

#include <condition_variable>
#include <mutex>

#include <boost/asio/post.hpp>

#include "runtime/runtime.hpp"

namespace corvane::runtime {
namespace {

struct Registry {
  std::mutex mutex;
  std::condition_variable ended;
  Runtime* runtime = nullptr;
  int running = 0;
  std::atomic<bool> stop{false};
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: jobs may still touch it while the process exits
  return *r;
}

}  // namespace

bool spawn_background(std::function<void(const std::atomic<bool>& stop)> job) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.runtime == nullptr || r.stop.load()) return false;
  ++r.running;
  try {
    boost::asio::post(r.runtime->blocking_pool(), [job = std::move(job), &r]() mutable {
      try {
        job(r.stop);
      } catch (...) {
        // A job reports its own outcome; nothing may escape into the pool.
      }
      std::lock_guard done(r.mutex);
      --r.running;
      r.ended.notify_all();
    });
  } catch (...) {
    --r.running;
    return false;
  }
  return true;
}

bool finish_background(std::chrono::milliseconds bound) {
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  r.stop = true;
  return r.ended.wait_for(lock, bound, [&] { return r.running == 0; });
}

void Runtime::make_current() {
  current_ = true;
  detail::set_background_runtime(this);
}

namespace detail {

void set_background_runtime(Runtime* runtime) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.runtime = runtime;
  r.stop = false;  // a new runtime takes jobs again (tests make one current after another)
}

void clear_background_runtime(Runtime* runtime) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.runtime == runtime) r.runtime = nullptr;
}

}  // namespace detail
}  // namespace corvane::runtime
