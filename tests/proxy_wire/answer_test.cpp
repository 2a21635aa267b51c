// The answer half of the wire layer: a stub handler answers behind the whole layer, as the chat handler would.
#include "proxy/wire/answer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/write.hpp"
#include "providers/registry.hpp"
#include "proxy/error/normalize.hpp"
#include "proxy/wire/call_receipts.hpp"
#include "proxy_layers/layer_support.hpp"
#include "test_support/temp_dir.hpp"
#include "wire_support.hpp"

namespace corvane::proxy::wire {
namespace CORVANE_UNITY_ID {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr std::string_view kChatRequest = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
constexpr std::string_view kMessagesRequest =
    R"({"model":"m","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})";
constexpr std::string_view kNativeAnswer =
    R"({"id":"ans_1","model":"m","created":1700000000,"finish_reason":"stop",)"
    R"("message":{"role":"assistant","content":"Hello"},"usage":{"input_tokens":3,"output_tokens":1}})";

// Hands out its frames, then the end.
class FramesBody final : public server::BodySource {
 public:
  // A frame boundary falls wherever the test puts it, independent of event boundaries.
  explicit FramesBody(std::vector<std::string> frames) : frames_(std::move(frames)) {}
  boost::asio::awaitable<server::BodyFrame> next() override {
    // Frames are moved out, so a body can be drained only once.
    if (at_ < frames_.size()) co_return std::optional<std::string>(std::move(frames_[at_++]));
    // An empty optional marks the end, and further pulls give it again.
    co_return std::optional<std::string>();
  }

 private:
  std::vector<std::string> frames_;
  std::size_t at_ = 0;
};

// Fails on the first pull, so the reader gets an error before any byte.
class FailingBody final : public server::BodySource {
 public:
  boost::asio::awaitable<server::BodyFrame> next() override { co_return std::unexpected(server::BodyError{"reset"}); }
};

// The headers are probes. x-handler shows whether the handler's headers survived, and the fixed
// content-length of 12, which does not follow the body, shows whether the layer dropped a length
// that no longer fits the rendered answer.
server::Response answer_with(std::uint16_t status, std::string_view content_type, std::string body) {
  server::Response r = server::Response::text(status, std::move(body), content_type);
  r.headers.add("content-length", "12");
  r.headers.add("x-handler", "h");
  return r;
}

// Expected bodies go through the project's own JSON writer, so tests can compare exact text
// instead of parsed values.
std::string text_of(const Json& value) { return corvane::json::to_json_string(value); }

// Puts a stub handler behind the complete wire layer. A test assigns `reply`, sends a request in
// one of the client formats through call() or chat(), and inspects what the layer made of the
// stub's answer. The receipt store travels in the request's extensions, and tests look at its
// permits afterwards to see that none is still held.
class WireAnswer : public ::testing::Test {
 protected:
  WireAnswer() {
    // `reply` is looked up on each request, so a test can replace it between calls without
    // building the service again.
    auto stub = [this](server::Request) -> boost::asio::awaitable<server::Response> { co_return reply(); };
    service = native_wire_layer(registry, rt->blocking_pool())(stub);
  }

  server::Response call(std::string target, std::string_view body) {
    server::Request r = testing::request("POST", std::move(target), std::string(body));
    r.extensions.insert(store);
    return rt->block_on(service(std::move(r)));
  }
  server::Response chat() { return call("/v1/chat/completions", kChatRequest); }
  // Drains the body, so it is called once per answer and the text is kept if needed twice. A
  // failed read becomes "<failed>", which then shows up in the comparison.
  std::string body_of(server::Response& r) { return rt->block_on(testing::drain(r)).value_or("<failed>"); }
  // Tells a body that is pulled frame by frame from one held as a string.
  bool streamed(const server::Response& r) const {
    return std::holds_alternative<std::unique_ptr<server::BodySource>>(r.body);
  }
  // A refusal is written by the layer itself in the client's format. The missing x-handler proves
  // that nothing of the handler's answer was passed on, unlike a handler error, which keeps its
  // headers.
  void expect_refusal(server::Response& answer, NativeWire wire, std::uint16_t status, std::string_view text) {
    EXPECT_EQ(answer.status, status);
    EXPECT_EQ(answer.headers.get("content-type"), "application/json");
    EXPECT_FALSE(answer.headers.contains("x-handler"));
    EXPECT_EQ(body_of(answer), text_of(native_error_text_body(wire, status, text)));
  }

