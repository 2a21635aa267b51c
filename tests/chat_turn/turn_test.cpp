// One chat turn over scripted streams: what reaches each console stream, the request, the history and the log.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat_turn/turn_harness.hpp"
#include "cli/chat_turn.hpp"

namespace corvane::cli {
namespace CORVANE_UNITY_ID {

using Json = nlohmann::json;
using gateway::GatewayError;
using test::delta_chunk;
using test::reasoning_delta;
using test::stats_line;
using test::TurnBench;
using test::without_elapsed;

// The yellow label that opens a turn's output, with the colour reset before the colon. The display
// name differs from the model string: openai/gpt-6-astra is shown as GPT-6 Astra.
const std::string kAstraLabel = "\x1b[33mGPT-6 Astra\x1b[0m: ";

// In these cases the token part appears when the prompt or completion count is above 0, and then
// both are shown: a prompt of 1 with no completion gives "↑ 1 · ↓ 0 tokens". Reasoning is only
// appended to that part, so 50 reasoning tokens beside two zero counts leave just the time.
TEST(ChatTurnStats, TableOfUsages) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    milliseconds elapsed;
    const char* usage;
    const char* expected;
  };
  // A count must be a non-negative JSON integer to be used. The value 12.0 parses as a
  // floating-point number and so counts as 0, as do -1, null and the string "7". A usage that is
  // an array gives the time alone.
  const Case cases[] = {
      {"no usage", milliseconds(2300), "{}", "2.3s"},
      {"content only", milliseconds(1400), R"({"prompt_tokens":12,"completion_tokens":30})",
       "1.4s \u00b7 \u2191 12 \u00b7 \u2193 30 tokens"},
      {"both main counts 0, reasoning 50", milliseconds(2300),
       R"({"prompt_tokens":0,"completion_tokens":0,"reasoning_tokens":50})", "2.3s"},
      {"fractional form counts 0", milliseconds(500), R"({"prompt_tokens":12.0,"completion_tokens":30})",
       "0.5s \u00b7 \u2191 0 \u00b7 \u2193 30 tokens"},
      {"reasoning appended", milliseconds(12000),
       R"({"prompt_tokens":1200,"completion_tokens":850,"reasoning_tokens":640})",
       "12.0s \u00b7 \u2191 1200 \u00b7 \u2193 850 tokens \u00b7 reasoning 640"},
      {"negative, null, text count 0", milliseconds(0),
       R"({"prompt_tokens":-1,"completion_tokens":null,"reasoning_tokens":"7"})", "0.0s"},
      {"usage not an object", milliseconds(1000), "[1,2]", "1.0s"},
      {"reasoning alone never shown", milliseconds(1000), R"({"prompt_tokens":1,"reasoning_tokens":0})",
       "1.0s \u00b7 \u2191 1 \u00b7 \u2193 0 tokens"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chat_turn_stats(c.elapsed, Json::parse(c.usage)), c.expected) << c.name;
  }
}

TEST(ChatTurn, ContentOnlyShowsTextStatsAndGrowsHistoryByTwo) {
  TurnBench bench("openai/gpt-6-astra");
  // The usage comes in a last chunk whose choices array is empty, so it has to be read even when
  // there is no delta to print.
  bench.opener.push(std::vector<client::ChunkItem>{
      delta_chunk(R"({"role":"assistant","content":"Hel"})"), delta_chunk(R"({"content":"lo"})"),
      R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":30,"total_tokens":42}})"});
  bench.turn("hello");

  // The elapsed time comes from a real run, so without_elapsed turns a prefix such as "[0.0s" into
  // "[T"; the text given to stats_line therefore starts with T.
  EXPECT_EQ(without_elapsed(bench.out.str()),
            kAstraLabel + "Hello" + stats_line("T \u00b7 \u2191 12 \u00b7 \u2193 30 tokens"));
  EXPECT_EQ(bench.err.str(), "");
  ASSERT_EQ(bench.opener.requests.size(), 1u);
  // The opener copied the request when the stream was opened, so it holds the user message but not
  // the answer added later. Comparing dumps is stable because nlohmann::json keeps object keys
  // sorted, which puts content before role.
  EXPECT_EQ(bench.opener.requests[0].dump(),
            R"({"max_tokens":16384,"messages":[{"content":"hello","role":"user"}],"model":"openai/gpt-6-astra",)"
            R"("reasoning_effort":"high"})");
  ASSERT_EQ(bench.session.history.size(), 2u);
  EXPECT_EQ(bench.session.history[1].dump(), R"({"content":"Hello","role":"assistant"})");
}

