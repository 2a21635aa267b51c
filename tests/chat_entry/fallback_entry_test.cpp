// The non-streaming chat entry against chat-wire engines on 127.0.0.1 (the shared client makes no retries of its
// own): the single-model path, the fallback loop with its retries, breaker checks, refusals and records, and the
// entry steps before them.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat_entry/entry_fixture.hpp"
#include "send_dispatch/sse_upstream.hpp"

namespace corvane::dispatch::entry_testing {
namespace CORVANE_UNITY_ID {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using client::testing::RecordedRequest;
using client::testing::simple_response;
using client::testing::TestServer;
using gateway::GatewayError;

// A complete chat-wire answer with the content "hi" and a usage of 3 + 2 = 5 tokens, which tests
// look for again in the converted reply.
std::string answer_of(std::string_view served_model) {
  return simple_response(200,
                         Json{{"id", "chatcmpl-1"},
                              {"object", "chat.completion"},
                              {"created", 1700000000},
                              {"model", served_model},
                              {"choices", Json::array({Json{{"index", 0},
                                                            {"message", {{"role", "assistant"}, {"content", "hi"}}},
                                                            {"finish_reason", "stop"}}})},
                              {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 2}, {"total_tokens", 5}}}}
                             .dump());
}

// 503 is among the statuses the fallback plan retries. The one-letter body comes back in the error
// text, as in "provider error (503): B".
const std::string kBusy = simple_response(503, "B");
// 504 is not among the retried statuses, so a candidate that answers with it is given up after one
// call.
const std::string kGatewayTimeout = simple_response(504, "T");

// An engine answering the n-th call with script[min(n, last)] and noting when each call arrived.
class Engine {
 public:
  explicit Engine(std::vector<std::string> script)
      : script_(std::move(script)), server_([this](const RecordedRequest&, int fd) {
          std::size_t n = 0;
          {
            std::lock_guard lock(mutex_);
            // The number of earlier arrivals is the index of this call. With a script of one entry
            // the third call has n = 2, and min(2, 0) = 0 repeats that entry. An empty script
            // would make `size() - 1` wrap around, so a script needs at least one entry.
            n = arrivals_.size();
            arrivals_.push_back(std::chrono::steady_clock::now());
          }
          client::testing::send_all(fd, script_[std::min(n, script_.size() - 1)]);
          return false;
        }) {}

  const TestServer& server() const { return server_; }
  std::size_t calls() const {
    std::lock_guard lock(mutex_);
    return arrivals_.size();
  }
  // Returns a copy made under the lock, so a test can compute gaps while the server thread may
  // still add arrivals.
  std::vector<std::chrono::steady_clock::time_point> arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }
  // The call count is not reset, so the new script is entered at the index of the next call
  // overall, not at its first entry. With a single entry this makes no difference.
  void set_script(std::vector<std::string> script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> script_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  // Declared last on purpose: its handler uses the mutex, the script and the arrivals, so they
  // must be constructed before the server and destroyed after it.
  TestServer server_;
};

// Leaves out the "fallback" key altogether, which selects the single-model path.
Json ask(std::string_view model) {
  return Json{{"model", model}, {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}};
}
// Sets the key even when the list is empty. An empty list still selects the fallback loop, with
// the requested model as the sole candidate, so it is not the same as the overload above.
Json ask(std::string_view model, std::vector<std::string> fallback) {
  Json body = ask(model);
  body["fallback"] = fallback;
  return body;
}

// The pointer refers into `reply` and is null when the reply is of another type; it must not
// outlive the reply.
const ProxyError* proxy_error(const ChatReply& reply) { return std::get_if<ProxyError>(&reply); }

// Text for failed assertions: the error's own description or the JSON body where there is one,
// otherwise the index of the variant's alternative.
std::string describe(const ChatReply& reply) {
  if (const auto* error = proxy_error(reply)) {
    if (const auto* gateway = std::get_if<GatewayError>(error)) return gateway->debug();
    return "<proxy error " + std::to_string(error->index()) + ">";
  }
  if (const auto* json = std::get_if<ChatJsonAnswer>(&reply)) return json->body;
  return "<reply " + std::to_string(reply.index()) + ">";
}

// The failures of an AllFailed reply; empty for anything else.
std::vector<std::string> all_failed(const ChatReply& reply) {
  const ProxyError* error = proxy_error(reply);
  if (error == nullptr) return {};
  const auto* gateway = std::get_if<GatewayError>(error);
  if (gateway == nullptr || !gateway->is(GatewayError::Kind::AllFailed)) return {};
  return gateway->failures;
}

