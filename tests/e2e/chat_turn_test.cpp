// `corvane chat` run by the built binary with piped standard input: a turn whose provider has no key, turns
// against an OpenAI Responses upstream on 127.0.0.1, and a turn that ends before its upstream answer does.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/test_server.hpp"
#include "e2e/proxy_process.hpp"
#include "e2e/run_binary.hpp"
#include "test_support/temp_dir.hpp"

namespace CORVANE_UNITY_ID {

using corvane::client::testing::RecordedRequest;
using corvane::client::testing::send_all;
using corvane::client::testing::TestServer;

// Scripted chat sessions run through the real binary: a test feeds menu choice, messages and
// commands on standard input, then checks exit status, exact terminal text, the JSON log and the
// requests that reached the upstream. The base fixture supplies a fresh home and the launch, and
// the derived fixtures add a local server whose handler writes raw HTTP and event-stream bytes.
// Handlers work while the test waits on the child process, so state they share with the test is an
// atomic counter or sits behind a mutex, and the handlers hold it by shared pointer.
constexpr std::string_view kYou = "\x1b[36myou\x1b[0m: ";

// The blank line ends the event. The data gets a single "data: " prefix, so it has to be one line
// of text.
std::string sse_event(std::string_view type, const std::string& data) {
  return "event: " + std::string(type) + "\ndata: " + data + "\n\n";
}

// An OpenAI Responses stream answering "Hello" in two deltas, with usage 12/30/42.
std::string hello_stream() {
  // There is neither a content-length nor chunking here, so the body ends where the connection
  // closes.
  std::string out = "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nconnection: close\r\n\r\n";
  out += sse_event("response.created",
                   R"({"type":"response.created","response":{"id":"resp_1","object":"response","status":"in_progress",)"
                   R"("model":"gpt-6-astra","output":[]}})");
  out += sse_event("response.output_item.added",
                   R"({"type":"response.output_item.added","output_index":0,"item":{"id":"msg_1","type":"message",)"
                   R"("role":"assistant","status":"in_progress","content":[]}})");
  // Splitting the word makes the client join pieces: "Hel" and "lo" must come out as "Hello" on
  // the terminal.
  for (const char* delta : {"Hel", "lo"}) {
    out += sse_event("response.output_text.delta",
                     R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":0,"content_index":0,)"
                     R"("delta":")" + std::string(delta) + R"("})");
  }
  // The usage figures differ from one another, so a test that finds 12, 30 and 42 in the log also
  // knows that input, output and total were not swapped.
  out += sse_event(
      "response.completed",
      R"({"type":"response.completed","response":{"id":"resp_1","object":"response","status":"completed",)"
      R"("model":"gpt-6-astra","output":[{"id":"msg_1","type":"message","role":"assistant","status":"completed",)"
      R"("content":[{"type":"output_text","text":"Hello","annotations":[]}]}],)"
      R"("usage":{"input_tokens":12,"output_tokens":30,"total_tokens":42}}})");
  return out;
}

// Base of the chat fixtures. It has no upstream of its own, so tests that use it directly cover
// turns that fail before any request is sent.
class ChatBinary : public ::testing::Test {
 protected:
  // Runs one session to its end: the subcommand goes in front of the caller's arguments, and the
  // private home and offline catalog are added to the caller's environment. All input is handed
  // over up front, so a script should finish with /quit.
  corvane::test_support::Finished chat(std::vector<std::string> args, const std::string& input,
                                       std::vector<std::string> env = {}) {
    env.push_back("HOME=" + home.path().string());
    env.push_back("CORVANE_CATALOG_OFFLINE=1");
    args.insert(args.begin(), "chat");
    return corvane::test_support::run_binary(args, std::move(env), input);
  }

  // Reads one JSON record per line. A file that was never written gives an empty vector, while a
  // line that is not JSON throws and fails the test.
  std::vector<nlohmann::json> log_records() const {
    std::vector<nlohmann::json> records;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) records.push_back(nlohmann::json::parse(line));
    return records;
  }
  std::string log_path() const { return (home.path() / "requests.jsonl").string(); }

  // Being a base class member, this is built before the upstream of a derived fixture and removed
  // after it.
  corvane::test_support::TempDir home;
};

