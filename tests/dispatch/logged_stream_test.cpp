/*
 * Checks that a wrapped chunk stream hands its items on unchanged and leaves one usage line in a
 * JSON-lines file, however it stops: a clean end, an error, a drop, or a verdict given through a
 * held record. The tests wrap scripted chunks, read them through a coroutine, and parse the log
 * file back. When the line is written matters as much as what it says, so some tests destroy the
 * stream or leave a scope before they count. Cases inside one test share one log file, hence the
 * running line counts.
 */
#include "dispatch/logged_stream.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/chunk_streams.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace corvane::dispatch {
namespace CORVANE_UNITY_ID {

using gateway::GatewayError;

constexpr const char* kFirstUsage =
    R"({"choices":[],"id":"c1","usage":{"prompt_tokens":10,"completion_tokens":1,"total_tokens":11}})";
constexpr const char* kSecondUsage =
    R"({"choices":[],"id":"c2","usage":{"prompt_tokens":20,"completion_tokens":2,"total_tokens":22}})";
constexpr const char* kContent = R"({"choices":[{"delta":{"content":"hi"},"index":0}]})";

struct Logged : ::testing::Test {
  // Members initialise in declaration order: path is built from dir, and log opens path, so these
  // three must keep their order.
  test_support::TempDir dir;
  std::string path = (dir.path() / "log.jsonl").string();
  std::shared_ptr<UsageLog> log = *open_usage_log(path);

  client::ChunkStreamPtr wrap(std::vector<client::ChunkItem> items) {
    return logged_stream(log, "vllm", "vllm/m1", std::chrono::steady_clock::now(),
                         std::make_unique<test_support::ScriptedChunkStream>(std::move(items)));
  }

  // Reads `count` items (all of them, and two reads past the end, when count is 0), as the consumer would.
  std::vector<client::ChunkItem> read(client::ChunkStream& stream, std::size_t count = 0) {
    return test_support::run_awaitable([&]() -> boost::asio::awaitable<std::vector<client::ChunkItem>> {
      std::vector<client::ChunkItem> seen;
      // A finished stream must stay finished. Reading on after the first end would expose a stream
      // that yields again or logs its line twice. The two ends also stop the loop when count is
      // larger than the number of items.
      std::size_t ends = 0;
      while (count == 0 || seen.size() < count) {
        std::optional<client::ChunkItem> item = co_await stream.next();
        if (!item) {
          if (++ends == 2) break;
          continue;
        }
        seen.push_back(std::move(*item));
      }
      co_return seen;
    }());
  }

  std::vector<nlohmann::json> lines() {
    std::vector<nlohmann::json> out;
    const std::string text = test_support::read_file(path);
    std::size_t start = 0;
    // Takes newline-terminated lines only. For a text of "{}\n{}\n" start goes 0, 3, 6 and stops
    // at 6, which is the size; a last line without its newline would leave start short of the size
    // and fail the check below.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      out.push_back(nlohmann::json::parse(text.substr(start, end - start)));
    }
    EXPECT_EQ(start, text.size()) << "a partial line";
    return out;
  }
};

// Two usage chunks arrive, 11 tokens under c1 and then 22 under c2. The later one replaces the
// earlier rather than adding to it, so the line says 22 and not 33. The item that is not JSON must
// neither be swallowed nor disturb the record.
TEST_F(Logged, TheLastUsageChunkIsLoggedOnceAtTheEndAndItemsPassUnchanged) {
  const std::vector<client::ChunkItem> items = {kFirstUsage, kContent, kSecondUsage, "not json"};
  auto stream = wrap(items);
  EXPECT_EQ(read(*stream), items);
  // The stream has already been read to its end, so destroying it must not add a second line; the
  // count of one covers both moments.
  stream.reset();
  const auto logged = lines();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["status"], "ok");
  EXPECT_EQ(logged[0]["input_tokens"], 20);
  EXPECT_EQ(logged[0]["total_tokens"], 22);
  EXPECT_EQ(logged[0]["request_id"], "c2");
  EXPECT_EQ(logged[0]["provider"], "vllm");
  EXPECT_EQ(logged[0]["model"], "vllm/m1");
}

