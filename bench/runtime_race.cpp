// What a race of a channel receive against a stop signal costs, the shape a stream relay waits in for each event:
// the item arrives from a task queued behind the race, the receive wins and the stop wait loses. The losing wait is
// either StopSignal::wait, which ends by throwing operation_aborted, or StopSignal::wait_fired, which answers false.
// On a runtime shard (a connection's single-threaded context), 256 races per iteration.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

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

asio::awaitable<void> races(bool quiet, int& received) {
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
    std::size_t winner = 0;
    if (quiet) {
      auto stopping = stop.wait_fired();
      auto outcome = co_await runtime::first_of(std::move(receiving), std::move(stopping));
      winner = outcome.index();
    } else {
      auto stopping = stop.wait();
      auto outcome = co_await runtime::first_of(std::move(receiving), std::move(stopping));
      winner = outcome.index();
    }
    if (winner != 0) throw std::runtime_error("the stop won");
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

void run_races(benchmark::State& state, bool quiet) {
  auto& rt = shard_runtime();
  int received = 0;
  for (auto _ : state) {
    auto done = asio::co_spawn(rt.shard_executor(0), races(quiet, received), asio::use_future);
    done.get();
  }
  if (received != static_cast<int>(state.iterations()) * kBatch) state.SkipWithError("a race was lost");
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_ReceiveRacedWithThrowingStopWait(benchmark::State& state) { run_races(state, false); }
void BM_ReceiveRacedWithQuietStopWait(benchmark::State& state) { run_races(state, true); }

}  // namespace

BENCHMARK(BM_ReceiveRacedWithThrowingStopWait)->UseRealTime();
BENCHMARK(BM_ReceiveRacedWithQuietStopWait)->UseRealTime();
BENCHMARK_MAIN();
