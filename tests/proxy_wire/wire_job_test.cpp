/*
 * Runs wire jobs both ways: run_job_frame directly on the test's thread, and run_wire_job through
 * the runtime's blocking pool with a caller that can leave early. A test takes a render permit,
 * moves it into the job, and checks three things: the outcome, the receipt lock wait seen by the
 * running thread, and the store's free permit counts. Counts equal to kAllFree at the end show
 * that the job returned its permit. The tests that drop the caller must poll for this, since the
 * job then ends on a pool thread with nobody awaiting it.
 */
#include "proxy/wire/wire_job.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/post.hpp>

#include "receipts/receipts.hpp"
#include "test_support/temp_dir.hpp"
#include "wire_support.hpp"

namespace corvane::proxy::wire {
namespace CORVANE_UNITY_ID {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::available;
using test::kAllFree;
using test::PermitCounts;

// Waits up to 1 s for a permit and throws if none comes, so the dereference below never touches an
// empty result. One render permit takes run from 2 to 1 and render admission from 4 to 3 and
// leaves the request counts alone, hence the {1, 1, 8, 3} expected while a job holds it.
ConversionPermit render_permit(runtime::Runtime& rt, const receipts::DefaultReceiptStore& store) {
  auto permit = rt.block_on(acquire_conversion_permit(store, PermitSide::render, 1s));
  if (!permit) throw std::runtime_error("no permit");
  return std::move(*permit);
}

// Members are destroyed in reverse order, so the runtime goes first, then the store, then the
// folder the store writes to. The second 2 given to make_runtime is the blocking pool's size,
// which tests below rely on when they occupy the whole pool.
class WireJobTest : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  receipts::DefaultReceiptStore store = test::store_in(dir.path());
  std::unique_ptr<runtime::Runtime> rt = test::make_runtime(2, 2);
};

TEST_F(WireJobTest, OutcomesOfTheWork) {
  struct Case {
    const char* name;
    JobWorkResult<std::string> work;
    JobOutcome<std::string> outcome;
  };
  // Only the exact busy text turns into JobBusy. The fourth case begins with the same words but
  // goes on, and must stay a JobError with its full text.
  const Case cases[] = {
      {"value", std::string("body"), std::string("body")},
      {"store busy", std::unexpected(std::string("native replay metadata is busy")), JobBusy{}},
      {"unavailable kept", std::unexpected(std::string("native replay metadata is unavailable")),
       JobError{"native replay metadata is unavailable"}},
      {"only the exact busy text", std::unexpected(std::string("native replay metadata is busy; retry the request")),
       JobError{"native replay metadata is busy; retry the request"}},
      {"conversion error", std::unexpected(std::string("messages: expected an array")),
       JobError{"messages: expected an array"}},
  };
  // Differs from the 77 ms set around the frame, so the wait recorded inside the work tells which
  // of the two was in force.
  store.lock_timeout = 1234ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> abandoned{false};
    std::optional<std::chrono::milliseconds> seen;
    // The frame runs on this thread here: its wait is the store's inside the work and ours again after it.
    receipts::with_receipt_lock_timeout(77ms, [&] {
      auto work = [&]() -> JobWorkResult<std::string> {
        seen = receipts::receipt_lock_timeout();
        EXPECT_EQ(available(store), (PermitCounts{1, 1, 8, 3}));  // held while the work runs
        return c.work;
      };
      const JobOutcome<std::string> outcome =
          run_job_frame(abandoned, render_permit(*rt, store), store.lock_timeout, work);
      EXPECT_EQ(outcome, c.outcome);
      EXPECT_EQ(receipts::receipt_lock_timeout(), 77ms);
    });
    // An empty `seen` would also fail here, so this proves that the work was called at all.
    EXPECT_EQ(seen, 1234ms);
    EXPECT_EQ(available(store), kAllFree);
  }
}

TEST_F(WireJobTest, AnAbandonedJobDoesNoWorkAndGivesItsPermitBack) {
  std::atomic<bool> abandoned{true};
  auto input = std::make_shared<std::string>("client request");
  std::weak_ptr<std::string> watched = input;
  bool ran = false;
  // The move leaves the lambda as the input's only owner, and the lambda is moved into the frame
  // in turn. The weak pointer can therefore expire only once the frame has let go of its work.
  auto work = [&ran, input = std::move(input)]() -> JobWorkResult<std::string> {
    ran = true;
    return *input;
  };
  const auto outcome = run_job_frame(abandoned, render_permit(*rt, store), store.lock_timeout, std::move(work));
  EXPECT_EQ(outcome, (JobOutcome<std::string>(JobBusy{})));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(watched.expired());  // the captured input is dropped with the job
  EXPECT_EQ(available(store), kAllFree);
}

