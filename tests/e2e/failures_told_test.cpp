// Failures as a client, the console and the request log see them, through the built binary: an upstream that
// echoes its key with JSON escapes, a receipt store that cannot be used, an upstream that cuts its answer, a stream
// without usage, requests and streamed events at the gateway's own limits. OpenAI
// and Anthropic providers point at one mock on 127.0.0.1 that answers each request as the test sets it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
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

const std::string kOpenAiKey = "sk-proj-ESCAPEDECHO-0123456789abcdef";
const std::string kAnthropicKey = "sk-ant-api03-ESCAPEDECHO-fedcba9876543210";
const std::string kEngineKey = "engine-key-ESCAPEDECHO-13579";

// The key as an upstream's JSON may spell it: every "-" escaped, in the letter case given.
std::string escaped_dashes(const std::string& key, bool upper) {
  std::string out;
  for (const char c : key) out += c == '-' ? std::string(upper ? "\\u002D" : "\\u002d") : std::string(1, c);
  return out;
}

// Where the mock pauses in an answer, so that what came before reaches the proxy on its own.
const std::string kPause = "\x01pause\x01";

std::string answer(int status, const std::string& content_type, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\ncontent-type: " + content_type +
         "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string event_stream(const std::string& events) {
  return "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nconnection: close\r\n\r\n" + events;
}

// The data texts of an event stream, in order.
std::vector<std::string> sse_data(const std::string& body) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = body.find("data: ", at)) != std::string::npos) {
    const std::size_t end = body.find('\n', at);
    out.push_back(body.substr(at + 6, end == std::string::npos ? std::string::npos : end - at - 6));
    if (end == std::string::npos) break;
    at = end;
  }
  return out;
}

// A JSON text read and written back without escapes, or the text itself where it is no JSON.
std::string text_of(const std::string& raw) {
  const Json value = Json::parse(raw, nullptr, false);
  return value.is_discarded() ? raw : value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// What a client library reads from a body: its JSON texts decoded.
std::string decoded(const Reply& reply) {
  if (reply.header("content-type").starts_with("text/event-stream")) {
    std::string out;
    for (const std::string& data : sse_data(reply.body)) out += text_of(data) + "\n";
    return out;
  }
  return text_of(reply.body);
}

class FailuresTold : public ::testing::Test {
 protected:
  void start(const std::filesystem::path& receipts, const std::string& openai_key = kOpenAiKey,
             const std::string& anthropic_key = kAnthropicKey) {
    proxy.emplace(std::vector<std::string>{"proxy"},
                  std::vector<std::string>{"HOME=" + home.path().string(), "CORVANE_CATALOG_OFFLINE=1",
                                           "OPENAI_API_KEY=" + openai_key, "ANTHROPIC_API_KEY=" + anthropic_key,
                                           "VLLM_BASE_URL=" + upstream.url("/v1"), "VLLM_API_KEY=" + kEngineKey,
                                           "CORVANE_OPENAI_BASE_URL=" + upstream.url("/v1"),
                                           "CORVANE_ANTHROPIC_BASE_URL=" + upstream.url("/v1"), "CORVANE_PORT=0",
                                           "CORVANE_LOG=" + log_path().string(), "CORVANE_MAX_RETRIES=0",
                                           "CORVANE_REPLAY_RECEIPTS_DIR=" + receipts.string()});
    port = proxy->wait_for_port();
    ASSERT_NE(port, 0) << proxy->err();
  }
  void TearDown() override {
    if (!proxy) return;
    proxy->send_signal(SIGINT);
    EXPECT_EQ(proxy->wait().status, 0) << proxy->err();
  }

  std::filesystem::path log_path() const { return home.path() / "requests.jsonl"; }

  // The log's text once it holds `lines` lines (or whatever it holds after a generous wait).
  std::string log_text(std::size_t lines) const {
    std::string text;
    for (int i = 0; i < 1000; ++i) {
      std::ifstream in(log_path());
      text.assign(std::istreambuf_iterator<char>(in), {});
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) break;
      std::this_thread::sleep_for(10ms);
    }
    return text;
  }

  Reply ask(const std::string& raw) {
    Client client(port);
    EXPECT_TRUE(client.send(raw));
    auto reply = client.read_response(30s);
    EXPECT_TRUE(reply) << raw;
    return reply ? std::move(*reply) : Reply{};
  }

  // What the mock writes for every request; it sees the request, so it can echo what it was sent.
  void set_answer(std::function<std::string(const RecordedRequest&)> writing) {
    std::lock_guard lock(mutex);
    answer_of = std::move(writing);
  }

  std::mutex mutex;
  std::function<std::string(const RecordedRequest&)> answer_of;
  TestServer upstream{[this](const RecordedRequest& request, int fd) {
    std::function<std::string(const RecordedRequest&)> writing;
    {
      std::lock_guard lock(mutex);
      writing = answer_of;
    }
    if (!writing) return false;
    // The answer goes out in pieces, a short pause after each but the last.
    const std::string text = writing(request);
    std::size_t at = 0;
    for (std::size_t pause; (pause = text.find(kPause, at)) != std::string::npos; at = pause + kPause.size()) {
      if (!send_all(fd, std::string_view(text).substr(at, pause - at))) return false;
      std::this_thread::sleep_for(200ms);
    }
    send_all(fd, std::string_view(text).substr(at));
    return false;
  }};
  corvane::test_support::TempDir home;
  std::optional<ProxyProcess> proxy;
  std::uint16_t port = 0;
};

