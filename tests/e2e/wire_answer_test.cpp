// Dialect answers through the built binary: a Chat Completions client against a mock OpenAI-compatible engine on
// 127.0.0.1, whole and streamed, with the keep-alive of a silent upstream, and the replay of an issued tool call.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/test_server.hpp"
#include "e2e/proxy_process.hpp"
#include "proxy_server/test_client.hpp"
#include "test_support/temp_dir.hpp"

namespace CORVANE_UNITY_ID {

using namespace std::chrono_literals;
using corvane::client::testing::RecordedRequest;
using corvane::client::testing::send_all;
using corvane::client::testing::TestServer;
using corvane::proxy::server::testing::Client;
using corvane::proxy::server::testing::Reply;
using corvane::test_support::ProxyProcess;
using Json = nlohmann::json;

// An opened JSON object, ending in a comma. The user of it adds the choices and usage and closes
// the brace.
const std::string kCompletionHead = R"({"id":"up_1","object":"chat.completion","created":1,"model":"m",)";
// Ends inside the open choices array. `chunk` puts one choice there, while the usage chunk further
// down closes the array at once to get an empty one.
const std::string kChunkHead = R"({"id":"up_1","object":"chat.completion.chunk","created":1,"model":"m","choices":[)";
// A bare member without braces or commas, so it fits into a whole completion as well as behind the
// choices of a chunk.
const std::string kUsage = R"("usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4})";

// Wraps a body as a 200 answer whose length is counted from the body, so the reader knows where it
// ends without the connection closing.
std::string whole(const std::string& body) {
  return "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Gives no length, because the body is written piece by piece; closing the connection marks its
// end.
std::string stream_head() { return "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nconnection: close\r\n\r\n"; }

// All three arguments are pasted in as raw JSON. A finish reason therefore brings its own quotes,
// while the default is the bare null, and `tail` brings its leading comma. With "{}", a quoted
// stop and "," + kUsage, the event ends in "delta":{},"finish_reason":"stop"}] followed by the
// usage member and the closing brace.
std::string chunk(const std::string& delta, const std::string& finish = "null", const std::string& tail = "") {
  return "data: " + kChunkHead + R"({"index":0,"delta":)" + delta + R"(,"finish_reason":)" + finish + "}]" + tail +
         "}\n\n";
}

// Unlike in `chunk`, the quotes round the finish reason are added here, so callers pass plain stop
// or tool_calls. The message is still raw JSON.
std::string completion(const std::string& message, const std::string& finish) {
  return whole(kCompletionHead + R"("choices":[{"index":0,"message":)" + message + R"(,"finish_reason":")" + finish +
               R"("}],)" + kUsage + "}");
}

// The key is the client's bearer token; the replay test uses a second one to act as another
// client. Extra headers must each end in CRLF, as content-length follows them directly.
std::string post_to(const std::string& target, const std::string& body, const std::string& key = "k1",
                    const std::string& headers = "") {
  return "POST " + target + " HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\nauthorization: Bearer " + key +
         "\r\n" + headers + "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string post(const std::string& body, const std::string& key = "k1") {
  return post_to("/v1/chat/completions", body, key);
}

// The data texts of an event stream, keep-alive comments as ":".
std::vector<std::string> events_of(const std::string& body) {
  // Splits at blank lines and strips "data: " where a frame starts with it. Other frames come back
  // whole, so a comment stays ":" and a frame that opens with an event name keeps both its lines.
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t end = body.find("\n\n", at);
    // An unfinished last frame is dropped, so a stream cut off in the middle shows up as one event
    // too few.
    if (end == std::string::npos) break;
    const std::string frame = body.substr(at, end - at);
    out.push_back(frame.starts_with("data: ") ? frame.substr(6) : frame);
    at = end + 2;
  }
  return out;
}

