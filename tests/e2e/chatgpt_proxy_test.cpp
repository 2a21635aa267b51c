// `corvane proxy` with a signed-in ChatGPT account (a token file in a fresh home) and a mock ChatGPT backend on
// 127.0.0.1 named by CHATGPT_API_BASE: the backend request it sends, the whole answer folded from the backend's
// event stream, the same answer streamed, and an unusable backend address.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/test_server.hpp"
#include "e2e/client_formats.hpp"
#include "e2e/proxy_process.hpp"
#include "e2e/run_binary.hpp"
#include "proxy_server/test_client.hpp"
#include "test_support/temp_dir.hpp"

namespace CORVANE_UNITY_ID {

using corvane::test_support::json_post;
using namespace std::chrono_literals;
using corvane::client::testing::RecordedRequest;
using corvane::client::testing::send_all;
using corvane::client::testing::TestServer;
using corvane::proxy::server::testing::Client;
using corvane::test_support::ProxyProcess;
using Json = nlohmann::json;

// Starts the real proxy against a mock account backend and checks both sides of it: the request
// that goes out and the reply that comes back. The fixture writes the token file before a test
// launches the process, and the mock gives the same event stream to each request. Whole and
// streamed client calls must therefore lead to the same backend request and the same text,
// differing just in how the reply is delivered. The tests launch the proxy themselves because the
// backend address is what they vary.
constexpr const char* kAccessToken = "at-e2e-token";
constexpr const char* kAccountId = "acct-e2e";

// The event name is read from the payload, so the two cannot disagree. A payload that is not JSON
// or has no "type" string throws here.
std::string sse_event(const std::string& data) {
  const std::string type = Json::parse(data)["type"].get<std::string>();
  return "event: " + type + "\ndata: " + data + "\n\n";
}

// "Hello" in two deltas, the finished item, then the terminal response (whose output the fold fills in).
std::string backend_answer() {
  // The finished item is sent in its own event, while the terminal response below has an empty
  // output list. The text of a whole answer thus has to be gathered from the earlier events.
  const std::string item =
      R"({"type":"message","id":"msg_1","status":"completed","role":"assistant","content":[{"type":"output_text","text":"Hello","annotations":[]}]})";
  std::string sse;
  sse += sse_event(R"({"type":"response.created","response":{"id":"resp_1","status":"in_progress","output":[]}})");
  sse += sse_event(R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message","id":"msg_1","status":"in_progress","role":"assistant","content":[]}})");
  sse += sse_event(R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":0,"content_index":0,"delta":"Hel"})");
  sse += sse_event(R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":0,"content_index":0,"delta":"lo"})");
  sse += sse_event(R"({"type":"response.output_text.done","item_id":"msg_1","output_index":0,"content_index":0,"text":"Hello"})");
  sse += sse_event(R"({"type":"response.output_item.done","output_index":0,"item":)" + item + "}");
  sse += sse_event(
      R"({"type":"response.completed","response":{"id":"resp_1","object":"response","status":"completed","model":"gpt-6-sol","output":[],)"
      R"("usage":{"input_tokens":5,"output_tokens":2,"total_tokens":7}}})");
  // The length is counted from the finished body, so the client can tell where the answer ends
  // without waiting for the connection to close.
  return "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncontent-length: " + std::to_string(sse.size()) +
         "\r\n\r\n" + sse;
}

// Two parts of this request change on the way: the "chatgpt/" prefix is dropped from the model,
// and the system message becomes the backend's "instructions" field, leaving one user message as
// input.
const std::string kChatgptChat =
    R"({"model":"chatgpt/gpt-6-sol","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi"}]})";

class ChatgptProxy : public ::testing::Test {
 protected:
  // Runs before the test body, so the account is on disk by the time a proxy starts and looks for
  // it.
  void SetUp() override {
    const auto folder = home.path() / ".corvane" / "chatgpt";
    std::filesystem::create_directories(folder);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    // The nested pairs of key and value become JSON objects.
    std::ofstream(folder / "auth.json") << Json{{"tokens",
                                                 {{"access_token", kAccessToken},
                                                  {"account_id", kAccountId},
                                                  {"refresh_token", "rt-e2e"},
                                                  {"expires_at", 4102444800}}}}
                                               .dump();
  }

  // Port 0 lets the system pick a free port, which the test then learns from the process. No other
  // provider is set up here, so the account is the single one the proxy can list.
  std::vector<std::string> env(const std::string& base) const {
    return {"HOME=" + home.path().string(), "CORVANE_CATALOG_OFFLINE=1", "CORVANE_PORT=0", "CHATGPT_API_BASE=" + base};
  }

