// Requests cut short, through the built binary: a stream whose client goes away is logged once, as that error,
// with the usage known then, whichever upstream wire and client format carried it; a chunked request body whose
// declared chunk sizes pass the body limit is refused at once, and a malformed chunk size is the client's error.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/test_server.hpp"
#include "e2e/client_formats.hpp"
#include "e2e/proxy_process.hpp"
#include "proxy_server/test_client.hpp"
#include "test_support/temp_dir.hpp"

namespace CORVANE_UNITY_ID {

using namespace std::chrono_literals;
using corvane::client::testing::RecordedRequest;
using corvane::client::testing::send_all;
using corvane::client::testing::TestServer;
using corvane::proxy::server::testing::Client;
using corvane::test_support::ProxyProcess;
using Json = nlohmann::json;

// One server-sent event: an optional `event:` line, one `data:` line, and the blank line that ends
// the event. `dump()` without an indent puts no raw newline in its output, so a single `data:`
// line holds the whole JSON. With an empty name the `event:` line is left out, as the Chat and
// Gemini streams here need.
std::string data_event(const Json& data, const std::string& name = "") {
  std::string out = name.empty() ? "" : "event: " + name + "\n";
  return out + "data: " + data.dump() + "\n\n";
}

// One upstream stream in a wire: what it opens with (the first text "first"), one more text piece, and its end.
struct WireStream {
  std::string head;
  // A plain function pointer, so only a lambda that captures nothing can fill it; whatever a piece
  // needs must be built inside it.
  std::string (*piece)(int n);
  std::string end;
};

// `finish` is null in every chunk but the closing one, where it is "stop".
std::string chat_chunk(const Json& delta, const Json& finish) {
  return data_event({{"id", "up"}, {"object", "chat.completion.chunk"}, {"created", 1}, {"model", "m"},
                     {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}});
}

WireStream chat_stream() {
  // The head carries no usage. The counts (5 in, 4 out) come in a chunk of their own after the
  // "stop" chunk, so a client that leaves before the end leaves them unknown, and the log is
  // expected to show 0 and 0.
  return {chat_chunk({{"role", "assistant"}, {"content", "first"}}, nullptr),
          [](int) { return chat_chunk({{"content", " more"}}, nullptr); },
          chat_chunk(Json::object(), "stop") +
              data_event({{"id", "up"}, {"object", "chat.completion.chunk"}, {"created", 1}, {"model", "m"},
                          {"choices", Json::array()},
                          {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 4}, {"total_tokens", 9}}}}) +
              "data: [DONE]\n\n"};
}

std::string anthropic_delta(const std::string& text) {
  return data_event({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}},
                    "content_block_delta");
}