  // The store is made from this directory's path, so the directory must be declared first; members
  // are also destroyed in reverse order, which keeps it in place until the store is gone.
  test_support::TempDir dir;
  receipts::DefaultReceiptStore store = test::store_in(dir.path());
  std::unique_ptr<runtime::Runtime> rt = test::make_runtime(2, 2);
  std::shared_ptr<const providers::ProviderRegistry> registry =
      std::make_shared<const providers::ProviderRegistry>(providers::provider_registry_new());
  std::function<server::Response()> reply = [] { return answer_with(200, "application/json", std::string(kNativeAnswer)); };
  server::Service service;
};

TEST(EventStreamAnswer, OnlyA2xxAnswerOfPrintableEventStreamTypeIsAStream) {
  struct Case {
    std::uint16_t status;
    std::optional<std::string> type;
    bool stream;
  };
  // The type is matched as a case-sensitive prefix with no trimming, so "text/event-streamer"
  // passes and a leading space fails. A tab is allowed, but the bytes 0x80 and 0x7F disqualify the
  // whole value. Statuses 199 and 300 lie just outside the accepted range, and nullopt leaves the
  // response without the header.
  const Case cases[] = {
      {200, "text/event-stream", true},
      {200, "text/event-stream; charset=utf-8", true},
      {299, "text/event-stream\t;x=1", true},
      {201, "text/event-streamer", true},
      {200, "text/event-strea", false},
      {200, "Text/event-stream", false},
      {200, " text/event-stream", false},
      {200, "text/event-stream; charset=\x80", false},
      {200, "text/event-stream\x7F", false},
      {200, "application/json", false},
      {200, std::nullopt, false},
      {199, "text/event-stream", false},
      {300, "text/event-stream", false},
      {500, "text/event-stream", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.type.value_or("<none>"));
    server::Response r = server::Response::empty(c.status);
    if (c.type) {
      r.headers.add("content-type", *c.type);
      r.headers.add("content-type", "text/event-stream");  // only the first value counts
    }
    EXPECT_EQ(is_event_stream_answer(r), c.stream);
  }
}