// How an upstream fails with its key in the message, escaped.
struct EchoCase {
  std::string name;
  std::string model;
  std::string key;
  bool mid_stream;  // the failure comes as an event after the first text (an engine relays its text); else a 401
};

// A 401 whose message holds the key as `spelt`, in the provider's own error shape.
std::string key_refused(const std::string& model, const std::string& spelt) {
  if (model.starts_with("anthropic/")) {
    return answer(401, "application/json",
                  R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key )" + spelt +
                      R"("}})");
  }
  return answer(401, "application/json",
                R"({"error":{"message":"Incorrect API key provided: )" + spelt +
                    R"(","type":"invalid_request_error","code":"invalid_api_key"}})");
}

std::string echoing_upstream(const EchoCase& echo) {
  const std::string spelt = escaped_dashes(echo.key, echo.name.find("upper") != std::string::npos);
  if (!echo.mid_stream) return key_refused(echo.model, spelt);
  return event_stream(
      "data: "
      R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,)"
      R"("delta":{"role":"assistant","content":"A"},"finish_reason":null}]})"
      "\n\ndata: " R"({"error":{"message":"token revoked: )" + spelt + R"(","type":"server_error"}})" "\n\n");
}

TEST_F(FailuresTold, AKeyEchoedWithJsonEscapesReachesNoClientLogOrConsole) {
  start(home.path() / "receipts");
  const EchoCase echoes[] = {
      {"openai", "openai/gpt-4o", kOpenAiKey, false},
      {"openai upper", "openai/gpt-4o", kOpenAiKey, false},
      {"anthropic", "anthropic/claude-sonnet-4-5", kAnthropicKey, false},
      {"engine mid-stream", "vllm/m", kEngineKey, true},
      {"engine mid-stream upper", "vllm/m", kEngineKey, true},
  };
  std::size_t failed_requests = 0;
  for (const EchoCase& echo : echoes) {
    set_answer([echo](const RecordedRequest&) { return echoing_upstream(echo); });
    for (const FormatCase& c : format_cases(echo.model)) {
      for (const bool streamed : {false, true}) {
        if (echo.mid_stream && !streamed) continue;
        SCOPED_TRACE(echo.name + ", " + c.name + (streamed ? ", streamed" : ", whole"));
        const Reply reply =
            streamed ? ask(json_post(c.stream_path, streamed_body(c))) : ask(json_post(c.whole_path, c.body));
        ++failed_requests;
        const std::string text = decoded(reply);
        EXPECT_EQ(text.find(echo.key), std::string::npos) << text;
        EXPECT_EQ(reply.body.find(echo.key), std::string::npos) << reply.body;
        EXPECT_EQ(reply.body.find(escaped_dashes(echo.key, false)), std::string::npos) << reply.body;
        EXPECT_EQ(reply.body.find(escaped_dashes(echo.key, true)), std::string::npos) << reply.body;
        // The message itself still arrives, with the key masked (a stream's own failure event is told in
        // general words).
        const std::string masked = echo.key.substr(0, 4) + "..." + echo.key.substr(echo.key.size() - 4);
        if (!echo.mid_stream) {
          EXPECT_NE(text.find(masked), std::string::npos) << text;
        }
      }
    }
  }
  const std::string log = log_text(failed_requests);
  for (const std::string& key : {kOpenAiKey, kAnthropicKey, kEngineKey}) {
    for (const std::string& form : {key, escaped_dashes(key, false), escaped_dashes(key, true)}) {
      EXPECT_EQ(log.find(form), std::string::npos) << form << "\n" << log;
      EXPECT_EQ(proxy->err().find(form), std::string::npos) << form << "\n" << proxy->err();
    }
  }
}