TEST(ChatTurn, ReasoningThenContentIsDimThenResetAndKeptInHistory) {
  TurnBench bench("openai/gpt-6-astra");
  // Both reasoning deltas have index 0, so their texts join into one block. Only the first carries
  // the origin, and the joined block must still have it.
  bench.opener.push(std::vector<client::ChunkItem>{
      delta_chunk(reasoning_delta("Let me ", true)), delta_chunk(reasoning_delta("think", false)),
      delta_chunk(R"({"content":"42"})")});
  bench.turn("q");

  // The dim grey codes are written once for the whole reasoning run, not per delta. The reset and
  // a line break come before the first content.
  EXPECT_EQ(without_elapsed(bench.out.str()),
            kAstraLabel + "\x1b[2m\x1b[90mLet me think\x1b[0m\n42" + stats_line("T"));
  ASSERT_EQ(bench.session.history.size(), 2u);
  const Json& answer = bench.session.history[1];
  EXPECT_EQ(answer["content"], "42");
  ASSERT_TRUE(answer["reasoning"].is_array());
  // This has to stop the test on a wrong size, because indexing a const JSON array past its end is
  // undefined.
  ASSERT_EQ(answer["reasoning"].size(), 1u);
  EXPECT_EQ(answer["reasoning"][0]["text"], "Let me think");
  EXPECT_EQ(answer["reasoning"][0]["origin"]["provider"], "vllm");
}

// With no content after the reasoning, the reset has no line break of its own; the statistics line
// brings one. The answer still enters the history, with empty content, because it has a reasoning
// block.
TEST(ChatTurn, ReasoningOnlyEndsWithResetBeforeStatsAndLogsTheBlocks) {
  TurnBench bench("openai/gpt-6-astra", true);
  bench.opener.push(std::vector<client::ChunkItem>{delta_chunk(reasoning_delta("hmm", true))});
  bench.turn("q");

  EXPECT_EQ(without_elapsed(bench.out.str()), kAstraLabel + "\x1b[2m\x1b[90mhmm\x1b[0m" + stats_line("T"));
  ASSERT_EQ(bench.session.history.size(), 2u);
  EXPECT_EQ(bench.session.history[1]["content"], "");
  EXPECT_EQ(bench.session.history[1]["reasoning"][0]["text"], "hmm");
  const auto records = bench.log_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["status"], "ok");
  // The logged provider is the part of the session's model string before the slash, not the
  // provider vllm named in the reasoning's origin.
  EXPECT_EQ(records[0]["provider"], "openai");
  EXPECT_EQ(records[0]["model"], "openai/gpt-6-astra");
}

TEST(ChatTurn, ControlCharactersAreEscapedAndServedModelNeverShown) {
  TurnBench bench("openai/gpt-6-astra", true);
  bench.opener.push(std::vector<client::ChunkItem>{
      delta_chunk(R"({"reasoning":[{"index":0,"text":"r\u001b[31m",)" + test::kOrigin + "}]}"),
      delta_chunk(R"({"content":"a\u001b[2Jb\r"})", R"("x-corvane-served-model":"secret-model-7")")});
  bench.turn("q");

  const std::string out = bench.out.str();
  EXPECT_EQ(without_elapsed(out),
            kAstraLabel + "\x1b[2m\x1b[90mr\\u{1b}[31m\x1b[0m\na\\u{1b}[2Jb\\r" + stats_line("T"));
  EXPECT_FALSE(out.contains("secret-model-7"));
  // The history keeps the answer as it came.
  EXPECT_EQ(bench.session.history[1]["content"], "a\x1b[2Jb\r");
  const auto records = bench.log_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0]["gateway_integrity"].dump().contains("secret-model-7"));  // the log alone sees it
}

