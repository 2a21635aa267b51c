// The request half of the wire layer before a stub that records what reaches it.
#include "proxy/wire/layer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/write.hpp"
#include "platform/sha256.hpp"
#include "providers/registry.hpp"
#include "proxy_layers/layer_support.hpp"
#include "test_support/foreign_lock.hpp"
#include "test_support/temp_dir.hpp"
#include "wire_support.hpp"

namespace corvane::proxy::wire {
namespace CORVANE_UNITY_ID {

using namespace std::chrono_literals;

// The identity expected when there is no authorization header, or one whose value holds a byte
// outside ASCII.
constexpr std::string_view kAnonymous = "2f183a4e64493af3f377f745eda502363cd3e7ef6e4d266d444758de0a85fcc8";
constexpr std::string_view kOfK = "8254c329a92850f6d539dd376f4816ee2764517da5e0235514af433164480d7a";
constexpr std::string_view kOfEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// "native:Chat:" + kOfK + ":abc"
constexpr std::string_view kChatKeyAbcOfK = "0f0afd3081fbce1b15d6895463ad8ed47e6aa99fe85852d8d5839aa95122b940";

constexpr std::string_view kChatBody = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
// The converted form has sorted keys and no white space, and spells out the fields the client left
// out: fallback, provider_config and stream.
constexpr std::string_view kChatConverted =
    R"({"fallback":null,"messages":[{"content":"hi","role":"user"}],"model":"m","provider_config":{},)"
    R"("stream":false})";

// A native whole answer: the answer half renders it in the dialect.
constexpr std::string_view kStubAnswer = R"({"message":{"content":"stub answer","role":"assistant"}})";

// For the cases below in which the whole header value, scheme word included, is digested as the
// credential.
std::string platform_digest(std::string_view text) { return platform::sha256_hex(text); }

// A copy of one request as the stub got it, kept because the request itself is gone by the time a
// test looks.
struct Seen {
  std::string method;
  std::string target;
  std::vector<server::Headers::Field> headers;
  std::string body;
};

// Puts the wire layer in front of a stub service and keeps what the stub received in `calls`. A
// test sends a request through `call`, then checks the answer and the last entry; an unchanged
// count shows that the layer answered by itself.
class WireLayer : public ::testing::Test {
 protected:
  WireLayer() {
    // This lambda is a coroutine, so after a suspension it still reaches `this` through the
    // closure object, which therefore has to outlive each call.
    auto stub = [this](server::Request r) -> boost::asio::awaitable<server::Response> {
      Seen seen{r.method, r.target, {r.headers.begin(), r.headers.end()}, {}};
      auto reading = server::read_body(*r.body, 64 * 1024 * 1024);
      auto bytes = co_await std::move(reading);
      // A body that fails to read is recorded as a marker text, so the failure shows up as a
      // mismatch in the test's body check.
      seen.body = bytes ? *bytes : "<unreadable>";
      calls.push_back(std::move(seen));
      co_return server::Response::text(200, std::string(kStubAnswer), "application/json");
    };
    service = native_wire_layer(registry, rt->blocking_pool())(stub);
  }

  // The receipt store travels with the request as an extension. Tests that change a limit or
  // timeout of `store` do so before they build the request.
  server::Request request(std::string method, std::string target, std::string body) {
    server::Request r = testing::request(std::move(method), std::move(target), std::move(body));
    r.extensions.insert(store);
    return r;
  }
  server::Response call(server::Request r) { return rt->block_on(service(std::move(r))); }
  std::string body_of(server::Response& r) { return rt->block_on(testing::drain(r)).value_or("<failed>"); }
  // Gives the first field of that name, compared with case. It reads `calls.back()`, so at least
  // one request must have reached the stub.
  std::optional<std::string> seen_header(std::string_view name) const {
    std::optional<std::string> found;
    for (const auto& field : calls.back().headers) {
      if (field.name == name && !found) found = field.value;
    }
    return found;
  }
  // Sends a Chat request with `headers` and returns the headers the stub saw.
  void send_chat(std::initializer_list<std::pair<std::string_view, std::string_view>> headers,
                 std::string target = "/v1/chat/completions") {
    server::Request r = request("POST", std::move(target), std::string(kChatBody));
    for (const auto& [name, value] : headers) r.headers.add(name, value);
    server::Response answer = call(std::move(r));
    // A failed ASSERT returns from this helper only, and the calling test goes on. The text after
    // << is evaluated just on failure, so the answer's body is not drained on success.
    ASSERT_EQ(answer.status, 200) << body_of(answer);
  }
  // Compares with the error body built for `wire`, so a refusal in another dialect's shape fails
  // too. It drains the answer, so use it once per response.
  void expect_refusal(server::Response& answer, NativeWire wire, std::uint16_t status, std::string_view text) {
    EXPECT_EQ(answer.status, status);
    EXPECT_EQ(answer.headers.get("content-type"), "application/json");
    EXPECT_EQ(body_of(answer), corvane::json::to_json_string(native_error_text_body(wire, status, text)));
  }