// How JSON may spell a key that holds a backslash or a quote: each of those as its short escape or as "\u", and
// with the other characters plain or "\u"-escaped, hex digits in either case.
struct Spelling {
  bool short_escapes;
  bool escape_others;
  bool upper;
};

std::string spelt(const std::string& key, const Spelling& how) {
  std::string out;
  for (const char c : key) {
    const bool special = c == '\\' || c == '"';
    if (special && how.short_escapes) {
      out += '\\';
      out += c;
    } else if (special || how.escape_others) {
      char unit[8];
      std::snprintf(unit, sizeof unit, how.upper ? "\\u%04X" : "\\u%04x", static_cast<unsigned char>(c));
      out += unit;
    } else {
      out += c;
    }
  }
  return out;
}

// Each line of a JSON Lines text read and written back without escapes.
std::string decoded_lines(const std::string& text) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    out += text_of(text.substr(at, end - at)) + "\n";
  }
  return out;
}

TEST_F(FailuresTold, AKeyHoldingABackslashOrAQuoteReachesNoClientOrLogInAnySpelling) {
  const std::string backslash_key = R"(sk-back\slash-0123456789abc)";
  const std::string quote_key = R"(sk-q"uote\both-0123456789)";
  start(home.path() / "receipts", backslash_key, quote_key);
  const Spelling spellings[] = {{true, false, false}, {false, false, false}, {false, false, true},
                                {true, true, true},   {false, true, false}};
  const std::pair<std::string, std::string> keyed[] = {{"openai/gpt-4o", backslash_key},
                                                       {"anthropic/claude-sonnet-4-5", quote_key}};
  std::size_t failed_requests = 0;
  for (const auto& [model, key] : keyed) {
    std::vector<std::string> forms = {key};
    for (const Spelling& how : spellings) forms.push_back(spelt(key, how));
    const std::string masked = key.substr(0, 4) + "..." + key.substr(key.size() - 4);
    for (const Spelling& how : spellings) {
      const std::string echo = spelt(key, how);
      set_answer([model, echo](const RecordedRequest&) { return key_refused(model, echo); });
      for (const FormatCase& c : format_cases(model)) {
        for (const bool streamed : {false, true}) {
          SCOPED_TRACE(model + " as " + echo + ", " + c.name + (streamed ? ", streamed" : ", whole"));
          const Reply reply =
              streamed ? ask(json_post(c.stream_path, streamed_body(c))) : ask(json_post(c.whole_path, c.body));
          ++failed_requests;
          EXPECT_EQ(reply.status, 401) << reply.body;
          const std::string text = decoded(reply);
          EXPECT_EQ(text.find(key), std::string::npos) << text;
          EXPECT_NE(text.find(masked), std::string::npos) << text;
          for (const std::string& form : forms) EXPECT_EQ(reply.body.find(form), std::string::npos) << reply.body;
        }
      }
    }
  }
  const std::string log = log_text(failed_requests);
  const std::string log_read = decoded_lines(log);
  for (const auto& [model, key] : keyed) {
    EXPECT_EQ(log_read.find(key), std::string::npos) << log_read;
    std::vector<std::string> forms = {key};
    for (const Spelling& how : spellings) forms.push_back(spelt(key, how));
    for (const std::string& form : forms) {
      EXPECT_EQ(log.find(form), std::string::npos) << form << "\n" << log;
      EXPECT_EQ(proxy->err().find(form), std::string::npos) << form << "\n" << proxy->err();
    }
  }
}

// Every decoding of a text a reader may apply: the text, then each level of JSON string escapes undone again.
std::vector<std::string> every_decoding(const std::string& text) {
  std::vector<std::string> out = {text};
  for (int level = 0; level < 4; ++level) {
    const std::string& last = out.back();
    std::string next;
    for (std::size_t i = 0; i < last.size(); ++i) {
      if (last[i] == '\\' && i + 1 < last.size() && std::string_view("\\/\"").find(last[i + 1]) != std::string::npos) {
        next += last[++i];
      } else {
        next += last[i];
      }
    }
    out.push_back(std::move(next));
  }
  return out;
}