TEST_F(WireAnswer, AnEventStreamIsReencodedKeepingStatusAndHeadersButTheLength) {
  reply = [] {
    // The second frame carries two events, so the encoder cannot treat one frame as one event. The
    // line breaks stand in ordinary literals because a raw string would keep the backslashes.
    std::vector<std::string> frames = {R"(data: {"type":"content","text":"A"})"
                                       "\n\n",
                                       R"(data: {"type":"content","text":"B"})"
                                       "\n\ndata: {\"type\":\"done\",\"finish_reason\":\"stop\"}\n\n"};
    server::Response r = server::Response::stream(200, std::make_unique<FramesBody>(std::move(frames)));
    r.headers.add("content-type", "text/event-stream; charset=utf-8");
    r.headers.add("content-length", "99");
    r.headers.add("x-handler", "h");
    r.headers.add("x-corvane-served-model", "kept");
    return r;
  };
  server::Response answer = chat();
  EXPECT_EQ(answer.status, 200);
  ASSERT_TRUE(streamed(answer));
  EXPECT_EQ(answer.headers.get("content-type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(answer.headers.get("x-handler"), "h");
  EXPECT_EQ(answer.headers.get("x-corvane-served-model"), "kept");
  // Re-encoding changes the number of bytes, so the handler's length must not reach the client.
  EXPECT_FALSE(answer.headers.contains("content-length"));
  const std::string body = body_of(answer);
  // The opening event with the role has no counterpart in the handler's frames; the encoder adds
  // it before the first text.
  EXPECT_TRUE(body.starts_with(R"(data: {"choices":[{"delta":{"role":"assistant"},"finish_reason":null)")) << body;
  EXPECT_NE(body.find(R"({"delta":{"content":"A"})"), std::string::npos) << body;
  EXPECT_NE(body.find(R"({"delta":{"content":"B"})"), std::string::npos) << body;
  EXPECT_TRUE(body.ends_with("\n\ndata: [DONE]\n\n")) << body;
}

TEST_F(WireAnswer, EachDialectGetsItsOwnStreamEncoder) {
  reply = [] {
    // The handler's answer is held as one string here, yet its type makes it a stream, so each
    // client must still receive a streamed body.
    server::Response r = server::Response::text(
        200, "data: {\"type\":\"content\",\"text\":\"A\"}\n\ndata: {\"type\":\"done\"}\n\n", "text/event-stream");
    return r;
  };
  struct Case {
    std::string target;
    std::string_view body;
    std::string_view first;  // how the client's stream begins
    std::string_view last;   // and how it ends
  };
  const Case cases[] = {
      {"/v1/chat/completions", kChatRequest, "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}", "data: [DONE]\n\n"},
      {"/v1/messages", kMessagesRequest, "event: message_start\n", "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"},
      {"/v1/responses", R"({"model":"m","input":"hi","store":false})", "event: response.created\n", "\n\n"},
      {"/v1beta/models/m:streamGenerateContent", R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})",
       "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"A\"}]", "\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    server::Response answer = call(c.target, c.body);
    EXPECT_EQ(answer.status, 200);
    ASSERT_TRUE(streamed(answer));
    const std::string body = body_of(answer);
    EXPECT_TRUE(body.starts_with(c.first)) << body;
    EXPECT_TRUE(body.ends_with(c.last)) << body;
    // The ending compared above is only a blank line for this format, so the closing event is
    // looked for by name.
    if (c.target == "/v1/responses") {
      EXPECT_NE(body.find("event: response.completed\n"), std::string::npos) << body;
    }
  }
  // Reading a stream to its end must leave the store with all its permits free.
  EXPECT_EQ(test::available(store), test::kAllFree);
}

TEST_F(WireAnswer, AStreamWithoutABodyEndsBeforeCompletion) {
  reply = [] {
    // A success of stream type with no source at all: the layer has to treat it as a stream that
    // ended without a "done" event, and the client learns of it inside the body since the status
    // is already 200.
    server::Response r = server::Response::stream(200, nullptr);
    r.headers.add("content-type", "text/event-stream");
    return r;
  };
  server::Response answer = chat();
  ASSERT_TRUE(streamed(answer));
  const std::string body = body_of(answer);
  EXPECT_NE(body.find("stream ended before completion"), std::string::npos) << body;
}

TEST_F(WireAnswer, AWholeAnswerIsRenderedInTheDialect) {
  // The second type is disqualified as a stream by its 0x80 byte, so the body is read whole as
  // JSON, and the client gets a proper "application/json" instead of the handler's value.
  for (const auto& type : {"application/json", "text/event-stream\x80"}) {
    SCOPED_TRACE(type);
    reply = [type] { return answer_with(200, type, std::string(kNativeAnswer)); };
    server::Response answer = chat();
    EXPECT_EQ(answer.status, 200);
    EXPECT_FALSE(streamed(answer));
    EXPECT_EQ(answer.headers.get("content-type"), "application/json");
    EXPECT_EQ(answer.headers.get("x-handler"), "h");
    EXPECT_FALSE(answer.headers.contains("content-length"));
    // Compared as exact text, which also fixes the order of the members and the fields that the
    // handler never sent, such as "object" and the zero or null usage entries.
    EXPECT_EQ(body_of(answer),
              R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Hello","role":"assistant"}}],)"
              R"("created":1700000000,"id":"ans_1","model":"m","object":"chat.completion",)"
              R"("usage":{"cache_read_tokens":0,"cache_write_tokens":0,"completion_tokens":1,)"
              R"("completion_tokens_details":{"reasoning_tokens":0},"cost_source":null,"cost_usd":null,)"
              R"("prompt_tokens":0,"prompt_tokens_details":{"cached_tokens":0},"total_tokens":0,)"
              R"("x-corvane-usage":{"cache_read_tokens":0,"cache_write_tokens":0,"output_tokens":1,)"
              R"("reasoning_tokens":0,"uncached_input_tokens":0}}})");
  }
  EXPECT_EQ(test::available(store), test::kAllFree);
}

TEST_F(WireAnswer, AnErrorAnswerIsReadAsJsonWhateverItsTypeAndKeepsItsStatusWhenItIsNone) {
  // Status 500 outweighs the stream type, and the spaces around the object do not stop it from
  // being read as JSON.
  reply = [] { return answer_with(500, "text/event-stream", R"( {"error":{"message":"boom"}} )"); };
  server::Response answer = chat();
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.headers.get("x-handler"), "h");
  EXPECT_EQ(answer.headers.get("content-type"), "application/json");
  EXPECT_EQ(body_of(answer), text_of(native_error_text_body(NativeWire::Chat, 500, "boom")));

  // The handler's own refusals are text: status and text reach the client in its format.
  for (const std::string body : {"data: {}\n\n", "{} {}", "", "[[[[", "Failed to deserialize: bad fallback"}) {
    SCOPED_TRACE(body);
    for (const std::uint16_t status : {422, 500}) {
      // Capturing by reference works because the stub runs inside chat(), within the same round of
      // the loop.
      reply = [&] { return answer_with(status, "text/plain; charset=utf-8", body); };
      server::Response refused = chat();
      EXPECT_EQ(refused.status, status);
      EXPECT_EQ(refused.headers.get("content-type"), "application/json");
      EXPECT_EQ(body_of(refused),
                text_of(native_error_text_body(NativeWire::Chat, status, body.empty() ? "request failed" : body)));
    }
  }
  // A success that is no JSON is still the handler's fault.
  reply = [] { return answer_with(200, "application/json", "{} {}"); };
  server::Response bad = chat();
  expect_refusal(bad, NativeWire::Chat, 502, "invalid response from handler");
}

