/*
 * Checks the usage log from the making of a record to the bytes in the file. The first tests build
 * success and error records, write them as JSON and compare the whole text, so the order of
 * members and the difference between null and zero are both fixed. The later ones open a real file
 * in a temporary directory and look at what is left after parallel writers, writes cut short by a
 * size limit, and removal of the file. Those rely on a record having reached the file by the time
 * the write call returns.
 */
#include "dispatch/usage_log.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "test_support/temp_dir.hpp"
#include "test_support/files.hpp"

namespace corvane::dispatch {
namespace CORVANE_UNITY_ID {

using corvane::test_support::read_file;

using nlohmann::json;
using namespace std::chrono_literals;

std::string line_of(const UsageLogRecord& record) {
  std::string out;
  EXPECT_TRUE(write_usage_log_record_json(record, out));
  return out;
}

// The line without its time stamp, which the test checks on its own.
std::string without_ts(const std::string& line) {
  // Anchored at the opening brace, so the pattern also demands that the time stamp be the first
  // member and carry exactly three decimals and a Z.
  static const std::regex ts(R"re(^\{"ts":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)",)re");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(line, m, ts)) << line;
  // The match took the opening brace with it, so one is put back to leave a complete object.
  // Without a match nothing is cut off and the line gets a second brace, which makes the caller's
  // comparison fail as well.
  return "{" + line.substr(static_cast<std::size_t>(m.length(0)));
}

TEST(UsageLog, SuccessRecordMembersInOrder) {
  const json answer = json::parse(R"({"id":"c1","usage":{"prompt_tokens":100,"completion_tokens":5,
      "total_tokens":105,"cache_read_tokens":80,"cache_write_tokens":0}})");
  // 1234500us is 1234.5 ms and is logged as 1234: the fraction is dropped, not rounded.
  const auto line = line_of(usage_log_success_record("vllm", "vllm/m1", answer, 1234500us));
  EXPECT_EQ(without_ts(line),
            R"({"model":"vllm/m1","provider":"vllm","latency_ms":1234,"input_tokens":100,"output_tokens":5,)"
            R"("reasoning_tokens":0,"cache_read_tokens":80,"cache_write_tokens":0,"total_tokens":105,)"
            R"("cost_usd":null,"cost_source":"catalog","status":"ok","gateway_integrity":{"status":"unknown"},)"
            R"("request_id":"c1"})");
}