Json answer_json(const ChatReply& reply) {
  const auto* json = std::get_if<ChatJsonAnswer>(&reply);
  // Gives a null value for a reply that is no JSON answer. Tests can then check `is_object()` or
  // index into it, and the comparison fails instead of throwing.
  return json == nullptr ? Json() : Json::parse(json->body);
}

// A lifetime whose deadline has passed although the entry's own expiry check did not see it.
class PassedDeadline final : public RequestLifetimePort {
 public:
  bool expired(bool) override { return false; }
  // Computed on each call, so it lies one second in the past whenever it is asked for.
  MonoTime deadline() const override { return std::chrono::steady_clock::now() - 1s; }
};

class FallbackEntry : public EntryTest {
 protected:
  ChatReply chat(const ChatDispatchState& state, const Json& body, std::string_view path = "/v1/chat/completions",
                 RequestLifetimePort* lifetime = nullptr) {
    const model::ChatRequest request = chat_request(body);
    // Blocks until the coroutine has finished, which keeps the local `request` alive for as long
    // as it is used.
    return run_on_runtime(chat_with_fallback(state, lifetime, path, request));
  }
};

// The requested model comes first, then the fallbacks as given: the duplicate "b" and the leading
// blank in " c" are kept. Two retries starting at 500 ms mean at most three attempts per
// candidate, with waits of 500 ms and 1000 ms.
TEST_F(FallbackEntry, PlanIsFixed) {
  const FallbackPlan plan = fallback_plan(chat_request(ask("a", {"b", "b", " c"})));
  EXPECT_EQ(plan.candidates, (std::vector<std::string>{"a", "b", "b", " c"}));
  EXPECT_EQ(plan.retry_on, (std::array<std::uint16_t, 5>{429, 500, 502, 503, 529}));
  EXPECT_EQ(plan.initial_backoff, 500ms);
  EXPECT_EQ(plan.max_retries, 2u);
}

TEST_F(FallbackEntry, AttemptErrorKindsMapToTheFailureOfTheSameIndex) {
  using send::AttemptError;
  const GatewayError upstream = GatewayError::provider_error(502, "x");
  // One error of each kind, in the order of the kind's values. The checks after the loop rely on
  // this order as well: position 4 is the refusal and position 5 the policy failure.
  std::vector<AttemptError> errors = {
      AttemptError::upstream(upstream), AttemptError::invalid(upstream),
      send::attempt_timed_out_error(),  send::lifetime_expired_error(),
      AttemptError::refused(3s, 0),     AttemptError::policy_failed(client::PolicyFailure::ObservationFailed)};
  for (const AttemptError& error : errors) {
    const AttemptFailure failure = attempt_failure_from(error);
    // The failure variant must list its alternatives in the same order as the error kinds;
    // reordering one without the other breaks this.
    EXPECT_EQ(failure.index(), static_cast<std::size_t>(error.kind));
    // Both routes from an attempt error to a gateway error, directly or through the failure, have
    // to agree.
    EXPECT_EQ(attempt_error_from_outcome(failure), send::to_gateway_error(error)) << error.error.debug();
  }
  EXPECT_EQ(std::get<Refused>(attempt_failure_from(errors[4])).refusal, (AttemptRefusal{3s, 0}));
  EXPECT_TRUE(std::get<PolicyFailure>(attempt_failure_from(errors[5])).observation);
  // The other policy failure must not carry the observation mark, so the two stay distinguishable
  // after conversion.
  EXPECT_FALSE(std::get<PolicyFailure>(
                   attempt_failure_from(AttemptError::policy_failed(client::PolicyFailure::CoordinatorUnavailable)))
                   .observation);
}

TEST_F(FallbackEntry, WithoutFallbackOneAttemptAndNoBreakerCheck) {
  Engine vllm({kBusy});
  EntryOptions options;
  options.breaker.trip_threshold = 1;
  options.with_log = true;
  const ChatDispatchState state = make_state({engine("vllm", vllm.server())}, options);
  // With a threshold of 1 this single recorded failure opens the circuit before the request. The
  // engine is called all the same, because the single-model path does not ask the breaker.
  state.registry->breaker->record_outcome("vllm", true, std::chrono::steady_clock::now());
  ASSERT_TRUE(state.registry->breaker->is_tracked("vllm"));

  const ChatReply reply = chat(state, ask("vllm/m1"));
  ASSERT_NE(proxy_error(reply), nullptr) << describe(reply);
  // The upstream error is returned as it is, not wrapped in a list of failures as the fallback
  // loop does.
  EXPECT_EQ(*proxy_error(reply), ProxyError{GatewayError::provider_error(503, "B")});
  EXPECT_EQ(vllm.calls(), 1u);
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["status"], "error");
  EXPECT_EQ(lines[0]["model"], "vllm/m1");
  EXPECT_EQ(lines[0]["error"], "provider error (503): B");
}

