#pragma once
// Runs chat turns on a private context with a scripted stream opener, and reads back what they printed and logged.
#include <deque>
#include <expected>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/chat_turn.hpp"
#include "dispatch/usage_log.hpp"
#include "test_support/chunk_streams.hpp"
#include "test_support/temp_dir.hpp"

namespace corvane::cli::test {

// Hands out one scripted outcome per turn, in order, and keeps every request it was given.
class ScriptedOpener final : public ChatStreamOpener {
 public:
  using Outcome = std::expected<std::vector<client::ChunkItem>, gateway::GatewayError>;

  void push(Outcome outcome) { outcomes_.push_back(std::move(outcome)); }

  boost::asio::awaitable<std::expected<client::ChunkStreamPtr, gateway::GatewayError>> open(
      const nlohmann::json& request) override {
    requests.push_back(request);
    Outcome outcome = std::move(outcomes_.front());
    outcomes_.pop_front();
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    co_return std::make_unique<test_support::ScriptedChunkStream>(std::move(*outcome));
  }

  std::vector<nlohmann::json> requests;

 private:
  std::deque<Outcome> outcomes_;
};

// A session on `model` with console streams the test reads, and optionally a request log in a folder of its own.
struct TurnBench {
  explicit TurnBench(std::string model, bool with_log = false) {
    session.model = std::move(model);
    if (with_log) {
      log_path = (dir.path() / "requests.jsonl").string();
      session.request_log = *dispatch::open_usage_log(log_path);
    }
  }

  void turn(nlohmann::json content) {
    test_support::run_awaitable([&]() -> boost::asio::awaitable<bool> {
      co_await run_chat_turn(session, console, std::move(content), opener);
      co_return true;
    }());
  }

  std::vector<nlohmann::json> log_records() const {
    std::vector<nlohmann::json> records;
    std::ifstream in(log_path);
    for (std::string line; std::getline(in, line);) records.push_back(nlohmann::json::parse(line));
    return records;
  }

  test_support::TempDir dir;
  std::string log_path;
  ChatSession session;
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  Console console{in, out, err, false, -1};
  ScriptedOpener opener;
};

// The console text with every elapsed time of a statistics line ("[12.3s") written as "[T".
inline std::string without_elapsed(const std::string& text) {
  static const std::regex kElapsed(R"(\[[0-9]+\.[0-9]s)");
  return std::regex_replace(text, kElapsed, "[T");
}

inline std::string stats_line(std::string_view inner) {
  return "\n  \x1b[2m\x1b[90m[" + std::string(inner) + "]\x1b[0m\n\n";
}

// One chunk whose first choice has `delta` (JSON text), with `extra` members (JSON text without braces) beside.
inline std::string delta_chunk(std::string_view delta, std::string_view extra = "") {
  std::string out = R"({"object":"chat.completion.chunk","choices":[{"index":0,"delta":)" + std::string(delta) + "}]";
  if (!extra.empty()) out += "," + std::string(extra);
  return out + "}";
}

inline const std::string kOrigin =
    R"("origin":{"model":"m1","provider":"vllm","received_at":"2026-01-01T00:00:00Z","wire":"openai-chat"})";

// A reasoning delta with one text part of block 0; the first one carries the origin.
inline std::string reasoning_delta(std::string_view text, bool first) {
  return R"({"reasoning":[{"index":0,"kind":"text","text":)" + nlohmann::json(text).dump() +
         (first ? "," + kOrigin : std::string()) + "}]}";
}

}  // namespace corvane::cli::test