TEST_F(WireAnswer, AnAnswerIsReadUpToTheLimitAndRefusedBeyondIt) {
  const std::string head = R"({"error":{"message":"big"}})";
  // Trailing spaces are valid JSON whitespace, so the padded text still parses and has exactly the
  // permitted length. Size is then the only thing that separates the two rounds.
  const std::string whole = head + std::string(kWireAnswerLimit - head.size(), ' ');
  for (const bool framed : {false, true}) {
    SCOPED_TRACE(framed ? "frames" : "string");
    for (const std::size_t size : {whole.size(), whole.size() + 1}) {
      reply = [&] {
        std::string bytes = whole;
        // In the second round this adds one more space, which puts the answer one byte over the
        // limit.
        bytes.resize(size, ' ');
        if (!framed) return answer_with(500, "application/json", std::move(bytes));
        std::vector<std::string> frames;
        // Frames of 1 MiB at most, so that the limit has to be applied to the running total and
        // not to a single frame.
        for (std::size_t at = 0; at < bytes.size(); at += 1 << 20) frames.push_back(bytes.substr(at, 1 << 20));
        return server::Response::stream(500, std::make_unique<FramesBody>(std::move(frames)));
      };
      server::Response answer = chat();
      if (size == whole.size()) {
        EXPECT_EQ(answer.status, 500);
        EXPECT_EQ(body_of(answer), text_of(native_error_text_body(NativeWire::Chat, 500, "big")));
      } else {
        // An oversized answer loses even its own status: the handler's 500 becomes a 502.
        expect_refusal(answer, NativeWire::Chat, 502, "response exceeds size limit");
      }
    }
  }
}