WireStream anthropic_stream() {
  // This wire reports usage at the very start: 5 input tokens and 1 output token are known before
  // any text. A cut stream is therefore logged with 5 and 1, while one read to its end gets the 4
  // output tokens of the later `message_delta`.
  const Json start = {{"id", "msg_up"}, {"type", "message"}, {"role", "assistant"}, {"model", "claude-x"},
                      {"content", Json::array()}, {"stop_reason", nullptr}, {"stop_sequence", nullptr},
                      {"usage", {{"input_tokens", 5}, {"output_tokens", 1}}}};
  return {data_event({{"type", "message_start"}, {"message", start}}, "message_start") +
              data_event({{"type", "content_block_start"}, {"index", 0},
                          {"content_block", {{"type", "text"}, {"text", ""}}}},
                         "content_block_start") +
              anthropic_delta("first"),
          [](int) { return anthropic_delta(" more"); },
          data_event({{"type", "content_block_stop"}, {"index", 0}}, "content_block_stop") +
              data_event({{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                          {"usage", {{"output_tokens", 4}}}},
                         "message_delta") +
              data_event({{"type", "message_stop"}}, "message_stop")};
}

// `data` is taken by value, so the type is added to a copy. It goes both into the JSON and onto
// the `event:` line, so the two cannot differ.
std::string responses_event(const std::string& type, Json data) {
  data["type"] = type;
  return data_event(data, type);
}

// Usage is null unless the status is "completed". The opening `response.created` event thus
// reports no tokens, which is why the cut Responses case expects 0.
Json responses_body(const std::string& status, const Json& output) {
  return {{"id", "resp_1"}, {"object", "response"}, {"created_at", 1}, {"status", status}, {"error", nullptr},
          {"model", "gpt-5"}, {"output", output},
          {"usage", status == "completed" ? Json{{"input_tokens", 5}, {"output_tokens", 4}, {"total_tokens", 9}}
                                          : Json()}};
}

WireStream responses_stream() {
  const Json item = {{"type", "message"}, {"id", "msg_1"}, {"status", "in_progress"}, {"role", "assistant"},
                     {"content", Json::array()}};
  // Serves the head only: the piece below cannot capture it.
  const auto delta = [](const std::string& text) {
    return responses_event("response.output_text.delta",
                           {{"item_id", "msg_1"}, {"output_index", 0}, {"content_index", 0}, {"delta", text}});
  };
  // Starts as a copy of the opened item, so the finished item keeps the id `msg_1` that the deltas
  // refer to.
  Json done = item;
  done["status"] = "completed";
  done["content"] = {{{"type", "output_text"}, {"text", "first"}, {"annotations", Json::array()}}};
  return {responses_event("response.created", {{"response", responses_body("in_progress", Json::array())}}) +
              responses_event("response.output_item.added", {{"output_index", 0}, {"item", item}}) + delta("first"),
          [](int) {
            // The same event that `delta` builds, written out again because a lambda with a
            // capture would not convert to the `piece` pointer.
            return responses_event("response.output_text.delta",
                                   {{"item_id", "msg_1"}, {"output_index", 0}, {"content_index", 0}, {"delta", " more"}});
          },
          responses_event("response.output_item.done", {{"output_index", 0}, {"item", done}}) +
              responses_event("response.completed", {{"response", responses_body("completed", {done})}})};
}

std::string gemini_chunk(const std::string& text, bool last) {
  Json candidate = {{"content", {{"role", "model"}, {"parts", {{{"text", text}}}}}}, {"index", 0}};
  // The finish reason and the usage come in the last chunk alone, so a cut Gemini stream has no
  // token counts to log.
  if (last) candidate["finishReason"] = "STOP";
  Json out = {{"candidates", {candidate}}, {"modelVersion", "gemini-3.5-flash"}, {"responseId", "g"}};
  if (last) out["usageMetadata"] = {{"promptTokenCount", 5}, {"candidatesTokenCount", 4}, {"totalTokenCount", 9}};
  return data_event(out);
}

WireStream gemini_stream() {
  return {gemini_chunk("first", false), [](int) { return gemini_chunk(" more", false); }, gemini_chunk("", true)};
}

// Runs the built proxy in front of a mock upstream that speaks all four wires. Members are
// destroyed in reverse order, so the proxy goes before the directory it logs to and the upstream
// it calls; keep `proxy` declared after both.
class CutRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string base = "http://127.0.0.1:" + std::to_string(upstream.port());
    // The proxy is built here rather than as a plain member because its environment needs the
    // upstream's port and the temporary directory's path. A port of 0 counts as a failed start,
    // and the assertion then keeps the test body from running.
    proxy.emplace(std::vector<std::string>{"proxy"}, corvane::test_support::every_wire_env(base, home.path()));
    port = proxy->wait_for_port();
    ASSERT_NE(port, 0) << proxy->err();
  }
  void TearDown() override {
    // Every test also checks that the proxy still exits with status 0 on SIGINT after the requests
    // it was given, cut ones included.
    proxy->send_signal(SIGINT);
    EXPECT_EQ(proxy->wait().status, 0) << proxy->err();
  }

  std::string log_path() const { return (home.path() / "requests.jsonl").string(); }

  std::vector<Json> log_lines() const {
    std::vector<Json> lines;
    std::ifstream in(log_path());
    // With exceptions off, a line caught half written becomes a discarded value instead of ending
    // the test with a throw. It still counts as a line. A log file that does not exist yet gives
    // an empty list.
    for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line, nullptr, false));
    return lines;
  }

  // The log once it holds `count` lines (or what it holds after 10 s), and a moment more for a line too many.
  std::vector<Json> wait_for_lines(std::size_t count) const {
    for (int i = 0; i < 200 && log_lines().size() < count; ++i) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(300ms);
    return log_lines();
  }

  // Streams in the wire the path asks for: the opening, then a piece every 50 ms for up to 10 s while the proxy
  // reads, then the end. A proxy that drops the stream ends it early.
  TestServer upstream{[this](const RecordedRequest& request, int fd) {
    const std::string& line = request.request_line;
    // The wire is chosen by a part of the request line, and Gemini is the fallback: a path that
    // matches none of the three gets a Gemini stream, not an error.
    WireStream stream = line.find("/chat/completions") != std::string::npos ? chat_stream()
                        : line.find("/messages") != std::string::npos    ? anthropic_stream()
                        : line.find("/responses") != std::string::npos   ? responses_stream()
                                                                         : gemini_stream();
    // The response has neither a length nor chunked coding, so its body ends where the connection
    // closes.
    if (!send_all(fd, "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nconnection: close\r\n\r\n" +
                          stream.head)) {
      return false;
    }
    for (int n = 0; n < 200; ++n) {
      std::this_thread::sleep_for(50ms);
      // A failed send is how the mock learns that the proxy has closed its side. The first write
      // after a close can still succeed, so it may take more than one piece to notice. The handler
      // returns at once, so a stream is counted no more than once.
      if (!send_all(fd, stream.piece(n))) {
        dropped.fetch_add(1);
        return false;
      }
    }
    send_all(fd, stream.end);
    return false;
  }};
  std::atomic<int> dropped{0};
  corvane::test_support::TempDir home;
  std::optional<ProxyProcess> proxy;
  std::uint16_t port = 0;
};

