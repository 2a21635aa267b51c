// The native event stream drained over 200,000 canonical content chunks (one chunk read, converted to its events,
// written and framed per frame), beside the yardstick of a bounded parse plus compact write of the same chunks. The
// event stream should reach at least 50% of the yardstick's throughput (items_per_second counts chunks).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "client/chunk_stream.hpp"
#include "json/bounded.hpp"
#include "json/write.hpp"
#include "proxy/handlers/chat_stream_events.hpp"
#include "words.hpp"

namespace {

using namespace corvane;

constexpr std::size_t kChunkCount = 200000;

std::vector<std::string> make_chunks() {
  std::mt19937 rng(11);
  std::vector<std::string> chunks;
  chunks.reserve(kChunkCount);
  for (std::size_t i = 0; i < kChunkCount; ++i) {
    nlohmann::json chunk = {
        {"id", "chatcmpl-9f3b2c7d1e"},
        {"object", "chat.completion.chunk"},
        {"created", 1765700000},
        {"model", "gpt-6-astra"},
        {"choices", nlohmann::json::array({{{"index", 0},
                                            {"delta", {{"content", bench::words(rng, 24)}}},
                                            {"finish_reason", nullptr}}})}};
    chunks.push_back(corvane::json::to_json_string(chunk));
  }
  return chunks;
}

const std::vector<std::string>& chunks() {
  static const std::vector<std::string> all = make_chunks();
  return all;
}

std::int64_t chunk_bytes() {
  std::int64_t total = 0;
  for (const auto& chunk : chunks()) total += static_cast<std::int64_t>(chunk.size());
  return total;
}

// Hands out each chunk as the relay does: an owned copy per item.
class ReplayedChunks final : public client::ChunkStream {
 public:
  boost::asio::awaitable<std::optional<client::ChunkItem>> next() override {
    if (at_ == chunks().size()) co_return std::nullopt;
    co_return client::ChunkItem(chunks()[at_++]);
  }

 private:
  std::size_t at_ = 0;
};

boost::asio::awaitable<void> drain(proxy::server::BodySource& body, std::size_t& frames, bool& failed) {
  for (;;) {
    auto reading = body.next();
    proxy::server::BodyFrame frame = co_await std::move(reading);
    if (!frame) {
      failed = true;
      co_return;
    }
    if (!*frame) co_return;
    benchmark::DoNotOptimize(frame->value().data());
    ++frames;
  }
}

void finish(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kChunkCount));
  state.SetBytesProcessed(state.iterations() * chunk_bytes());
}

void BM_ChunkParseWrite(benchmark::State& state) {
  chunks();
  for (auto _ : state) {
    for (const auto& chunk : chunks()) {
      auto parsed = corvane::json::json_from_str_bounded(chunk, corvane::json::STREAM_JSON_BUDGET);
      if (!parsed) {
        state.SkipWithError("a chunk does not parse");
        return;
      }
      std::string out = corvane::json::to_json_string(*parsed);
      benchmark::DoNotOptimize(out);
    }
  }
  finish(state);
}

void BM_ChatStreamSseEvents(benchmark::State& state) {
  chunks();
  for (auto _ : state) {
    boost::asio::io_context io;
    auto body = proxy::handlers::chat_stream_sse_events(std::make_unique<ReplayedChunks>(), false);
    std::size_t frames = 0;
    bool failed = false;
    boost::asio::co_spawn(io, drain(*body, frames, failed), boost::asio::detached);
    io.run();
    if (failed || frames != kChunkCount) {
      state.SkipWithError("the stream did not give one event per chunk");
      return;
    }
  }
  finish(state);
}

BENCHMARK(BM_ChunkParseWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChatStreamSseEvents)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
