#pragma once
// The process's asynchronous runtime: one io_context served by a set of worker threads, a set of connection shards
// (single-threaded contexts, one per I/O thread) and a separate pool for blocking work (file I/O of the stores,
// heavy translations) so that it never stalls the I/O threads.
//
// A served connection lives on one shard, and so does everything it starts that asks for its executor (its
// upstream transfers included): a request then runs start to end on one thread, with no hand-over between threads.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <exception>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <utility>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "runtime/serial.hpp"

namespace corvane::runtime {

// The result of an operation that yields nothing, where a value is needed (variants, optionals).
using Unit = std::monostate;

// How many CPUs this process may run on (its affinity mask; the machine's count when that cannot be read); at least 1.
unsigned usable_cpu_count() noexcept;

class Runtime {
 public:
  // `threads` I/O threads (0 = one per CPU this process may run on) and `blocking_threads` pool threads (0 = twice that, within 4..64).
  // Failure to start a thread returns the OS error; nothing is left running then.
  static std::expected<std::unique_ptr<Runtime>, std::error_code> create(unsigned threads = 0,
                                                                         unsigned blocking_threads = 0);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops and joins the I/O threads, then the blocking pool, then destroys the work still pending on its contexts
  // while all of them exist.
  ~Runtime();

  boost::asio::io_context& io() noexcept { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  boost::asio::thread_pool& blocking_pool() noexcept { return *pool_; }
  unsigned thread_count() const noexcept { return static_cast<unsigned>(threads_.size()); }
  std::size_t shard_count() const noexcept { return shards_.size(); }
  boost::asio::any_io_executor shard_executor(std::size_t i) { return shards_.at(i)->get_executor(); }

  // True on one of this runtime's I/O or shard threads.
  bool in_runtime_thread() const noexcept;

  // Runs `task` on the runtime and waits for it; rethrows what it threw. Must be called from a thread that is not
  // one of the runtime's own (that would wait on itself): such a call throws std::logic_error.
  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    if (in_runtime_thread()) throw std::logic_error("block_on called from a runtime thread");
    std::future<T> done = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    return done.get();
  }

  // Runs `task` on the calling thread until it completes and returns its result (or rethrows). What the task
  // blocks on (console reads, a synchronous refresh) holds that thread, never one of the runtime's; work it
  // starts on executor() runs on the runtime's threads meanwhile. Must not be called from a runtime thread (that
  // throws std::logic_error); handlers still bound to the calling thread's context when the task ends are
  // destroyed with the runtime.
  template <class T>
  T run_on_this_thread(boost::asio::awaitable<T> task) {
    if (in_runtime_thread()) throw std::logic_error("run_on_this_thread called from a runtime thread");
    std::promise<T> promise;
    std::future<T> done = promise.get_future();
    main_.restart();
    boost::asio::co_spawn(main_, std::move(task), [this, &promise](std::exception_ptr error, auto... value) {
      if (error) {
        promise.set_exception(error);
      } else {
        promise.set_value(std::move(value)...);
      }
      main_.stop();
    });
    main_.run();
    return done.get();
  }

  // Makes this the runtime whose blocking pool runs background jobs (runtime/background.hpp). Its destruction
  // first asks those jobs to stop and waits for them within a bound.
  void make_current();

  // Stops the I/O threads' loops; pending work is abandoned when the runtime is destroyed.
  void stop();

  // True for the context that run_on_this_thread serves.
  bool is_main_loop(const boost::asio::execution_context& context) const noexcept { return &context == &main_; }

 private:
  // An io_context whose pending work can be destroyed before the context itself.
  class Context : public boost::asio::io_context {
   public:
    using boost::asio::io_context::io_context;
    void destroy_pending() { shutdown(); }
  };

  Runtime();
  void destroy_pending_work();
  std::error_code start(unsigned threads, unsigned blocking_threads);
  void worker();

  // Served by the thread in run_on_this_thread; declared first so it is destroyed last, after every thread that
  // could post to it has been joined.
  Context main_{1};
  Context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::unique_ptr<boost::asio::thread_pool> pool_;
  std::vector<std::thread> pool_threads_;
  // Declared after io_, so destroyed before it: what a shard still holds may refer to io_, never the reverse.
  std::vector<std::unique_ptr<Context>> shards_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> shard_work_;
  std::vector<std::thread> shard_threads_;
  bool current_ = false;
};

// The shard executors of the live runtime whose I/O executor is `ex`; empty for any other executor.
std::vector<boost::asio::any_io_executor> shard_executors_for(const boost::asio::any_io_executor& ex);

// Where detached work started from `ex` runs (a stream relay, say): `ex` itself, unless it is a live runtime's main
// loop, whose one thread stands still while the main task blocks on the console; such work goes to that runtime's
// I/O threads instead, so that it goes on, and notices a stop, while the main task waits.
boost::asio::any_io_executor detached_executor(const boost::asio::any_io_executor& ex);

// The executor for a connection accepted on `home`: the next shard in turn when `home` is a runtime's I/O
// executor, otherwise a strand of `home`. Either way the connection's work never runs on two threads at once.
boost::asio::any_io_executor connection_executor(const boost::asio::any_io_executor& home);

namespace detail {
template <class T>
using BlockingResult = std::conditional_t<std::is_void_v<T>, Unit, T>;

// Runs a blocking job's body, keeping its result or what it threw, to be handed back on the caller's executor.
template <class F>
std::pair<std::exception_ptr, std::optional<BlockingResult<std::invoke_result_t<F>>>> run_capturing(F& fn) {
  std::pair<std::exception_ptr, std::optional<BlockingResult<std::invoke_result_t<F>>>> out;
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      fn();
      out.second.emplace();
    } else {
      out.second.emplace(fn());
    }
  } catch (...) {
    out.first = std::current_exception();
  }
  return out;
}
}  // namespace detail

// Runs `f` on `pool` and resumes the awaiting coroutine on its own executor with f's result (or rethrows what f
// threw). The job is not cancellable: once started it runs to its end and the caller waits for it.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> spawn_blocking(boost::asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F>;
  using Stored = detail::BlockingResult<R>;
  auto initiation = [&pool](auto handler, F fn) {
    auto home = boost::asio::get_associated_executor(handler);
    auto work = boost::asio::make_work_guard(home);
    boost::asio::post(pool, [handler = std::move(handler), fn = std::move(fn), work = std::move(work)]() mutable {
      auto [error, result] = detail::run_capturing(fn);
      auto back = work.get_executor();
      boost::asio::post(back, [handler = std::move(handler), error, result = std::move(result),
                               work = std::move(work)]() mutable {
        std::move(handler)(error, std::move(result));
      });
    });
  };
  std::optional<Stored> out =
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                           void(std::exception_ptr, std::optional<Stored>)>(
          std::move(initiation), boost::asio::use_awaitable, std::move(f));
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

}  // namespace corvane::runtime
