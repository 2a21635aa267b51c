/*
 * Checks that conversion permits bound how many jobs run at once and that further callers queue. A
 * permit combines an admission slot for its side with a running slot, and the request side also
 * takes the single request slot. PermitCounts lists the free running slots, request slots, request
 * admissions and render admissions, which are 2, 1, 8 and 4 when nothing is held. The tests fill
 * the slots, let a caller time out, be abandoned or meet a closed semaphore, and then check that
 * what it took has come back.
 */
#include "proxy/wire/conversion_permit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "proxy/wire/wire_job.hpp"
#include "test_support/temp_dir.hpp"
#include "wire_support.hpp"

namespace corvane::proxy::wire {
namespace CORVANE_UNITY_ID {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::available;
using test::kAllFree;
using test::PermitCounts;

// Acquires into `*out` and counts the acquisition done.
asio::awaitable<void> acquire_into(const receipts::DefaultReceiptStore* store, PermitSide side,
                                   std::chrono::steady_clock::duration wait, std::optional<ConversionPermit>* out,
                                   std::atomic<int>* done) {
  *out = co_await acquire_conversion_permit(*store, side, wait);
  // Counted after *out is written, so a test that sees the count can read the slot. A refusal
  // counts too, so the slots still need checking.
  ++*done;
}

// `admitted` acquisitions of `side` with a long wait: the first ones run, the rest wait for a running slot, and
// the side's admission is full. One more waits for admission instead of being refused: busy only at its deadline,
// and a waiter that goes away leaves at once; neither takes anything. With a long wait it gets through once the
// running ones are released, as every other waiter does in turn.
void admission_is_a_wait_queue(PermitSide side, int admitted, std::size_t running) {
  test_support::TempDir dir;
  const auto store = test::store_in(dir.path());
  auto rt = test::make_runtime(1, 1);
  rt->block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The extra last slot is for the caller started further down. The vector must not grow, since
    // running coroutines hold pointers into it.
    std::vector<std::optional<ConversionPermit>> got(static_cast<std::size_t>(admitted) + 1);
    std::atomic<int> done{0};
    for (std::size_t i = 0; i + 1 < got.size(); ++i) {
      asio::co_spawn(ex, acquire_into(&store, side, test::kLong, &got[i], &done), asio::detached);
    }
    // The queue forms in a different place on each side: of 8 requests, 1 runs and 7 wait for the
    // request slot; of 4 renders, 2 run and 2 wait for a running slot.
    const auto& waited_on = side == PermitSide::request ? *store.request_run_permits : *store.run_permits;
    const auto& admission =
        side == PermitSide::request ? *store.request_admission_permits : *store.render_admission_permits;
    const std::size_t waiters = static_cast<std::size_t>(admitted) - running;
    co_await test::until([&] { return done.load() == static_cast<int>(running) && waited_on.waiting() == waiters; });
    EXPECT_EQ(admission.available(), 0u);

    const auto deadline = 50ms;
    const auto started = std::chrono::steady_clock::now();
    std::optional<ConversionPermit> late = co_await acquire_conversion_permit(store, side, deadline);
    EXPECT_FALSE(late.has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - started, deadline);

    auto acquiring = acquire_conversion_permit(store, side, test::kLong);
    auto sleeping = runtime::sleep_for(deadline);
    // Index 1 means the sleep finished first, so the acquisition was abandoned while waiting for
    // admission. Its queue entry must be gone, or a freed slot could go to a caller that no longer
    // exists.
    auto first = co_await runtime::first_of(std::move(acquiring), std::move(sleeping));
    EXPECT_EQ(first.index(), 1u);
    EXPECT_EQ(admission.waiting(), 0u);
    EXPECT_EQ(waited_on.waiting(), waiters);

    asio::co_spawn(ex, acquire_into(&store, side, test::kLong, &got.back(), &done), asio::detached);
    co_await test::until([&] { return admission.waiting() == 1; });
    // Each pass releases the permits that have arrived, which lets further waiters through. Slots
    // from earlier passes are released again, so release must tolerate repeated calls.
    while (done.load() < admitted + 1) {
      for (auto& slot : got) {
        if (slot) slot->release();
      }
      co_await runtime::sleep_for(test::kPause);
    }
    for (auto& slot : got) {
      EXPECT_TRUE(slot.has_value());
      slot.reset();
    }
  }());
  EXPECT_EQ(available(store), kAllFree);
}

TEST(ConversionPermit, NinthRequestSideAdmissionWaits) { admission_is_a_wait_queue(PermitSide::request, 8, 1); }

TEST(ConversionPermit, FifthRenderSideAdmissionWaits) { admission_is_a_wait_queue(PermitSide::render, 4, 2); }