TEST(UsageLog, SuccessRecordTable) {
  struct Case {
    const char* name;
    const char* answer;
    const char* expected;  // the members after latency_ms, up to and including the end
  };
  // What decides between null and zero is whether usage is an object: if it is, a missing or
  // unusable count becomes 0, and if not, all counts are null and the cost source is "unknown". A
  // total that is missing or no count is replaced by input plus output, 3 + 4 = 7, which stops at
  // the largest 64-bit value instead of wrapping round to 3. An id that is not a string, such as
  // 7, leaves request_id out.
  const Case cases[] = {
      // Nothing was counted: unknown, never a measured zero.
      {"no usage", R"({"id":"x"})",
       R"("input_tokens":null,"output_tokens":null,"reasoning_tokens":null,"cache_read_tokens":null,)"
       R"("cache_write_tokens":null,"total_tokens":null,"cost_usd":null,"cost_source":"unknown","status":"ok",)"
       R"("gateway_integrity":{"status":"unknown"},"request_id":"x"})"},
      {"a usage that is no object", R"({"usage":null})",
       R"("input_tokens":null,"output_tokens":null,"reasoning_tokens":null,"cache_read_tokens":null,)"
       R"("cache_write_tokens":null,"total_tokens":null,"cost_usd":null,"cost_source":"unknown","status":"ok",)"
       R"("gateway_integrity":{"status":"unknown"}})"},
      {"an empty usage counts zero", R"({"usage":{}})",
       R"("input_tokens":0,"output_tokens":0,"reasoning_tokens":0,"cache_read_tokens":0,"cache_write_tokens":0,)"
       R"("total_tokens":0,"cost_usd":null,"cost_source":"catalog","status":"ok",)"
       R"("gateway_integrity":{"status":"unknown"}})"},
      {"provider floor kept", R"({"usage":{"cost_source":"provider_floor","cost_usd":0.05}})",
       R"("input_tokens":0,"output_tokens":0,"reasoning_tokens":0,"cache_read_tokens":0,"cache_write_tokens":0,)"
       R"("total_tokens":0,"cost_usd":0.05,"cost_source":"provider_floor","status":"ok",)"
       R"("gateway_integrity":{"status":"unknown"}})"},
      {"served models with a trailing comma", R"({"x-corvane-served-model":"a,b,","id":7,"usage":{}})",
       R"("input_tokens":0,"output_tokens":0,"reasoning_tokens":0,"cache_read_tokens":0,"cache_write_tokens":0,)"
       R"("total_tokens":0,"cost_usd":null,"cost_source":"catalog","status":"ok",)"
       R"("gateway_integrity":{"status":"mismatch","requested":"vllm/m1","served":["a","b",""]}})"},
      {"total left out: the sum", R"({"usage":{"prompt_tokens":3,"completion_tokens":4}})",
       R"("input_tokens":3,"output_tokens":4,"reasoning_tokens":0,"cache_read_tokens":0,"cache_write_tokens":0,)"
       R"("total_tokens":7,"cost_usd":null,"cost_source":"catalog","status":"ok",)"
       R"("gateway_integrity":{"status":"unknown"}})"},
      {"total no count: the sum, saturating",
       R"({"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":4,"total_tokens":null}})",
       R"("input_tokens":18446744073709551615,"output_tokens":4,"reasoning_tokens":0,"cache_read_tokens":0,)"
       R"("cache_write_tokens":0,"total_tokens":18446744073709551615,"cost_usd":null,"cost_source":"catalog",)"
       R"("status":"ok","gateway_integrity":{"status":"unknown"}})"},
      {"reasoning among the completion details",
       R"({"usage":{"prompt_tokens":3,"completion_tokens":5,"completion_tokens_details":{"reasoning_tokens":2}}})",
       R"("input_tokens":3,"output_tokens":5,"reasoning_tokens":2,"cache_read_tokens":0,"cache_write_tokens":0,)"
       R"("total_tokens":8,"cost_usd":null,"cost_source":"catalog","status":"ok",)"
       R"("gateway_integrity":{"status":"unknown"}})"},
      {"the answer's own reasoning member first",
       R"({"usage":{"reasoning_tokens":4,"completion_tokens_details":{"reasoning_tokens":2}}})",
       R"("input_tokens":0,"output_tokens":0,"reasoning_tokens":4,"cache_read_tokens":0,"cache_write_tokens":0,)"
       R"("total_tokens":0,"cost_usd":null,"cost_source":"catalog","status":"ok",)"
       R"("gateway_integrity":{"status":"unknown"}})"},
      {"an own reasoning member that is no count",
       R"({"usage":{"reasoning_tokens":null,"completion_tokens_details":{"reasoning_tokens":2}}})",
       R"("input_tokens":0,"output_tokens":0,"reasoning_tokens":0,"cache_read_tokens":0,"cache_write_tokens":0,)"
       R"("total_tokens":0,"cost_usd":null,"cost_source":"catalog","status":"ok",)"
       R"("gateway_integrity":{"status":"unknown"}})"},
      {"counts that are not counts", R"({"usage":{"prompt_tokens":-1,"completion_tokens":2.5,"total_tokens":"3"}})",
       R"("input_tokens":0,"output_tokens":0,"reasoning_tokens":0,"cache_read_tokens":0,"cache_write_tokens":0,)"
       R"("total_tokens":0,"cost_usd":null,"cost_source":"catalog","status":"ok",)"
       R"("gateway_integrity":{"status":"unknown"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto line = without_ts(line_of(usage_log_success_record("vllm", "vllm/m1", json::parse(c.answer), 0ns)));
    const std::string head = R"({"model":"vllm/m1","provider":"vllm","latency_ms":0,)";
    // The members before the counts are the same in each row, so they are checked once here and
    // cut off. ASSERT ends the test on a mismatch, before substr could cut at the wrong place.
    ASSERT_TRUE(line.starts_with(head)) << line;
    EXPECT_EQ(line.substr(head.size()), c.expected);
  }
}

TEST(UsageLog, ServedModelInferredFromClaudeSignatures) {
  // A signed Claude block naming claude-opus-4-1.
  const json answer = json::parse(R"({"choices":[{"message":{"reasoning":[{"kind":"text","text":"t",
      "signature":"EhMKETIPY2xhdWRlLW9wdXMtNC0x","origin":{"provider":"anthropic","model":"m",
      "wire":"anthropic-messages","family":"claude","received_at":"2026-01-01T00:00:00Z"}}]}}]})");
  // The answer has no served-model member, so the status has to come from the signature. The
  // requested 4-8 differs from the 4-1 named there, and the mismatch carries both names.
  EXPECT_EQ(usage_log_success_record("anthropic", "claude-opus-4-8", answer, 0ns).gateway_integrity,
            model::ServedModelStatus::mismatch("claude-opus-4-8", {"claude-opus-4-1"}));
  // The same answer now counts as a match: "4.1" and "4-1" are taken as one version, so the
  // spelling alone raises no mismatch.
  EXPECT_EQ(usage_log_success_record("anthropic", "claude-opus-4.1", answer, 0ns).gateway_integrity,
            model::ServedModelStatus::ok());
}