TEST_F(ChatBinary, ProviderWithoutKeyReportsTheErrorAndKeepsHistory) {
  const auto run = chat({}, "6\nhello\n/history\n/quit\n");
  EXPECT_EQ(run.status, 0) << run.err;
  // The model label is followed at once by the next prompt because the error text goes to the
  // other stream. The count of 0 shows that the message of the failed turn is taken back out of
  // the history, unlike after a broken stream, where it stays.
  EXPECT_TRUE(run.out.contains(std::string(kYou) + "\x1b[33mClaude Sonnet 5.5\x1b[0m: " + std::string(kYou) +
                               "  0 messages in history.\n\n"))
      << run.out;
  EXPECT_EQ(run.err, "  Error: unknown provider in model string: anthropic\n\n");
}

TEST_F(ChatBinary, ProviderWithoutKeyWritesOneErrorRecord) {
  const auto run = chat({"--log", log_path()}, "6\nhello\n/quit\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "  Logging to: " + log_path() + "\n  Error: unknown provider in model string: anthropic\n\n");
  const auto records = log_records();
  // Stops the test here when the count is off, so that records[0] below is not read from an empty
  // vector.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["provider"], "anthropic");
  // The record holds the model with its provider prefix, while the terminal shows the display
  // name.
  EXPECT_EQ(records[0]["model"], "anthropic/claude-sonnet-5-5");
  EXPECT_EQ(records[0]["status"], "error");
  EXPECT_EQ(records[0]["error"], "unknown provider in model string: anthropic");
}

// Adds an upstream that answers each request with the whole "Hello" stream, and a launch that
// points the OpenAI provider at it.
class ResponsesChat : public ChatBinary {
 protected:
  corvane::test_support::Finished chat_openai(std::vector<std::string> args, const std::string& input) {
    // The base address ends in /v1 and the client adds the rest, which is why the upstream sees
    // /v1/responses.
    return chat(std::move(args), input, {"OPENAI_API_KEY=sk-test", "CORVANE_OPENAI_BASE_URL=" + upstream.url("/v1")});
  }

  TestServer upstream{[](const RecordedRequest&, int fd) {
    send_all(fd, hello_stream());
    return false;
  }};
};

TEST_F(ResponsesChat, UpstreamReceivesTheTurnAsAStatelessStreamingRequest) {
  const auto run = chat_openai({}, "1\nhello\n/quit\n");
  EXPECT_EQ(run.status, 0) << run.err;
  const auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 1u) << run.err;
  EXPECT_EQ(requests[0].request_line, "POST /v1/responses HTTP/1.1");
  // Compared as text, so key order and spacing count too. The keys stand in alphabetical order,
  // and a new request field breaks this test even if its value is harmless.
  EXPECT_EQ(requests[0].body,
            R"({"include":["reasoning.encrypted_content"],"input":[{"content":"hello","role":"user"}],)"
            R"("max_output_tokens":16384,"model":"gpt-6-astra","reasoning":{"effort":"high","summary":"auto"},)"
            R"("store":false,"stream":true})");
}

// The first answer breaks off with a payload that is not JSON; later ones are whole.
class CutResponsesChat : public ChatBinary {
 protected:
  // Declared ahead of the upstream because the handler's capture copies this pointer while the
  // upstream is being initialised.
  std::shared_ptr<std::atomic<int>> answered = std::make_shared<std::atomic<int>>(0);
  TestServer upstream{[answered = answered](const RecordedRequest&, int fd) {
    // fetch_add returns the value before the addition: the first request sees 0 and gets the
    // broken stream, the second sees 1 and gets the whole one.
    if (answered->fetch_add(1) == 0) {
      // The last event stops inside a JSON string but still has its closing blank line. The client
      // therefore receives a complete event with an unreadable payload, not merely a connection
      // that ended early.
      send_all(fd, "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nconnection: close\r\n\r\n" +
                       sse_event("response.created",
                                 R"({"type":"response.created","response":{"id":"resp_1","status":"in_progress",)"
                                 R"("model":"gpt-6-astra","output":[]}})") +
                       "data: {\"type\":\"response.output_text.delta\",\"delta\n\n");
    } else {
      send_all(fd, hello_stream());
    }
    return false;
  }};
};