// Runs the real proxy with one provider, an engine played by the mock. The mutex and the writers
// are declared before the engine because its handler uses them: they are built before it and
// destroyed after it. The proxy is declared last and so goes first.
class WireAnswerBinary : public ::testing::Test {
 protected:
  // The engine and the temporary directory exist by now, so their address and paths can go into
  // the environment. The receipts kept for issued tool calls lie in that directory too, so no
  // receipt is left over from an earlier run.
  void SetUp() override {
    proxy.emplace(std::vector<std::string>{"proxy"},
                  std::vector<std::string>{"HOME=" + home.path().string(), "CORVANE_CATALOG_OFFLINE=1",
                                           "VLLM_BASE_URL=" + engine.url("/v1"), "CORVANE_PORT=0",
                                           "CORVANE_REPLAY_RECEIPTS_DIR=" + (home.path() / "receipts").string()});
    port = proxy->wait_for_port();
    ASSERT_NE(port, 0) << proxy->err();
  }
  // The proxy has to end with status 0 on SIGINT, so each test also covers an orderly shutdown
  // after its own traffic.
  void TearDown() override {
    proxy->send_signal(SIGINT);
    EXPECT_EQ(proxy->wait().status, 0) << proxy->err();
  }

  // One connection for one request. The default wait suits answers that come at once; a test whose
  // engine pauses must pass a longer one.
  std::optional<Reply> ask(const std::string& raw, std::chrono::milliseconds timeout = 10s) {
    Client client(port);
    if (!client.send(raw)) return std::nullopt;
    return client.read_response(timeout);
  }
  // Shows what the proxy really sent to the engine, taken from the mock's record of requests.
  // Gives null when there was none, and a discarded value when the body is not JSON.
  Json last_upstream_body() const {
    const auto requests = engine.requests();
    return requests.empty() ? Json() : Json::parse(requests.back().body, nullptr, false);
  }

  // The writer stays in force until it is replaced, so one call serves any number of requests.
  void set_answer(std::function<void(int fd)> writing) {
    std::lock_guard lock(mutex);
    answer = std::move(writing);
  }

  std::mutex mutex;
  std::function<void(int fd)> answer;  // what the engine writes for the next request
  // When set, it wins over `answer`. Set it before sending requests, because the handler calls it
  // after giving the lock back.
  std::function<void(const RecordedRequest&, int fd)> answer_for;  // the same, seeing the request
  TestServer engine{[this](const RecordedRequest& request, int fd) {
    std::function<void(int)> writing;
    {
      std::lock_guard lock(mutex);
      writing = answer;
      // The lambda holds the request by reference, which is sound because it runs before the
      // handler returns.
      if (answer_for) writing = [&](int out) { answer_for(request, out); };
    }
    if (writing) writing(fd);
    return false;
  }};
  corvane::test_support::TempDir home;
  std::optional<ProxyProcess> proxy;
  std::uint16_t port = 0;
};