  // Members are destroyed in reverse order: `service` goes first, before the calls, registry and
  // runtime it works with, and the directory goes after the store built on its path.
  test_support::TempDir dir;
  receipts::DefaultReceiptStore store = test::store_in(dir.path());
  std::unique_ptr<runtime::Runtime> rt = test::make_runtime(2, 2);
  std::shared_ptr<const providers::ProviderRegistry> registry =
      std::make_shared<const providers::ProviderRegistry>(providers::provider_registry_new());
  std::vector<Seen> calls;
  server::Service service;
};

// One request has a chat path but the wrong method, the other a path that belongs to no dialect.
// Both must keep their white space, their content-length and their unscoped idempotency key, and
// x-api-key must not turn into an authorization header.
TEST_F(WireLayer, RequestsWithoutADialectReachTheStubUnchanged) {
  for (const auto& [method, target] : {std::pair{"GET", "/v1/chat/completions"}, {"POST", "/v1/chat/stream"}}) {
    SCOPED_TRACE(target);
    server::Request r = request(method, target, "{ \"a\" :1}");
    r.headers.add("x-api-key", "k");
    r.headers.add("idempotency-key", "abc");
    r.headers.add("content-length", "9");
    server::Response answer = call(std::move(r));
    EXPECT_EQ(body_of(answer), kStubAnswer);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().method, method);
    EXPECT_EQ(calls.back().target, target);
    EXPECT_EQ(calls.back().body, "{ \"a\" :1}");
    ASSERT_EQ(calls.back().headers.size(), 3u);
    EXPECT_EQ(seen_header("idempotency-key"), "abc");
    EXPECT_EQ(seen_header("authorization"), std::nullopt);
  }
  EXPECT_EQ(calls.size(), 2u);
}

// The path is recognized as Gemini's although the action is not served, so the layer answers in
// Gemini's error shape and does not pass the request on.
TEST_F(WireLayer, AGeminiPathWithoutAServedActionIsNotFound) {
  server::Response answer = call(request("POST", "/v1beta/models/gemini-2.5-pro:countTokens", "{}"));
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(body_of(answer),
            R"({"error":{"code":404,"message":"this endpoint serves the generateContent and streamGenerateContent )"
            R"(actions only","status":"NOT_FOUND"}})");
  EXPECT_TRUE(calls.empty());
}

