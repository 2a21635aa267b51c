#include "proxy/body_limits.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "proxy_layers/layer_support.hpp"
#include "tests/runtime/runtime_fixture.hpp"

namespace corvane::proxy::testing {
namespace CORVANE_UNITY_ID {

constexpr std::size_t kLimit = 2'097'152;

// A chat body of exactly `size` bytes (at least 64).
std::string chat_body(std::size_t size) {
  const std::string head = R"({"model":"m","messages":[{"role":"user","content":")";
  const std::string tail = R"("}]})";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// An array holding `elements` zeros: one node more than its elements.
std::string flat_array(std::size_t elements) {
  std::string out = "[";
  for (std::size_t i = 0; i < elements; ++i) out += i ? ",0" : "0";
  return out + "]";
}

struct Seen {
  std::atomic<int> calls{0};
  std::string body;
  std::optional<std::uint64_t> declared;
  std::string content_type;
};

class BodyLimitsTest : public ::testing::Test {
 protected:
  std::unique_ptr<runtime::Runtime> rt = runtime::test::make_runtime(2);
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  // The inner service reads the whole body it is given, as the wire layer and the handlers do.
  server::Service service = native_body_limits([seen = seen](server::Request r) -> awaitable<server::Response> {
    ++seen->calls;
    seen->declared = r.body->length_hint();
    seen->content_type = std::string(r.headers.get("content-type").value_or(""));
    auto read = co_await server::read_body(*r.body, 64 * 1024 * 1024);
    seen->body = read ? std::move(*read) : "<read failed>";
    co_return server::Response::text(200, "inner");
  });

  server::Response call(server::Request r) { return rt->block_on(service(std::move(r))); }
};

TEST_F(BodyLimitsTest, ExactlyTheLimitPassesAndTheInnerServiceReadsTheSameBytes) {
  const std::string body = chat_body(kLimit);
  ASSERT_EQ(body.size(), kLimit);
  for (const bool declared : {true, false}) {
    SCOPED_TRACE(declared ? "declared length" : "frames without a length");
    seen->calls = 0;
    server::Request r = request("POST", "/v1/chat", body);
    if (!declared) r.body = std::make_shared<FramedBody>(body, 7000);
    server::Response answer = call(std::move(r));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(seen->calls, 1);
    EXPECT_EQ(seen->body.size(), kLimit);
    EXPECT_TRUE(seen->body == body);
    EXPECT_EQ(seen->declared, kLimit);
  }
}

TEST_F(BodyLimitsTest, RefusalsAreAnsweredInThePathsDialectBeforeTheInnerService) {
  const std::string too_large = R"({"error":{"code":"request_too_large","message":"request exceeds size limit"}})";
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
  const Case cases[] = {
      {"one byte over", "/v1/chat", chat_body(kLimit + 1), false, 413, too_large},
      {"one byte over, no length", "/v1/chat/stream", chat_body(kLimit + 1), true, 413, too_large},
      {"empty", "/v1/chat", "", false, 400, invalid},
      {"not JSON", "/v1/chat/stream", "{\"model\":", false, 400, invalid},
      {"invalid UTF-8", "/v1/chat", "{\"model\":\"\xff\"}", false, 400, invalid},
      {"trailing bytes", "/v1/chat", "{} {}", false, 400, invalid},
      {"129 nested arrays", "/v1/chat", nested_arrays(129), false, 413, too_complex},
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
    if (c.framed) r.body = std::make_shared<FramedBody>(c.body, 64 * 1024);
    server::Response answer = call(std::move(r));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.headers.get("content-type"), "application/json");
    EXPECT_EQ(std::get<std::string>(answer.body), c.expected);
    EXPECT_EQ(seen->calls, 0);
  }
}

TEST_F(BodyLimitsTest, DocumentsJustInsideTheBudgetPass) {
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
    server::Request r = request("POST", "/v1/chat?x=1", R"({"model":"m"})");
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