// The smallest round trip: one message in, one completion out, with nothing streamed.
TEST_F(WireAnswerBinary, AWholeAnswerIsTheChatCompletionsBody) {
  set_answer([](int fd) { send_all(fd, completion(R"({"role":"assistant","content":"Hello"})", "stop")); });
  const auto reply = ask(post(R"({"model":"vllm/m","messages":[{"role":"user","content":"hi"}]})"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->body;
  EXPECT_EQ(reply->header("content-type"), "application/json");
  // Compares the raw text, not parsed JSON, and so fixes the order of the members as well:
  // finish_reason, index, message, and within it content before role. The prefix stops before the
  // value of "created", which the test does not pin.
  EXPECT_TRUE(reply->body.starts_with(R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Hello",)"
                                      R"("role":"assistant"}}],"created":)"))
      << reply->body;
}

// Checks the event sequence a Chat Completions client sees. The upstream sends three chunks and
// the end marker, the client gets five events, because role and first text arrive together but go
// out separately.
TEST_F(WireAnswerBinary, AStreamGivesRoleTextClosingChunkAndDone) {
  set_answer([](int fd) {
    // The closing chunk has an empty delta and carries the usage behind its choices.
    send_all(fd, stream_head() + chunk(R"({"role":"assistant","content":"A"})") + chunk(R"({"content":"B"})") +
                     chunk("{}", R"("stop")", "," + kUsage) + "data: [DONE]\n\n");
  });
  const auto reply =
      ask(post(R"({"model":"vllm/m","stream":true,"messages":[{"role":"user","content":"hi"}]})"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->body;
  EXPECT_TRUE(reply->header("content-type").starts_with("text/event-stream")) << reply->header("content-type");
  const std::vector<std::string> events = events_of(reply->body);
  ASSERT_EQ(events.size(), 5u) << reply->body;
  const Json role = Json::parse(events[0]);
  // The whole delta is compared, so the role event must not hold the "A" that came with it from
  // the engine.
  EXPECT_EQ(role["choices"][0]["delta"], Json::parse(R"({"role":"assistant"})")) << events[0];
  EXPECT_EQ(role["object"], "chat.completion.chunk");
  EXPECT_EQ(Json::parse(events[1])["choices"][0]["delta"], Json::parse(R"({"content":"A"})")) << events[1];
  EXPECT_EQ(Json::parse(events[2])["choices"][0]["delta"], Json::parse(R"({"content":"B"})")) << events[2];
  const Json closing = Json::parse(events[3]);
  EXPECT_EQ(closing["choices"][0]["finish_reason"], "stop") << events[3];
  // Chunks of one answer share one id, from the first event to the closing one. The value itself
  // is not pinned to the engine's "up_1".
  EXPECT_EQ(closing["id"], role["id"]);
  EXPECT_EQ(events[4], "[DONE]");
}

// A client waiting for a slow model must see signs of life, or something on the way may give up on
// the idle connection.
TEST_F(WireAnswerBinary, ASilentUpstreamGetsAKeepAliveBeforeTheFirstText) {
  set_answer([](int fd) {
    send_all(fd, stream_head());
    // The head is already out, so the proxy knows it has a stream but has no text to pass on. The
    // pause must outlast the proxy's keep-alive interval; shortening it to speed up the test could
    // leave nothing to find.
    std::this_thread::sleep_for(16s);
    send_all(fd, chunk(R"({"role":"assistant","content":"late"})") + chunk("{}", R"("stop")") + "data: [DONE]\n\n");
  });
  // The wait is raised to 30 seconds because the default of 10 would run out during the 16 second
  // pause.
  const auto reply =
      ask(post(R"({"model":"vllm/m","stream":true,"messages":[{"role":"user","content":"hi"}]})"), 30s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->body;
  // Looks for the complete comment frame between blank lines, as a lone colon occurs throughout
  // the JSON. The leading blank line also means that something was sent before the keep-alive.
  const std::size_t keep_alive = reply->body.find("\n\n:\n\n");
  const std::size_t text = reply->body.find(R"("content":"late")");
  ASSERT_NE(keep_alive, std::string::npos) << reply->body;
  ASSERT_NE(text, std::string::npos) << reply->body;
  // Order matters here: a keep-alive sent after the text would not have covered the silence.
  EXPECT_LT(keep_alive, text) << reply->body;
  EXPECT_TRUE(reply->body.ends_with("data: [DONE]\n\n")) << reply->body;
}

// The proxy hands out tool calls under ids of its own and must turn them back into the engine's
// ids when the client sends the history again. Four requests check this: the issuing one, a
// faithful replay, one with changed arguments and one from another client.
TEST_F(WireAnswerBinary, AnIssuedToolCallIsReplayedUnderItsUpstreamId) {
  set_answer([](int fd) {
    send_all(fd, completion(R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_up_1","type":"function",)"
                            R"("function":{"name":"lookup","arguments":"{\"q\":1,\"r\":[2]}"}}]})",
                            "tool_calls"));
  });
  const std::string tools = R"("tools":[{"type":"function","function":{"name":"lookup","parameters":{"type":"object"}}}])";
  const auto first = ask(post(R"({"model":"vllm/m","messages":[{"role":"user","content":"hi"}],)" + tools + "}"));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200) << first->body;
  const Json issued = Json::parse(first->body)["choices"][0]["message"]["tool_calls"][0];
  // A missing id becomes an empty string, so the assertion on the prefix reports it with the body
  // instead of an exception ending the test.
  const std::string owned = issued.value("id", "");
  ASSERT_TRUE(owned.starts_with("call_cv_")) << first->body;
  // The arguments are a string holding JSON; its text must arrive exactly as the engine wrote it.
  EXPECT_EQ(issued["function"]["arguments"], R"({"q":1,"r":[2]})");

  // The echo of the call, its arguments written by the client's own JSON writer.
  const auto history = [&](const std::string& arguments) {
    // The owned id stands in two places, in the assistant's call and in the tool message that
    // answers it, and the proxy has to translate both.
    Json call = {{"id", owned}, {"type", "function"}, {"function", {{"name", "lookup"}, {"arguments", arguments}}}};
    Json body = {{"model", "vllm/m"},
                 {"messages",
                  {{{"role", "user"}, {"content", "hi"}},
                   {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {call}}},
                   {{"role", "tool"}, {"tool_call_id", owned}, {"content", "found"}}}}};
    std::string text = body.dump();
    // The dump ends in a closing brace, so inserting at size - 1 puts the comma and the tools
    // member just inside the object.
    text.insert(text.size() - 1, "," + tools);
    return text;
  };
  set_answer([](int fd) { send_all(fd, completion(R"({"role":"assistant","content":"done"})", "stop")); });
  // Same values as issued, but spread over lines with spaces. Many clients parse and rewrite the
  // arguments, so the comparison must go by JSON value and not by text.
  const auto replayed = ask(post(history("{\n  \"q\": 1,\n  \"r\": [\n    2\n  ]\n}")));
  ASSERT_TRUE(replayed);
  EXPECT_EQ(replayed->status, 200) << replayed->body;
  const Json upstream = last_upstream_body();
  // The engine knows nothing of the "call_cv_" id. Index 1 is the assistant's call and index 2 the
  // tool's answer; if their ids differed, the answer would belong to no call.
  EXPECT_EQ(upstream["messages"][1]["tool_calls"][0]["id"], "call_up_1") << upstream;
  EXPECT_EQ(upstream["messages"][2]["tool_call_id"], "call_up_1") << upstream;
  // Taken after the accepted replay, to show at the end that the two refused requests never got as
  // far as the engine.
  const std::size_t upstream_calls = engine.requests().size();

  // The owned id is right but q is now 2 instead of 1, so the call is no longer the one that was
  // issued.
  const auto modified = ask(post(history(R"({"q":2,"r":[2]})")));
  ASSERT_TRUE(modified);
  EXPECT_EQ(modified->status, 400);
  EXPECT_EQ(Json::parse(modified->body)["error"]["message"], "issued tool call was modified") << modified->body;

  // The arguments are as issued, and just the bearer key differs. A receipt is thus bound to the
  // client it was issued to, and another client is told that none exists.
  const auto stranger = ask(post(history(R"({"q":1,"r":[2]})"), "k2"));
  ASSERT_TRUE(stranger);
  EXPECT_EQ(stranger->status, 400);
  EXPECT_EQ(Json::parse(stranger->body)["error"]["message"], "owned tool call is missing its replay receipt")
      << stranger->body;
  EXPECT_EQ(engine.requests().size(), upstream_calls);
}