// One candidate runs through its three attempts. Those that are retried are listed with their
// attempt number, the last one without. The three failures also reach the breaker's threshold, so
// a second request is turned away.
TEST_F(FallbackEntry, EmptyFallbackRetriesWithDoublingWaitsThenTheCircuitStaysOpen) {
  Engine vllm({kBusy});
  EntryOptions options;
  options.with_log = true;  // the default breaker: three failures open the circuit
  const ChatDispatchState state = make_state({engine("vllm", vllm.server())}, options);

  const ChatReply reply = chat(state, ask("vllm/m1", {}));
  EXPECT_EQ(all_failed(reply), (std::vector<std::string>{"vllm/m1 (attempt 1): provider error (503): B",
                                                         "vllm/m1 (attempt 2): provider error (503): B",
                                                         "vllm/m1: provider error (503): B"}))
      << describe(reply);
  const auto arrivals = vllm.arrivals();
  ASSERT_EQ(arrivals.size(), 3u);
  const auto first_gap = arrivals[1] - arrivals[0];
  const auto second_gap = arrivals[2] - arrivals[1];
  // The lower bounds are the planned waits of 500 ms and then 1000 ms; the upper bounds leave room
  // for the calls and scheduling but would still expose a wait that doubled too early.
  EXPECT_GE(first_gap, 500ms);
  EXPECT_LT(first_gap, 900ms);
  EXPECT_GE(second_gap, 1000ms);
  EXPECT_LT(second_gap, 1500ms);
  // Three attempts at one candidate make a single log record.
  ASSERT_EQ(log_lines().size(), 1u);
  EXPECT_EQ(log_lines()[0]["status"], "error");

  const ChatReply open = chat(state, ask("vllm/m1", {}));
  EXPECT_EQ(all_failed(open), (std::vector<std::string>{"vllm/m1: circuit open for provider vllm"})) << describe(open);
  // The count stays at 3 and the log at one line: a candidate held back by the breaker is neither
  // called nor recorded.
  EXPECT_EQ(vllm.calls(), 3u);
  EXPECT_EQ(log_lines().size(), 1u);
}

TEST_F(FallbackEntry, ProbeAfterTheCooldownClosesTheCircuit) {
  Engine vllm({kBusy});
  EntryOptions options;
  options.breaker.trip_threshold = 1;
  // Long enough that the retry, due after 500 ms, still falls inside the cool-down, and short
  // enough for the test to wait out.
  options.breaker.cooldown = gateway::WholeSeconds{1};
  const ChatDispatchState state = make_state({engine("vllm", vllm.server())}, options);

  const ChatReply failed = chat(state, ask("vllm/m1", {}));
  // The first failure opens the circuit, so the retry is held back before the cool-down ends.
  EXPECT_EQ(all_failed(failed), (std::vector<std::string>{"vllm/m1 (attempt 1): provider error (503): B",
                                                          "vllm/m1: circuit open for provider vllm"}))
      << describe(failed);
  EXPECT_EQ(vllm.calls(), 1u);
  vllm.set_script({answer_of("m1")});
  // Goes 100 ms past the one-second cool-down, so the breaker lets the next request through as a
  // probe.
  std::this_thread::sleep_for(1100ms);
  const ChatReply answered = chat(state, ask("vllm/m1", {}));
  EXPECT_EQ(answer_json(answered)["message"]["content"], "hi") << describe(answered);
  // The successful probe removes the provider's breaker entry, so earlier failures no longer
  // count.
  EXPECT_FALSE(state.registry->breaker->is_tracked("vllm"));
}

