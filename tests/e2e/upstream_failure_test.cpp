// Upstream failures through the built binary: what a client, the console and the request log learn of them. An
// OpenAI provider points at a mock on 127.0.0.1 that answers each request as the test sets it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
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

using corvane::test_support::FormatCase;
using corvane::test_support::format_cases;
using corvane::test_support::json_post;
using corvane::test_support::streamed_body;
using namespace std::chrono_literals;
using corvane::client::testing::RecordedRequest;
using corvane::client::testing::send_all;
using corvane::client::testing::TestServer;
using corvane::proxy::server::testing::Client;
using corvane::proxy::server::testing::Reply;
using corvane::test_support::ProxyProcess;
using Json = nlohmann::json;

// Given to the proxy as OPENAI_API_KEY and then searched for verbatim in replies, log and console
// output. It must not occur by chance in any other fixture text.
const std::string kKey = "sk-OPENAISECRET-0123456789abcdefghij";
// The form in which kKey may be shown: its first four characters, three dots and its last four.
// Changing either end of kKey means changing this too.
const std::string kMaskedKey = "sk-O...ghij";
// The engine's own key, with text unlike kKey, so that a failing search tells which provider's key
// got out.
const std::string kEngineKey = "engine-key-0123456789-zyxw";

// Builds one complete response. Each header in `extra_headers` must bring its own CRLF, as
// "retry-after: 3\r\n" does, because the blank line that ends the head follows directly. The
// length is counted from the body, so a body may be edited freely.
std::string answer(int status, const std::string& content_type, const std::string& body,
                   const std::string& extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\ncontent-type: " + content_type +
         "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" + body;
}

// Runs the real proxy process against a mock living in the test process. Members are built in
// declaration order and destroyed in reverse, so the proxy goes first, then the directory holding
// its log, then the mock, and last the mutex and writer which the mock's handler uses.
class UpstreamFailure : public ::testing::Test {
 protected:
  // Both providers share one mock, so the model's prefix alone decides which key the mock is sent:
  // "openai/" brings kKey, "vllm/" brings kEngineKey. With retries at 0 one client request makes
  // one upstream attempt, which the tests' exact counts of log lines depend on. HOME, log and
  // receipts all lie in the temporary directory, keeping a run away from the user's own files.
  void SetUp() override {
    proxy.emplace(std::vector<std::string>{"proxy"},
                  std::vector<std::string>{"HOME=" + home.path().string(), "CORVANE_CATALOG_OFFLINE=1",
                                           "OPENAI_API_KEY=" + kKey, "CORVANE_OPENAI_BASE_URL=" + upstream.url("/v1"),
                                           "VLLM_BASE_URL=" + upstream.url("/v1"), "VLLM_API_KEY=" + kEngineKey,
                                           "CORVANE_PORT=0", "CORVANE_LOG=" + log_path().string(), "CORVANE_MAX_RETRIES=0",
                                           "CORVANE_REPLAY_RECEIPTS_DIR=" + (home.path() / "receipts").string()});
    // The proxy is started with port 0, so the system picks a free one and it has to be learned
    // from the running process. A result of 0 is taken as a failed start, and the process's error
    // output is shown.
    port = proxy->wait_for_port();
    ASSERT_NE(port, 0) << proxy->err();
  }
  // A clean exit after SIGINT is part of what each test checks. GoogleTest calls this even when
  // SetUp failed an assertion, so a proxy that never gave its port is also ended here.
  void TearDown() override {
    proxy->send_signal(SIGINT);
    EXPECT_EQ(proxy->wait().status, 0) << proxy->err();
  }

  std::filesystem::path log_path() const { return home.path() / "requests.jsonl"; }