// Clients learn their token counts from the stream in all five formats, though none of these
// requests asks the engine for usage. That works only if the proxy asks on their behalf.
TEST_F(WireAnswerBinary, StreamedUsageFromTheEngineReachesEveryClientFormat) {
  // Like the engines themselves, the mock reports a stream's usage only when asked, in a closing chunk of no choices.
  {
    std::lock_guard lock(mutex);
    answer_for = [](const RecordedRequest& request, int fd) {
      const Json body = Json::parse(request.body, nullptr, false);
      // value() throws on anything but an object, so the type is tested first. A request without
      // stream_options falls back to an empty object and then to false.
      const bool asked = body.is_object() && body.value("stream_options", Json::object()).value("include_usage", false);
      std::string out = stream_head() + chunk(R"({"role":"assistant","content":"A"})") + chunk("{}", R"("stop")");
      if (asked) {
        // kChunkHead leaves the choices array open, and the "]" closes it with nothing inside. The
        // completion count is 2 here, unlike the 1 in kUsage, so the texts searched for below can
        // come only from this chunk.
        out += "data: " + kChunkHead + R"(],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})" +
               "\n\n";
      }
      send_all(fd, out + "data: [DONE]\n\n");
    };
  }
  const std::string user = R"("messages":[{"role":"user","content":"hi"}])";
  // `request` is a complete raw HTTP request, because the formats differ in path, headers and body
  // alike.
  struct Case {
    const char* name;
    std::string request;
    const char* usage;  // what the client's stream says of the two output tokens
  };
  // The count stays 2 while the name of its field changes with the format. The gemini and native
  // cases choose streaming by their path, the others by a "stream" member.
  const std::vector<Case> cases = {
      {"chat completions without stream_options",
       post(R"({"model":"vllm/m","stream":true,)" + user + "}"), R"("completion_tokens":2)"},
      {"messages",
       post_to("/v1/messages", R"({"model":"vllm/m","max_tokens":5,"stream":true,)" + user + "}", "k1",
               "anthropic-version: 2023-06-01\r\n"),
       R"("output_tokens":2)"},
      {"responses", post_to("/v1/responses", R"({"model":"vllm/m","stream":true,"input":"hi"})"),
       R"("output_tokens":2)"},
      {"gemini",
       post_to("/v1beta/models/vllm/m:streamGenerateContent?alt=sse",
               R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})"),
       R"("candidatesTokenCount":2)"},
      {"native stream", post_to("/v1/chat/stream", R"({"model":"vllm/m",)" + user + "}"), R"("output_tokens":2)"},
  };
  for (const auto& c : cases) {
    const auto reply = ask(c.request);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, 200) << c.name << ": " << reply->body;
    EXPECT_NE(reply->body.find(c.usage), std::string::npos) << c.name << ": " << reply->body;
    // Checks the cause as well as the effect: the proxy put the option into the upstream body.
    // Each request is finished before the next, so the last recorded body belongs to this case.
    EXPECT_EQ(last_upstream_body()["stream_options"], Json::parse(R"({"include_usage":true})")) << c.name;
  }
}

}  // namespace CORVANE_UNITY_ID