// An upstream's 401 quoting an inner error, written by a writer that escapes "/", around a key holding "/": the
// key is masked at the inner level, whole and streamed, in the log and on the console; and of two keys where one
// holds the other, the longer one's mask is what a client sees.
TEST_F(FailuresTold, AKeyQuotedInsideAnInnerErrorReachesNoClientLogOrConsole) {
  const std::string slash_key = "sk-abc/def+ghi/0123456789";
  start(home.path() / "receipts", slash_key);
  // The inner error's "/" escaped, then quoted once more (depth 2), and that quoted again (depth 3).
  const std::string depth2 = R"(sk-abc\\/def+ghi\\/0123456789)";
  const std::string depth3 = R"(sk-abc\\\\/def+ghi\\\\/0123456789)";
  const auto inner_error = [](const std::string& spelt, int depth) {
    const std::string quote = depth == 2 ? R"(\")" : R"(\\\")";
    return answer(401, "application/json",
                  R"({"error": {"message": "upstream: {)" + quote + "error" + quote + R"(: {)" + quote + "message" +
                      quote + ": " + quote + "Incorrect API key provided: " + spelt + quote +
                      R"(}}", "type": "invalid_request_error"}})");
  };
  std::size_t failed_requests = 0;
  for (const auto& [spelt, depth] : {std::pair{depth2, 2}, std::pair{depth3, 3}}) {
    set_answer([&, spelt = spelt, depth = depth](const RecordedRequest&) { return inner_error(spelt, depth); });
    for (const FormatCase& c : format_cases("openai/gpt-4o")) {
      for (const bool streamed : {false, true}) {
        SCOPED_TRACE(spelt + ", " + c.name + (streamed ? ", streamed" : ", whole"));
        const Reply reply =
            streamed ? ask(json_post(c.stream_path, streamed_body(c))) : ask(json_post(c.whole_path, c.body));
        ++failed_requests;
        EXPECT_EQ(reply.status, 401) << reply.body;
        for (const std::string& read : every_decoding(reply.body)) {
          EXPECT_EQ(read.find("0123456789"), std::string::npos) << read;
        }
        EXPECT_NE(every_decoding(decoded(reply)).back().find("sk-a...6789"), std::string::npos) << reply.body;
      }
    }
  }
  const std::string log = log_text(failed_requests);
  for (const std::string& read : every_decoding(log)) {
    EXPECT_EQ(read.find("def+ghi"), std::string::npos) << read;
  }
  for (const std::string& read : every_decoding(proxy->err())) {
    EXPECT_EQ(read.find("def+ghi"), std::string::npos) << read;
  }
}

// Of two keys where one holds the other, the longer one's mask is what a client sees, though the shorter one is
// spelt plainly inside it and the longer one only with its quote escaped.
TEST_F(FailuresTold, OfTwoKeysOneHoldingTheOtherTheLongerIsMasked) {
  const std::string longer = R"(sk-q"uote-ABCDEFGHIJKLMNOP)";
  const std::string shorter = "uote-ABCDEFGHIJKLMNOP";
  start(home.path() / "receipts", longer, shorter);
  set_answer([](const RecordedRequest&) {
    return answer(401, "application/json",
                  R"({"error":{"message":"Incorrect API key provided: sk-q\"uote-ABCDEFGHIJKLMNOP","type":"x"}})");
  });
  for (const FormatCase& c : format_cases("openai/gpt-4o")) {
    for (const bool streamed : {false, true}) {
      SCOPED_TRACE(c.name + (streamed ? ", streamed" : ", whole"));
      const Reply reply =
          streamed ? ask(json_post(c.stream_path, streamed_body(c))) : ask(json_post(c.whole_path, c.body));
      const std::string text = decoded(reply);
      EXPECT_NE(text.find("Incorrect API key provided: sk-q...MNOP"), std::string::npos) << text;
      EXPECT_EQ(text.find("ABCDEFGH"), std::string::npos) << text;
    }
  }
}