// The usage seen before the failure gives no second, successful line, and its id c1 is not carried
// into the error line either.
TEST_F(Logged, AnErrorAfterAUsageChunkLogsOnlyTheError) {
  auto stream = wrap({kFirstUsage, std::unexpected(GatewayError::stream("cut off"))});
  const auto seen = read(*stream);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], std::unexpected(GatewayError::stream("cut off")));
  stream.reset();
  const auto logged = lines();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["status"], "error");
  // The log holds the error's full text, with the "stream error: " prefix that the bare message
  // "cut off" lacks.
  EXPECT_EQ(logged[0]["error"], "stream error: cut off");
  EXPECT_FALSE(logged[0].contains("request_id"));
}

// No usage came: the answer is logged all the same, as done, with its tokens and cost unknown rather than zero.
TEST_F(Logged, ACleanEndWithoutUsageLogsItsUsageAsUnknown) {
  // A null usage member counts as no usage at all, just like a chunk that lacks the member.
  auto stream = wrap({kContent, R"({"usage":null,"choices":[]})"});
  read(*stream);
  // The stream is still alive here, so the line must have been written on reaching the end and not
  // on destruction.
  const auto logged = lines();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["status"], "ok");
  for (const char* name : {"input_tokens", "output_tokens", "reasoning_tokens", "cache_read_tokens",
                           "cache_write_tokens", "total_tokens", "cost_usd"}) {
    // Null and zero mean different things in this log: a zero would claim that the answer was free
    // of tokens or cost.
    EXPECT_TRUE(logged[0][name].is_null()) << name << ": " << logged[0];
  }
  EXPECT_EQ(logged[0]["cost_source"], "unknown");
  EXPECT_EQ(logged[0]["gateway_integrity"]["status"], "unknown");
  EXPECT_FALSE(logged[0].contains("error"));
}

TEST_F(Logged, AUsageMemberSpeltWithEscapesStillCounts) {
  auto stream = wrap({R"({"choices":[],"\u0075sage":{"prompt_tokens":4}})"});
  read(*stream);
  const auto logged = lines();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["input_tokens"], 4);
}

// A stream dropped before its end lost its client (or, past the deadline, its lifetime): one error line with the
// usage seen so far, zero counts when none came.
TEST_F(Logged, ADroppedStreamLogsOneErrorWithTheUsageSeenSoFar) {
  using std::chrono::steady_clock;
  struct Case {
    const char* name;
    // How many of the four scripted items are consumed before the stream is dropped. The usage
    // chunk is the second, so 2 sees its 11 tokens and 1 sees none.
    std::size_t read;
    std::optional<steady_clock::time_point> deadline;
    const char* error;
    int total;
    nlohmann::json request_id;
  };
  // The deadline decides the error text: missing or still an hour ahead means that the client
  // left, while one already a second past turns the same drop into a timeout.
  const Case cases[] = {
      {"after the usage chunk", 2, std::nullopt, "client closed the connection", 11, "c1"},
      {"before any usage", 1, steady_clock::now() + std::chrono::hours(1), "client closed the connection", 0,
       nullptr},
      {"past the deadline", 2, steady_clock::now() - std::chrono::seconds(1), "proxy logical request timed out", 11,
       "c1"},
  };
  // The log file is shared by the cases and only grows, so each case expects one line more than
  // the last and looks at the final one.
  std::size_t written = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = logged_stream(log, "vllm", "vllm/m1", steady_clock::now(),
                                std::make_unique<test_support::ScriptedChunkStream>(
                                    std::vector<client::ChunkItem>{kContent, kFirstUsage, kContent, kContent}),
                                nullptr, c.deadline);
    read(*stream, c.read);
    // Nothing may be written while the stream is unfinished but alive; its destruction is what
    // produces the line.
    EXPECT_EQ(lines().size(), written);
    stream.reset();
    const auto all = lines();
    ASSERT_EQ(all.size(), ++written);
    EXPECT_EQ(all.back()["status"], "error");
    EXPECT_EQ(all.back()["error"], c.error);
    EXPECT_EQ(all.back()["total_tokens"], c.total);
    EXPECT_EQ(all.back()["input_tokens"], c.total == 0 ? 0 : 10);
    // A record without the id reads as null here, which is what the case without usage expects.
    EXPECT_EQ(all.back().value("request_id", nlohmann::json()), c.request_id);
  }
}

