// What the wire's job frame costs over the bare blocking-pool round trip: an uncontended conversion permit, an
// empty job run in the frame (lock timeout installed, outcome mapped) and its outcome back, beside spawn_blocking
// of an empty function. Both are awaited from a coroutine on the runtime, 64 round trips per iteration.
#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>

#include "proxy/wire/conversion_permit.hpp"
#include "proxy/wire/wire_job.hpp"
#include "wire_runtime.hpp"

namespace {

namespace asio = boost::asio;
using namespace corvane;

constexpr int kBatch = 64;

// The semaphores and limits of the proxy's store; the jobs touch no receipt, so the folder is never made.
const receipts::DefaultReceiptStore& bench_store() {
  static const receipts::DefaultReceiptStore store = receipts::receipt_store_from_env();
  return store;
}

asio::awaitable<int> framed_batch(runtime::Runtime& rt, const receipts::DefaultReceiptStore& store) {
  int values = 0;
  const std::chrono::steady_clock::duration wait = proxy::wire::kConversionPermitWait;
  for (int i = 0; i < kBatch; ++i) {
    std::optional<proxy::wire::ConversionPermit> permit =
        co_await proxy::wire::acquire_conversion_permit(store, proxy::wire::PermitSide::render, wait);
    if (!permit) throw std::runtime_error("busy");
    auto work = []() -> proxy::wire::JobWorkResult<int> { return 1; };
    auto outcome = co_await proxy::wire::run_wire_job(rt.blocking_pool(), std::move(*permit), store.lock_timeout, work);
    if (!outcome) throw std::runtime_error("no outcome");
    values += std::get<int>(*outcome);
  }
  co_return values;
}

asio::awaitable<int> bare_batch(runtime::Runtime& rt) {
  int values = 0;
  for (int i = 0; i < kBatch; ++i) {
    auto work = [] { return 1; };
    const int value = co_await runtime::spawn_blocking(rt.blocking_pool(), work);
    values += value;
  }
  co_return values;
}

void BM_BareSpawnBlocking(benchmark::State& state) {
  auto& rt = bench::wire_runtime();
  int total = 0;
  for (auto _ : state) total += rt.block_on(bare_batch(rt));
  benchmark::DoNotOptimize(total);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_PermitJobAndOutcome(benchmark::State& state) {
  auto& rt = bench::wire_runtime();
  const auto& store = bench_store();
  int total = 0;
  for (auto _ : state) total += rt.block_on(framed_batch(rt, store));
  benchmark::DoNotOptimize(total);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_BareSpawnBlocking)->UseRealTime();
BENCHMARK(BM_PermitJobAndOutcome)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
