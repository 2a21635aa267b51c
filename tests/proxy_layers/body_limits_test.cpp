/*
 * Drives the native_body_limits layer with requests built in memory and checks both what it
 * refuses and what it lets through. The fixture wraps an inner service that records its calls and
 * the body, declared length and content type it was given, so a test sends a request through
 * call() and then compares the answer with that record. Refused requests must leave the call count
 * at zero, while accepted ones must reach the inner service with their bytes unchanged. One test
 * builds its own inner service instead, to look at the parsed form the layer attaches to the
 * request.
 */
#include "proxy/body_limits.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "json/bounded.hpp"
#include "proxy_layers/layer_support.hpp"
#include "tests/runtime/runtime_fixture.hpp"

namespace corvane::proxy::testing {
namespace CORVANE_UNITY_ID {

// Two MiB, 2 * 1024 * 1024. The tests pin both sides of it: a body of kLimit bytes passes and one
// of kLimit + 1 is answered with 413.
constexpr std::size_t kLimit = 2'097'152;

// A chat body of exactly `size` bytes (at least 64).
std::string chat_body(std::size_t size) {
  // The head is 51 bytes and the tail 4, so a size of 64 leaves 9 filler bytes. A size below 55
  // would wrap the unsigned subtraction and ask for an enormous string.
  const std::string head = R"({"model":"m","messages":[{"role":"user","content":")";
  const std::string tail = R"("}]})";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

// Depth 3 gives "[[[]]]". The tests place the limit between 127 levels, which pass, and 128, which
// are refused.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A native chat request whose member "extra", which no reader looks at, holds `depth` nested arrays: the whole
// document nests one level deeper.
std::string request_with_deep_extra(std::size_t depth) {
  // The outer object adds the extra level: 126 arrays make a document 127 deep, which passes, and
  // 127 arrays make one 128 deep, which is refused.
  return R"({"model":"m","messages":[{"role":"user","content":"hi"}],"extra":)" + nested_arrays(depth) + "}";
}

// An array holding `elements` zeros: one node more than its elements.
std::string flat_array(std::size_t elements) {
  std::string out = "[";
  // The first element takes no comma, so two elements give "[0,0]", which counts as three nodes:
  // the array and its two zeros.
  for (std::size_t i = 0; i < elements; ++i) out += i ? ",0" : "0";
  return out + "]";
}

// Written by the inner service and read by the test only after call() has returned, so the plain
// members need no lock.
struct Seen {
  std::atomic<int> calls{0};
  std::string body;
  std::optional<std::uint64_t> declared;
  std::string content_type;
};

class BodyLimitsTest : public ::testing::Test {
 protected:
  std::unique_ptr<runtime::Runtime> rt = runtime::test::make_runtime(2);
  // Has to stay declared before the service: members are initialized in declaration order, and the
  // service's lambda copies this pointer when it is built.
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  // The inner service reads the whole body it is given, as the wire layer and the handlers do.
  server::Service service = native_body_limits([seen = seen](server::Request r) -> awaitable<server::Response> {
    // Counted before the body is touched, so a count of zero means the inner service was never
    // entered, not merely that its read failed.
    ++seen->calls;
    seen->declared = r.body->length_hint();
    seen->content_type = std::string(r.headers.get("content-type").value_or(""));
    // The bound of 64 MiB is far above kLimit, so this read does not add a size refusal of its own
    // to the one under test.
    auto read = co_await server::read_body(*r.body, 64 * 1024 * 1024);
    // The marker keeps a failed read from looking like an empty body when the tests compare bytes.
    seen->body = read ? std::move(*read) : "<read failed>";
    co_return server::Response::text(200, "inner");
  });

  server::Response call(server::Request r) { return rt->block_on(service(std::move(r))); }
};

TEST_F(BodyLimitsTest, ExactlyTheLimitPassesAndTheInnerServiceReadsTheSameBytes) {
  const std::string body = chat_body(kLimit);
  ASSERT_EQ(body.size(), kLimit);
  // The same bytes go through twice, once with a known length and once as frames whose
  // length_hint() is empty, because the layer can only find the size of the latter by counting.
  for (const bool declared : {true, false}) {
    SCOPED_TRACE(declared ? "declared length" : "frames without a length");
    seen->calls = 0;
    server::Request r = request("POST", "/v1/chat", body);
    // 2,097,152 bytes in frames of 7000 make 300 frames, the last holding 4152 bytes, so the limit
    // does not fall on a frame boundary of full size.
    if (!declared) r.body = std::make_shared<FramedBody>(body, 7000);
    server::Response answer = call(std::move(r));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(seen->calls, 1);
    EXPECT_EQ(seen->body.size(), kLimit);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both 2 MiB strings.
    EXPECT_TRUE(seen->body == body);
    // Holds for the framed body too: it came in without a length, yet the body handed to the inner
    // service declares one.
    EXPECT_EQ(seen->declared, kLimit);
  }
}