// A 401 that echoes the key holding "/" (escaped as a writer that escapes "/" writes it) right after a run of
// backslashes longer than the stretch read around the key's own escapes, no key holding a backslash: every client
// format, whole and streamed, gets it masked in every decoding, and so do the log and the console.
TEST_F(FailuresTold, AKeyRightAfterALongRunOfBackslashesReachesNoClientLogOrConsole) {
  const std::string slash_key = "sk-abc/def+ghi/0123456789";
  start(home.path() / "receipts", slash_key);
  std::size_t failed_requests = 0;
  for (const std::size_t run : {100, 160, 400, 4000}) {
    const std::string body = R"({"error": {"message": "upstream: )" + std::string(run, '\\') +
                             R"(sk-abc\/def+ghi\/0123456789", "type": "invalid_request_error", "code": 401}})";
    set_answer([body](const RecordedRequest&) { return answer(401, "application/json", body); });
    for (const FormatCase& c : format_cases("openai/gpt-4o")) {
      for (const bool streamed : {false, true}) {
        SCOPED_TRACE(std::to_string(run) + " backslashes, " + c.name + (streamed ? ", streamed" : ", whole"));
        const Reply reply =
            streamed ? ask(json_post(c.stream_path, streamed_body(c))) : ask(json_post(c.whole_path, c.body));
        ++failed_requests;
        EXPECT_EQ(reply.status, 401) << reply.body;
        for (const std::string& read : every_decoding(reply.body)) {
          EXPECT_EQ(read.find("def+ghi"), std::string::npos) << read;
        }
        for (const std::string& read : every_decoding(decoded(reply))) {
          EXPECT_EQ(read.find("def+ghi"), std::string::npos) << read;
        }
        EXPECT_NE(every_decoding(decoded(reply)).back().find("sk-a...6789"), std::string::npos) << reply.body;
      }
    }
  }
  const std::string log = log_text(failed_requests);
  for (const std::string& read : every_decoding(log)) EXPECT_EQ(read.find("def+ghi"), std::string::npos) << read;
  for (const std::string& read : every_decoding(proxy->err())) {
    EXPECT_EQ(read.find("def+ghi"), std::string::npos) << read;
  }
}

// Two keys where one ends as the other starts, echoed run into each other, and a key that ends as it starts,
// echoed twice sharing that character: what a mask keeps of one never completes the other, in the reply, the log
// and on the console.
TEST_F(FailuresTold, OverlappingKeysEchoedTogetherAreMaskedAsOneStretch) {
  const std::string first = "1xxxxxxxsk-1";
  const std::string second = "sk-1yyyyyyyyyyyy";
  start(home.path() / "receipts", first, second);
  std::size_t failed_requests = 0;
  const std::pair<std::string, std::string> echoes[] = {{"key 1xxxxxxxsk-1yyyyyyyyyyyy end", "key sk-1...yyyy end"},
                                                       {"key 1xxxxxxxsk-1xxxxxxxsk-1 end", "key 1xxx...sk-1 end"}};
  for (const auto& [echo, masked] : echoes) {
    set_answer([echo = echo](const RecordedRequest&) {
      return answer(401, "application/json",
                    R"({"error":{"message":")" + echo + R"(","type":"invalid_request_error"}})");
    });
    for (const FormatCase& c : format_cases("openai/gpt-4o")) {
      for (const bool streamed : {false, true}) {
        SCOPED_TRACE(echo + ", " + c.name + (streamed ? ", streamed" : ", whole"));
        const Reply reply =
            streamed ? ask(json_post(c.stream_path, streamed_body(c))) : ask(json_post(c.whole_path, c.body));
        ++failed_requests;
        EXPECT_EQ(reply.status, 401) << reply.body;
        const std::string text = decoded(reply);
        for (const std::string& key : {first, second}) {
          EXPECT_EQ(reply.body.find(key), std::string::npos) << reply.body;
          EXPECT_EQ(text.find(key), std::string::npos) << text;
        }
        EXPECT_NE(text.find(masked), std::string::npos) << text;
      }
    }
  }
  const std::string log = log_text(failed_requests);
  for (const std::string& key : {first, second}) {
    EXPECT_EQ(log.find(key), std::string::npos) << log;
    EXPECT_EQ(proxy->err().find(key), std::string::npos) << proxy->err();
  }
}

// An answer cut off by the upstream: chunked, its last chunk never sent.
std::string cut_answer(const std::string& content_type, const std::string& start) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx", start.size());
  return "HTTP/1.1 200 OK\r\ncontent-type: " + content_type + "\r\ntransfer-encoding: chunked\r\n\r\n" + size +
         "\r\n" + start + "\r\n" + kPause;
}

