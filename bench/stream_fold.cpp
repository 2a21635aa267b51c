// Folding a streamed answer into one: 10 MB of canonical content chunks through aggregate_stream_chunks, beside a
// bounded parse of the same chunks (the fold's own first step) in the same run. The fold should keep at least 60%
// of the parse's throughput (bytes_per_second).
#include <benchmark/benchmark.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "json/bounded.hpp"
#include "streaming/fold.hpp"
#include "words.hpp"

namespace {

using namespace corvane;

// Chunks are added until their sizes reach 10,000,000 bytes, so the last content chunk may pass
// that mark, and the closing chunk comes on top. The words are put between head and tail
// unescaped, so they must hold nothing that JSON would need escaped.
std::vector<std::string> content_chunks() {
  std::mt19937 rng(7);
  std::vector<std::string> chunks;
  std::size_t total = 0;
  const std::string head =
      R"({"choices":[{"delta":{"content":")";
  // The space before the quote still belongs to the content, so it keeps the words of one chunk
  // apart from those of the next once they are joined.
  const std::string tail =
      R"( "},"finish_reason":null,"index":0}],"created":1765700000,"id":"chatcmpl-9f3b2c7d1e","model":"gpt-6-astra","object":"chat.completion.chunk"})";
  while (total < 10'000'000) {
    chunks.push_back(head + bench::words(rng, 24) + tail);
    total += chunks.back().size();
  }
  chunks.push_back(
      R"({"choices":[{"delta":{},"finish_reason":"stop","index":0}],"created":1765700000,"id":"chatcmpl-9f3b2c7d1e","model":"gpt-6-astra","object":"chat.completion.chunk","usage":{"completion_tokens":913,"prompt_tokens":12840,"total_tokens":13753}})");
  return chunks;
}

const std::vector<std::string>& chunks() {
  static const std::vector<std::string> c = content_chunks();
  return c;
}

std::int64_t total_bytes() {
  std::int64_t total = 0;
  for (const auto& c : chunks()) total += static_cast<std::int64_t>(c.size());
  return total;
}

// Hands out copies of the chunks, as a relay hands out the texts it received.
class CopyStream final : public client::ChunkStream {
 public:
  boost::asio::awaitable<std::optional<client::ChunkItem>> next() override {
    if (next_ == chunks().size()) co_return std::nullopt;
    // The shared list is const, so this copies the text and only the index moves; each fold needs
    // a new CopyStream to start at the first chunk.
    co_return client::ChunkItem(chunks()[next_++]);
  }

 private:
  std::size_t next_ = 0;
};

void BM_Fold_BoundedParse(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& chunk : chunks()) {
      // CopyStream copies each chunk too, so this copy keeps the work of the two benchmarks
      // comparable.
      std::string copy = chunk;
      auto parsed = json::json_from_str_bounded(copy, json::STREAM_JSON_BUDGET);
      benchmark::DoNotOptimize(parsed);
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes());
}

void BM_Fold_AggregateStreamChunks(benchmark::State& state) {
  for (auto _ : state) {
    boost::asio::io_context io;
    std::optional<streaming::FoldResult> result;
    auto folding = streaming::aggregate_stream_chunks(std::make_unique<CopyStream>(), client::policy_failure_cell_new());
    boost::asio::co_spawn(io, std::move(folding),
                          [&](std::exception_ptr, streaming::FoldResult out) { result.emplace(std::move(out)); });
    // The fold does its work here: co_spawn only queues it, and run() drives it on this thread and
    // returns once no work is left, so `result` can be read right after.
    io.run();
    // An empty optional means the completion handler never ran; a false FoldResult means the fold
    // itself failed.
    if (!result || !*result) {
      state.SkipWithError("the fold failed");
      break;
    }
    benchmark::DoNotOptimize(*result);
  }
  state.SetBytesProcessed(state.iterations() * total_bytes());
}

BENCHMARK(BM_Fold_BoundedParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fold_AggregateStreamChunks)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