TEST_F(WireLayer, AnApiKeyHeaderBecomesTheBearerCredential) {
  struct Case {
    std::vector<std::pair<std::string_view, std::string_view>> headers;
    std::optional<std::string> authorization;
  };
  // An existing authorization header wins over x-api-key, which wins over x-goog-api-key whatever
  // order they arrive in. A key with a byte outside ASCII adds no header.
  const Case cases[] = {
      {{{"x-api-key", "k"}}, "Bearer k"},
      {{{"x-goog-api-key", "g"}, {"x-api-key", "k"}}, "Bearer k"},
      {{{"x-goog-api-key", "g"}}, "Bearer g"},
      {{{"authorization", "Basic x"}, {"x-api-key", "k"}}, "Basic x"},
      {{{"x-api-key", "k\x80"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    server::Headers headers;
    for (const auto& [name, value] : c.headers) headers.add(name, value);
    normalize_api_key_header(headers);
    EXPECT_EQ(headers.get("authorization"), c.authorization);
    // The key headers stay, and one field is added only when a credential was derived: two keys
    // give 2 + 1 = 3 fields, an existing authorization header adds none. With no headers
    // `c.authorization` is empty, so `front()` is not reached on an empty vector.
    EXPECT_EQ(headers.size(), c.headers.size() + (c.authorization && !c.headers.front().first.starts_with("auth")));
  }
  send_chat({{"x-api-key", "k"}});
  EXPECT_EQ(seen_header("authorization"), "Bearer k");
  EXPECT_EQ(seen_header("x-api-key"), "k");
}

TEST_F(WireLayer, TheCallerIdentityIsTheDigestOfTheBearerCredential) {
  struct Case {
    std::optional<std::string_view> authorization;
    std::string expected;  // a digest, or the credential whose digest it is
  };
  // Spaces around the credential are trimmed, and the scheme is matched as "Bearer" or "bearer"
  // followed by a space. With a tab or in capitals it is not recognized, and the whole value is
  // digested. An empty credential has an identity of its own, apart from that of a missing header.
  const Case cases[] = {
      {std::nullopt, std::string(kAnonymous)},
      {"Bearer k\x80", std::string(kAnonymous)},
      {"Bearer  k ", std::string(kOfK)},
      {"bearer k", std::string(kOfK)},
      {"Bearer\tk", platform_digest("Bearer\tk")},
      {"BEARER k", platform_digest("BEARER k")},
      {"", std::string(kOfEmpty)},
      {"Bearer ", std::string(kOfEmpty)},
  };
  for (const Case& c : cases) {
    server::Headers headers;
    if (c.authorization) headers.add("authorization", *c.authorization);
    EXPECT_EQ(caller_identity(headers), c.expected) << c.authorization.value_or("<none>");
  }
}

TEST_F(WireLayer, TheIdempotencyKeyIsScopedToCallerAndDialect) {
  // With two keys the first one counts, and a single scoped key takes the place of both.
  send_chat({{"authorization", "Bearer k"}, {"idempotency-key", "abc"}, {"idempotency-key", "second"}});
  EXPECT_EQ(seen_header("idempotency-key"), kChatKeyAbcOfK);
  std::size_t keys = 0;
  for (const auto& field : calls.back().headers) keys += field.name == "idempotency-key";
  EXPECT_EQ(keys, 1u);

  // The same key from another caller, or under another dialect, must give a different result, or
  // one caller's key could match another's request.
  send_chat({{"authorization", "Bearer other"}, {"idempotency-key", "abc"}});
  EXPECT_NE(seen_header("idempotency-key"), kChatKeyAbcOfK);
  EXPECT_EQ(scoped_idempotency_key(NativeWire::Chat, kOfK, "abc"), kChatKeyAbcOfK);
  EXPECT_NE(scoped_idempotency_key(NativeWire::Messages, kOfK, "abc"), kChatKeyAbcOfK);
  // The lone byte FF gives the same key as the UTF-8 replacement character EF BF BD: invalid input
  // is replaced before the digest, not refused.
  EXPECT_EQ(scoped_idempotency_key(NativeWire::Chat, kOfK, "a\xFF"),
            scoped_idempotency_key(NativeWire::Chat, kOfK, "a\xEF\xBF\xBD"));
}

TEST_F(WireLayer, TheBodyIsReadUpToItsLimitAndParsedUnderTheRequestBudget) {
  // {"model":"m","messages":[...]} padded with white space to exactly the limit.
  std::string exact(kChatBody);
  // Trailing white space is valid JSON, so the padding changes the size alone and is gone from the
  // converted body.
  exact.resize(kWireBodyLimit, ' ');
  call(request("POST", "/v1/chat/completions", exact));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls.back().body, kChatConverted);

  // The same one byte longer, arriving in frames without a declared length.
  server::Request longer = request("POST", "/v1/chat/completions", "");
  // With one more space the text is still valid JSON, so only its size can cause the refusal, and
  // the size has to be counted while the frames are read.
  longer.body = std::make_shared<testing::FramedBody>(exact + " ", 65536);
  server::Response too_large = call(std::move(longer));
  expect_refusal(too_large, NativeWire::Chat, 413, "request exceeds size limit");

  // An array of 32768 zeros, which makes 32769 values with the array itself. It is small in bytes,
  // so the size limit does not catch it.
  std::string many_nodes = "[";
  for (int i = 0; i < 32768; ++i) many_nodes += i == 0 ? "0" : ",0";
  many_nodes += "]";
  // Text after the first value and invalid UTF-8 count as bad JSON with status 400. Too many
  // values or too deep a nesting, here 129 arrays, is well-formed input and gets 413 instead.
  const struct {
    std::string target;
    NativeWire wire;
    std::string body;
    std::uint16_t status;
    std::string_view text;
  } cases[] = {
      {"/v1/chat/completions", NativeWire::Chat, "{", 400, "invalid JSON request"},
      {"/v1/messages", NativeWire::Messages, "{} x", 400, "invalid JSON request"},
      {"/v1/responses", NativeWire::Responses, "{\"a\":\"\xFF\"}", 400, "invalid JSON request"},
      {"/v1beta/models/g:generateContent", NativeWire::Gemini, many_nodes, 413,
       "request JSON exceeds complexity limit"},
      {"/v1/messages", NativeWire::Messages, std::string(129, '[') + std::string(129, ']'), 413,
       "request JSON exceeds complexity limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    server::Response answer = call(request("POST", c.target, c.body));
    expect_refusal(answer, c.wire, c.status, c.text);
  }
  // Only the body of exactly the permitted size got through, and the refusals have given back the
  // permits they took.
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(test::available(store), test::kAllFree);
}

TEST_F(WireLayer, TheStubGetsTheCompactConvertedRequestAsJson) {
  // The query string has to survive, while the headers that describe the old body must not.
  server::Request r = request("POST", "/v1/chat/completions?x=1", " {\"messages\":[{\"role\":\"user\",\"content\":"
                                                                  "\"hi\"}], \"model\" : \"m\"}\n");
  r.headers.add("content-type", "text/plain");
  r.headers.add("content-length", "70");
  server::Response answer = call(std::move(r));
  EXPECT_NE(body_of(answer).find(R"("message":{"content":"stub answer","role":"assistant"})"), std::string::npos);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls.back().method, "POST");
  EXPECT_EQ(calls.back().target, "/v1/chat/completions?x=1");
  EXPECT_EQ(calls.back().body, kChatConverted);
  EXPECT_EQ(seen_header("content-type"), "application/json");
  // The body was rewritten, so the client's length no longer fits it and is removed. The replaced
  // content-type is then the only header left.
  EXPECT_EQ(seen_header("content-length"), std::nullopt);
  EXPECT_EQ(calls.back().headers.size(), 1u);
}

TEST_F(WireLayer, GeminiRequestsTakeTheModelAndStreamFlagOfThePath) {
  // The body asks for another model and for streaming; the path overrides both, giving "gemini-x"
  // and false.
  call(request("POST", "/v1beta/models/gemini-x:generateContent",
               R"({"model":"other","stream":true,"contents":[{"role":"user","parts":[{"text":"hi"}]}]})"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls.back().body,
            R"({"fallback":null,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],)"
            R"("model":"gemini-x","provider_config":{},"stream":false})");
  call(request("POST", "/v1beta/models/gemini-x:streamGenerateContent", R"({"contents":[]})"));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(calls.back().body)["stream"], true);

  // Null becomes {model, stream}, which the conversion then reads (and refuses for its missing contents).
  auto half = rt->block_on(native_wire_request(request("POST", "/v1beta/models/gemini-x:generateContent", "null"),
                                               NativeEndpoint{NativeWire::Gemini, "gemini-x", false}, registry,
                                               rt->blocking_pool()));
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().status, 400);
  EXPECT_EQ(body_of(half.error()), corvane::json::to_json_string(native_error_text_body(
                                       NativeWire::Gemini, 400, "contents must be an array")));

  // Unlike null, an array is not turned into an object and is refused before the conversion looks
  // for contents.
  server::Response refused = call(request("POST", "/v1beta/models/gemini-x:generateContent", "[1]"));
  expect_refusal(refused, NativeWire::Gemini, 400, "request must be an object");
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(WireLayer, ConversionRefusalsAreAnsweredInTheDialect) {
  server::Response no_model = call(request("POST", "/v1/messages", R"({"messages":[]})"));
  expect_refusal(no_model, NativeWire::Messages, 400, "model is required");

  // The limit applies to the converted form, which is 109 bytes here, and is apart from the limit
  // on the body as sent.
  store.max_converted_request_bytes = 40;
  server::Response over = call(request("POST", "/v1/chat/completions", std::string(kChatBody)));
  expect_refusal(over, NativeWire::Chat, 413, "request exceeds size limit");
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(test::available(store), test::kAllFree);
}

TEST_F(WireLayer, AReceiptLockHeldPastTheTimeoutIsBusy) {
  // The directories have to exist before the other holder can take the lock file inside them.
  ASSERT_TRUE(receipts::ensure_receipt_dirs(*store.state));
  test_support::ForeignLockHolder holder(receipts::receipts_lock_path(dir.path()));
  ASSERT_TRUE(holder.held());
  store.lock_timeout = 20ms;
  // The assistant turn is what makes the conversion look up receipts and so need the lock. The
  // holder stays in scope during the call, so the 20 ms timeout runs out and the client is told to
  // retry after a second.
  server::Response busy = call(request("POST", "/v1/chat/completions",
                                       R"({"model":"m","messages":[{"role":"assistant","content":"a"}]})"));
  expect_refusal(busy, NativeWire::Chat, 503, "native replay metadata is busy; retry the request");
  EXPECT_EQ(busy.headers.get("retry-after"), "1");
  EXPECT_TRUE(calls.empty());
}

// A full request admission holds back only conversions that look receipts up, and those wait for it.
TEST_F(WireLayer, AFullRequestAdmissionDelaysOnlyConversionsThatReadReceipts) {
  std::vector<runtime::SemaphorePermit> admitted;
  // The count has to use up the whole admission. With a permit left over, the last request would
  // not wait, `waiting()` would stay 0 and `releasing.get()` would block.
  for (int i = 0; i < 8; ++i) admitted.push_back(*store.request_admission_permits->try_acquire());
  const std::pair<const char*, std::string_view> plain[] = {
      {"/v1/chat/completions", kChatBody},
      {"/v1/messages", R"({"model":"m","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})"},
      // An assistant turn of text only has nothing to look up.
      {"/v1/messages", R"({"model":"m","max_tokens":5,"messages":[{"role":"user","content":"hi"},)"
                       R"({"role":"assistant","content":"hello"},{"role":"user","content":[{"type":"text","text":"again"}]}]})"},
      {"/v1/responses", R"({"model":"m","input":[{"role":"user","content":"hi"}]})"},
      {"/v1beta/models/m:generateContent", R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})"},
  };
  // These finish while no permit is free, which shows that they never ask for one; otherwise
  // `call` would hang here.
  for (const auto& [path, body] : plain) {
    SCOPED_TRACE(path);
    server::Response answer = call(request("POST", path, std::string(body)));
    EXPECT_EQ(answer.status, 200) << body_of(answer);
  }
  EXPECT_EQ(calls.size(), 5u);

  // Runs on another thread because `call` blocks this one. The permits are released only after a
  // waiter is seen, which proves that the request did wait.
  auto releasing = std::async(std::launch::async, [&] {
    while (store.request_admission_permits->waiting() == 0) std::this_thread::sleep_for(1ms);
    admitted.clear();
  });
  server::Response replayed = call(request("POST", "/v1/chat/completions",
                                           R"({"model":"m","messages":[{"role":"assistant","content":"a"}]})"));
  // Joins the thread before the permits are counted, so all eight are back by then.
  releasing.get();
  EXPECT_EQ(replayed.status, 200) << body_of(replayed);
  EXPECT_EQ(calls.size(), 6u);
  EXPECT_EQ(test::available(store), test::kAllFree);
}