TEST_F(FailuresTold, AGeminiStreamCutByTheUpstreamEndsWithTheWholeAnswersCodeAndStatus) {
  start(home.path() / "receipts");
  const FormatCase gemini = format_cases("vllm/m").back();
  set_answer([](const RecordedRequest& request) {
    if (request.body.find(R"("stream":true)") == std::string::npos) {
      return cut_answer("application/json", R"({"id":"c1","object":"chat.completion","choices":[{"index":0,)");
    }
    return cut_answer("text/event-stream",
                      "data: "
                      R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"m","choices":[)"
                      R"({"index":0,"delta":{"role":"assistant","content":"A"},"finish_reason":null}]})"
                      "\n\n");
  });
  const Reply whole = ask(json_post(gemini.whole_path, gemini.body));
  const Json whole_error = Json::parse(whole.body, nullptr, false)["error"];
  EXPECT_EQ(whole.status, 502) << whole.body;
  EXPECT_EQ(whole_error["code"], 502) << whole.body;
  EXPECT_EQ(whole_error["status"], "UNKNOWN") << whole.body;

  const Reply streamed = ask(json_post(gemini.stream_path, streamed_body(gemini)));
  EXPECT_EQ(streamed.status, 200) << streamed.body;
  const std::vector<std::string> chunks = sse_data(streamed.body);
  ASSERT_GE(chunks.size(), 2u) << streamed.body;
  EXPECT_NE(chunks.front().find(R"("text":"A")"), std::string::npos) << streamed.body;
  const Json last = Json::parse(chunks.back(), nullptr, false);
  EXPECT_EQ(last["error"]["code"], whole_error["code"]) << streamed.body;
  EXPECT_EQ(last["error"]["status"], whole_error["status"]) << streamed.body;
}

// A second turn in each format: the history holds a tool call and its result, which are looked up in the receipts.
std::vector<std::pair<std::string, std::string>> second_turns(const std::string& model) {
  return {
      {"/v1/chat/completions",
       R"({"model":")" + model + R"(","messages":[{"role":"user","content":"hi"},)"
       R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function",)"
       R"("function":{"name":"f","arguments":"{}"}}]},{"role":"tool","tool_call_id":"call_1","content":"ok"}]})"},
      {"/v1/responses",
       R"({"model":")" + model + R"(","input":[{"type":"message","role":"user","content":"hi"},)"
       R"({"type":"function_call","call_id":"call_1","name":"f","arguments":"{}"},)"
       R"({"type":"function_call_output","call_id":"call_1","output":"ok"}]})"},
      {"/v1/messages",
       R"({"model":")" + model + R"(","max_tokens":5,"messages":[{"role":"user","content":"hi"},)"
       R"({"role":"assistant","content":[{"type":"tool_use","id":"toolu_1","name":"f","input":{}}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"ok"}]}]})"},
      {"/v1beta/models/" + model + ":generateContent",
       R"({"contents":[{"role":"user","parts":[{"text":"hi"}]},{"role":"model","parts":[)"
       R"({"text":"thinking","thought":true,"thoughtSignature":"c2lnbmF0dXJl"},{"functionCall":{"name":"f","args":{}}}]},)"
       R"({"role":"user","parts":[{"functionResponse":{"name":"f","response":{"r":"ok"}}}]}]})"},
  };
}

TEST_F(FailuresTold, AReceiptStoreThatCannotBeUsedAnswersASecondTurnAsAServerError) {
  // The receipts folder lies under a plain file, so it can be neither made nor read.
  const auto plain = home.path() / "plain";
  std::ofstream(plain) << "not a folder";
  start(plain / "receipts");
  set_answer([](const RecordedRequest&) {
    return answer(200, "application/json",
                  R"({"id":"c1","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,)"
                  R"("message":{"role":"assistant","content":"done"},"finish_reason":"stop"}],)"
                  R"("usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})");
  });
  for (const auto& [path, body] : second_turns("openai/gpt-4o")) {
    SCOPED_TRACE(path);
    const Reply reply = ask(json_post(path, body));
    EXPECT_EQ(reply.status, 503) << reply.body;
    const Json error = Json::parse(reply.body, nullptr, false)["error"];
    EXPECT_EQ(error["message"], "native replay metadata is unavailable") << reply.body;
    if (path.starts_with("/v1beta/")) {
      EXPECT_EQ(error["code"], 503) << reply.body;
      EXPECT_EQ(error["status"], "UNAVAILABLE") << reply.body;
    } else {
      EXPECT_EQ(error["type"], "api_error") << reply.body;
    }
  }
  // Nothing was sent upstream for them.
  EXPECT_TRUE(upstream.requests().empty());
}