TEST(ChatTurn, ChunksThatAreNotJsonOrOddlyTypedAreSkipped) {
  TurnBench bench("openai/gpt-6-astra");
  // The bad chunks go wrong one level deeper at a time: not JSON, not an object, choices not an
  // array, no choice, a choice that is a number, content that is a number, a delta that is a
  // string. The turn must go on to print "ok", and the string given as usage adds no counts.
  bench.opener.push(std::vector<client::ChunkItem>{
      "not json", R"([1,2])", R"({"choices":"x"})", R"({"choices":[]})", R"({"choices":[7]})",
      delta_chunk(R"({"content":5})"), delta_chunk(R"("text")"), delta_chunk(R"({"content":"ok"})"),
      R"({"choices":[],"usage":"odd"})"});
  bench.turn("q");
  EXPECT_EQ(without_elapsed(bench.out.str()), kAstraLabel + "ok" + stats_line("T"));
  EXPECT_EQ(bench.err.str(), "");
}

// Neither text nor reasoning arrived, so no assistant message is added, though the label and the
// statistics line are still printed.
TEST(ChatTurn, EmptyAnswerAppendsNothing) {
  TurnBench bench("openai/gpt-6-astra");
  bench.opener.push(std::vector<client::ChunkItem>{delta_chunk(R"({"content":""})")});
  bench.turn("q");
  EXPECT_EQ(without_elapsed(bench.out.str()), kAstraLabel + stats_line("T"));
  EXPECT_EQ(bench.session.history.size(), 1u);  // the user message only
}

TEST(ChatTurn, RequestFailureRemovesTheMessageAndLogsAnErrorRecord) {
  TurnBench bench("anthropic/claude-sonnet-5-5", true);
  // The earlier message shows that a failed open takes back only the message of this turn and
  // leaves the rest of the history.
  bench.session.history.push_back(Json{{"role", "user"}, {"content", "earlier"}});
  bench.opener.push(std::unexpected(GatewayError::unknown_provider("anthropic")));
  bench.turn("hello");

  // The label is already out when the open fails, and no statistics line follows, so the text can
  // be compared without masking a time.
  EXPECT_EQ(bench.out.str(), "\x1b[33mClaude Sonnet 5.5\x1b[0m: ");
  EXPECT_EQ(bench.err.str(), "  Error: unknown provider in model string: anthropic\n\n");
  ASSERT_EQ(bench.session.history.size(), 1u);
  EXPECT_EQ(bench.session.history[0]["content"], "earlier");
  const auto records = bench.log_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["status"], "error");
  EXPECT_EQ(records[0]["provider"], "anthropic");
  EXPECT_EQ(records[0]["model"], "anthropic/claude-sonnet-5-5");
  EXPECT_EQ(records[0]["error"], "unknown provider in model string: anthropic");
}

TEST(ChatTurn, ErrorTextsAreEscaped) {
  TurnBench bench("openai/gpt-6-astra");
  // The ESC byte is escaped but the line break passes through, so a provider's message may span
  // lines.
  bench.opener.push(std::unexpected(GatewayError::provider_error(400, "bad\x1b[2J\nthing")));
  bench.turn("q");
  EXPECT_EQ(bench.err.str(), "  Error: provider error (400): bad\\u{1b}[2J\nthing\n\n");
}

// Unlike a failed open, a stream that breaks after it was opened leaves the user message in the
// history. The partial answer "Hal" stays on the console but is not added.
TEST(ChatTurn, StreamCutMidwayKeepsTheUserMessageForTheNextTurn) {
  TurnBench bench("openai/gpt-6-astra", true);
  bench.opener.push(std::vector<client::ChunkItem>{delta_chunk(R"({"content":"Hal"})"),
                                                   std::unexpected(GatewayError::stream("connection reset"))});
  bench.turn("first");

  EXPECT_EQ(bench.out.str(), kAstraLabel + "Hal");  // no statistics line
  // The leading line break ends the unfinished answer line. "stream error" appears twice because
  // the turn puts its own prefix before the error's text, which the log holds without that prefix.
  EXPECT_EQ(bench.err.str(), "\n  Stream error: stream error: connection reset\n");
  ASSERT_EQ(bench.session.history.size(), 1u);
  auto records = bench.log_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["status"], "error");
  EXPECT_EQ(records[0]["error"], "stream error: connection reset");

  // The opener takes the front outcome of its queue without checking for an empty one, so an
  // outcome must be pushed before each turn.
  bench.opener.push(std::vector<client::ChunkItem>{delta_chunk(R"({"content":"ok"})")});
  bench.turn("second");
  ASSERT_EQ(bench.opener.requests.size(), 2u);
  // The next request sends two user messages in a row. With the new answer the history then holds
  // three messages.
  EXPECT_EQ(bench.opener.requests[1]["messages"].dump(),
            R"([{"content":"first","role":"user"},{"content":"second","role":"user"}])");
  EXPECT_EQ(bench.session.history.size(), 3u);
}

