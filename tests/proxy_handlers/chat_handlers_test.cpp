// The chat handlers with a fake entry point: the body table comes before everything, an expired lifetime on the
// stream path is answered 504 without calling the entry point, and the entry point gets the request, its lifetime
// and its path.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "providers/openai_family.hpp"
#include "proxy/handlers/chat_handlers.hpp"
#include "proxy/lifetime/lifetime.hpp"
#include "proxy_handlers/body_frames.hpp"
#include "test_support/chunk_streams.hpp"

namespace CORVANE_UNITY_ID {

using corvane::handler_tests::header_of;
using corvane::handler_tests::text_of;
using corvane::proxy::LogicalRequestLifetime;
using corvane::proxy::handlers::ChatCall;
using corvane::proxy::handlers::ChatEntryCall;
using corvane::proxy::server::Request;
using corvane::proxy::server::Response;

// Valid for both handlers, so a refusal in a test that sends it comes from something other than
// the body. The tests compare the model seen by the entry point with its "vllm/m1".
constexpr const char* kBody = R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi"}]})";

// Holds what the last call brought, while `calls` adds up over them all. The tests share it with
// the entry point through a shared_ptr, so it can be read after the handler has finished.
struct Seen {
  int calls = 0;
  std::string model;
  std::string path;
  std::optional<LogicalRequestLifetime> lifetime;
};

// Stands in for the dispatch behind the handlers: it notes the call and answers a fixed 200. The
// coroutine reaches `seen` through the closure, so the callable has to live until the coroutine it
// returned has finished.
ChatEntryCall fake_entry(std::shared_ptr<Seen> seen) {
  return [seen](const corvane::proxy::ProxyState&, ChatCall call) -> boost::asio::awaitable<Response> {
    ++seen->calls;
    seen->model = call.request.model;
    seen->path = call.path;
    // Assigned on each call, also when the call has none, so a lifetime left by an earlier call
    // cannot linger.
    seen->lifetime = call.lifetime;
    co_return Response::text(200, R"({"id":"a"})", "application/json");
  };
}

// A registry with the single provider "vllm". No engine has to listen at the address, since the
// fake entry point answers by itself. The state is given the executor of `io`, so each test
// declares `io` first and it is destroyed last.
std::shared_ptr<const corvane::proxy::ProxyState> test_state(boost::asio::io_context& io) {
  auto registry = corvane::providers::provider_registry_new();
  corvane::providers::register_provider(
      registry, "vllm", corvane::providers::compat_provider_new("vllm", "http://127.0.0.1:9/v1", std::nullopt));
  return corvane::proxy::proxy_state_new(std::move(registry), nullptr, io.get_executor());
}

// Builds the request as the server would hand it over. The target is kept whole, query included,
// and a missing `content_type` leaves the header out altogether instead of sending an empty one.
Request post(std::string target, std::optional<std::string> content_type, std::string body) {
  Request request;
  request.method = "POST";
  request.target = std::move(target);
  if (content_type) request.headers.add("content-type", *content_type);
  request.body = corvane::proxy::server::body_from_bytes(std::move(body));
  return request;
}

// Both durations are zero, so neither the unary nor the stream deadline lies ahead, and switching
// from one to the other cannot bring it back to life.
LogicalRequestLifetime expired_lifetime(boost::asio::io_context& io) {
  return corvane::proxy::new_request_lifetime(io.get_executor(), "/v1/chat/stream", std::chrono::nanoseconds(0),
                                              std::chrono::nanoseconds(0));
}

// Both requests carry an expired lifetime and a defect in their type or body. The answers 415 and
// 422 instead of 504 show that the body is judged first.
TEST(ChatHandlers, TheBodyTableComesBeforeTheLifetimeAndTheEntryPoint) {
  boost::asio::io_context io;
  auto state = test_state(io);
  auto seen = std::make_shared<Seen>();
  const ChatEntryCall entry = fake_entry(seen);

  // The body itself is valid, so the missing content type is the only thing that can cause the
  // 415.
  Request no_type = post("/v1/chat/stream", std::nullopt, kBody);
  no_type.extensions.insert(expired_lifetime(io));
  auto streaming = corvane::proxy::handlers::chat_stream_handler(state, std::move(no_type), entry);
  Response refused = corvane::test_support::run_awaitable(std::move(streaming));
  EXPECT_EQ(refused.status, 415);
  EXPECT_EQ(text_of(refused), "Expected request with `Content-Type: application/json`");

  // Well-formed JSON with the right type that only lacks `model`: the media type passes, and the
  // refusal is about the shape, so 422 and not 415.
  Request shapeless = post("/v1/chat", "application/json", R"({"messages":[]})");
  shapeless.extensions.insert(expired_lifetime(io));
  auto chatting = corvane::proxy::handlers::chat_handler(state, std::move(shapeless), entry);
  Response unfit = corvane::test_support::run_awaitable(std::move(chatting));
  EXPECT_EQ(unfit.status, 422);
  EXPECT_EQ(header_of(unfit, "content-type"), "text/plain; charset=utf-8");
  EXPECT_NE(text_of(unfit).find("missing field `model`"), std::string::npos);
  // Both handlers were given the same entry callable, so this one counter covers the two refusals.
  EXPECT_EQ(seen->calls, 0);
}

// Type and body are valid here, which leaves the lifetime as the only reason to refuse.
TEST(ChatHandlers, AnExpiredLifetimeOnTheStreamPathIs504AndNothingMore) {
  boost::asio::io_context io;
  auto state = test_state(io);
  auto seen = std::make_shared<Seen>();
  Request request = post("/v1/chat/stream", "application/json", kBody);
  request.extensions.insert(expired_lifetime(io));
  auto streaming = corvane::proxy::handlers::chat_stream_handler(state, std::move(request), fake_entry(seen));
  Response answer = corvane::test_support::run_awaitable(std::move(streaming));
  EXPECT_EQ(answer.status, 504);
  // Compared with the shared response builder for the same path, so the wording is not pinned down
  // a second time here.
  EXPECT_EQ(text_of(answer), text_of(corvane::proxy::lifetime_exceeded_response("/v1/chat/stream")));
  EXPECT_EQ(seen->calls, 0);
}

TEST(ChatHandlers, TheStreamHandlerMovesALiveLifetimeToTheStreamDeadline) {
  boost::asio::io_context io;
  auto state = test_state(io);
  auto seen = std::make_shared<Seen>();
  // Admitted on the unary deadline; the stream check switches it.
  auto lifetime = corvane::proxy::new_request_lifetime(io.get_executor(), "/v1/chat", std::chrono::seconds(60),
                                                       std::chrono::seconds(600));
  Request request = post("/v1/chat/stream", "application/json", kBody);
  request.extensions.insert(lifetime);
  auto streaming = corvane::proxy::handlers::chat_stream_handler(state, std::move(request), fake_entry(seen));
  Response answer = corvane::test_support::run_awaitable(std::move(streaming));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(seen->calls, 1);
  EXPECT_EQ(seen->model, "vllm/m1");
  ASSERT_TRUE(seen->lifetime.has_value());
  // The unary deadline is 60 seconds from admission and the stream deadline 600, so the two differ
  // and this equality tells which one the entry point runs under.
  EXPECT_EQ(seen->lifetime->deadline(), lifetime.stream_deadline());

  // Without a lifetime the entry point gets none.
  auto plain = corvane::proxy::handlers::chat_stream_handler(state, post("/v1/chat/stream", "application/json", kBody),
                                                             fake_entry(seen));
  EXPECT_EQ(corvane::test_support::run_awaitable(std::move(plain)).status, 200);
  // The same record still held the lifetime of the first call. It is empty now only because the
  // second call overwrote it with none.
  EXPECT_FALSE(seen->lifetime.has_value());
}

// The counterpart to the stream handler: this one hands the lifetime on without moving its
// deadline, and adds nothing to the entry point's answer.
TEST(ChatHandlers, TheChatHandlerPassesThePathWithoutItsQueryAndTheAnswerUnchanged) {
  boost::asio::io_context io;
  auto state = test_state(io);
  auto seen = std::make_shared<Seen>();
  auto lifetime = corvane::proxy::new_request_lifetime(io.get_executor(), "/v1/responses", std::chrono::seconds(60),
                                                       std::chrono::seconds(600));
  // The target is not the usual "/v1/chat" and carries a query, so the recorded "/v1/responses"
  // shows that the path is taken from the request and cut before the "?".
  Request request = post("/v1/responses?trace=1", "application/json", kBody);
  request.extensions.insert(lifetime);
  auto chatting = corvane::proxy::handlers::chat_handler(state, std::move(request), fake_entry(seen));
  Response answer = corvane::test_support::run_awaitable(std::move(chatting));
  EXPECT_EQ(seen->path, "/v1/responses");
  ASSERT_TRUE(seen->lifetime.has_value());
  EXPECT_EQ(seen->lifetime->deadline(), lifetime.deadline()) << "the fallback entry checks the lifetime itself";
  // Status, type and body are exactly those the fake entry point returned.
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(header_of(answer, "content-type"), "application/json");
  EXPECT_EQ(text_of(answer), R"({"id":"a"})");
}

}  // namespace CORVANE_UNITY_ID
