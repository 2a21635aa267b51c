#include "runtime/turn.hpp"

#include "runtime/serial.hpp"

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include <deque>
#include <memory>

namespace corvane::runtime {
namespace {

struct TurnBatch {
  std::deque<boost::asio::any_completion_handler<void()>> steps;
};

// The batch of this shard thread's posted or running drain. The drain owns it: a drain the context destroys unrun
// (at shutdown) takes its steps with it, in the order the runtime destroys pending work.
thread_local std::weak_ptr<TurnBatch> tl_batch;

using PlainExecutor = boost::asio::io_context::executor_type;
using TrackedExecutor = std::decay_t<decltype(boost::asio::prefer(
    std::declval<PlainExecutor>(), boost::asio::execution::outstanding_work.tracked))>;

bool on_own_shard(const boost::asio::any_io_executor& ex) {
  const boost::asio::io_context* shard = this_thread_shard().context;
  if (shard == nullptr) return false;
  if (const auto* plain = ex.target<PlainExecutor>()) return &plain->context() == shard;
  if (const auto* tracked = ex.target<TrackedExecutor>()) return &tracked->context() == shard;
  return false;
}

void schedule_drain(std::shared_ptr<TurnBatch> batch);

void drain(const std::shared_ptr<TurnBatch>& batch) {
  // What is left (past the bound, or behind a step that threw) goes on in a drain of its own.
  struct Rest {
    const std::shared_ptr<TurnBatch>& batch;
    ~Rest() {
      if (!batch->steps.empty()) {
        schedule_drain(batch);
      } else {
        tl_batch.reset();
      }
    }
  } rest{batch};
  for (std::size_t i = 0; i < kTurnDrainSteps && !batch->steps.empty(); ++i) {
    boost::asio::any_completion_handler<void()> step = std::move(batch->steps.front());
    batch->steps.pop_front();
    std::move(step)();
  }
}

void schedule_drain(std::shared_ptr<TurnBatch> batch) {
  boost::asio::post(this_thread_shard().context->get_executor(), [batch = std::move(batch)] { drain(batch); });
}

}  // namespace

void post_turn(const boost::asio::any_io_executor& ex, boost::asio::any_completion_handler<void()> step) {
  if (!on_own_shard(ex)) {
    boost::asio::post(ex, std::move(step));
    return;
  }
  if (auto batch = tl_batch.lock()) {
    batch->steps.push_back(std::move(step));
    return;
  }
  auto batch = std::make_shared<TurnBatch>();
  batch->steps.push_back(std::move(step));
  tl_batch = batch;
  schedule_drain(std::move(batch));
}

}  // namespace corvane::runtime