TEST_F(WireAnswer, AFailedReadIsRefusedLikeAnOversizedOne) {
  // No content type is set, so this is not an event stream although the body is a source; the
  // layer tries to read it whole and fails.
  reply = [] { return server::Response::stream(200, std::make_unique<FailingBody>()); };
  server::Response answer = chat();
  expect_refusal(answer, NativeWire::Chat, 502, "response exceeds size limit");
}

TEST_F(WireAnswer, AHandlerErrorKeepsItsStatusAndHeadersInTheMessagesForm) {
  // The record placed in the response's extensions takes precedence over the body, whose message
  // "not this" must not reach the client.
  NormalizedError error = normalized_error_from_message("slow down");
  error.type = "rate_limit_error";
  error.code = "rate_limit_exceeded";
  reply = [&error] {
    server::Response r = answer_with(429, "application/json", R"({"error":{"message":"not this"}})");
    r.headers.add("retry-after", "7");
    r.extensions.insert(error);
    return r;
  };
  server::Response answer = call("/v1/messages", kMessagesRequest);
  EXPECT_EQ(answer.status, 429);
  EXPECT_EQ(answer.headers.get("retry-after"), "7");
  EXPECT_EQ(answer.headers.get("x-handler"), "h");
  EXPECT_EQ(answer.headers.get("content-type"), "application/json");
  // The record is still attached after rendering, so code outside the layer can read it.
  ASSERT_NE(answer.extensions.get<NormalizedError>(), nullptr);
  const std::string body = body_of(answer);
  EXPECT_EQ(body, text_of(native_error_body(NativeWire::Messages, error, 429)));
  EXPECT_EQ(Json::parse(body)["error"]["message"], "slow down");
  EXPECT_EQ(Json::parse(body)["type"], "error");

  // Without a record, the text comes from the body's "error"."message" string, else it is "request failed".
  for (const auto& [handler_body, text] : std::vector<std::pair<std::string, std::string>>{
           {R"({"error":{"message":"from body"}})", "from body"},
           {R"({"error":{"message":5}})", "request failed"},
           {R"({"message":"top"})", "request failed"},
           {R"("error")", "request failed"},
           {"null", "request failed"}}) {
    SCOPED_TRACE(handler_body);
    reply = [&handler_body] { return answer_with(429, "application/json", handler_body); };
    // These answers carry no record, so the layer has only the body to go by; a "message" at the
    // top level or of another type than string does not count.
    server::Response plain = call("/v1/messages", kMessagesRequest);
    EXPECT_EQ(plain.status, 429);
    EXPECT_EQ(body_of(plain), text_of(native_error_text_body(NativeWire::Messages, 429, text)));
  }
}

TEST_F(WireAnswer, AHeaderSafeServedModelMemberSetsTheHeader) {
  struct Case {
    const char* member;  // JSON text of the answer's member, or nothing
    const char* header;  // the header afterwards
  };
  // Accepted are printable text, a tab and non-ASCII characters, which go out as UTF-8: the escape
  // 00e9 becomes the bytes C3 A9. Other control characters, the byte 0x7F, a number and an absent
  // member leave the handler's headers alone.
  const Case cases[] = {
      {R"("served/m")", "served/m"},
      {R"("tab\there")", "tab\there"},
      {R"("caf\u00e9")", "caf\xC3\xA9"},
      {R"("bad\u0001")", "old"},
      {R"("bad\u007f")", "old"},
      {R"("bad\n")", "old"},
      {"7", "old"},
      {nullptr, "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member != nullptr ? c.member : "<absent>");
    Json native = Json::parse(kNativeAnswer);
    if (c.member != nullptr) native["x-corvane-served-model"] = Json::parse(c.member);
    reply = [&native] {
      server::Response r = answer_with(200, "application/json", text_of(native));
      // Two earlier values tell a replacement from an addition: an accepted member leaves one
      // value in total, a refused one leaves both.
      r.headers.add("x-corvane-served-model", "old");
      r.headers.add("x-corvane-served-model", "older");
      return r;
    };
    server::Response answer = chat();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.headers.get("x-corvane-served-model"), c.header);
    const auto all = answer.headers.get_all("x-corvane-served-model");
    EXPECT_EQ(all.size(), std::string_view(c.header) == "old" ? 2u : 1u);
    const Json body = Json::parse(body_of(answer));
    // The body keeps the member in each case, even where its text was unfit for a header.
    if (c.member != nullptr) {
      EXPECT_EQ(body["x-corvane-served-model"], Json::parse(c.member));
    }
  }
}