TEST_F(BodyLimitsTest, RefusalsAreAnsweredInThePathsDialectBeforeTheInnerService) {
  const std::string too_large = R"({"error":{"code":"request_too_large","message":"request exceeds size limit"}})";
  // Shares its code and the 413 status with the size refusal, so only the message tells the two
  // apart.
  const std::string too_complex =
      R"({"error":{"code":"request_too_large","message":"request JSON exceeds complexity limit"}})";
  const std::string invalid = R"({"error":{"code":"invalid_request","message":"invalid JSON request"}})";
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    bool framed;
    int status;
    std::string expected;
  };
  // The rows cover three kinds of refusal: too many bytes, too complex a document, and bytes that
  // are not one valid JSON text. Several hide the fault in a member the chat reader skips, so a
  // layer that trusted the reader alone would let them through. The last three rows repeat
  // refusals on other paths, where the same fault must come out in a different error shape.
  const Case cases[] = {
      {"one byte over", "/v1/chat", chat_body(kLimit + 1), false, 413, too_large},
      {"one byte over, no length", "/v1/chat/stream", chat_body(kLimit + 1), true, 413, too_large},
      {"empty", "/v1/chat", "", false, 400, invalid},
      {"not JSON", "/v1/chat/stream", "{\"model\":", false, 400, invalid},
      {"invalid UTF-8", "/v1/chat", "{\"model\":\"\xff\"}", false, 400, invalid},
      {"trailing bytes", "/v1/chat", "{} {}", false, 400, invalid},
      {"129 nested arrays", "/v1/chat", nested_arrays(129), false, 413, too_complex},
      {"a request nested 128 deep in a member it skips", "/v1/chat", request_with_deep_extra(127), false, 413,
       too_complex},
      {"a request nested 200 deep in a member it skips", "/v1/chat/stream", request_with_deep_extra(199), false, 413,
       too_complex},
      {"a request with trailing bytes", "/v1/chat", R"({"model":"m","messages":[]} x)", false, 400, invalid},
      {"a request with invalid UTF-8 in a member it skips", "/v1/chat",
       "{\"model\":\"m\",\"messages\":[],\"extra\":\"\xff\"}", false, 400, invalid},
      {"a request with a lone surrogate in a member it skips", "/v1/chat",
       R"({"model":"m","messages":[],"extra":["\ud800"]})", false, 400, invalid},
      {"32769 nodes", "/v1/chat", flat_array(32768), false, 413, too_complex},
      {"one byte over on messages", "/v1/messages", chat_body(kLimit + 1), false, 413,
       R"({"error":{"message":"request exceeds size limit","type":"invalid_request_error"},"type":"error"})"},
      {"empty on chat completions", "/v1/chat/completions", "", false, 400,
       R"({"error":{"code":null,"message":"invalid JSON request","param":null,"type":"invalid_request_error"}})"},
      {"deep on gemini", "/v1beta/models/g:generateContent", nested_arrays(200), false, 413,
       R"({"error":{"code":413,"message":"request JSON exceeds complexity limit","status":"UNKNOWN"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen->calls = 0;
    server::Request r = request("POST", c.path, c.body);
    // For kLimit + 1 bytes, frames of 64 KiB give 32 full frames that add up to exactly the limit,
    // and a 33rd frame with the single byte too many.
    if (c.framed) r.body = std::make_shared<FramedBody>(c.body, 64 * 1024);
    server::Response answer = call(std::move(r));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.headers.get("content-type"), "application/json");
    // std::get throws if the answer is a stream, so this also requires refusals to be plain text
    // bodies.
    EXPECT_EQ(std::get<std::string>(answer.body), c.expected);
    EXPECT_EQ(seen->calls, 0);
  }
}

TEST_F(BodyLimitsTest, DocumentsJustInsideTheBudgetPass) {
  // Counterparts of the refused rows: 32767 zeros and their array make 32768 nodes, one fewer than
  // the refused 32769. The scalar shows that the top level need not be an object or array.
  const std::pair<const char*, std::string> cases[] = {
      {"127 nested arrays", nested_arrays(127)},
      {"32768 nodes", flat_array(32767)},
      {"a scalar", "42"},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    seen->calls = 0;
    server::Response answer = call(request("POST", "/v1/responses", body));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(seen->calls, 1);
    EXPECT_EQ(seen->body, body);
  }
}