TEST(UsageLog, ErrorRecord) {
  // A failed request logs its counts as 0 and its cost source as null, unlike a success without
  // usage, which has null counts and "unknown". The quotes in the message check that it is
  // escaped, and error comes last.
  const auto line = line_of(usage_log_error_record("openai", "openai/gpt-6-sol", "upstream \"failed\"", 2s));
  EXPECT_EQ(without_ts(line),
            R"({"model":"openai/gpt-6-sol","provider":"openai","latency_ms":2000,"input_tokens":0,)"
            R"("output_tokens":0,"reasoning_tokens":0,"cache_read_tokens":0,"cache_write_tokens":0,)"
            R"("total_tokens":0,"cost_usd":null,"cost_source":null,"status":"error",)"
            R"("gateway_integrity":{"status":"unknown"},"error":"upstream \"failed\""})");
}

TEST(UsageLog, TimestampAlwaysHasMilliseconds) {
  using std::chrono::system_clock;
  EXPECT_EQ(usage_log_timestamp(system_clock::time_point(1735787045s)), "2025-01-02T03:04:05.000Z");
  // 45.678999 seconds must print as 45.678, as rounding would give 45.679. The whole second above
  // still prints .000, so the text keeps one width.
  EXPECT_EQ(usage_log_timestamp(system_clock::time_point(1735787045678999us)), "2025-01-02T03:04:05.678Z");
}

TEST(UsageLog, ConcurrentWritersLeaveWholeLines) {
  test_support::TempDir dir;
  const auto path = dir.path() / "log.jsonl";
  // The temporary stream closes at the end of this statement, so the line is in the file before
  // the log opens it.
  std::ofstream(path) << "{\"earlier\":1}\n";
  auto log = open_usage_log(path.string());
  ASSERT_TRUE(log);
  constexpr int kThreads = 8;
  constexpr int kRecords = 10000;
  {
    // The jthreads join when this vector goes out of scope, so the inner block ends only after the
    // last record is written. The log must not be reset before that, because the writers use it by
    // reference.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it while the threads run; i
      // belongs to each thread.
      writers.emplace_back([&, t] {
        for (int i = 0; i < kRecords; ++i) {
          const json answer = {{"id", "t" + std::to_string(t) + "-" + std::to_string(i)}};
          write_usage_log_record(**log, usage_log_success_record("p", "p/m", answer, 1ms));
        }
      });
    }
  }
  log->reset();
  std::istringstream lines(read_file(path));
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "{\"earlier\":1}");  // appended to, never truncated
  int count = 0;
  while (std::getline(lines, line)) {
    // Parsing without exceptions gives a discarded value for a broken line, so two records mixed
    // into each other show up here with their text. The count below, 8 * 10000 = 80000, then shows
    // that none was lost.
    const auto parsed = json::parse(line, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << line;
    EXPECT_EQ(parsed["status"], "ok");
    ++count;
  }
  EXPECT_EQ(count, kThreads * kRecords);
}

