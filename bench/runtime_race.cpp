// What a race of a channel receive against a stop signal or a far deadline costs, the shape a stream waits in for
// each event: the item arrives from a task queued behind the race, the receive wins and the other side loses. The
// losing side is StopSignal::wait (it ends by throwing operation_aborted), StopSignal::wait_fired (it answers
// false) or sleep_until_fired on a deadline an hour away (it answers false; the timer is armed and cancelled).
// On a runtime shard (a connection's single-threaded context), 256 races per iteration.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/stop_signal.hpp"

namespace {

namespace asio = boost::asio;
using namespace corvane;

constexpr int kBatch = 256;

enum class Race { throwing_stop, quiet_stop, quiet_sleep };

asio::awaitable<void> races(Race kind, int& received) {
  auto ex = co_await asio::this_coro::executor;
  runtime::StopSignal stop(ex);
  auto channel = runtime::make_channel<int>(ex, 1);
  auto& sender = channel.sender;
  for (int i = 0; i < kBatch; ++i) {
    asio::post(ex, [&sender, i] {
      int item = i;
      (void)sender.try_send(item);
    });
    auto receiving = channel.receiver.receive();
    const auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
    bool received_first = false;
    switch (kind) {
      case Race::throwing_stop: {
        auto stopping = stop.wait();
        auto outcome = co_await runtime::first_of(std::move(receiving), std::move(stopping));
        received_first = outcome.index() == 0;
        break;
      }
      case Race::quiet_stop: {
        auto stopping = stop.wait_fired();
        auto outcome = co_await runtime::first_of(std::move(receiving), std::move(stopping));
        received_first = outcome.index() == 0;
        break;
      }
      case Race::quiet_sleep: {
        auto sleeping = runtime::sleep_until_fired(far);
        auto outcome = co_await runtime::first_of(std::move(receiving), std::move(sleeping));
        received_first = outcome.index() == 0;
        break;
      }
    }
    if (!received_first) throw std::runtime_error("the receive lost");
    ++received;
  }
}

runtime::Runtime& shard_runtime() {
  static std::unique_ptr<runtime::Runtime> rt = [] {
    auto made = runtime::Runtime::create(1, 1);
    if (!made) throw std::runtime_error("runtime");
    return std::move(*made);
  }();
  return *rt;
}

void run_races(benchmark::State& state, Race kind) {
  auto& rt = shard_runtime();
  int received = 0;
  for (auto _ : state) {
    auto done = asio::co_spawn(rt.shard_executor(0), races(kind, received), asio::use_future);
    done.get();
  }
  if (received != static_cast<int>(state.iterations()) * kBatch) state.SkipWithError("a race was lost");
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_ReceiveRacedWithThrowingStopWait(benchmark::State& state) { run_races(state, Race::throwing_stop); }
void BM_ReceiveRacedWithQuietStopWait(benchmark::State& state) { run_races(state, Race::quiet_stop); }
void BM_ReceiveRacedWithQuietSleep(benchmark::State& state) { run_races(state, Race::quiet_sleep); }

}  // namespace

BENCHMARK(BM_ReceiveRacedWithThrowingStopWait)->UseRealTime();
BENCHMARK(BM_ReceiveRacedWithQuietStopWait)->UseRealTime();
BENCHMARK(BM_ReceiveRacedWithQuietSleep)->UseRealTime();
BENCHMARK_MAIN();