// A Chat-wire stream of the text "A", with a closing usage chunk when `usage` is not null.
std::string engine_stream(const Json& usage) {
  std::string events;
  const auto chunk = [&](Json data) {
    data["id"] = "c1";
    data["object"] = "chat.completion.chunk";
    data["created"] = 1;
    data["model"] = "m";
    events += "data: " + data.dump() + "\n\n";
  };
  chunk({{"choices", {{{"index", 0}, {"delta", {{"role", "assistant"}, {"content", "A"}}}, {"finish_reason", nullptr}}}}});
  chunk({{"choices", {{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "stop"}}}}});
  if (!usage.is_null()) chunk({{"choices", Json::array()}, {"usage", usage}});
  return event_stream(events + "data: [DONE]\n\n");
}

TEST_F(FailuresTold, AStreamedChatRequestAlwaysAsksTheEngineForUsageAndIsLoggedEvenWithoutIt) {
  start(home.path() / "receipts");
  const Json usage = {{"prompt_tokens", 11}, {"completion_tokens", 4}, {"total_tokens", 15}};
  set_answer([&](const RecordedRequest&) { return engine_stream(usage); });
  const Json request = {{"model", "vllm/m"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}, {"stream", true},
                        {"stream_options", {{"include_usage", false}}}};
  const Reply reply = ask(json_post("/v1/chat/completions", request.dump()));
  EXPECT_EQ(reply.status, 200) << reply.body;
  ASSERT_EQ(upstream.requests().size(), 1u);
  const Json sent = Json::parse(upstream.requests().back().body, nullptr, false);
  EXPECT_EQ(sent.value("stream_options", Json()), Json::parse(R"({"include_usage":true})")) << sent;
  // The client's closing chunk carries the engine's counts.
  Json told;
  for (const std::string& data : sse_data(reply.body)) {
    const Json chunk = Json::parse(data, nullptr, false);
    if (chunk.is_object() && chunk.value("usage", Json()).is_object()) told = chunk["usage"];
  }
  EXPECT_EQ(told.value("prompt_tokens", Json()), 11) << reply.body;
  EXPECT_EQ(told.value("completion_tokens", Json()), 4) << reply.body;
  const Json first = Json::parse(log_text(1), nullptr, false);
  EXPECT_EQ(first.value("status", Json()), "ok") << first;
  EXPECT_EQ(first.value("input_tokens", Json()), 11) << first;
  EXPECT_EQ(first.value("output_tokens", Json()), 4) << first;

  // An engine that still sends no usage: one line all the same, its usage unknown rather than counted as zero.
  set_answer([](const RecordedRequest&) { return engine_stream(nullptr); });
  const Reply bare = ask(json_post("/v1/chat/completions", request.dump()));
  EXPECT_EQ(bare.status, 200) << bare.body;
  const std::string log = log_text(2);
  ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  const Json second = Json::parse(log.substr(log.find('\n') + 1), nullptr, false);
  EXPECT_EQ(second.value("status", Json()), "ok") << second;
  EXPECT_TRUE(second.value("input_tokens", Json(0)).is_null()) << second;
  EXPECT_TRUE(second.value("output_tokens", Json(0)).is_null()) << second;
  EXPECT_EQ(second.value("cost_source", Json()), "unknown") << second;
}

// A whole Chat-wire answer with the text "ok".
std::string engine_answer() {
  return answer(200, "application/json",
                R"({"id":"c1","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,)"
                R"("message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}],)"
                R"("usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})");
}

// `body` with its one "#" replaced by as many "x" as make it `size` bytes long.
std::string padded_to(const std::string& body, std::size_t size) {
  const std::size_t at = body.find('#');
  return body.substr(0, at) + std::string(size - (body.size() - 1), 'x') + body.substr(at + 1);
}