// A file size limit cuts a record short; the record after it still starts a line of its own.
TEST(UsageLog, ATornLineNeverJoinsTheNextRecord) {
  test_support::TempDir dir;
  const auto path = dir.path() / "log.jsonl";
  auto log = open_usage_log(path.string());
  ASSERT_TRUE(log);
  write_usage_log_record(**log, usage_log_error_record("p", "p/m", "first", 0ns));
  // Read while the log is still open, as the base for the byte counts below.
  const auto size = std::filesystem::file_size(path);

  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // By default SIGXFSZ ends the process when a write goes past the limit. Ignored, it lets the
  // write fail with an error that the log has to cope with.
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  // The limit and the signal handler belong to the whole process, so they are put back even when
  // an ASSERT returns early. The limit goes back first, so that the signal is still ignored as
  // long as the low limit holds.
  const struct Restore {
    rlimit limit;
    void (*handler)(int);
    ~Restore() {
      ::setrlimit(RLIMIT_FSIZE, &limit);
      std::signal(SIGXFSZ, handler);
    }
  } restore{before, previous_handler};
  for (const int cut : {20, 1}) {  // a torn record, then a write that only gets as far as ending it
    rlimit limited = before;
    // Counted from the present size, so each pass has room for exactly `cut` more bytes. Only the
    // soft limit is lowered; the hard one stays, which is what allows raising it again afterwards.
    limited.rlim_cur = static_cast<rlim_t>(std::filesystem::file_size(path)) + static_cast<rlim_t>(cut);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    write_usage_log_record(**log, usage_log_error_record("p", "p/m", "cut short", 0ns));
  }
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  // The first pass leaves 20 bytes of a record without a line end. The second has room for one
  // byte, which goes to the newline closing that torn line, and nothing of its own record gets in:
  // 20 + 1 = 21.
  EXPECT_EQ(std::filesystem::file_size(path), size + 21);
  write_usage_log_record(**log, usage_log_error_record("p", "p/m", "after", 0ns));
  write_usage_log_record(**log, usage_log_error_record("p", "p/m", "later", 0ns));

  std::vector<std::string> lines;
  std::istringstream text(read_file(path));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  // The first record, the torn piece, "after" and "later". A fifth line would mean that the torn
  // line had been ended twice, since the log must remember that its one-byte write already closed
  // it.
  ASSERT_EQ(lines.size(), 4u) << read_file(path);
  EXPECT_EQ(json::parse(lines[0])["error"], "first");
  EXPECT_TRUE(json::parse(lines[1], nullptr, false).is_discarded()) << lines[1];
  // Exactly the 20 bytes of the first pass, so nothing of the second record was joined to them.
  EXPECT_EQ(lines[1].size(), 20u);
  EXPECT_EQ(json::parse(lines[2])["error"], "after") << lines[2];
  EXPECT_EQ(json::parse(lines[3])["error"], "later") << lines[3];
}

TEST(UsageLog, OpenFailureAndRemovedFile) {
  test_support::TempDir dir;
  // The parent directories do not exist and opening must not create them; the caller gets the
  // system's error back as a value.
  const auto missing = open_usage_log((dir.path() / "no/such/dir/log.jsonl").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

  const auto path = dir.path() / "log.jsonl";
  auto log = open_usage_log(path.string());
  ASSERT_TRUE(log);
  // On POSIX this removes the name only, and the open log can still write to the file behind it.
  // The check below would find a new file if the log opened its path again for each record.
  std::filesystem::remove(path);
  write_usage_log_record(**log, usage_log_error_record("p", "p/m", "gone", 0ns));  // no failure, no file
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace corvane::dispatch
