// Folding a ChatGPT answer read from memory: 20,000 "response.output_text.delta" events, 1,000
// "response.output_text.done" events and the terminal event, beside the yardstick of one bounded parse of every
// event's data (at most 1.5x its time).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "json/bounded.hpp"
#include "json/write.hpp"
#include "providers/chatgpt/fold.hpp"
#include "words.hpp"

namespace {

using namespace corvane;

constexpr std::size_t kDeltas = 20000;
constexpr std::size_t kDones = 1000;
constexpr std::size_t kPieceBytes = 65536;

const std::vector<std::string>& event_data() {
  static const std::vector<std::string> all = [] {
    std::mt19937 rng(17);
    std::uniform_int_distribution<std::size_t> length(3, 24);
    std::vector<std::string> out;
    out.reserve(kDeltas + kDones + 1);
    std::size_t done = 0;
    for (std::size_t i = 0; i < kDeltas; ++i) {
      std::string data = R"({"type":"response.output_text.delta","sequence_number":)" + std::to_string(i + 4) +
                         R"(,"item_id":"msg_68c1f0e2a9d48190b7c35e1f0a6d2c4b","output_index":0,"content_index":)" +
                         std::to_string(done) + R"(,"delta":)";
      corvane::json::append_json_string(data, bench::words(rng, length(rng)) + " ");
      data += R"(,"logprobs":[],"obfuscation":"k3Rz"})";
      out.push_back(std::move(data));
      if ((i + 1) % (kDeltas / kDones) == 0) {
        std::string text = R"({"type":"response.output_text.done","item_id":"msg_68c1f0e2a9d48190b7c35e1f0a6d2c4b","output_index":0,"content_index":)" +
                           std::to_string(done) + R"(,"text":)";
        corvane::json::append_json_string(text, bench::words(rng, length(rng)));
        text += R"(,"logprobs":[]})";
        out.push_back(std::move(text));
        ++done;
      }
    }
    out.push_back(
        R"({"type":"response.completed","response":{"id":"resp_1","status":"completed","output":[],"usage":{"input_tokens":120,"output_tokens":9000,"total_tokens":9120}}})");
    return out;
  }();
  return all;
}

// The whole body, cut into pieces as a network would hand them over.
const std::vector<std::string>& body_pieces() {
  static const std::vector<std::string> pieces = [] {
    std::string body;
    for (const std::string& data : event_data()) body += "data: " + data + "\n\n";
    std::vector<std::string> out;
    for (std::size_t at = 0; at < body.size(); at += kPieceBytes) out.push_back(body.substr(at, kPieceBytes));
    return out;
  }();
  return pieces;
}

struct MemoryBody {
  std::size_t next = 0;
};

boost::asio::awaitable<client::BodyEvent> next_piece(std::shared_ptr<MemoryBody> body) {
  const auto& pieces = body_pieces();
  if (body->next >= pieces.size()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(pieces[body->next++]);
}

void BM_ChatgptFold_ParseEveryEvent(benchmark::State& state) {
  event_data();
  for (auto _ : state) {
    for (const std::string& data : event_data()) {
      auto parsed = corvane::json::json_from_str_bounded(data, corvane::json::STREAM_JSON_BUDGET);
      benchmark::DoNotOptimize(parsed);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(event_data().size()));
}
BENCHMARK(BM_ChatgptFold_ParseEveryEvent)->Unit(benchmark::kMillisecond);

void BM_ChatgptFold_ReadStream(benchmark::State& state) {
  event_data();
  body_pieces();
  boost::asio::io_context ctx;
  for (auto _ : state) {
    auto body = std::make_shared<MemoryBody>();
    providers::chatgpt::BodyPieces pieces = [body]() { return next_piece(body); };
    auto reading = providers::chatgpt::read_chatgpt_events(std::move(pieces), std::chrono::seconds(300),
                                                           gateway::RetentionLimits{},
                                                           std::chrono::steady_clock::now() + std::chrono::hours(1));
    auto done = boost::asio::co_spawn(ctx, std::move(reading), boost::asio::use_future);
    ctx.restart();
    ctx.run();
    auto read = done.get();
    if (!read.result) {
      state.SkipWithError(read.result.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(read);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(event_data().size()));
}
BENCHMARK(BM_ChatgptFold_ReadStream)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