// Carries the headers of the different client formats together, so one helper serves every path;
// the length is taken from the body itself.
std::string post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
         "authorization: Bearer k\r\nanthropic-version: 2023-06-01\r\ncontent-length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(CutRequests, AStreamWhoseClientGoesAwayIsLoggedOnceAsThatErrorWithTheUsageKnownThen) {
  const Json chat_messages = {{{"role", "user"}, {"content", "hi"}}};
  struct Case {
    const char* name;
    std::string path;
    Json body;
    std::string model;
    int input_tokens;  // what the upstream had reported when the client left
  };
  // Only the Anthropic upstreams expect 5 input tokens, whatever the client format: theirs is the
  // one wire here that reports usage before its first text.
  const Case cases[] = {
      {"Chat Completions client, Chat upstream", "/v1/chat/completions",
       {{"model", "vllm/m"}, {"messages", chat_messages}, {"stream", true}}, "vllm/m", 0},
      {"Messages client, Anthropic upstream", "/v1/messages",
       {{"model", "anthropic/claude-x"}, {"max_tokens", 64}, {"messages", chat_messages}, {"stream", true}},
       "anthropic/claude-x", 5},
      {"native stream, Anthropic upstream", "/v1/chat/stream",
       {{"model", "anthropic/claude-x"}, {"messages", chat_messages}, {"stream", true}}, "anthropic/claude-x", 5},
      {"native stream, Chat upstream", "/v1/chat/stream",
       {{"model", "vllm/m"}, {"messages", chat_messages}, {"stream", true}}, "vllm/m", 0},
      {"Responses client, Responses upstream", "/v1/responses",
       {{"model", "openai/gpt-5"}, {"input", "hi"}, {"stream", true}, {"store", false}}, "openai/gpt-5", 0},
      {"Gemini client, Gemini upstream", "/v1beta/models/gemini/gemini-3.5-flash:streamGenerateContent?alt=sse",
       {{"contents", {{{"role", "user"}, {"parts", {{{"text", "hi"}}}}}}}}, "gemini/gemini-3.5-flash", 0},
  };
  // All the cases share one proxy and one log, so each expects exactly one line more than those
  // before it.
  std::size_t logged = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read before the request is sent, so the drop this case causes cannot already be in it.
    const int dropped_before = dropped.load();
    {
      Client client(port);
      ASSERT_TRUE(client.send(post(c.path, c.body.dump())));
      std::string got;
      // Waiting for "first" proves that the stream's opening has passed through the proxy, and
      // with it any usage sent ahead of the text. Leaving earlier would make the expected counts a
      // matter of timing.
      ASSERT_TRUE(client.read_until("first", 10s, &got)) << client.buffered();
      ASSERT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
    }  // the client goes away mid-stream
    const std::vector<Json> lines = wait_for_lines(logged + 1);
    ASSERT_EQ(lines.size(), logged + 1);
    const Json& line = lines.back();
    EXPECT_EQ(line["status"], "error") << line.dump();
    EXPECT_EQ(line["error"], "client closed the connection") << line.dump();
    EXPECT_EQ(line["model"], c.model) << line.dump();
    EXPECT_EQ(line["input_tokens"], c.input_tokens) << line.dump();
    // The 1 is the output count in Anthropic's `message_start`; wires that had reported nothing
    // show 0 for both counts.
    EXPECT_EQ(line["output_tokens"], c.input_tokens == 0 ? 0 : 1) << line.dump();
    ++logged;
    // The upstream transfer ended with the client's stream, long before the upstream would have finished.
    for (int i = 0; i < 100 && dropped.load() == dropped_before; ++i) std::this_thread::sleep_for(50ms);
    // The wait above lasts at most 5 s, half of the 10 s the pieces take. A proxy that went on
    // reading to the end would never raise the counter, since the mock counts failed sends of a
    // piece alone.
    EXPECT_EQ(dropped.load(), dropped_before + 1);
  }
}