// A held record is written once, when both the record and the verdict are there, whichever comes last; without a
// verdict the client went away.
TEST_F(Logged, AHeldRecordWaitsForTheVerdictOfTheFinishedAnswer) {
  struct Case {
    const char* name;
    // Whether the verdict is given before the stream exists or after it has been read to its end;
    // the single line must come out alike in both orders.
    bool verdict_first;
    std::function<void(HeldLogRecord&)> verdict;
    const char* status;
    nlohmann::json error;
  };
  // An ok verdict may carry a note. It lands in the error field while the status stays ok, so the
  // two fields have to be checked separately.
  const Case cases[] = {
      {"ok", false, [](HeldLogRecord& held) { held.finish_ok(std::nullopt); }, "ok", nullptr},
      {"ok before the record", true, [](HeldLogRecord& held) { held.finish_ok(std::nullopt); }, "ok", nullptr},
      {"ok with a note", false,
       [](HeldLogRecord& held) { held.finish_ok("native replay metadata is busy"); }, "ok",
       "native replay metadata is busy"},
      {"error", true, [](HeldLogRecord& held) { held.finish_error("response exceeds size limit"); }, "error",
       "response exceeds size limit"},
      {"no verdict", false, [](HeldLogRecord&) {}, "error", "client closed the connection"},
  };
  std::size_t written = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner scope matters: with no verdict given, it is the release of the stream and of
      // this record at the closing brace that writes the line.
      auto held = std::make_shared<HeldLogRecord>();
      if (c.verdict_first) c.verdict(*held);
      auto stream = logged_stream(log, "vllm", "vllm/m1", std::chrono::steady_clock::now(),
                                  std::make_unique<test_support::ScriptedChunkStream>(
                                      std::vector<client::ChunkItem>{std::string(kFirstUsage)}),
                                  held);
      read(*stream);
      if (!c.verdict_first) {
        EXPECT_EQ(lines().size(), written);  // held until the verdict
        c.verdict(*held);
      }
      // The first verdict stands, even when an error follows an ok. The case without a verdict
      // must skip this call, as it would become that case's first verdict.
      if (std::string_view(c.name) != "no verdict") held->finish_error("a second verdict is ignored");
    }
    const auto all = lines();
    ASSERT_EQ(all.size(), ++written);
    EXPECT_EQ(all.back()["status"], c.status);
    EXPECT_EQ(all.back().value("error", nlohmann::json()), c.error);
    EXPECT_EQ(all.back()["total_tokens"], 11);
  }
}

// A held stream that saw no usage: a clean verdict logs it as done with its usage unknown, as a clean end without
// usage does; without a verdict the client went away, and that is logged with zero counts.
TEST_F(Logged, AHeldStreamWithoutUsageIsLoggedUnknownOrAsItsClientGoingAway) {
  // The order of the two rounds matters, since both write to the same log: the ok round expects
  // one line, and the second round finds its own as the second.
  for (const bool verdict : {true, false}) {
    SCOPED_TRACE(verdict ? "ok verdict" : "no verdict");
    {
      auto held = std::make_shared<HeldLogRecord>();
      auto stream = logged_stream(log, "vllm", "vllm/m1", std::chrono::steady_clock::now(),
                                  std::make_unique<test_support::ScriptedChunkStream>(
                                      std::vector<client::ChunkItem>{std::string(kContent), std::string(kContent)}),
                                  held);
      // One of the two items is left unread, so the stream is dropped early. With a held record
      // that drop alone does not decide the outcome: the verdict that follows still makes it ok.
      read(*stream, 1);
      stream.reset();  // a finisher stops reading after "done"
      if (verdict) held->finish_ok(std::nullopt);
    }
    const auto all = lines();
    if (verdict) {
      ASSERT_EQ(all.size(), 1u);
      EXPECT_EQ(all[0]["status"], "ok");
      EXPECT_TRUE(all[0]["total_tokens"].is_null()) << all[0];
      EXPECT_EQ(all[0]["cost_source"], "unknown");
      continue;
    }
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1]["status"], "error");
    EXPECT_EQ(all[1]["error"], "client closed the connection");
    EXPECT_EQ(all[1]["total_tokens"], 0);
  }
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::dispatch