  // The log's text once it holds `lines` lines (or whatever it holds after a generous wait).
  std::string log_text(std::size_t lines) const {
    // The log is written by another process and may lag behind the reply the client already has,
    // so the file is read afresh up to 1000 times, 10 ms apart, which is about 10 seconds. Running
    // out of time is not an error here; the caller's checks then fail on the short text.
    std::string text;
    for (int i = 0; i < 1000; ++i) {
      std::ifstream in(log_path());
      // A file that does not exist yet reads as empty text, so the loop simply goes on waiting.
      text.assign(std::istreambuf_iterator<char>(in), {});
      // Newlines are counted rather than lines begun, so a record still being written does not
      // count as complete.
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) break;
      std::this_thread::sleep_for(10ms);
    }
    return text;
  }

  // Opens a new connection for each request, so no state carries over from one to the next. Gives
  // nullopt when sending fails; the callers assert on the result before they look into it.
  std::optional<Reply> ask(const std::string& raw) {
    Client client(port);
    if (!client.send(raw)) return std::nullopt;
    return client.read_response(30s);
  }

  // What the mock writes for every request; it sees the request, so it can echo what it was sent.
  void set_answer(std::function<std::string(const RecordedRequest&)> writing) {
    // Pairs with the lock in the mock's handler. A request already being answered keeps the writer
    // it copied; the new one holds from the next request on.
    std::lock_guard lock(mutex);
    answer_of = std::move(writing);
  }

  std::mutex mutex;
  std::function<std::string(const RecordedRequest&)> answer_of;
  // The writer is copied under the lock and called outside it, so a slow answer does not hold up
  // set_answer. While no writer is set, nothing is written at all.
  TestServer upstream{[this](const RecordedRequest& request, int fd) {
    std::function<std::string(const RecordedRequest&)> writing;
    {
      std::lock_guard lock(mutex);
      writing = answer_of;
    }
    if (writing) send_all(fd, writing(request));
    return false;
  }};
  corvane::test_support::TempDir home;
  std::optional<ProxyProcess> proxy;
  std::uint16_t port = 0;
};

// The key the mock was sent, as "Bearer <key>".
std::string sent_authorization(const RecordedRequest& request) {
  // A request without the header gives an empty string instead of reading the front of an empty
  // list.
  const auto values = request.values("authorization");
  return values.empty() ? std::string() : values.front();
}