TEST_F(CutResponsesChat, StreamErrorKeepsTheMessageSoTheNextTurnSendsTwoInARow) {
  const auto run = chat({}, "1\nfirst\nsecond\n/quit\n",
                        {"OPENAI_API_KEY=sk-test", "CORVANE_OPENAI_BASE_URL=" + upstream.url("/v1")});
  EXPECT_EQ(run.status, 0) << run.err;
  // The leading newline moves the error off the line holding the model label. It is one of the two
  // newlines counted below, the other being the end of the message.
  EXPECT_TRUE(run.err.starts_with("\n  Stream error: stream error: ")) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;  // one error line, nothing else
  // No statistics line after the broken turn: its label is followed by the next prompt.
  EXPECT_TRUE(run.out.contains("\x1b[33mGPT-6 Astra\x1b[0m: " + std::string(kYou) + "\x1b[33mGPT-6 Astra")) << run.out;
  const auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto second = nlohmann::json::parse(requests[1].body);
  // The first message had no usable answer, yet it stays in the history. The second request
  // therefore carries "first" and "second" as two user messages with no assistant message between
  // them.
  EXPECT_EQ(second["input"], nlohmann::json::parse(R"([{"content":"first","role":"user"},{"content":"second","role":"user"}])"));
}

TEST_F(ResponsesChat, AnswerIsShownWithStatsLoggedAndKept) {
  const auto run = chat_openai({"--log", log_path()}, "1\nhello\n/history\n/quit\n");
  EXPECT_EQ(run.status, 0) << run.err;
  // The elapsed time varies from run to run, so it is matched as digits, a point and one decimal.
  // The rest is literal: the up arrow goes with the 12 input tokens, the down arrow with the 30
  // output tokens.
  const std::regex shown(
      "\x1b\\[33mGPT-6 Astra\x1b\\[0m: Hello\n  \x1b\\[2m\x1b\\[90m\\[[0-9]+\\.[0-9]s \u00b7 \u2191 12 \u00b7 "
      "\u2193 30 tokens\\]\x1b\\[0m\n\n");
  EXPECT_TRUE(std::regex_search(run.out, shown)) << run.out;
  // The two are the user's message and the answer, so a completed turn keeps both sides.
  EXPECT_TRUE(run.out.contains("  2 messages in history.\n\n")) << run.out;

  const auto records = log_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["model"], "openai/gpt-6-astra");
  EXPECT_EQ(records[0]["provider"], "openai");
  EXPECT_EQ(records[0]["input_tokens"], 12);
  EXPECT_EQ(records[0]["output_tokens"], 30);
  EXPECT_EQ(records[0]["total_tokens"], 42);
  EXPECT_EQ(records[0]["request_id"], "");
  EXPECT_EQ(records[0]["gateway_integrity"], nlohmann::json::parse(R"({"status":"unknown"})"));
}

// An upstream that opens more reasoning blocks than a turn keeps (each block under an id of its own), then goes
// on producing until the client closes the connection, and notes when that happens.
class EndlessReasoningChat : public ChatBinary {
 protected:
  // Has to stay above the number of blocks a turn will hold, or the limit error that both tests
  // wait for does not appear.
  static constexpr int kReasoningBlocks = 5000;

  // Carries the end of the upstream's sending from the handler to the test. The mutex guards the
  // time, which stays empty until the handler has left its sending loop.
  struct Closing {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::chrono::steady_clock::time_point> at;
  };