TEST_F(WireJobTest, AThrowingJobEndsWithoutOutcomeAndRestoresTheThreadsWait) {
  // The pool has two threads; give both one known wait first (each job holds its thread until both run), so
  // whichever thread runs the job below is checked.
  std::promise<void> both_set;
  std::shared_future<void> gate = both_set.get_future().share();
  std::atomic<int> set{0};
  std::promise<void> pinned[2];
  std::future<void> pinned_done[2] = {pinned[0].get_future(), pinned[1].get_future()};
  for (int i = 0; i < 2; ++i) {
    asio::post(rt->blocking_pool(), [&, i, gate] {
      // Set without a scope, so the value stays on the pool thread after this job returns.
      receipts::detail::set_receipt_lock_timeout(55ms);
      // The second job to arrive opens the gate. The first is still waiting on it, so one thread
      // cannot run both jobs and leave the other without a known wait.
      if (++set == 2) both_set.set_value();
      gate.wait();
      pinned[i].set_value();
    });
  }
  pinned_done[0].wait();
  pinned_done[1].wait();

  std::optional<std::chrono::milliseconds> inside;
  auto work = [&]() -> JobWorkResult<int> {
    inside = receipts::receipt_lock_timeout();
    throw std::runtime_error("fault");
  };
  const auto outcome = rt->block_on(run_wire_job(rt->blocking_pool(), render_permit(*rt, store), 900ms, work));
  // The exception does not reach the caller through block_on; it shows only as an empty outcome.
  EXPECT_FALSE(outcome.has_value());
  EXPECT_EQ(inside, 900ms);
  EXPECT_EQ(available(store), kAllFree);
  for (int i = 0; i < 2; ++i) {
    const auto after = rt->block_on(
        runtime::spawn_blocking(rt->blocking_pool(), [] { return receipts::receipt_lock_timeout(); }));
    EXPECT_EQ(after, 55ms);
  }
}

TEST_F(WireJobTest, AReceiptLockHeldElsewhereMakesTheJobBusy) {
  ASSERT_TRUE(receipts::ensure_receipt_dirs(*store.state));
  // Held by this test until it returns, so the job's lookup on a pool thread cannot get the lock
  // within its 20 ms and reports the busy text, which the frame maps to JobBusy.
  auto held = receipts::lock_receipts_dir(receipts::receipts_lock_path(dir.path()));
  ASSERT_TRUE(held);
  store.lock_timeout = 20ms;
  auto work = [this]() -> JobWorkResult<nlohmann::json> {
    const nlohmann::json identity = "call_1";
    auto found = receipts::load_receipt(*store.state, "scope", "call", identity);
    if (!found) return std::unexpected(std::string(receipts::receipt_error_text(found.error())));
    return found->value_or(nlohmann::json());
  };
  const auto outcome = rt->block_on(run_wire_job(rt->blocking_pool(), render_permit(*rt, store), store.lock_timeout, work));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(std::holds_alternative<JobBusy>(*outcome));
  EXPECT_EQ(available(store), kAllFree);
}

// The caller is dropped while the job runs: it leaves at once, and the job, not the caller, gives the permit back.
TEST_F(WireJobTest, ACallerDroppedMidWaitLeavesTheReleaseToTheJob) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started{false}, finished{false};
  auto work = [&, released]() -> JobWorkResult<int> {
    started = true;
    released.wait();
    finished = true;
    return 1;
  };
  // render_permit blocks on the runtime itself, so it is called before the coroutine starts, not
  // inside it.
  ConversionPermit permit = render_permit(*rt, store);
  const bool left = rt->block_on([&]() -> asio::awaitable<bool> {
    const test::Wait patience = 50ms;
    auto job = run_wire_job(rt->blocking_pool(), std::move(permit), store.lock_timeout, work);
    auto outcome = co_await runtime::with_timeout(std::move(job), patience);
    co_return !outcome.has_value();
  }());
  EXPECT_TRUE(left);
  EXPECT_FALSE(finished.load());
  EXPECT_EQ(available(store), (PermitCounts{1, 1, 8, 3}));  // still the running job's
  release.set_value();
  // The permit is held while the work runs, so once the counts are full again the work has already
  // set `finished`.
  rt->block_on(test::until([&] { return available(store) == kAllFree; }));
  EXPECT_TRUE(started.load() && finished.load());
}

// Dropped before the pool reaches the job: the guard marks it abandoned, and it skips its work.
TEST_F(WireJobTest, ACallerDroppedBeforeTheJobStartsSkipsTheWork) {
  // Occupies both pool threads before the job is posted, so the job stays queued past the caller's
  // 20 ms. A smaller number would leave a thread free to start it.
  test::BlockedPool blocked(*rt, 2);
  std::atomic<bool> ran{false};
  auto work = [&ran]() -> JobWorkResult<int> {
    ran = true;
    return 1;
  };
  ConversionPermit permit = render_permit(*rt, store);
  rt->block_on([&]() -> asio::awaitable<void> {
    const test::Wait patience = 20ms;
    auto job = run_wire_job(rt->blocking_pool(), std::move(permit), store.lock_timeout, work);
    auto outcome = co_await runtime::with_timeout(std::move(job), patience);
    EXPECT_FALSE(outcome.has_value());
  }());
  EXPECT_EQ(available(store), (PermitCounts{1, 1, 8, 3}));  // handed to the job, which has not run yet
  blocked.release();
  // Full counts mean the job has been through the pool, so `ran` is read only after its chance to
  // run has passed.
  rt->block_on(test::until([&] { return available(store) == kAllFree; }));
  EXPECT_FALSE(ran.load());
}

}  // namespace
}  // namespace corvane::proxy::wire