// A full render admission holds back only answers with receipts to issue, and those wait instead of failing.
TEST_F(WireAnswer, AFullRenderAdmissionDelaysOnlyAnswersWithReceipts) {
  std::vector<runtime::SemaphorePermit> admitted;
  // Taking the permits here stands in for other renders in progress. The plain answer that follows
  // has no tool calls, so it must come through while they are held.
  for (int i = 0; i < 4; ++i) admitted.push_back(*store.render_admission_permits->try_acquire());
  server::Response plain = chat();
  EXPECT_EQ(plain.status, 200);

  // A tool call needs a receipt, so this answer has to pass the render admission.
  reply = [] {
    return answer_with(200, "application/json",
                       R"({"id":"a","model":"m","message":{"role":"assistant","content":"",)"
                       R"("tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}]}})");
  };
  // chat() blocks this thread until a permit comes back, so another thread must release them. It
  // does so only after it has seen a waiter, which proves that the answer queued instead of
  // failing or slipping past.
  auto releasing = std::async(std::launch::async, [&] {
    while (store.render_admission_permits->waiting() == 0) std::this_thread::sleep_for(1ms);
    // Destroying the permits returns them to the store.
    admitted.clear();
  });
  server::Response served = chat();
  releasing.get();
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(Json::parse(body_of(served))["choices"][0]["message"]["tool_calls"][0]["id"], "c1");
  // Both the permits taken by the test and those used by the render must be back.
  EXPECT_EQ(test::available(store), test::kAllFree);
}

TEST_F(WireAnswer, ARenderErrorIs500WithItsText) {
  // The answer itself is valid JSON; only the text inside "arguments" is broken, so the failure
  // comes while rendering and not while reading the handler's body.
  reply = [] {
    return answer_with(200, "application/json",
                       R"({"id":"a","model":"m","message":{"role":"assistant","content":"",)"
                       R"("tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{nope"}}]}})");
  };
  server::Response answer = call("/v1/messages", kMessagesRequest);
  expect_refusal(answer, NativeWire::Messages, 500, kArgumentsInvalid);
  // The failed render must give back its permits too.
  EXPECT_EQ(test::available(store), test::kAllFree);
}

TEST_F(WireAnswer, AResponsesAnswerIsShapedByTheRequestsControls) {
  // Two calls in one message, sent in answer to both requests below, so that any difference in the
  // result comes from the request alone.
  const std::string call_pair =
      R"({"id":"ans_r","model":"m","created":1700000000,"message":{"role":"assistant","content":"",)"
      R"("tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}},)"
      R"({"id":"c2","type":"function","function":{"name":"f","arguments":"{}"}}]}})";
  reply = [&call_pair] { return answer_with(200, "application/json", call_pair); };
  const std::string tools = R"("tools":[{"type":"function","name":"f","parameters":{"type":"object"}}])";

  // parallel_tool_calls is left out here, and both calls are accepted as separate output items.
  server::Response parallel = call("/v1/responses", R"({"model":"m","input":"hi","store":false,)" + tools + "}");
  EXPECT_EQ(parallel.status, 200);
  const Json body = Json::parse(body_of(parallel));
  EXPECT_EQ(body["object"], "response") << body;
  ASSERT_EQ(body["output"].size(), 2u) << body;
  EXPECT_EQ(body["output"][0]["type"], "function_call");
  EXPECT_TRUE(body["metadata"].is_object()) << body;

  // The status is 502 because the request was valid and it is the answer that broke its terms.
  server::Response single =
      call("/v1/responses", R"({"model":"m","input":"hi","store":false,"parallel_tool_calls":false,)" + tools + "}");
  expect_refusal(single, NativeWire::Responses, 502,
                 "parallel_tool_calls is false but the provider returned multiple calls");
  EXPECT_EQ(test::available(store), test::kAllFree);
}