TEST_F(FailuresTold, ARequestAtTheBodyOrNodeLimitIsAnsweredOrRefusedForItsOwnSize) {
  start(home.path() / "receipts");
  set_answer([](const RecordedRequest&) { return engine_answer(); });
  constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;
  // 32768 JSON nodes: the object, model, messages, the message, its role and content, the stop list and its texts.
  Json chat_nodes = {{"model", "vllm/m"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}},
                     {"stop", std::vector<std::string>(32761, "s")}};
  // The object, model, instructions, temperature, input, the message, its role and content list, and its parts
  // of three nodes each.
  Json part = {{"type", "input_text"}, {"text", "a"}};
  Json responses_nodes = {{"model", "vllm/m"}, {"instructions", "x"}, {"temperature", 1},
                          {"input", {{{"role", "user"}, {"content", std::vector<Json>(10920, part)}}}}};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/v1/chat/completions",
       padded_to(R"({"model":"vllm/m","messages":[{"role":"user","content":"#"}]})", kBodyLimit)},
      {"/v1/responses", padded_to(R"({"model":"vllm/m","input":"#"})", kBodyLimit)},
      {"/v1/chat/completions", chat_nodes.dump()},
      {"/v1/responses", responses_nodes.dump()},
  };
  for (const auto& [path, body] : cases) {
    SCOPED_TRACE(path + " of " + std::to_string(body.size()) + " bytes");
    const Reply reply = ask(json_post(path, body));
    if (reply.status == 200) continue;
    EXPECT_EQ(reply.status, 413) << reply.body.substr(0, 500);
    const std::string message = Json::parse(reply.body, nullptr, false).value("/error/message"_json_pointer, "");
    EXPECT_TRUE(message == "request exceeds size limit" || message == "request JSON exceeds complexity limit")
        << message;
  }
}

// A Chat-wire stream of one tool call whose arguments, {"a":"x…"}, come in 1 MiB pieces past 8 MiB in all.
std::string long_arguments_stream() {
  std::string events;
  const auto chunk = [&](const Json& delta, const Json& finish) {
    const Json data = {{"id", "c1"}, {"object", "chat.completion.chunk"}, {"created", 1}, {"model", "m"},
                       {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}};
    events += "data: " + data.dump() + "\n\n";
  };
  const auto piece = [&](const std::string& arguments, bool first) {
    Json call = {{"index", 0}, {"function", {{"arguments", arguments}}}};
    if (first) {
      call["id"] = "call_1";
      call["type"] = "function";
      call["function"]["name"] = "f";
    }
    chunk({{"tool_calls", {call}}}, nullptr);
  };
  piece(R"({"a":")", true);
  for (int i = 0; i < 9; ++i) piece(std::string(1024 * 1024, 'x'), false);
  piece(R"("})", false);
  chunk(Json::object(), "tool_calls");
  return event_stream(events + "data: [DONE]\n\n");
}

// The last event's error in a client format's own words: "type/code" (Chat, Messages), "status/code" (Gemini), or
// the failed response's "status/code" (Responses), and its message.
std::pair<std::string, std::string> told_failure(const std::string& format, const std::string& body) {
  const std::vector<std::string> data = sse_data(body);
  if (data.empty()) return {"no events", ""};
  Json last = Json::parse(data.back(), nullptr, false);
  if (format == "chat completions" && data.back() == "[DONE]") return {"a finished answer", ""};
  if (format == "responses") {
    if (last.value("type", "") != "response.failed") return {last.value("type", "?"), ""};
    last = last["response"];
    const Json& error = last["error"];
    return {last.value("status", "?") + "/" + error.value("code", "?"), error.value("message", "")};
  }
  const Json& error = last["error"];
  if (format == "gemini") {
    return {error.value("status", "?") + "/" + std::to_string(error.value("code", 0)), error.value("message", "")};
  }
  return {error.value("type", "?"), error.value("message", "")};
}

TEST_F(FailuresTold, AStreamedEventPastTheGatewaysEventLimitIsToldAsAnUpstreamFailureNamingThatLimit) {
  start(home.path() / "receipts");
  set_answer([](const RecordedRequest&) { return long_arguments_stream(); });
  // Not the client's doing: each format tells it as it tells an upstream that failed, in the gateway's words.
  const std::map<std::string, std::string> told = {{"chat completions", "api_error"},
                                                   {"responses", "failed/server_error"},
                                                   {"messages", "api_error"},
                                                   {"gemini", "INTERNAL/500"}};
  for (const FormatCase& format : format_cases("vllm/m")) {
    SCOPED_TRACE(format.name);
    const Reply reply = ask(json_post(format.stream_path, streamed_body(format)));
    EXPECT_EQ(reply.status, 200) << reply.body.substr(0, 300);
    const auto [kind, message] = told_failure(format.name, reply.body);
    EXPECT_EQ(kind, told.at(format.name)) << reply.body.substr(0, 300);
    EXPECT_EQ(message, "stream event exceeds the gateway's 8 MiB event limit") << reply.body.substr(0, 300);
  }
}

}  // namespace CORVANE_UNITY_ID