TEST(ChatTurn, ReasoningCutMidwayResetsTheColourFirst) {
  TurnBench bench("openai/gpt-6-astra");
  bench.opener.push(std::vector<client::ChunkItem>{delta_chunk(reasoning_delta("hm", true)),
                                                   std::unexpected(GatewayError::stream("cut"))});
  bench.turn("q");
  // The reset is written even though no content followed, or the terminal would stay dim after the
  // error.
  EXPECT_EQ(bench.out.str(), kAstraLabel + "\x1b[2m\x1b[90mhm\x1b[0m");
  EXPECT_EQ(bench.err.str(), "\n  Stream error: stream error: cut\n");
}

TEST(ChatTurn, ReasoningOverTheRetainedBudgetEndsTheTurnWithoutARecord) {
  TurnBench bench("openai/gpt-6-astra", true);
  Json parts = Json::array();
  // The indexes all differ, so the 4097 parts cannot join into one block. They carry data and no
  // text, which is why nothing but the label is printed.
  for (int i = 0; i < 4097; ++i) parts.push_back(Json{{"index", i}, {"data", "d"}});
  bench.opener.push(std::vector<client::ChunkItem>{delta_chunk(Json{{"reasoning", parts}}.dump())});
  bench.turn("q");

  EXPECT_EQ(bench.out.str(), kAstraLabel);
  // This error has a single prefix and leaves the log empty even though logging is on, while a cut
  // stream writes an error record. The user message stays, as it does after a cut.
  EXPECT_EQ(bench.err.str(), "\nstream error: upstream stream retained state exceeds limit\n");
  EXPECT_EQ(bench.session.history.size(), 1u);
  EXPECT_TRUE(bench.log_records().empty());
}

TEST(ChatTurn, SuccessRecordCarriesUsageServedModelAndEmptyRequestId) {
  TurnBench bench("anthropic/claude-sonnet-5-5", true);
  bench.opener.push(std::vector<client::ChunkItem>{
      delta_chunk(R"({"content":"hi"})"),
      R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":30,"total_tokens":42}})"});
  bench.turn("q");
  const auto records = bench.log_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["model"], "anthropic/claude-sonnet-5-5");
  EXPECT_EQ(records[0]["provider"], "anthropic");
  EXPECT_EQ(records[0]["input_tokens"], 12);
  EXPECT_EQ(records[0]["output_tokens"], 30);
  EXPECT_EQ(records[0]["total_tokens"], 42);
  EXPECT_EQ(records[0]["request_id"], "");
  // No chunk named a served model, so the integrity entry holds just the unknown status.
  EXPECT_EQ(records[0]["gateway_integrity"], Json::parse(R"({"status":"unknown"})"));
}

// Without a slash the whole string is both the logged model and the displayed name, and the
// provider is empty.
TEST(ChatTurn, ModelWithoutSlashLogsAnEmptyProvider) {
  TurnBench bench("gpt-local", true);
  bench.opener.push(std::vector<client::ChunkItem>{delta_chunk(R"({"content":"hi"})")});
  bench.turn("q");
  EXPECT_TRUE(bench.out.str().starts_with("\x1b[33mgpt-local\x1b[0m: hi"));
  const auto records = bench.log_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["provider"], "");
  EXPECT_EQ(records[0]["model"], "gpt-local");
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::cli