// A stream the client reads to its end is still one "ok" line with the usage of the end.
TEST_F(CutRequests, AStreamReadToItsEndStaysOneOkLine) {
  Client client(port);
  const Json body = {{"model", "anthropic/claude-x"}, {"max_tokens", 64},
                     {"messages", {{{"role", "user"}, {"content", "hi"}}}}, {"stream", true}};
  ASSERT_TRUE(client.send(post("/v1/messages", body.dump())));
  // The mock needs about 10 s to send its 200 pieces, so the timeout must stay well above that.
  const auto reply = client.read_response(30s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  const std::vector<Json> lines = wait_for_lines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["status"], "ok") << lines[0].dump();
  EXPECT_FALSE(lines[0].contains("error")) << lines[0].dump();
  // The final count of 4 replaces the 1 from the start; adding them would give 5.
  EXPECT_EQ(lines[0]["output_tokens"], 4) << lines[0].dump();
}

// A chunk size that would take the body past its limit is 413 at once, as a declared length over it is; a size
// that is no hexadecimal number of at most 16 digits is 400. The rest of the body is never sent.
TEST_F(CutRequests, ChunkSizesPastTheLimitAreRefusedAtOnce) {
  struct Case {
    const char* name;
    std::string path;
    std::string chunks;  // the body as sent, up to where the client stops
    int status;
  };
  // 0x100000 bytes. In the two-chunk case this chunk is sent whole and the next declares 0x100001,
  // which makes 0x200001 together: one byte past 2 MiB, the same total as the first case reaches
  // in one chunk. Neither chunk is over alone, so the sizes must be summed.
  const std::string megabyte(1 << 20, ' ');
  // 7fffffffffffffff is the largest signed 64-bit value, where adding it to a running total could
  // overflow. The `;x=y` is a chunk extension, which is no part of the size. The 17-digit case has
  // the value 1 and is still a 400: the digits are counted, not only the value.
  const Case cases[] = {
      {"one byte over", "/v1/chat/completions", "200001\r\n", 413},
      {"the largest size", "/v1/chat/completions", "7fffffffffffffff\r\n", 413},
      {"the largest size, native", "/v1/chat", "7fffffffffffffff\r\n", 413},
      {"the largest size, Messages", "/v1/messages", "7fffffffffffffff;x=y\r\n", 413},
      {"over in the second chunk", "/v1/chat/completions", "100000\r\n" + megabyte + "\r\n100001\r\n", 413},
      {"17 digits", "/v1/chat/completions", "00000000000000001\r\n", 400},
      {"past 64 bits", "/v1/chat/completions", "10000000000000000\r\n", 400},
      {"not hexadecimal", "/v1/chat/completions", "zz\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port);
    const auto start = std::chrono::steady_clock::now();
    // With chunked coding there is no declared length, so the size line is all the proxy has to
    // judge by. No closing chunk follows, and a proxy that waited for the whole body would not
    // answer in time.
    ASSERT_TRUE(client.send("POST " + c.path + " HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
                            "transfer-encoding: chunked\r\n\r\n" + c.chunks));
    const auto reply = client.read_response(20s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status) << reply->body;
    // Tighter than the 20 s read timeout, so an answer that comes late still has its status
    // checked and then fails here for its delay.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

}  // namespace CORVANE_UNITY_ID