TEST_F(WireLayer, AResponsesRequestForAnUnknownProviderGoesOnWithoutATarget) {
  // Calls the request half directly, without the stub, to look at the record it keeps for the
  // answer half.
  server::Request r = request(
      "POST", "/v1/responses",
      R"({"model":"nobody/x","input":"hi","store":false,"include":["reasoning.encrypted_content"]})");
  r.headers.add("authorization", "Bearer k");
  auto half = rt->block_on(
      native_wire_request(std::move(r), NativeEndpoint{NativeWire::Responses, {}, false}, registry,
                          rt->blocking_pool()));
  ASSERT_TRUE(half);
  EXPECT_EQ(half->record.endpoint.kind, NativeWire::Responses);
  EXPECT_EQ(half->record.caller, kOfK);
  // The endpoint carries no model for this dialect, so the name comes from the body and is kept as
  // sent, although no provider matches it.
  EXPECT_EQ(half->record.requested_model, "nobody/x");
  EXPECT_TRUE(half->record.include_encrypted_reasoning);
  EXPECT_TRUE(half->record.responses_replay.is_object()) << half->record.responses_replay;
  // The record refers to the same store state that came in with the request, not to one of its
  // own.
  EXPECT_EQ(half->record.store.state, store.state);
  auto body = rt->block_on(server::read_body(*half->request.body, kWireBodyLimit));
  ASSERT_TRUE(body);
  const nlohmann::json converted = nlohmann::json::parse(*body);
  EXPECT_EQ(converted["model"], "nobody/x");
  // A plain string as input becomes the content of a single message.
  EXPECT_EQ(converted["messages"][0]["content"], "hi");
  // The permits are free although `half` is still alive, so the record does not hold on to them.
  EXPECT_EQ(test::available(store), test::kAllFree);
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::proxy::wire