  // The block number becomes part of the item id, so block 7 is "rs_7". Calls with the same number
  // extend one block, and a new number opens another.
  static std::string reasoning_delta(int block, std::string_view text) {
    return sse_event("response.reasoning_summary_text.delta",
                     R"({"type":"response.reasoning_summary_text.delta","item_id":"rs_)" + std::to_string(block) +
                         R"(","output_index":0,"summary_index":0,"delta":")" + std::string(text) + R"("})");
  }

  // The tests of this fixture start the process themselves, not through chat(), so the home and
  // the offline setting have to be listed here as well.
  std::vector<std::string> env() const {
    return {"HOME=" + home.path().string(), "CORVANE_CATALOG_OFFLINE=1", "OPENAI_API_KEY=sk-test",
            "CORVANE_OPENAI_BASE_URL=" + upstream.url("/v1")};
  }

  // True once the upstream saw the client close its connection, at the latest at `deadline`.
  bool closed_by(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(closing->mutex);
    // The predicate is checked before the first wait, so a close that happened before this call is
    // noticed as well.
    return closing->changed.wait_until(lock, deadline, [&] { return closing->at.has_value(); });
  }

  std::shared_ptr<Closing> closing = std::make_shared<Closing>();
  TestServer upstream{[closing = closing](const RecordedRequest&, int fd) {
    std::string opening = "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nconnection: close\r\n\r\n" +
                          sse_event("response.created",
                                    R"({"type":"response.created","response":{"id":"resp_1","status":"in_progress",)"
                                    R"("model":"gpt-6-astra","output":[]}})");
    // One short delta per id makes the number of blocks grow quickly while the text itself stays
    // tiny.
    for (int block = 0; block < kReasoningBlocks; ++block) opening += reasoning_delta(block, "t");
    bool open = send_all(fd, opening);
    // Generating goes on, a little at a time, for as long as the client reads (or for a minute).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // With a send every 20 ms, a closed connection soon shows up as a failed send, well within the
    // second the test allows. The time limit keeps the handler from running on if the client never
    // closes.
    while (open && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      open = send_all(fd, reasoning_delta(0, "more"));
    }
    {
      // Setting the time under the lock means a waiter cannot check, find nothing and then sleep
      // through the notification that follows.
      std::lock_guard lock(closing->mutex);
      closing->at = std::chrono::steady_clock::now();
    }
    closing->changed.notify_all();
    return false;
  }};
};

// Part of the error text that marks the moment the turn gave up. Both tests below look for it on
// standard error.
constexpr std::string_view kKeptReasoningFull = "upstream stream retained state exceeds limit";

TEST_F(EndlessReasoningChat, TurnThatStopsReadingClosesTheUpstreamWhileTheChatWaits) {
  // Standard input is held open so that the chat blocks on its next line. If it saw end of input
  // it could exit, and the exit itself would close the connection that the turn is supposed to
  // close.
  corvane::test_support::ProxyProcess chat({"chat"}, env(), corvane::test_support::ChildStdio{.hold_stdin = true});
  ASSERT_TRUE(chat.write_stdin("1\nhello\n"));
  ASSERT_TRUE(chat.wait_for_err(kKeptReasoningFull, std::chrono::seconds(60))) << chat.err();
  // Taken once the error is visible, so the one second below measures the closing and not the time
  // needed to reach the limit.
  const auto failed_at = std::chrono::steady_clock::now();
  // The chat now waits for its next line; the answer it gave up on must not go on meanwhile.
  EXPECT_TRUE(closed_by(failed_at + std::chrono::seconds(1))) << chat.err();
  ASSERT_TRUE(chat.write_stdin("/quit\n"));
  chat.close_stdin();
  const auto ended = chat.wait();
  EXPECT_EQ(ended.status, 0) << chat.err();
  // A single request also shows that the failed turn was not sent again.
  EXPECT_EQ(upstream.requests().size(), 1u);
}

TEST_F(EndlessReasoningChat, QuitRightAfterTheTurnGaveUpExitsCleanly) {
  // /quit is already waiting in the input, so the exit follows closely on the abandoned answer.
  // The timing between the two varies, and several runs give a bad order more chances to show.
  for (int run = 0; run < 5; ++run) {
    const auto finished = corvane::test_support::run_binary({"chat"}, env(), "1\nhello\n/quit\n");
    EXPECT_EQ(finished.status, 0) << "run " << run << ": " << finished.err;
    EXPECT_TRUE(finished.out.ends_with("  Bye!\n")) << "run " << run;
    // The turn's one error line, and no report of any kind after it.
    EXPECT_TRUE(finished.err.starts_with("\n") && finished.err.contains(kKeptReasoningFull)) << finished.err;
    EXPECT_EQ(std::count(finished.err.begin(), finished.err.end(), '\n'), 2) << "run " << run << ": " << finished.err;
  }
}

}  // namespace CORVANE_UNITY_ID