// Three candidates: the first answers 504 and is not retried, the second names no registered
// provider, the third answers. The reply and its log record carry the third one's name, not the
// requested model's.
TEST_F(FallbackEntry, UpstreamTimeoutStatusMovesOnAndTheAnswerIsTheCandidates) {
  Engine vllm({kGatewayTimeout});
  Engine sglang({answer_of("b")});
  EntryOptions options;
  options.with_log = true;
  const ChatDispatchState state =
      make_state({engine("vllm", vllm.server()), engine("sglang", sglang.server())}, options);

  const ChatReply reply = chat(state, ask("vllm/a", {"nosuch/x", "sglang/b"}));
  const Json answer = answer_json(reply);
  ASSERT_TRUE(answer.is_object()) << describe(reply);
  EXPECT_EQ(answer["provider"], "sglang");
  EXPECT_EQ(answer["message"]["content"], "hi");
  EXPECT_EQ(vllm.calls(), 1u);
  EXPECT_EQ(sglang.calls(), 1u);
  const auto lines = log_lines();
  // The unknown provider leaves no record, so three candidates give two lines.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["status"], "error");
  EXPECT_EQ(lines[0]["model"], "vllm/a");
  EXPECT_EQ(lines[0]["provider"], "vllm");
  EXPECT_EQ(lines[1]["status"], "ok");
  EXPECT_EQ(lines[1]["model"], "sglang/b");
  EXPECT_EQ(lines[1]["provider"], "sglang");

  // Without a working candidate the reply lists one failure per candidate, in the order they were
  // tried.
  const ChatReply none = chat(state, ask("vllm/a", {"nosuch/x"}));
  EXPECT_EQ(all_failed(none), (std::vector<std::string>{"vllm/a: provider error (504): T",
                                                        "nosuch/x: unknown provider in model string: nosuch"}))
      << describe(none);
}

TEST_F(FallbackEntry, RefusalsUnderOneRequestAMinute) {
  Engine vllm({answer_of("a")});
  EntryOptions options;
  // The allowance applies to each provider separately: after vllm has used its one request, sglang
  // can still be called once.
  options.rate_limits.global_rpm = 1;

  // Each case on a fresh limiter whose vllm minute a first request used up.
  const auto limited = [&](Engine& sglang) {
    // A new state brings a new limiter, so the cases do not use up each other's minute.
    ChatDispatchState state = make_state({engine("vllm", vllm.server()), engine("sglang", sglang.server())}, options);
    const ChatReply first = chat(state, ask("vllm/a"));
    EXPECT_TRUE(std::holds_alternative<ChatJsonAnswer>(first)) << describe(first);
    return state;
  };

  {
    Engine sglang({answer_of("b")});
    const ChatDispatchState state = limited(sglang);
    // The vllm engine is shared by all the cases and has already answered the set-up request, so
    // the check compares against this count instead of zero.
    const std::size_t before = vllm.calls();
    // Both candidates belong to vllm and both are refused, so the reply is a rate limit with a
    // waiting time. The minute began with the set-up request moments ago, hence a value between 59
    // and 60 seconds.
    const ChatReply reply = chat(state, ask("vllm/a", {"vllm/b"}));
    ASSERT_NE(proxy_error(reply), nullptr) << describe(reply);
    const auto* rate_limited = std::get_if<RateLimited>(proxy_error(reply));
    ASSERT_NE(rate_limited, nullptr) << describe(reply);
    EXPECT_GT(rate_limited->retry_after, 59s);
    EXPECT_LE(rate_limited->retry_after, 60s);
    EXPECT_EQ(vllm.calls(), before);
  }
  {
    Engine sglang({kGatewayTimeout});
    const ChatDispatchState state = limited(sglang);
    // Here the refusal is followed by a real upstream failure. The reply is then the list of
    // failures, in which the refusal appears as a 429 entry.
    const ChatReply reply = chat(state, ask("vllm/a", {"sglang/b"}));
    EXPECT_EQ(all_failed(reply),
              (std::vector<std::string>{"vllm/a: provider error (429): provider attempt limit exceeded",
                                        "sglang/b: provider error (504): T"}))
        << describe(reply);
    EXPECT_EQ(sglang.calls(), 1u);
  }
  {
    // Unlike the 504 in the case before, a 503 is retried. That retry needs a second sglang
    // request within the minute and is refused, which turns the reply into a rate limit.
    Engine sglang({kBusy});
    const ChatDispatchState state = limited(sglang);
    const ChatReply reply = chat(state, ask("vllm/a", {"sglang/b"}));
    ASSERT_NE(proxy_error(reply), nullptr) << describe(reply);
    EXPECT_TRUE(std::holds_alternative<RateLimited>(*proxy_error(reply))) << describe(reply);
    EXPECT_EQ(sglang.calls(), 1u);  // its retry was refused
  }
}

// The entry's expiry check lets this request pass, so the deadline is noticed during the first
// attempt. The request then ends without trying the second candidate: neither engine is called,
// yet one record is logged.
TEST_F(FallbackEntry, DeadlineExceededEndsTheRequestAtOnce) {
  Engine vllm({answer_of("a")});
  Engine sglang({answer_of("b")});
  EntryOptions options;
  options.with_log = true;
  const ChatDispatchState state =
      make_state({engine("vllm", vllm.server()), engine("sglang", sglang.server())}, options);
  PassedDeadline lifetime;
  const ChatReply reply = chat(state, ask("vllm/a", {"sglang/b"}), "/v1/chat", &lifetime);
  ASSERT_NE(proxy_error(reply), nullptr) << describe(reply);
  EXPECT_EQ(*proxy_error(reply), ProxyError{RequestTimeout{}});
  EXPECT_EQ(vllm.calls() + sglang.calls(), 0u);
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["error"], "provider error (504): proxy logical request timed out");
}

