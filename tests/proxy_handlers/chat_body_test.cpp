// The body table of the chat handlers: content type, size, syntax and shape, each answered as plain text.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "proxy/body_limits.hpp"
#include "proxy/handlers/chat_body.hpp"
#include "proxy_handlers/body_frames.hpp"
#include "test_support/chunk_streams.hpp"

namespace CORVANE_UNITY_ID {

using corvane::proxy::handlers::is_json_content_type;
using corvane::proxy::handlers::read_chat_request;
using corvane::proxy::handlers::read_chat_request_at_hand;
using corvane::proxy::server::Request;

// An absent content type leaves the header out altogether, which differs from sending an empty
// one. The body is already in memory, so it can be read with or without waiting.
Request chat_post(std::optional<std::string> content_type, std::string body) {
  Request request;
  request.method = "POST";
  request.target = "/v1/chat";
  if (content_type) request.headers.add("content-type", *content_type);
  request.body = corvane::proxy::server::body_from_bytes(std::move(body));
  return request;
}

// A read flattened into plain values that can be compared. A success fills only the model; a
// refusal fills the other three and leaves the model empty.
struct Outcome {
  int status = 0;  // 0: the request was read
  std::string content_type;
  std::string text;
  std::string model;
};

Outcome read(std::optional<std::string> content_type, std::string body) {
  Request request = chat_post(std::move(content_type), std::move(body));
  auto reading = read_chat_request(request);
  auto result = corvane::test_support::run_awaitable(std::move(reading));
  if (result) return Outcome{0, "", "", result->model};
  return Outcome{result.error().status, corvane::handler_tests::header_of(result.error(), "content-type"),
                 corvane::handler_tests::text_of(result.error()), ""};
}

// Passes the syntax and shape checks, so a refusal of it comes from what the test changed around
// it, such as the content type.
constexpr const char* kValid = R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi"}]})";

// Same mapping as in read, for a result the caller already holds, so that at-hand and awaited
// answers can be compared field by field.
Outcome outcome_of(const std::expected<corvane::model::ChatRequest, corvane::proxy::server::Response>& result) {
  if (result) return Outcome{0, "", "", result->model};
  return Outcome{result.error().status, corvane::handler_tests::header_of(result.error(), "content-type"),
                 corvane::handler_tests::text_of(result.error()), ""};
}

TEST(ChatBody, ContentTypesThatNameJson) {
  // Case, outer spaces and parameters after the semicolon do not matter, and a +json suffix counts
  // too.
  for (const char* yes : {"application/json", "application/json; charset=utf-8", "Application/JSON",
                          "application/vnd.x+json; charset=utf-8", "application/problem+JSON", " application/json "}) {
    EXPECT_TRUE(is_json_content_type(yes)) << yes;
  }
  // The type has to be application, and json the whole subtype or its last suffix: text/plain+json
  // and application/json+xml both fail, as does a space before the slash.
  for (const char* no : {"", "text/json", "application/jsonx", "application/x-json", "application", "json",
                         "application/", "/json", "application/json+xml", "text/plain+json", "application /json"}) {
    EXPECT_FALSE(is_json_content_type(no)) << no;
  }
}

TEST(ChatBody, EachRefusalIsPlainTextWithItsStatus) {
  const std::string kExpect = "Expected request with `Content-Type: application/json`";
  const Outcome missing = read(std::nullopt, kValid);
  EXPECT_EQ(missing.status, 415);
  EXPECT_EQ(missing.text, kExpect);
  EXPECT_EQ(missing.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(read("text/json", kValid).status, 415);
  EXPECT_EQ(read("application/vnd.x+json; charset=utf-8", kValid).model, "vllm/m1");

  // One byte over the limit of 2 MiB (2097152). Spaces alone are not a JSON document either, so
  // the 413 shows that size is judged before syntax.
  const Outcome large = read("application/json", std::string(2097153, ' '));
  EXPECT_EQ(large.status, 413);
  EXPECT_EQ(large.text, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(large.content_type, "text/plain; charset=utf-8");
  // Exactly the limit is read (and then judged as JSON).
  std::string at_limit = kValid;
  // Pads with spaces, which JSON allows after a document, so the body reaches 2097152 bytes
  // without changing its meaning.
  at_limit.resize(2097152, ' ');
  EXPECT_EQ(read("application/json", at_limit).model, "vllm/m1");

  const Outcome broken = read("application/json", "{");
  EXPECT_EQ(broken.status, 400);
  // rfind with position 0 can match only at the start, so this checks a prefix and leaves the
  // parser's own wording open.
  EXPECT_EQ(broken.text.rfind("Failed to parse the request body as JSON: ", 0), 0u) << broken.text;
  EXPECT_NE(broken.text.find("line 1 column"), std::string::npos) << broken.text;
  EXPECT_EQ(read("application/json", R"({"model":"m","messages":[]} x)").status, 400);

  // Well-formed JSON of the wrong shape gets 422 and not 400; so do a model of the wrong type and
  // an array at the top, below.
  const Outcome shape = read("application/json", R"({"messages":[]})");
  EXPECT_EQ(shape.status, 422);
  EXPECT_EQ(shape.text.rfind("Failed to deserialize the JSON body into the target type: ", 0), 0u) << shape.text;
  EXPECT_NE(shape.text.find("missing field `model`"), std::string::npos) << shape.text;
  EXPECT_EQ(shape.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(read("application/json", R"({"model":7,"messages":[]})").status, 422);
  EXPECT_EQ(read("application/json", R"([1])").status, 422);
}

// A body whose transport fails part way.
class BrokenBody final : public corvane::proxy::server::RequestBody {
 public:
  boost::asio::awaitable<corvane::proxy::server::BodyFrame> next() override {
    co_return std::unexpected(corvane::proxy::server::BodyError{"connection reset"});
  }
  // No length is known and the body never reports its end, so the class also serves below as a
  // body still arriving.
  std::optional<std::uint64_t> length_hint() const override { return std::nullopt; }
  bool finished() const override { return false; }
};

TEST(ChatBody, AnUnreadableBodyIs400WithItsCause) {
  Request request = chat_post("application/json", "");
  request.body = std::make_shared<BrokenBody>();
  auto reading = read_chat_request(request);
  auto result = corvane::test_support::run_awaitable(std::move(reading));
  // ASSERT, since error() may not be called on a result that holds a value.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().status, 400);
  EXPECT_EQ(corvane::handler_tests::text_of(result.error()), "Failed to buffer the request body: connection reset");
}

// The syntax check is left out only for the very body the body-limit layer checked, as it checked it; a marker
// that names another body, or another length, leaves the check in force.
TEST(ChatBody, OnlyTheCheckedBodySkipsTheSyntaxCheck) {
  using corvane::proxy::CheckedJsonBody;
  const std::string broken = R"({"model":"m",)";
  // same_body picks the body the marker names, and size_delta is added to the true length.
  struct Case {
    const char* name;
    bool same_body;
    std::size_t size_delta;
  };
  // Each case spoils one half of the marker. The text has 13 bytes, so the second marker says 14
  // for the right body.
  for (const Case c : {Case{"another body", false, 0}, Case{"another length", true, 1}}) {
    Request request = chat_post("application/json", broken);
    // Same bytes in a separate object: a marker is matched by the body's identity, not by its
    // content.
    auto other = corvane::proxy::server::body_from_bytes(broken);
    request.extensions.insert(CheckedJsonBody{c.same_body ? request.body : other, broken.size() + c.size_delta});
    auto reading = read_chat_request(request);
    auto result = corvane::test_support::run_awaitable(std::move(reading));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().status, 400) << c.name;
    EXPECT_EQ(corvane::handler_tests::text_of(result.error()).rfind("Failed to parse the request body as JSON: ", 0), 0u)
        << c.name;
  }

  // The checked body itself is decoded as before: its shape is still judged.
  for (const auto& [body, status] : {std::pair<std::string, int>{kValid, 0}, {R"({"messages":[]})", 422}}) {
    // Marker and body agree here, and both texts are well-formed JSON, so only the shape decides:
    // the one without a model still gets 422.
    Request request = chat_post("application/json", body);
    request.extensions.insert(CheckedJsonBody{request.body, body.size()});
    auto reading = read_chat_request(request);
    auto result = corvane::test_support::run_awaitable(std::move(reading));
    if (status == 0) {
      ASSERT_TRUE(result) << body;
      EXPECT_EQ(result->model, "vllm/m1");
    } else {
      ASSERT_FALSE(result) << body;
      EXPECT_EQ(result.error().status, status) << body;
    }
  }
}

// A request the body-limit layer read from the same body is taken as it is; the content type is still judged
// first, and a request carried for another body is not taken.
TEST(ChatBody, ARequestCarriedWithTheBodyIsTakenWithoutReadingItAgain) {
  using corvane::proxy::CheckedJsonBody;
  corvane::model::ChatRequest carried;
  // Differs from the model in kValid, so the outcome tells whether the carried request or the
  // body's bytes were used.
  carried.model = "carried";
  struct Case {
    const char* name;
    std::optional<std::string> content_type;
    bool same_body;
    int status;
    std::string model;
  };
  // Another body falls back to reading the bytes and gives vllm/m1. With text/plain the carried
  // request matches the body, yet the answer is 415.
  const Case cases[] = {
      {"the same body", "application/json", true, 0, "carried"},
      {"another body", "application/json", false, 0, "vllm/m1"},
      {"no JSON content type", "text/plain", true, 415, ""},
  };
  for (const Case& c : cases) {
    for (const bool at_hand : {true, false}) {
      Request request = chat_post(c.content_type, kValid);
      const std::string_view body = kValid;
      auto other = corvane::proxy::server::body_from_bytes(std::string(body));
      request.extensions.insert(CheckedJsonBody{c.same_body ? request.body : other, body.size(), carried});
      Outcome outcome;
      if (at_hand) {
        const auto got = read_chat_request_at_hand(request);
        // The outer optional says whether an answer could be given without waiting; a refusal such
        // as the 415 is an answer too.
        ASSERT_TRUE(got.has_value()) << c.name;
        outcome = outcome_of(*got);
      } else {
        auto reading = read_chat_request(request);
        outcome = outcome_of(corvane::test_support::run_awaitable(std::move(reading)));
      }
      EXPECT_EQ(outcome.status, c.status) << c.name;
      EXPECT_EQ(outcome.model, c.model) << c.name;
    }
  }
}

// A body already in memory is read without a wait, and the answer is the one the awaited read gives.
TEST(ChatBody, ABodyInMemoryIsReadAtHandAsTheAwaitedReadReadsIt) {
  struct Case {
    std::optional<std::string> content_type;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"application/json", kValid},
      {"application/json", R"({"model":"m","messages":[{"role":"user","content":"caf\u00e9 \"q\""}],"x":1})"},
      {"application/json", ""},
      {"application/json", R"({"model":"m",)"},
      {"application/json", R"({"messages":[]})"},
      {"application/json", std::string(corvane::proxy::handlers::kChatBodyLimit + 1, ' ')},
      {"text/plain", kValid},
      {std::nullopt, kValid},
  };
  for (const Case& c : cases) {
    Request awaited = chat_post(c.content_type, c.body);
    auto reading = read_chat_request(awaited);
    // The awaited read supplies the expected values, so this test holds the two in step and leaves
    // exact statuses and texts to the tests above.
    const Outcome expected = outcome_of(corvane::test_support::run_awaitable(std::move(reading)));

    // A second request, so that the first read cannot have used up its body.
    Request at_hand = chat_post(c.content_type, c.body);
    const auto got = read_chat_request_at_hand(at_hand);
    // Cuts the body to 40 characters, or a failure on the oversized case would print over 2 MiB.
    ASSERT_TRUE(got.has_value()) << c.body.substr(0, 40);
    const Outcome outcome = outcome_of(*got);
    EXPECT_EQ(outcome.status, expected.status) << c.body.substr(0, 40);
    EXPECT_EQ(outcome.content_type, expected.content_type) << c.body.substr(0, 40);
    EXPECT_EQ(outcome.text, expected.text) << c.body.substr(0, 40);
    EXPECT_EQ(outcome.model, expected.model) << c.body.substr(0, 40);
    // The body has to be left in the same state as well, finished or not.
    EXPECT_EQ(at_hand.body->finished(), awaited.body->finished()) << c.body.substr(0, 40);
  }
}

// A body that has to be awaited is left for the awaited read, untouched.
TEST(ChatBody, ABodyStillArrivingIsNotReadAtHand) {
  Request request = chat_post("application/json", "");
  request.body = std::make_shared<BrokenBody>();
  // Empty means that the body has to be awaited, not that it was refused.
  EXPECT_FALSE(read_chat_request_at_hand(request).has_value());
  // The same request then goes through the awaited read, which meets the body's own failure and
  // reports its cause.
  auto reading = read_chat_request(request);
  auto result = corvane::test_support::run_awaitable(std::move(reading));
  ASSERT_FALSE(result);
  EXPECT_EQ(corvane::handler_tests::text_of(result.error()), "Failed to buffer the request body: connection reset");
}

}  // namespace CORVANE_UNITY_ID