TEST(ConversionPermit, BusyAtTheDeadlineGivesBackWhatItTook) {
  test_support::TempDir dir;
  const auto store = test::store_in(dir.path());
  auto rt = test::make_runtime(1, 1);
  rt->block_on([&]() -> asio::awaitable<void> {
    const test::Wait wait = 30ms;
    std::optional<ConversionPermit> first = co_await acquire_conversion_permit(store, PermitSide::render, wait);
    std::optional<ConversionPermit> second = co_await acquire_conversion_permit(store, PermitSide::render, wait);
    EXPECT_TRUE(first && second);
    const PermitCounts before = available(store);
    EXPECT_EQ(before, (PermitCounts{0, 1, 8, 2}));

    // A third admitted job behind the two running ones.
    const auto started = std::chrono::steady_clock::now();
    // This job is admitted but finds no running slot. Its admission must go back at the deadline,
    // or the last count would read 1 instead of 2.
    std::optional<ConversionPermit> render = co_await acquire_conversion_permit(store, PermitSide::render, wait);
    EXPECT_FALSE(render.has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - started, wait);
    EXPECT_EQ(available(store), before);

    // The request side gets the single request slot, then times out on the running slots: the slot goes back.
    std::optional<ConversionPermit> request = co_await acquire_conversion_permit(store, PermitSide::request, wait);
    EXPECT_FALSE(request.has_value());
    EXPECT_EQ(available(store), before);
    EXPECT_EQ(store.run_permits->waiting(), 0u);
    EXPECT_EQ(store.request_run_permits->waiting(), 0u);

    first->release();
    EXPECT_EQ(available(store), (PermitCounts{1, 1, 8, 3}));
    request = co_await acquire_conversion_permit(store, PermitSide::request, wait);
    EXPECT_TRUE(request.has_value());
    // The request took the running slot that first gave up, the request slot and one of the 8
    // request admissions.
    EXPECT_EQ(available(store), (PermitCounts{0, 0, 7, 3}));
  }());
  // Leaving the coroutine destroys the permits still held; first was already released and must not
  // be counted back twice.
  EXPECT_EQ(available(store), kAllFree);
}

TEST(ConversionPermit, ClosedOrMissingSemaphoresAreBusy) {
  test_support::TempDir dir;
  auto rt = test::make_runtime(1, 1);
  {
    auto store = test::store_in(dir.path());
    store.run_permits->close();
    rt->block_on([&]() -> asio::awaitable<void> {
      std::optional<ConversionPermit> permit = co_await acquire_conversion_permit(store, PermitSide::render, test::kLong);
      EXPECT_FALSE(permit.has_value());
    }());
    // Admission is taken before the running slot, so all four being free shows that it was
    // returned after the closed semaphore was met.
    EXPECT_EQ(store.render_admission_permits->available(), 4u);
  }
  {
    receipts::DefaultReceiptStore bare;
    rt->block_on([&]() -> asio::awaitable<void> {
      std::optional<ConversionPermit> permit = co_await acquire_conversion_permit(bare, PermitSide::request, test::kLong);
      EXPECT_FALSE(permit.has_value());
    }());
  }
}

// Many callers on eight threads: never more than two jobs at once, never more than one converting a request.
TEST(ConversionPermit, BoundsRunningJobsAcrossThreads) {
  test_support::TempDir dir;
  const auto store = test::store_in(dir.path());
  auto rt = test::make_runtime(8, 4);
  std::atomic<int> running{0}, request_running{0}, most{0}, most_request{0};
  std::atomic<int> finished{0}, refused{0};
  constexpr int kCallers = 48;

  // Keeps a maximum across threads. A failed exchange reloads seen: if a thread raising 1 to 2
  // finds that another has already stored 2, the loop ends without writing.
  const auto raise = [](std::atomic<int>& high, int value) {
    int seen = high.load();
    while (value > seen && !high.compare_exchange_weak(seen, value)) {
    }
  };
  const test::Wait wait = 20s;
  // The detached coroutines reach their captures through this lambda object, so it must outlive
  // them.
  auto caller = [&](PermitSide side) -> asio::awaitable<void> {
    for (;;) {
      std::optional<ConversionPermit> permit = co_await acquire_conversion_permit(store, side, wait);
      if (permit) {
        auto work = [&, side]() -> JobWorkResult<int> {
          raise(most, ++running);
          if (side == PermitSide::request) raise(most_request, ++request_running);
          std::this_thread::sleep_for(1ms);
          // The counters drop while the job is still running; lowering them after the permit is
          // back would let the next job overlap and push the peak past the limit.
          if (side == PermitSide::request) --request_running;
          --running;
          return 1;
        };
        auto outcome = co_await run_wire_job(rt->blocking_pool(), std::move(*permit), store.lock_timeout, work);
        EXPECT_TRUE(outcome && std::holds_alternative<int>(*outcome));
        ++finished;
        co_return;
      }
      // Retrying lets the test reach its end after a refusal, where the refused count fails it,
      // instead of waiting for a caller that gave up.
      ++refused;
      co_await runtime::sleep_for(test::kPause);
    }
  };
  rt->block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < kCallers; ++i) {
      const PermitSide side = i % 3 == 0 ? PermitSide::request : PermitSide::render;
      asio::co_spawn(ex, caller(side), asio::detached);
    }
    co_await test::until([&] { return finished.load() == kCallers; });
  }());
  EXPECT_LE(most.load(), 2);
  EXPECT_LE(most_request.load(), 1);
  EXPECT_GE(most.load(), 1);
  EXPECT_EQ(refused.load(), 0);  // 48 callers against 12 admissions: they queue, none is refused
  // Polled instead of compared once, so a permit that comes back slightly after its caller counted
  // itself finished does not fail the test.
  rt->block_on(test::until([&] { return available(store) == kAllFree; }));
}

}  // namespace
}  // namespace corvane::proxy::wire
