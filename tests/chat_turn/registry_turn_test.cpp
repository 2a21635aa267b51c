// Chat turns through a real provider registry and the shared upstream client, against a chat-wire engine on
// 127.0.0.1: what the engine receives, what the console shows, the log record and the history.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "chat_turn/turn_harness.hpp"
#include "client/upstream_client.hpp"
#include "gateway/breaker.hpp"
#include "platform/env.hpp"
#include "providers/openai_family.hpp"
#include "providers/registry.hpp"
#include "send_dispatch/sse_upstream.hpp"

namespace corvane::cli {
namespace CORVANE_UNITY_ID {

using Json = nlohmann::json;
using client::testing::sse_data;
using client::testing::TestServer;
using test::delta_chunk;
using test::stats_line;
using test::without_elapsed;

// The process's runtime: one thread that the shared upstream client lives on for the rest of the program.
boost::asio::io_context& shared_runtime() {
  // Built on the first call and shared by all tests. The context is never deleted, because the
  // detached thread goes on using it until the process ends.
  static boost::asio::io_context* io = [] {
    platform::env_set("CORVANE_MAX_RETRIES", "0");  // read once, when the shared client is built
    // The thread still runs when the process exits, holding OpenSSL's per-thread random state: OpenSSL's own
    // clean-up at exit would free what that state hangs from and leave it to the leak checker.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    auto* context = new boost::asio::io_context();
    // Without the guard, run() would return as soon as the context had no work. A later turn would
    // then never be executed, and its get() would block forever.
    static auto guard = boost::asio::make_work_guard(*context);
    std::thread([context] { context->run(); }).detach();
    // Runs within the first test's SetUp, so a failed start is reported against that test.
    EXPECT_TRUE(client::start_shared_upstream_client(context->get_executor()));
    return context;
  }();
  return *io;
}

// The chunk that ends the answer: a stream without one is cut short.
const std::string kStopChunk = R"({"object":"chat.completion.chunk","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})";
// A usage chunk has no choices. Its 12, 30 and 42 reappear in the stats line and the log record.
const std::string kUsage12 = R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":30,"total_tokens":42}})";

// Gives each test its own engine and registry, while the runtime and the upstream client are
// shared by the whole process. A test calls serve() first, then turn(), and then looks at the
// engine, the bench and the breaker.
class RegistryTurn : public ::testing::Test {
 protected:
  void SetUp() override { shared_runtime(); }

  // Takes one body for each expected request, in the order they are to be answered. The server is
  // null until this has run, so turn() and sent_body() must come after it.
  void serve(std::vector<std::string> bodies) {
    server = std::make_unique<TestServer>(client::testing::sse_script(std::move(bodies)));
    registry = providers::provider_registry_new();
    // This name is both the prefix that model strings such as vllm/m1 must carry and the key
    // counted_failures() looks up.
    providers::register_provider(registry, "vllm",
                                 std::make_shared<providers::OpenAiCompatProvider>(
                                     "vllm", server->url("/v1"), std::nullopt, model::WireFormat::openai_chat));
  }

  // One turn on the shared runtime, as the chat runs it.
  void turn(test::TurnBench& bench, Json content) {
    // The coroutine gets the opener, session and console by reference. They stay valid because
    // get() blocks until the turn is over, and it also rethrows an exception from the turn.
    // Calling this on the runtime thread would deadlock.
    auto opener = registry_stream_opener(registry);
    boost::asio::co_spawn(shared_runtime(), run_chat_turn(bench.session, bench.console, std::move(content), *opener),
                          boost::asio::use_future)
        .get();
  }

  // The failures the registry's breaker holds for the engine; -1 when its circuit is not closed.
  int counted_failures() const {
    const gateway::BreakerState state = registry.breaker->state("vllm");
    const auto* closed = std::get_if<gateway::BreakerClosed>(&state);
    // The -1 keeps a circuit that is not closed apart from a closed one with no failures, so a
    // test expecting 0 also proves the circuit is closed.
    return closed == nullptr ? -1 : static_cast<int>(closed->failures.size());
  }

  // Counts from zero. at() throws when the engine received fewer requests, which fails the test
  // instead of reading past the end.
  Json sent_body(std::size_t n) const { return Json::parse(server->requests().at(n).body); }

