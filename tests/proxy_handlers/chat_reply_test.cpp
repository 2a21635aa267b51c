// The rendering of the chat entry points' replies, and the stream handler over the real streaming entry: a model of
// an unknown provider is a 200 event stream whose only event is the error.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "providers/openai_family.hpp"
#include "proxy/error/error_response.hpp"
#include "proxy/handlers/chat_entry_calls.hpp"
#include "proxy/lifetime/lifetime.hpp"
#include "proxy/lifetime/lifetime_port.hpp"
#include "proxy_handlers/body_frames.hpp"
#include "test_support/chunk_streams.hpp"

namespace CORVANE_UNITY_ID {

using corvane::handler_tests::frames_of;
using corvane::handler_tests::header_of;
using corvane::handler_tests::text_of;
using corvane::proxy::handlers::render_chat_reply;
using corvane::proxy::server::BodySource;
using corvane::proxy::server::Response;

// A request naming an unknown provider, through the real entry point of `target`, with one local engine registered.
Response answer_unknown_provider(const std::string& target) {
  // Declared before the registry and the state, which work with its executor, so that it is
  // destroyed after them.
  boost::asio::io_context io;
  auto registry = corvane::providers::provider_registry_new();
  // Only "vllm" is registered while the request names "nosuch", so the lookup finds nothing and no
  // engine has to run at this address.
  corvane::providers::register_provider(
      registry, "vllm", corvane::providers::compat_provider_new("vllm", "http://127.0.0.1:9/v1", std::nullopt));
  auto state = corvane::proxy::proxy_state_new(std::move(registry), nullptr, io.get_executor());
  corvane::proxy::server::Request request;
  request.method = "POST";
  request.target = target;
  request.headers.add("content-type", "application/json");
  // The part before the slash names the provider. It alone, "nosuch", shows up in the error texts
  // the tests look for.
  request.body = corvane::proxy::server::body_from_bytes(
      R"({"model":"nosuch/x","messages":[{"role":"user","content":"hi"}]})");
  // The target is both the request's path and the switch between the two handlers: the stream path
  // gets the streaming entry, and every other target the fallback entry.
  if (target == "/v1/chat/stream") {
    auto streaming = corvane::proxy::handlers::chat_stream_handler(
        state, std::move(request), corvane::proxy::handlers::stream_dispatch_entry());
    return corvane::test_support::run_awaitable(std::move(streaming));
  }
  auto answering =
      corvane::proxy::handlers::chat_handler(state, std::move(request), corvane::proxy::handlers::fallback_entry());
  return corvane::test_support::run_awaitable(std::move(answering));
}

// Goes through the reply kinds one after the other, without a dispatch, a network or a lifetime
// behind them.
TEST(ChatReplies, EachReplyIsRenderedAsItsAnswer) {
  // The answer's JSON is already text and has to come out byte for byte, not parsed and written
  // again.
  const Response json = render_chat_reply(corvane::dispatch::ChatJsonAnswer{R"({"id":"a"})"});
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(header_of(json, "content-type"), "application/json");
  EXPECT_EQ(text_of(json), R"({"id":"a"})");

  // Here the reply brings its own status, and its message is sent as plain text, not wrapped in a
  // JSON error.
  const Response text = render_chat_reply(corvane::dispatch::ChatTextError{500, "could not write the answer"});
  EXPECT_EQ(text.status, 500);
  EXPECT_EQ(header_of(text, "content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(text_of(text), "could not write the answer");

  const Response late = render_chat_reply(corvane::dispatch::ChatLifetimeExceeded{"/v1/chat"});
  EXPECT_EQ(late.status, 504);
  EXPECT_EQ(text_of(late), text_of(corvane::proxy::lifetime_exceeded_response("/v1/chat")));

  // The wait of the rate limit becomes the header's value in whole seconds: 59 seconds give "59".
  const Response limited =
      render_chat_reply(corvane::dispatch::ProxyError(corvane::dispatch::RateLimited{std::chrono::seconds(59)}));
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(header_of(limited, "retry-after"), "59");

  // A provider's own refusal keeps its status, 400, and its body has to match what the general
  // error rendering makes of the same error.
  const corvane::dispatch::ProxyError refusal(
      corvane::gateway::GatewayError::provider_error(400, "provider_config must be an object"));
  const Response refused = render_chat_reply(refusal);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(text_of(refused), text_of(corvane::proxy::proxy_error_response(refusal)));

  // The stream failed before it began, yet the status stays 200: on an event stream the failure is
  // told by an event, so a client has to read the events to learn of it.
  Response failed = render_chat_reply(corvane::dispatch::ChatEventStream{
      std::unexpected(corvane::gateway::GatewayError::unknown_provider("nosuch")), false});
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(header_of(failed, "content-type"), "text/event-stream");
  EXPECT_EQ(header_of(failed, "cache-control"), "no-cache");
  // The body is a variant. std::get throws if it holds another alternative than a BodySource, so a
  // body rendered as plain bytes fails the test at this line.
  const auto frames = frames_of(*std::get<std::unique_ptr<BodySource>>(failed.body));
  ASSERT_EQ(frames.size(), 1u);
  // rfind with position 0 can only match at the very start, so this is a prefix check.
  EXPECT_EQ(frames[0].rfind("event: error\ndata: {\"error\":", 0), 0u) << frames[0];

  // The flag asks for the identity event. The chunk has an id but no choices, so it yields no
  // content, and the identity event is the only frame.
  Response identified = render_chat_reply(corvane::dispatch::ChatEventStream{
      corvane::test_support::chunk_stream_of({R"({"id":"r1","choices":[]})"}), true});
  const auto identity_frames = frames_of(*std::get<std::unique_ptr<BodySource>>(identified.body));
  ASSERT_EQ(identity_frames.size(), 1u);
  EXPECT_EQ(identity_frames[0].rfind("event: response_identity\n", 0), 0u);
}

// The port is a view on the proxy's lifetime: it reports the same deadline, and its expiry check
// can also change that deadline.
TEST(ChatReplies, TheLifetimePortFollowsTheProxysRecord) {
  boost::asio::io_context io;
  auto lifetime = corvane::proxy::new_request_lifetime(io.get_executor(), "/v1/chat", std::chrono::seconds(60),
                                                       std::chrono::seconds(600));
  corvane::proxy::LifetimePort port(lifetime);
  EXPECT_EQ(port.deadline(), lifetime.deadline());
  // With `true` this is more than a question: a lifetime still alive is moved from its unary to
  // its stream deadline, which the next line relies on.
  EXPECT_FALSE(port.expired(true));
  EXPECT_EQ(port.deadline(), lifetime.stream_deadline()) << "the stream check switches the shared record";

  // The unary time is used up while the stream time would last another 600 seconds. Switching
  // before checking would report this one as alive, so the check has to come first.
  corvane::proxy::LifetimePort over(corvane::proxy::new_request_lifetime(
      io.get_executor(), "/v1/chat", std::chrono::nanoseconds(0), std::chrono::seconds(600)));
  EXPECT_TRUE(over.expired(true)) << "an expired lifetime is never extended";
}

// The status cannot tell of the failure here. The answer is a 200 whose single frame carries the
// message.
TEST(ChatReplies, TheRealStreamEntryAnswersAnUnknownProviderInTheStream) {
  Response answer = answer_unknown_provider("/v1/chat/stream");
  ASSERT_EQ(answer.status, 200);
  const auto frames = frames_of(*std::get<std::unique_ptr<BodySource>>(answer.body));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_NE(frames[0].find("unknown provider in model string: nosuch"), std::string::npos) << frames[0];
}

// The same request without a stream: the failure decides the status, and the body is a JSON error
// with a code and its own wording, different from the one in the stream.
TEST(ChatReplies, TheRealFallbackEntryAnswersAnUnknownProviderAsAnError) {
  Response answer = answer_unknown_provider("/v1/chat");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(text_of(answer), R"({"error":{"code":"unknown_provider","message":"Unknown provider or model: nosuch"}})");
}

}  // namespace CORVANE_UNITY_ID