// A native chat body is read into its request here when that read also settles the budget, a Gemini body into its
// value; either travels on with the body, and is what reading the same bytes gives. Any other body travels on as
// checked bytes only.
TEST_F(BodyLimitsTest, WhatIsReadHereTravelsOnWithTheBody) {
  // Copies of what the handler saw, kept because the request and its extensions do not outlive the
  // handler's use of them.
  struct Carried {
    int calls = 0;
    bool checked = false;
    std::optional<model::ChatRequest> chat;
    std::optional<nlohmann::json> value;
  };
  auto carried = std::make_shared<Carried>();
  server::Service carrying = native_body_limits([carried](server::Request r) -> awaitable<server::Response> {
    ++carried->calls;
    const auto* checked = r.extensions.get<CheckedJsonBody>();
    // Compares identity, not content: the attached result must belong to the very body object the
    // request still carries.
    carried->checked = checked != nullptr && checked->body == r.body;
    if (checked != nullptr) {
      carried->chat = checked->chat;
      carried->value = checked->value;
    }
    co_return server::Response::text(200, "inner");
  });

  const std::string plain = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    bool carried;        // the request
    bool carried_value;  // the JSON value
  };
  // No row sets both flags: a body travels on with its chat request, with its JSON value, or with
  // neither. Rows with neither still pass and must still be marked as checked.
  const Case cases[] = {
      {"plain", "/v1/chat", plain, true, false},
      {"plain, streamed", "/v1/chat/stream", plain, true, false},
      {"escapes, unicode, config and extension members", "/v1/chat",
       R"({"model":"vllm/m\u00e9","stream":true,"messages":[{"role":"system","content":"a\"b\\c\n\ud83d\ude00"},)"
       R"({"role":"user","content":[{"type":"text","text":"x"}]}],"config":{"max_tokens":5,"temperature":0.5,)"
       R"("stop":["\u0000"]},"provider_config":{"a":[1,{"b":null}]},"response_format":{"type":"json_object"},)"
       R"("fallback":["n/m"],"unknown":{"deep":[[[]]]}})",
       true, false},
      {"array form", "/v1/chat", R"(["m",[{"role":"user","content":"hi"}],false])", true, false},
      {"a member nested to the reader's limit", "/v1/chat", request_with_deep_extra(126), true, false},
      {"JSON that is no request", "/v1/chat", R"({"model":"m"})", false, false},
      {"a request too large to settle the budget by its size", "/v1/chat", chat_body(40000), false, false},
      {"a request on a dialect path", "/v1beta/models/g:generateContent", R"({"contents":[]})", false, true},
      {"escapes on a dialect path", "/v1beta/models/g:generateContent",
       R"({"a":"\u00e9\ud83d\ude00\"","b":[1.5,-0,null,{}]})", false, true},
      {"a scalar on a dialect path", "/v1beta/models/g:generateContent", "7", false, true},
      // The wire layer converts the usual request of these dialects from its text: a value built here would go
      // unused.
      {"a Responses request, only checked", "/v1/responses", R"({"model":"m","input":"hi"})", false, false},
      {"a Chat Completions request, only checked", "/v1/chat/completions", plain, false, false},
      {"a Messages request, only checked", "/v1/messages", R"({"a":"\u00e9\ud83d\ude00\"","b":[1.5,-0,null,{}]})",
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *carried = Carried{};
    server::Response answer = rt->block_on(carrying(request("POST", c.path, c.body)));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(carried->calls, 1);
    EXPECT_TRUE(carried->checked);
    // An ASSERT, because the comparisons below dereference these optionals.
    ASSERT_EQ(carried->chat.has_value(), c.carried);
    ASSERT_EQ(carried->value.has_value(), c.carried_value);
    if (c.carried_value) {
      // Parses the same text independently under the request budget, so the carried value is held
      // to what a later reader would have got from the bytes.
      const auto read = json::json_from_slice_bounded(c.body, json::REQUEST_JSON_BUDGET);
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(*carried->value, *read);
    }
    if (c.carried) {
      const auto read = model::chat_request_from_text(c.body);
      ASSERT_TRUE(read.has_value());
      EXPECT_TRUE(*carried->chat == *read);
    }
  }
}

// The 12 bytes arrive as three frames of 4 and then the body fails. The text is also incomplete
// JSON, but the failed arrival decides the answer, so it is the size refusal and not "invalid JSON
// request".
TEST_F(BodyLimitsTest, AFailureWhileTheBodyArrivesIs413) {
  server::Request r = request("POST", "/v1/chat");
  r.body = std::make_shared<FramedBody>("{\"model\":\"m\"", 4, /*fail_at_end=*/true);
  server::Response answer = call(std::move(r));
  EXPECT_EQ(answer.status, 413);
  EXPECT_EQ(std::get<std::string>(answer.body),
            R"({"error":{"code":"request_too_large","message":"request exceeds size limit"}})");
  EXPECT_EQ(seen->calls, 0);
}

TEST_F(BodyLimitsTest, AnyContentTypePassesAndHeadersTravelOnUnchanged) {
  for (const char* type : {"", "application/json", "text/plain", "application/x-www-form-urlencoded"}) {
    SCOPED_TRACE(type);
    seen->calls = 0;
    // This body is valid JSON but has no messages, and it still passes: the layer checks size and
    // JSON form, not whether the request is complete.
    server::Request r = request("POST", "/v1/chat?x=1", R"({"model":"m"})");
    // The first entry adds no header at all; the inner service records a missing header as an
    // empty string, so the comparison below fits that case too.
    if (*type) r.headers.add("content-type", type);
    server::Response answer = call(std::move(r));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(std::get<std::string>(answer.body), "inner");
    EXPECT_EQ(seen->calls, 1);
    EXPECT_EQ(seen->content_type, type);
    EXPECT_EQ(seen->body, R"({"model":"m"})");
  }
}

}  // namespace
}  // namespace corvane::proxy::testing