  // The one backend request the proxy sent.
  void expect_backend_request(const RecordedRequest& request, bool stream_asked) const {
    // The flag serves just to label failures. The expectations below are the same for both kinds
    // of client call.
    SCOPED_TRACE(stream_asked ? "streamed" : "whole");
    EXPECT_EQ(request.request_line, "POST /base/responses HTTP/1.1");
    EXPECT_EQ(request.values("authorization"), std::vector<std::string>{std::string("Bearer ") + kAccessToken});
    EXPECT_EQ(request.values("chatgpt-account-id"), std::vector<std::string>{kAccountId});
    EXPECT_EQ(request.values("accept"), std::vector<std::string>{"text/event-stream"});
    EXPECT_EQ(request.values("originator"), std::vector<std::string>{"codex_cli_rs"});
    // Parsing without exceptions turns a bad body into a value that is not an object, so the next
    // check fails with the body printed and leaves this helper.
    const Json body = Json::parse(request.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << request.body;
    EXPECT_EQ(body["model"], "gpt-6-sol");
    // True even when the client asked for a whole answer, since the proxy then reads the stream
    // and folds it.
    EXPECT_EQ(body["stream"], true);
    EXPECT_EQ(body["store"], false);
    EXPECT_EQ(body["instructions"], "be brief");
    EXPECT_EQ(body["include"], Json::array({"reasoning.encrypted_content"}));
    EXPECT_EQ(body["input"], Json::parse(R"([{"content":"hi","role":"user"}])"));
  }

  corvane::test_support::TempDir home;
  // Passes on the result of send_all, where the chat fixtures return false after their answer.
  TestServer backend{[](const RecordedRequest&, int fd) { return send_all(fd, backend_answer()); }};
};

TEST_F(ChatgptProxy, WholeAndStreamedAnswersComeFromTheBackendStream) {
  // The base is given with a trailing slash, and the expected path is /base/responses, so the join
  // must not double the slash.
  ProxyProcess proxy({"proxy"}, env(backend.url("/base/")));
  const std::uint16_t port = proxy.wait_for_port();
  ASSERT_NE(port, 0) << proxy.err();
  EXPECT_NE(proxy.err().find("Providers: [\"chatgpt\"]"), std::string::npos) << proxy.err();

  {
    // The client lives in this block, so the streamed call further down opens a connection of its
    // own.
    Client client(port);
    ASSERT_TRUE(client.send(json_post("/v1/chat", kChatgptChat)));
    const auto reply = client.read_response(20s);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body;
    const Json answer = Json::parse(reply->body, nullptr, false);
    EXPECT_EQ(answer["message"]["content"], "Hello") << reply->body;
    // The mock's list grows over the whole test: 1 request here, 2 after the streamed call. The
    // newest one is at the back.
    ASSERT_EQ(backend.requests().size(), 1u);
    expect_backend_request(backend.requests().back(), false);
  }
  {
    Client client(port);
    ASSERT_TRUE(client.send(json_post("/v1/chat/stream", kChatgptChat)));
    const auto reply = client.read_response(20s);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body;
    EXPECT_EQ(reply->header("content-type").substr(0, 17), "text/event-stream");
    std::string text;
    bool done = false;
    std::size_t pos = 0;
    while (pos < reply->body.size()) {
      const auto end = reply->body.find("\n\n", pos);
      // A frame runs up to the next blank line. The last one may lack it, and then takes the rest
      // of the body.
      const std::string frame = reply->body.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      pos = end == std::string::npos ? reply->body.size() : end + 2;
      const auto data_at = frame.find("data: ");
      // Skips comment frames, which begin with a colon, and frames that carry no data.
      if (frame.starts_with(":") || data_at == std::string::npos) continue;
      const auto line_end = frame.find('\n', data_at);
      // The 6 is the length of "data: ". In the frame "event: x\ndata: {}" the marker is at 9, the
      // JSON starts at 15 and, with no later newline, runs to the end. A newline at 17 would give
      // the length 17 - 9 - 6 = 2.
      const Json data = Json::parse(frame.substr(data_at + 6, line_end == std::string::npos ? std::string::npos
                                                                                             : line_end - data_at - 6),
                                    nullptr, false);
      ASSERT_TRUE(data.is_object()) << frame;
      EXPECT_NE(data.value("type", ""), "error") << frame;
      // Adds up the text pieces in the order they arrive, so a lost, repeated or swapped piece
      // spoils the final comparison.
      if (data.value("type", "") == "content") text += data.value("text", "");
      if (data.value("type", "") == "done") done = true;
    }
    EXPECT_EQ(text, "Hello") << reply->body;
    // Needed besides the text, because a stream that stopped right after its last piece would also
    // have produced "Hello".
    EXPECT_TRUE(done) << reply->body;
    ASSERT_EQ(backend.requests().size(), 2u);
    expect_backend_request(backend.requests().back(), true);
  }

  proxy.send_signal(SIGINT);
  EXPECT_EQ(proxy.wait().status, 0) << proxy.err();
}

TEST_F(ChatgptProxy, AnUnusableBackendAddressLeavesTheAccountOut) {
  // Plain http is accepted for a loopback host alone, so this address is refused. That leaves no
  // provider, and the process ends by itself with status 1 instead of serving.
  const auto run = corvane::test_support::run_binary({"proxy"}, env("http://example.com/base"));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "warning: CHATGPT_API_BASE is not a usable base URL (https, or http to a loopback host, without user, "
            "query or fragment); chatgpt is not configured\n"
            "No providers configured. Run: corvane configure or corvane login chatgpt\n");
  // The mock is running but the proxy was not pointed at it, and nothing may have reached it.
  EXPECT_TRUE(backend.requests().empty());
}

}  // namespace CORVANE_UNITY_ID