namespace CORVANE_UNITY_ID {

// A number out of range makes the answer unreadable wherever it stands: in a member no reader looks at, the
// typed reader of common answers must refuse it as the general reader does, not hand the answer on.
TEST_F(WireAnswerBinary, ANumberOutOfRangeInAMemberNothingReadsFailsTheAnswerLikeOneInTheUsage) {
  // Everything up to the comma behind the choices; each case adds its members and the closing
  // brace.
  const std::string head = kCompletionHead + R"("choices":[{"index":0,"message":{"role":"assistant","content":"Hi"},)"
                                             R"("finish_reason":"stop"}],)";
  std::vector<std::pair<int, std::string>> replies;
  // A double reaches about 1.8e308, so 1e400 and -1e999 cannot be held. The number stands first in
  // a usage field that is read, then in an unknown usage field, then in an unknown member at the
  // top level.
  for (const std::string usage : {R"("usage":{"prompt_tokens":1e400,"completion_tokens":1})",
                                  R"("usage":{"x_extra":1e400,"prompt_tokens":3,"completion_tokens":1})",
                                  R"("x_extra":{"n":-1e999},"usage":{"prompt_tokens":3,"completion_tokens":1})"}) {
    // `usage` is captured by value because the stored writer outlives the pass of the loop that
    // made it, while `head` lasts for the whole test.
    set_answer([&head, usage](int fd) { send_all(fd, whole(head + usage + "}")); });
    const auto reply = ask(post(R"({"model":"vllm/m","messages":[{"role":"user","content":"hi"}]})"));
    ASSERT_TRUE(reply);
    // The same error, but for the column it names.
    replies.emplace_back(reply->status, reply->body.substr(0, reply->body.find(" at line ")));
  }
  // Only the first reply is checked against 200. The loop below holds the others to the same
  // status and text, so none of them can have succeeded either.
  EXPECT_NE(replies[0].first, 200) << replies[0].second;
  for (std::size_t i = 1; i < replies.size(); ++i) {
    EXPECT_EQ(replies[i].first, replies[0].first) << replies[i].second;
    EXPECT_EQ(replies[i].second, replies[0].second);
  }
}

}  // namespace CORVANE_UNITY_ID
