// The streaming chat entry against chat-wire engines on 127.0.0.1: conversion errors as HTTP errors, one attempt
// at the request's model, failures routed into the event stream or out as HTTP errors, and the request log.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat_entry/entry_fixture.hpp"
#include "dispatch/logged_stream.hpp"
#include "proxy/error/error_response.hpp"
#include "send_dispatch/sse_upstream.hpp"

namespace corvane::dispatch::entry_testing {
namespace CORVANE_UNITY_ID {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using client::testing::RecordedRequest;
using client::testing::simple_response;
using client::testing::sse_answer;
using client::testing::sse_script;
using client::testing::TestServer;
using gateway::GatewayError;

// Token counts the scripted answers report. StartedStreamWithUsageLogsOneRecord expects the 3 and
// the 2 again as input_tokens and output_tokens, so both places have to change together.
const char* const kUsage = R"({"prompt_tokens":3,"completion_tokens":2,"total_tokens":5})";

// Builds the smallest body the tests need. It returns a fresh value, so a test can add or break
// members without touching another test's request. The model keeps its provider prefix, which
// picks the engine.
Json hello(std::string_view model) {
  return Json{
      {"model", model}, {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}, {"stream", true}};
}

// Every item of the stream, errors as their display text prefixed with "error: ".
std::vector<std::string> drain(client::ChunkStream& stream) {
  // Runs the reading coroutine on the runtime and collects the items in order. The caller must
  // keep the stream alive until this returns.
  auto items = run_on_runtime(client::testing::drain_stream(stream));
  std::vector<std::string> out;
  for (auto& item : items) {
    if (auto* text = std::get_if<std::string>(&item)) {
      out.push_back(*text);
    } else {
      // An item that is not text is taken to be a GatewayError; any other alternative would make
      // std::get throw.
      out.push_back("error: " + std::get<GatewayError>(item).display());
    }
  }
  return out;
}

// The pointer is null when the reply is an HTTP error, and otherwise points into the reply, so the
// reply has to outlive it.
const ChatEventStream* event_stream(const ChatReply& reply) { return std::get_if<ChatEventStream>(&reply); }

const ProxyError* proxy_error(const ChatReply& reply) { return std::get_if<ProxyError>(&reply); }

// The only event of a stream that failed before it started.
std::string only_event(const ChatReply& reply) {
  // The bracketed results stand for replies of the wrong shape. That lets a test put this call in
  // an assertion message for any reply without reading error() from an outcome that holds a
  // stream.
  const ChatEventStream* events = event_stream(reply);
  if (events == nullptr) return "<not an event stream>";
  if (events->outcome) return "<a started stream>";
  return events->outcome.error().display();
}

class StreamEntry : public EntryTest {};

TEST_F(StreamEntry, ConversionErrorsAreHttpErrorsAndSendNothing) {
  TestServer vllm(sse_script({sse_answer({"ok"}, "stop", kUsage)}));
  const ChatDispatchState state = make_state({engine("vllm", vllm)});
  // One model has a registered provider and the other does not, yet both must give the same 400.
  // Body conversion therefore comes before model resolution: with a valid body, nosuch/x ends as
  // an event in the stream instead.
  for (const char* model : {"vllm/m1", "nosuch/x"}) {
    Json body = hello(model);
    // An array where an object is required makes the conversion fail.
    body["provider_config"] = Json::array();
    const ChatReply reply = stream(state, chat_request(body));
    const ProxyError* error = proxy_error(reply);
    ASSERT_NE(error, nullptr) << model;
    EXPECT_EQ(*error, ProxyError{GatewayError::provider_error(400, "provider_config must be an object")}) << model;
  }
  EXPECT_TRUE(vllm.requests().empty());
}

TEST_F(StreamEntry, OnlyTheModelIsCalledWithStreamTrueAndNoFallbackMember) {
  TestServer vllm(sse_script({sse_answer({"Hel", "lo"}, "stop", kUsage)}));
  // The fallback's engine is registered and ready to answer, so a fallback attempt would show up
  // in its request list.
  TestServer sglang(sse_script({sse_answer({"no"}, "stop", kUsage)}));
  const ChatDispatchState state = make_state({engine("vllm", vllm), engine("sglang", sglang)});
  Json body = hello("vllm/m1");
  body["fallback"] = Json::array({"sglang/b"});
  // Members of config are expected at the top level of the sent body: the 0.5 is looked up below
  // as sent["temperature"].
  body["config"] = Json{{"temperature", 0.5}};

  // The flag must come back unchanged in the reply, and the stream must work the same way with
  // either value.
  for (const bool responses : {false, true}) {
    ChatReply reply = stream(state, chat_request(body), responses);
    ChatEventStream* events = std::get_if<ChatEventStream>(&reply);
    ASSERT_NE(events, nullptr);
    EXPECT_EQ(events->responses, responses);
    ASSERT_TRUE(events->outcome) << events->outcome.error().debug();
    // Without a request log nothing wraps the relay.
    EXPECT_EQ(dynamic_cast<LoggedStream*>(events->outcome->get()), nullptr);
    const auto items = drain(**events->outcome);
    // The two content pieces give at least two items. The exact count is left open because closing
    // items may follow them.
    ASSERT_GE(items.size(), 2u);
    EXPECT_EQ(Json::parse(items[0])["choices"][0]["delta"]["content"], "Hel");
    for (const auto& item : items) EXPECT_FALSE(item.starts_with("error: ")) << item;
  }

  // Two passes with one request each, so neither pass made a second attempt.
  ASSERT_EQ(vllm.requests().size(), 2u);
  EXPECT_TRUE(sglang.requests().empty());
  const Json sent = Json::parse(vllm.requests()[0].body);
  EXPECT_EQ(sent["stream"], true);
  // The provider prefix is used for routing and removed before sending: vllm/m1 goes out as m1.
  EXPECT_EQ(sent["model"], "m1");
  EXPECT_EQ(sent["temperature"], 0.5);
  EXPECT_FALSE(sent.contains("fallback"));
}

TEST_F(StreamEntry, ResolutionFailuresAreTheStreamsOnlyEvent) {
  TestServer vllm(sse_script({sse_answer({"ok"}, "stop", kUsage)}));
  const ChatDispatchState state = make_state({engine("vllm", vllm)});
  // The expected text comes from the lookup itself, so the route case follows its wording and
  // checks only that the entry passes the error on unchanged.
  const auto unknown_route = providers::named_route_target(*state.registry, "route/none");
  ASSERT_FALSE(unknown_route);
  struct Case {
    const char* model;
    std::string event;
  };
  const std::vector<Case> cases = {
      {"nosuch/x", "unknown provider in model string: nosuch"},
      {"route/none", unknown_route.error().display()},
  };
  for (const Case& c : cases) {
    // Passing true for responses checks that the flag also survives when no stream was opened.
    const ChatReply reply = stream(state, chat_request(hello(c.model)), true);
    ASSERT_NE(event_stream(reply), nullptr) << c.model;
    EXPECT_TRUE(event_stream(reply)->responses);
    EXPECT_EQ(only_event(reply), c.event) << c.model;
  }
  EXPECT_TRUE(vllm.requests().empty());
}

TEST_F(StreamEntry, UpstreamErrorGoesIntoTheStreamAndCountsInTheBreaker) {
  TestServer vllm(sse_script({simple_response(503, R"({"error":{"message":"busy"}})")}));
  EntryOptions options;
  // With a threshold of one, the single 503 below is enough to reach it.
  options.breaker.trip_threshold = 1;
  const ChatDispatchState state = make_state({engine("vllm", vllm)}, options);

  const ChatReply reply = stream(state, chat_request(hello("vllm/m1")));
  const ChatEventStream* events = event_stream(reply);
  ASSERT_NE(events, nullptr);
  ASSERT_FALSE(events->outcome);
  // The engine's own failure keeps its kind and status inside the event stream; it does not become
  // the HTTP status of the reply.
  EXPECT_EQ(events->outcome.error().kind, GatewayError::Kind::ProviderError);
  EXPECT_EQ(events->outcome.error().status, 503);
  EXPECT_EQ(vllm.requests().size(), 1u);
  // The breaker files the failure under the provider name, not under the full model string.
  EXPECT_TRUE(state.registry->breaker->is_tracked("vllm"));
}

TEST_F(StreamEntry, RefusalsAreHttpErrors) {
  TestServer vllm(sse_script({sse_answer({"ok"}, "stop", kUsage)}));

  // One try a minute: the second request is refused with the wait until the bucket refills.
  EntryOptions per_minute;
  per_minute.rate_limits.global_rpm = 1;
  const ChatDispatchState limited = make_state({engine("vllm", vllm)}, per_minute);
  ChatReply first = stream(limited, chat_request(hello("vllm/m1")));
  ASSERT_NE(event_stream(first), nullptr);
  ASSERT_TRUE(event_stream(first)->outcome);
  // The first answer is read to its end, so the second call does not compete with one still in
  // flight.
  drain(**std::get<ChatEventStream>(first).outcome);
  const ChatReply second = stream(limited, chat_request(hello("vllm/m1")));
  ASSERT_NE(proxy_error(second), nullptr) << only_event(second);
  const auto* rate_limited = std::get_if<RateLimited>(proxy_error(second));
  ASSERT_NE(rate_limited, nullptr);
  // One request a minute refills in 60 s, and part of that has passed since the first try. The
  // wait is thus at most 60 s, and above 59 s as long as the first answer took less than a second.
  // A wait such as 59.9 s rounds up to 60 whole seconds.
  EXPECT_GT(rate_limited->retry_after, 59s);
  EXPECT_LE(rate_limited->retry_after, 60s);
  EXPECT_EQ(proxy::retry_seconds(rate_limited->retry_after), 60u);
  EXPECT_EQ(vllm.requests().size(), 1u);

  // A try larger than the whole token budget: refused without a retry-after, so it stays a provider error.
  EntryOptions tokens;
  tokens.rate_limits.global_tpm = 1;
  const ChatDispatchState tiny = make_state({engine("vllm", vllm)}, tokens);
  Json long_body = hello("vllm/m1");
  // 400 characters are far more than the budget of one token, so waiting for a refill could never
  // admit this try.
  long_body["messages"][0]["content"] = std::string(400, 'a');
  const ChatReply over = stream(tiny, chat_request(long_body));
  ASSERT_NE(proxy_error(over), nullptr) << only_event(over);
  EXPECT_EQ(*proxy_error(over), ProxyError{GatewayError::provider_error(429, "provider attempt limit exceeded")});

  // No attempt slot within the queue timeout: the coordinator is unavailable, which is an overload.
  EntryOptions busy;
  busy.concurrency.permits = 1;
  // A zero timeout means the attempt does not wait for a slot and is refused at once.
  busy.concurrency.queue_timeout = 0ms;
  const ChatDispatchState full = make_state({engine("vllm", vllm)}, busy);
  // The test takes the only permit itself and has to hold it until the call below has returned.
  auto held = full.limits.attempt_semaphore->try_acquire();
  ASSERT_TRUE(held);
  const ChatReply overloaded = stream(full, chat_request(hello("vllm/m1")));
  ASSERT_NE(proxy_error(overloaded), nullptr) << only_event(overloaded);
  // The zero duration matches the zero queue timeout set above.
  EXPECT_EQ(*proxy_error(overloaded), ProxyError{Overloaded{0ns}});
  // All three states share this engine, so a count still at one shows that neither the token
  // refusal nor the overload sent anything.
  EXPECT_EQ(vllm.requests().size(), 1u);
}

TEST_F(StreamEntry, PassedLifetimeDeadlineIsARequestTimeout) {
  TestServer vllm(sse_script({sse_answer({"ok"}, "stop", kUsage)}));
  const ChatDispatchState state = make_state({engine("vllm", vllm)});
  const auto past = std::chrono::steady_clock::now() - 1s;
  // Both time points lie a second in the past, so the deadline is over before the entry starts its
  // attempt.
  FakeLifetime lifetime(past, past);
  const ChatReply reply = stream(state, chat_request(hello("vllm/m1")), false, &lifetime);
  ASSERT_NE(proxy_error(reply), nullptr) << only_event(reply);
  EXPECT_EQ(*proxy_error(reply), ProxyError{RequestTimeout{}});
  EXPECT_TRUE(lifetime.checks.empty());  // the streaming entry reads the deadline; it does not check expiry
  EXPECT_TRUE(vllm.requests().empty());
}

TEST_F(StreamEntry, FailureRouting) {
  struct Case {
    GatewayError error;
    // True when the error must leave as an HTTP error, false when it must become the stream's
    // event.
    bool http;
  };
  // Routing depends on status and message together. The timeout text goes out as HTTP with 504,
  // but into the stream with 500 or with one extra full stop. A 429 alone is not enough either:
  // "slow down" stays in the stream even though it carries a wait.
  const std::vector<Case> cases = {
      {GatewayError::provider_error(503, "attempt policy observation failed"), false},
      {GatewayError::provider_error(503, "attempt policy coordinator unavailable"), true},
      {GatewayError::provider_error(400, "attempt cannot be admitted under the active policy", 2s), true},
      {GatewayError::provider_error(429, "attempt budget exhausted"), true},
      {GatewayError::provider_error(429, "tenant attempt limit exceeded", 3s), true},
      {GatewayError::provider_error(429, "attempt refused by policy"), true},
      {GatewayError::provider_error(504, "proxy logical request timed out"), true},
      {GatewayError::provider_error(500, "proxy logical request timed out"), false},
      {GatewayError::provider_error(504, "proxy logical request timed out."), false},
      {GatewayError::provider_error(429, "slow down", 4s), false},
      {GatewayError::provider_error(504, "upstream response body timed out"), false},
      {GatewayError::unknown_provider("nosuch"), false},
      {GatewayError::missing_model(), false},
  };
  for (const Case& c : cases) {
    const ChatReply reply = stream_failure_reply(c.error, 7s, true);
    if (c.http) {
      ASSERT_NE(proxy_error(reply), nullptr) << c.error.debug();
      // This checks the routing only, since the expected value comes from the same conversion
      // function. The last assertion of the test pins one converted value literally.
      EXPECT_EQ(*proxy_error(reply), dispatch_error_to_proxy_error(c.error, 7s)) << c.error.debug();
    } else {
      ASSERT_NE(event_stream(reply), nullptr) << c.error.debug();
      EXPECT_TRUE(event_stream(reply)->responses);
      ASSERT_FALSE(event_stream(reply)->outcome);
      // The error must arrive whole, including a wait such as the 4 s of the "slow down" case.
      EXPECT_EQ(event_stream(reply)->outcome.error(), c.error);
    }
  }
  // The 7 s passed in come back inside Overloaded. The temporary reply lives until the comparison
  // is done, so the pointer into it stays valid that long.
  EXPECT_EQ(*proxy_error(stream_failure_reply(
                GatewayError::provider_error(503, "attempt policy coordinator unavailable"), 7s, false)),
            ProxyError{Overloaded{7s}});
}

TEST_F(StreamEntry, StartedStreamWithUsageLogsOneRecord) {
  TestServer vllm(sse_script({sse_answer({"ok"}, "stop", kUsage)}));
  EntryOptions options;
  options.with_log = true;
  const ChatDispatchState state = make_state({engine("vllm", vllm)}, options);
  ChatReply reply = stream(state, chat_request(hello("vllm/m1")));
  ChatEventStream* events = std::get_if<ChatEventStream>(&reply);
  ASSERT_NE(events, nullptr);
  ASSERT_TRUE(events->outcome);
  EXPECT_NE(dynamic_cast<LoggedStream*>(events->outcome->get()), nullptr);
  // The stream is read to its end and then destroyed before the log is read. Exactly one line
  // afterwards shows that finishing and destroying do not each write a record.
  drain(**events->outcome);
  events->outcome->reset();

  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["status"], "ok");
  // The log keeps the full model string, while the engine is sent only m1.
  EXPECT_EQ(lines[0]["model"], "vllm/m1");
  EXPECT_EQ(lines[0]["provider"], "vllm");
  EXPECT_EQ(lines[0]["input_tokens"], 3);
  EXPECT_EQ(lines[0]["output_tokens"], 2);

  // A failure before the stream starts writes nothing.
  const ChatReply unknown = stream(state, chat_request(hello("nosuch/x")));
  EXPECT_EQ(only_event(unknown), "unknown provider in model string: nosuch");
  // The log still holds just the line of the first request.
  EXPECT_EQ(log_lines().size(), 1u);
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::dispatch::entry_testing