TEST_F(FallbackEntry, EntryStepsBeforeAnyAttempt) {
  Engine vllm({answer_of("m1")});
  Engine sglang({answer_of("b")});
  // Sends a well-formed event stream that holds just the end marker, enough for the streaming
  // entry to count as started.
  Engine streamer({"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nconnection: close\r\n\r\ndata: [DONE]\n\n"});
  const ChatDispatchState state = make_state(
      {engine("vllm", vllm.server()), engine("sglang", sglang.server()), engine("streamer", streamer.server())});

  // An expired lifetime answers before anything else, for "/v1/chat" whatever the path.
  const auto past = std::chrono::steady_clock::now() - 1s;
  FakeLifetime expired(past, past);
  const ChatReply late = chat(state, ask("vllm/m1"), "/v1/messages", &expired);
  ASSERT_TRUE(std::holds_alternative<ChatLifetimeExceeded>(late)) << describe(late);
  EXPECT_EQ(std::get<ChatLifetimeExceeded>(late).path, "/v1/chat");
  // One check, asking for the ordinary deadline and not the stream deadline, since the request
  // does not stream.
  EXPECT_EQ(expired.checks, (std::vector<bool>{false}));

  // A streaming request goes to the streaming entry, with the Responses form only for "/v1/responses". Failing
  // before its stream started, it is the whole request's error, except on the native path.
  for (const char* path : {"/v1/responses", "/v1/chat/completions", "/v1/responses/", "/v1/chat"}) {
    SCOPED_TRACE(path);
    const bool native = std::string_view(path) == "/v1/chat";
    // The first model's stream starts; the second fails beforehand for lack of a provider. On
    // "/v1/chat" that failure still gives an event stream, but one without an outcome; on the
    // other paths it is a plain error.
    for (const char* model : {"streamer/x", "nosuch/x"}) {
      const auto later = std::chrono::steady_clock::now() + 1h;
      FakeLifetime lifetime(later, later + 1h);
      Json body = ask(model);
      body["stream"] = true;
      const ChatReply reply = chat(state, body, path, &lifetime);
      if (std::string_view(model) == "nosuch/x" && !native) {
        ASSERT_NE(proxy_error(reply), nullptr) << describe(reply);
      } else {
        ASSERT_TRUE(std::holds_alternative<ChatEventStream>(reply)) << describe(reply);
        // The path must match exactly: "/v1/responses/" with a trailing slash does not get the
        // Responses form.
        EXPECT_EQ(std::get<ChatEventStream>(reply).responses, std::string_view(path) == "/v1/responses");
        EXPECT_EQ(std::get<ChatEventStream>(reply).outcome.has_value(), std::string_view(model) == "streamer/x");
      }
      // `true` shows that the streaming entry asked for the stream deadline, and did so once.
      EXPECT_EQ(lifetime.checks, (std::vector<bool>{true}));
      EXPECT_EQ(lifetime.deadline(), later + 1h);  // moved to the stream deadline
    }
  }

  // A failing fallback pre-check sends nothing.
  Json body = ask("vllm/m1", {"sglang/b"});
  // The setting concerns sglang, which is only the fallback here, yet it stops the whole request
  // before the first candidate is called.
  body["provider_config"] = Json{{"x-sglang", Json{{"model", "z"}}}};
  const ChatReply refused = chat(state, body);
  ASSERT_NE(proxy_error(refused), nullptr) << describe(refused);
  EXPECT_EQ(*proxy_error(refused), ProxyError{GatewayError::provider_error(
                                       400, "x-sglang.model cannot replace a field admitted from the proxy request")});
  // Counted from the start of the test, so this also shows that the expired request above reached
  // no engine.
  EXPECT_EQ(vllm.calls() + sglang.calls(), 0u);

  // The answer of the single-model path: the native response, named after the provider that answered.
  const ChatReply answered = chat(state, ask("vllm/m1"));
  const Json answer = answer_json(answered);
  ASSERT_TRUE(answer.is_object()) << describe(answered);
  EXPECT_EQ(answer["provider"], "vllm");
  // The native answer names the upstream's "prompt_tokens" of 3 "input_tokens".
  EXPECT_EQ(answer["usage"]["input_tokens"], 3);
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::dispatch::entry_testing