  std::unique_ptr<TestServer> server;
  providers::ProviderRegistry registry;
};

TEST_F(RegistryTurn, ContentStreamShowsTextStatsLogsAndGrowsHistory) {
  // The usage chunk comes after the stop chunk, so the turn has to read on past the finish reason
  // to learn the token counts.
  serve({sse_data(delta_chunk(R"({"role":"assistant","content":"Hel"})")) + sse_data(delta_chunk(R"({"content":"lo"})")) +
         sse_data(kStopChunk) + sse_data(kUsage12) + sse_data("[DONE]")});
  test::TurnBench bench("vllm/m1", true);
  turn(bench, "hello");

  // The two pieces appear joined, after the coloured model label. The elapsed time differs from
  // run to run and is taken out before comparing.
  EXPECT_EQ(without_elapsed(bench.out.str()),
            "\x1b[33mvllm/m1\x1b[0m: Hello" + stats_line("T \u00b7 \u2191 12 \u00b7 \u2193 30 tokens"));
  EXPECT_EQ(bench.err.str(), "");
  const Json body = sent_body(0);
  EXPECT_EQ(body["model"], "m1");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["messages"], Json::parse(R"([{"content":"hello","role":"user"}])"));

  ASSERT_EQ(bench.session.history.size(), 2u);
  // Comparing the dumped text also proves that the entry has no further members, such as
  // reasoning.
  EXPECT_EQ(bench.session.history[1].dump(), R"({"content":"Hello","role":"assistant"})");
  const auto records = bench.log_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["model"], "vllm/m1");
  EXPECT_EQ(records[0]["provider"], "vllm");
  EXPECT_EQ(records[0]["status"], "ok");
  EXPECT_EQ(records[0]["input_tokens"], 12);
  EXPECT_EQ(records[0]["output_tokens"], 30);
  EXPECT_EQ(records[0]["total_tokens"], 42);
  EXPECT_EQ(records[0]["request_id"], "");
  EXPECT_EQ(records[0]["gateway_integrity"], Json::parse(R"({"status":"unknown"})"));
}

TEST_F(RegistryTurn, ReasoningBlocksAreShownKeptAndSentBackNextTurn) {
  // The engine streams its reasoning as a flat member; the gateway turns it into blocks of its own.
  const std::string answer = sse_data(delta_chunk(R"({"reasoning_content":"Let me "})")) +
                             sse_data(delta_chunk(R"({"reasoning_content":"think"})")) +
                             sse_data(delta_chunk(R"({"content":"42"})")) + sse_data(kStopChunk) + sse_data("[DONE]");
  // The second body answers the second turn.
  serve({answer, sse_data(delta_chunk(R"({"content":"ok"})")) + sse_data(kStopChunk) + sse_data("[DONE]")});
  test::TurnBench bench("vllm/m1");
  turn(bench, "q");

  // Reasoning is shown dimmed, and the style is reset before the answer starts on a new line. The
  // stats line has no token counts because this answer sends no usage chunk.
  EXPECT_EQ(without_elapsed(bench.out.str()),
            "\x1b[33mvllm/m1\x1b[0m: \x1b[2m\x1b[90mLet me think\x1b[0m\n42" + stats_line("T"));
  ASSERT_EQ(bench.session.history.size(), 2u);
  // Two reasoning chunks must merge into one block, not be stored as two.
  ASSERT_EQ(bench.session.history[1]["reasoning"].size(), 1u);
  EXPECT_EQ(bench.session.history[1]["reasoning"][0]["text"], "Let me think");

  turn(bench, "again");
  ASSERT_EQ(server->requests().size(), 2u);
  const Json messages = sent_body(1)["messages"];
  // The first question, its answer and the new question make three messages. After the second
  // answer the history holds four.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1]["content"], "42");
  EXPECT_EQ(bench.session.history.size(), 4u);
}