// The usual whole answer written at once is what the general answer half gives, headers in the same order; any other
// answer is left as it was for the general half.
TEST_F(WireAnswer, TheAnswerWrittenAtOnceIsTheGeneralOne) {
  // Covers what a direct writer could get wrong: the served-model member that also sets a header,
  // a non-ASCII character, quotes and a line break to escape, and a finish reason other than
  // "stop".
  const std::string with_served =
      R"({"id":"ans_2","model":"m","x-corvane-served-model":"p/served","finish_reason":"length",)"
      R"("message":{"role":"assistant","content":"caf\u00e9 \"q\"\n"},"usage":{"input_tokens":7,"output_tokens":2}})";
  const std::string with_calls =
      R"({"id":"ans_3","model":"m","finish_reason":"tool_calls","message":{"role":"assistant","content":null,)"
      R"("tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}]}})";
  struct Case {
    std::uint16_t status;
    std::string type;
    std::string body;
    NativeWire wire;
    bool at_once;
  };
  // Plain text answers in the Chat and Messages formats are written at once, whatever their status
  // in the 2xx range here and even as "text/plain". Tool calls, the Responses format, an event
  // stream, an error status and a body that is no JSON each lead to no result.
  const std::vector<Case> cases = {
      {200, "application/json", std::string(kNativeAnswer), NativeWire::Chat, true},
      {200, "application/json", std::string(kNativeAnswer), NativeWire::Messages, true},
      {201, "text/plain", with_served, NativeWire::Chat, true},
      {200, "application/json", with_served, NativeWire::Messages, true},
      {200, "application/json", with_calls, NativeWire::Chat, false},
      {200, "application/json", std::string(kNativeAnswer), NativeWire::Responses, false},
      {200, "text/event-stream", std::string(kNativeAnswer), NativeWire::Chat, false},
      {500, "application/json", R"({"error":{"message":"boom"}})", NativeWire::Chat, false},
      {200, "application/json", "not json", NativeWire::Messages, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Both functions are called directly with a hand-made record, bypassing the layer, so the two
    // paths can be compared on the same input.
    NativeRequestRecord record;
    record.endpoint.kind = c.wire;
    record.store = store;
    server::Response fast = answer_with(c.status, c.type, c.body);
    // `fast` is used again below: when there is no result, it must still hold the handler's answer
    // unchanged for the general path to take over.
    const std::optional<server::Response> at_once = plain_wire_answer(fast, record);
    ASSERT_EQ(at_once.has_value(), c.at_once);
    server::Response general =
        rt->block_on(native_wire_answer(answer_with(c.status, c.type, c.body), record, rt->blocking_pool()));
    // With a result, it is compared with the general answer. Without one, `fast` itself is
    // compared with a freshly built copy of the input, which would reveal a header removed or a
    // body moved out before giving up.
    const server::Response& given = at_once ? *at_once : fast;
    const server::Response untouched = answer_with(c.status, c.type, c.body);
    const server::Response& expected = at_once ? general : untouched;
    EXPECT_EQ(given.status, expected.status);
    // Both ranges are compared to their ends, so a missing, extra or reordered header fails the
    // test.
    EXPECT_TRUE(std::equal(given.headers.begin(), given.headers.end(), expected.headers.begin(),
                           expected.headers.end(),
                           [](const auto& a, const auto& b) { return a.name == b.name && a.value == b.value; }));
    // std::get throws on the wrong alternative, so the kind of body is settled first.
    ASSERT_TRUE(std::holds_alternative<std::string>(given.body));
    ASSERT_TRUE(std::holds_alternative<std::string>(expected.body));
    EXPECT_EQ(std::get<std::string>(given.body), std::get<std::string>(expected.body));
  }
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::proxy::wire