// Goes through three kinds of answer in turn: a plain 401, an error inside a running stream, and a
// normal completion. The log and console are searched once at the end, when all of them have left
// their traces.
TEST_F(UpstreamFailure, AKeyEchoedInAnErrorReachesNeitherClientNorLogWhileAnAnswerKeepsIt) {
  set_answer([](const RecordedRequest& request) {
    const std::string auth = sent_authorization(request);
    // From "Bearer sk-O..." the space is at 6, so the key starts at 7. Without a space, find gives
    // npos, npos + 1 wraps to 0, and the whole text is kept.
    const std::string key = auth.substr(auth.find(' ') + 1);
    // The message holds the key twice, bare and behind "Bearer", so masking just the first
    // occurrence would fail the test. The last literal uses the delimiter x because its text
    // begins with a parenthesis and a quote, which would otherwise end a raw string.
    return answer(401, "application/json",
                  R"({"error":{"message":"Incorrect API key provided: )" + key + R"( (sent as )" + auth +
                      R"x()","type":"invalid_request_error","code":"invalid_api_key"}})x");
  });
  const std::string chat = R"({"model":"openai/gpt-4o","messages":[{"role":"user","content":"hi"}]})";
  const std::string streamed = R"({"model":"openai/gpt-4o","stream":true,"messages":[{"role":"user","content":"hi"}]})";
  // The same upstream error seen through the native route, Chat Completions whole and streamed,
  // and Messages. The log check below takes its line count from this array, so an added request is
  // counted by itself.
  const std::pair<std::string, std::string> requests[] = {
      {"/v1/chat", chat},
      {"/v1/chat/completions", chat},
      {"/v1/chat/completions", streamed},
      {"/v1/messages", R"({"model":"openai/gpt-4o","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})"},
  };
  for (const auto& [path, body] : requests) {
    SCOPED_TRACE(path + " " + body);
    const auto reply = ask(json_post(path, body));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body.find(kKey), std::string::npos) << reply->body;
    // The absence of the key would also hold if the proxy dropped the message, so the masked form
    // has to be there as well.
    EXPECT_NE(reply->body.find(kMaskedKey), std::string::npos) << reply->body;
  }

  // A stream whose upstream (an engine with a key of its own) fails after its first text, with the key in the
  // error event.
  set_answer([](const RecordedRequest& request) {
    // The request names a "vllm/" model, so this is "Bearer " followed by kEngineKey.
    const std::string auth = sent_authorization(request);
    const std::string head = R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"m","choices":[)";
    // There is no content-length, since the body of a stream is ended by closing the connection.
    // The first event is an ordinary text delta and the second carries the error.
    return "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nconnection: close\r\n\r\ndata: " + head +
           R"({"index":0,"delta":{"role":"assistant","content":"A"},"finish_reason":null}]})" +
           "\n\ndata: " + R"({"error":{"message":"token revoked: )" + auth + R"(","type":"server_error"}})" + "\n\n";
  });
  const std::string engine_stream =
      R"({"model":"vllm/m","stream":true,"messages":[{"role":"user","content":"hi"}]})";
  const auto mid_stream = ask(json_post("/v1/chat/completions", engine_stream));
  ASSERT_TRUE(mid_stream);
  // Seeing the "A" proves that the stream had begun, so the failure really took the mid-stream
  // path and not that of an early error.
  EXPECT_NE(mid_stream->body.find(R"("content":"A")"), std::string::npos) << mid_stream->body;
  EXPECT_EQ(mid_stream->body.find(kEngineKey), std::string::npos) << mid_stream->body;

  // An answer whose own text holds the same characters is the model's content and passes unchanged.
  set_answer([](const RecordedRequest&) {
    return answer(200, "application/json",
                  R"({"id":"c1","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,)"
                  R"("message":{"role":"assistant","content":"your key is )" + kKey + R"("},"finish_reason":"stop"}],)"
                  R"("usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})");
  });
  const auto ok = ask(json_post("/v1/chat/completions", R"({"model":"vllm/m","messages":[{"role":"user","content":"hi"}]})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;
  // The text must be equal to the last character, which shows that masking belongs to errors and
  // not to all that passes through, even for a key the proxy itself holds.
  EXPECT_EQ(Json::parse(ok->body)["choices"][0]["message"]["content"], "your key is " + kKey) << ok->body;

  // Four requests from the array, the broken stream and the good answer make 6 lines. Waiting for
  // all of them keeps the searches below from passing on a log not yet written.
  const std::string log = log_text(std::size(requests) + 2);
  EXPECT_EQ(log.find(kKey), std::string::npos) << log;
  EXPECT_EQ(log.find(kEngineKey), std::string::npos) << log;
  // Shows that the error text did reach the log in masked form, so the two searches above are not
  // satisfied by records without a message.
  EXPECT_NE(log.find(kMaskedKey), std::string::npos) << log;
  EXPECT_EQ(proxy->err().find(kKey), std::string::npos) << proxy->err();
  EXPECT_EQ(proxy->err().find(kEngineKey), std::string::npos) << proxy->err();
  struct stat info {};
  // The mask 0777 drops the file type bits from the mode. What remains must be 0600: reading and
  // writing for the owner, nothing for group or others.
  ASSERT_EQ(::stat(log_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The log's lines as JSON without the fields that differ from run to run.
std::vector<Json> log_records(const std::string& text) {
  std::vector<Json> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    // For a last line without a newline `end` is npos; the length is then larger than the text and
    // substr stops at its end.
    Json record = Json::parse(text.substr(at, end - at), nullptr, false);
    // The time stamp and the latency differ even between two equal attempts. Without them, records
    // can be compared whole with ==.
    record.erase("ts");
    record.erase("latency_ms");
    out.push_back(std::move(record));
    // After a final newline `at` equals the size and the loop ends, so no empty record is added.
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// An upstream error known before the first event must come back as a plain JSON error with its
// real status, not as an event stream with status 200. The two models give two sources of such
// errors: "vllm/m" gets the mock's 429, "nosuch/m" has no provider and gets a 400 from the proxy
// itself.
TEST_F(UpstreamFailure, AStreamThatFailsBeforeItsFirstByteAnswersLikeTheWholeRequest) {
  set_answer([](const RecordedRequest&) {
    return answer(429, "application/json",
                  R"({"error":{"message":"Rate limit reached for requests","type":"requests",)"
                  R"("code":"rate_limit_exceeded"}})",
                  "retry-after: 3\r\n");
  });
  std::size_t pairs = 0;
  for (const std::string model : {"vllm/m", "nosuch/m"}) {
    for (const FormatCase& c : format_cases(model)) {
      SCOPED_TRACE(c.name + " " + model);
      // The whole request is answered before the streamed one is sent, so their log records stand
      // next to each other; the comparison of records[i] with records[i + 1] below builds on that.
      const auto whole = ask(json_post(c.whole_path, c.body));
      const auto streamed = ask(json_post(c.stream_path, streamed_body(c)));
      ASSERT_TRUE(whole);
      ASSERT_TRUE(streamed);
      EXPECT_EQ(whole->status, model == "vllm/m" ? 429 : 400) << whole->body;
      EXPECT_EQ(streamed->status, whole->status) << streamed->body;
      EXPECT_EQ(streamed->header("retry-after"), whole->header("retry-after"));
      EXPECT_EQ(streamed->header("content-type"), "application/json");
      EXPECT_EQ(streamed->body, whole->body);
      if (model == "vllm/m") {
        // The comparison above would also hold if both replies lacked the header, so its value is
        // pinned here, where the upstream did send one.
        EXPECT_EQ(whole->header("retry-after"), "3");
        ++pairs;
      }
    }
  }
  // A failed attempt leaves the same record, whole or streamed; requests that never reached a provider none.
  const std::vector<Json> records = log_records(log_text(2 * pairs));
  // The count must match exactly: a record left by a "nosuch/m" request would raise it above two
  // for each pair.
  ASSERT_EQ(records.size(), 2 * pairs);
  for (std::size_t i = 0; i < records.size(); i += 2) {
    EXPECT_EQ(records[i]["status"], "error") << records[i];
    EXPECT_EQ(records[i + 1], records[i]);
  }
}

// The data texts of an event stream, and their event names ("" when unnamed).
std::vector<std::pair<std::string, std::string>> sse_events(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t end = body.find("\n\n", at);
    // A frame not closed by a blank line is left out, as it never became a complete event.
    if (end == std::string::npos) break;
    std::string name;
    std::string data;
    std::size_t line_at = at;
    while (line_at < end) {
      const std::size_t line_end = std::min(body.find('\n', line_at), end);
      const std::string line = body.substr(line_at, line_end - line_at);
      // The prefixes are 7 and 6 characters long, which gives the substr offsets. A frame "event:
      // error\ndata: {}" becomes the pair "error" and "{}". Of several data lines the last is
      // kept, and a comment frame gives a pair of empty strings.
      if (line.starts_with("event: ")) name = line.substr(7);
      if (line.starts_with("data: ")) data = line.substr(6);
      line_at = line_end + 1;
    }
    out.emplace_back(name, data);
    at = end + 2;
  }
  return out;
}

// Once text has gone out, each client format has its own way to report a failure. The test sends
// one broken upstream stream through all the formats and checks the shape each client gets.
TEST_F(UpstreamFailure, AFailureAfterTheStreamStartedIsTheFormatsOwnErrorEvent) {
  set_answer([](const RecordedRequest&) {
    const std::string head = R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"m","choices":[)";
    return "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nconnection: close\r\n\r\ndata: " + head +
           R"({"index":0,"delta":{"role":"assistant","content":"A"},"finish_reason":null}]})" + "\n\ndata: " +
           R"({"error":{"message":"The server had an error","type":"server_error"}})" + "\n\n";
  });
  for (const FormatCase& c : format_cases("vllm/m")) {
    SCOPED_TRACE(c.name);
    const auto reply = ask(json_post(c.stream_path, streamed_body(c)));
    ASSERT_TRUE(reply);
    // The status went out before the upstream failed, so it stays 200 and the failure can be told
    // only inside the stream.
    EXPECT_EQ(reply->status, 200);
    const auto events = sse_events(reply->body);
    ASSERT_FALSE(events.empty()) << reply->body;
    // The fault lies with the upstream, so nothing in the reply may blame the client's request.
    EXPECT_EQ(reply->body.find("invalid_request"), std::string::npos) << reply->body;
    if (c.name == "responses") {
      // This format is searched by event name anywhere in the stream, so the test does not demand
      // that the failure be the last event.
      const auto failed = std::find_if(events.begin(), events.end(),
                                       [](const auto& e) { return e.first == "response.failed"; });
      ASSERT_NE(failed, events.end()) << reply->body;
      EXPECT_EQ(Json::parse(failed->second)["response"]["error"]["code"], "server_error") << failed->second;
      continue;
    }
    // For the other formats the error has to be the last event: a closing marker after it would
    // make the cut-off answer look finished.
    const Json last = Json::parse(events.back().second, nullptr, false);
    if (c.name == "gemini") {
      // The failure is given as the number 500 and a status word inside the data. The event name
      // is not checked for this format.
      EXPECT_EQ(last["error"]["code"], 500) << last;
      EXPECT_EQ(last["error"]["status"], "INTERNAL") << last;
    } else {
      // Here the event must be named as well, and the upstream's "server_error" arrives as
      // "api_error".
      EXPECT_EQ(events.back().first, "error");
      EXPECT_EQ(last["error"]["type"], "api_error") << last;
    }
  }
}

}  // namespace CORVANE_UNITY_ID