TEST_F(RegistryTurn, UnregisteredProviderFailsBeforeAnySend) {
  serve({sse_data("[DONE]")});
  test::TurnBench bench("anthropic/claude-sonnet-5-5", true);
  turn(bench, "hello");

  // The label is printed before the provider is looked up, so it stands alone on the output. This
  // model is shown by a display name, not by its model string.
  EXPECT_EQ(bench.out.str(), "\x1b[33mClaude Sonnet 5.5\x1b[0m: ");
  EXPECT_EQ(bench.err.str(), "  Error: unknown provider in model string: anthropic\n\n");
  // The failed turn leaves no user message behind, but it is still logged, with the provider taken
  // from the model's prefix.
  EXPECT_TRUE(bench.session.history.empty());
  EXPECT_TRUE(server->requests().empty());
  const auto records = bench.log_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["provider"], "anthropic");
  EXPECT_EQ(records[0]["status"], "error");
}

TEST_F(RegistryTurn, UpstreamErrorIsARequestFailureTheBreakerCountsAndASuccessClears) {
  serve({client::testing::simple_response(503, R"({"error":{"message":"busy"}})"),
         sse_data(delta_chunk(R"({"content":"ok"})")) + sse_data(kStopChunk) + sse_data("[DONE]")});
  test::TurnBench bench("vllm/m1");
  turn(bench, "hello");

  EXPECT_TRUE(bench.err.str().starts_with("  Error: provider error (503)")) << bench.err.str();
  EXPECT_TRUE(bench.err.str().ends_with("\n\n"));
  EXPECT_TRUE(bench.session.history.empty());
  EXPECT_EQ(server->requests().size(), 1u);  // no retry of the turn's own
  // One failure is recorded and the circuit is still closed, so the next turn is allowed through.
  EXPECT_EQ(counted_failures(), 1);

  turn(bench, "again");
  // Only the successful turn's question and answer are here; the failed one left nothing.
  EXPECT_EQ(bench.session.history.size(), 2u);
  EXPECT_EQ(counted_failures(), 0);
}

TEST_F(RegistryTurn, RequestRefusedLocallyIsNotRecordedByTheBreaker) {
  serve({sse_data("[DONE]")});
  test::TurnBench bench("vllm/m1");
  // tool_calls must be a list, so this planted entry makes the request fail with a 400 before
  // anything is sent.
  bench.session.history.push_back(Json{{"role", "assistant"}, {"content", ""}, {"tool_calls", "x"}});
  turn(bench, "hello");

  EXPECT_TRUE(bench.err.str().starts_with("  Error: provider error (400): ")) << bench.err.str();
  EXPECT_TRUE(server->requests().empty());
  EXPECT_EQ(bench.session.history.size(), 1u);
  // The engine never saw the request, so the refusal must not count as a failure of the engine.
  EXPECT_EQ(counted_failures(), 0);
}

TEST_F(RegistryTurn, NamedRouteAppliesItsModelAndMembers) {
  serve({sse_data(delta_chunk(R"({"content":"ok"})")) + sse_data(kStopChunk) + sse_data("[DONE]")});
  // The route supplies both the real model and a temperature. 0.25 is exact in binary, so the
  // comparison below is not affected by rounding.
  registry.routes["fast"] = config::Route{"vllm/m1", {{"temperature", Json(0.25)}}};
  test::TurnBench bench("route/fast");
  turn(bench, "hello");

  // The console shows the route's name, while the engine receives the model behind it.
  EXPECT_EQ(without_elapsed(bench.out.str()), "\x1b[33mroute/fast\x1b[0m: ok" + stats_line("T"));
  const Json body = sent_body(0);
  EXPECT_EQ(body["model"], "m1");
  EXPECT_EQ(body["temperature"], 0.25);
  EXPECT_EQ(body["max_tokens"], 16384);
}

TEST_F(RegistryTurn, StreamThatBreaksShowsAStreamErrorAndNoStats) {
  // Valid text followed by data that does not parse: the stream breaks after part of the answer
  // has been shown.
  serve({sse_data(delta_chunk(R"({"content":"Hal"})")) + sse_data("{not json")});
  test::TurnBench bench("vllm/m1");
  turn(bench, "hello");

  EXPECT_EQ(bench.out.str(), "\x1b[33mvllm/m1\x1b[0m: Hal");
  // The message starts with a line break because the cursor is still behind "Hal". Errors that
  // come before any text have none.
  EXPECT_TRUE(bench.err.str().starts_with("\n  Stream error: stream error: ")) << bench.err.str();
  // One entry remains, unlike a turn that fails before its stream opens, which leaves the history
  // empty.
  EXPECT_EQ(bench.session.history.size(), 1u);
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::cli
