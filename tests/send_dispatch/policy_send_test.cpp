// The send with an attempt policy: admission races, reports and settlements by path, and the bookkeeping helpers.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "dispatch/admission.hpp"
#include "dispatch/send/attempt_bookkeeping.hpp"
#include "dispatch/send/dispatch_policy.hpp"
#include "runtime/stop_signal.hpp"

#include <boost/asio/detached.hpp>
#include "gateway/breaker.hpp"
#include "send_dispatch/fake_policy.hpp"
#include "send_dispatch/send_fixture.hpp"

namespace corvane::client::testing {

using gateway::BreakerOpen;
using gateway::BreakerSettings;
using gateway::gateway_error_from_http;
using gateway::GatewayError;
using gateway::make_circuit_breaker;
using gateway::ReplayScope;
using gateway::TransportError;
using gateway::TransportErrorKind;
using gateway::UpstreamRequest;
using gateway::WholeSeconds;

namespace CORVANE_UNITY_ID {

using namespace std::chrono_literals;
using Events = std::vector<std::string>;

class PolicySend : public SendFixture {
 protected:
  // The policy below is built from this pointer, so the script has to be declared first. The tests
  // change the script's fields between sends and the policy sees the change, because both point to
  // the same object.
  std::shared_ptr<PolicyScript> script = std::make_shared<PolicyScript>();
  FakePolicy policy{script};
  ReplayScope target = scope();
};

// The policy must be told which provider and model it admits. Without a target the call is invalid
// before the policy hears of it, so both its log and the server's request list stay empty.
TEST_F(PolicySend, MissingTargetWithPolicySendsNothing) {
  TestServer server(scripted({simple_response(200, "{}")}));
  auto result = send(upstream(), request_to(server), &policy, nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AttemptError::invalid(GatewayError::stream("missing prepared dispatch target")));
  EXPECT_TRUE(script->events().empty());
  EXPECT_EQ(server.requests().size(), 0u);
}

// The wait for the policy ends at the policy's own timeout or at the attempt's, whichever comes
// first. Silence counts as a refusal, which the client sees as a 503.
TEST_F(PolicySend, PolicyThatNeverAnswersIsRefusedAtTheEarlierLimit) {
  TestServer server(scripted({simple_response(200, "{}")}));
  script->verdict = PolicyScript::Verdict::Hang;
  struct Case {
    Nanos policy_timeout;
    Nanos attempt_timeout;
  };
  // In the first case the attempt limit of 300 ms is the earlier one, in the second the policy
  // timeout is. A send that looked at just one of them would wait 10 s or half an hour in the
  // other case.
  for (const Case c : {Case{10s, 300ms}, Case{300ms, 1800s}}) {
    auto uc = upstream();
    uc.attempt_policy_timeout = c.policy_timeout;
    uc.unary_attempt_timeout = c.attempt_timeout;
    const auto start = std::chrono::steady_clock::now();
    auto result = send(uc, request_to(server), &policy, &target);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), AttemptError::refused(std::nullopt, 4));
    EXPECT_EQ(to_gateway_error(result.error()),
              GatewayError::provider_error(503, "attempt policy coordinator unavailable"));
    // The lower bound leaves 50 ms of slack for timers. The upper bound stays below the longer
    // limit of 10 s, so passing it proves that the earlier limit fired.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 8s);
  }
  // The same silence after the logical deadline has passed is the deadline's error.
  script->deadline_reached = true;
  // The policy still hangs, so the wait ends by timeout as before. With the deadline flag set, the
  // same timeout has to be reported as the expired lifetime and not as a refusal.
  auto uc = upstream();
  uc.attempt_policy_timeout = 200ms;
  auto result = send(uc, request_to(server), &policy, &target);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), lifetime_expired_error());
  EXPECT_EQ(server.requests().size(), 0u);
}

// Three ways to end before any byte is sent: a refusal, a deadline reported by the policy and a
// deadline that passes while the policy is admitting. The request count at the end covers all of
// them.
TEST_F(PolicySend, VerdictsThatEndTheCallBeforeSending) {
  TestServer server(scripted({simple_response(200, "{}")}));
  {
    script->verdict = PolicyScript::Verdict::Refuse;
    // The delay of 3 s and the code must reach the caller unchanged.
    script->refusal = AttemptRefused{std::chrono::seconds(3), 0};
    auto result = send(upstream(), request_to(server), &policy, &target);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), AttemptError::refused(std::chrono::seconds(3), 0));
  }
  {
    script->verdict = PolicyScript::Verdict::DeadlinePassed;
    auto result = send(upstream(), request_to(server), &policy, &target);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, AttemptError::Kind::LifetimeExpired);
    EXPECT_EQ(result.error().error, GatewayError::provider_error(504, "proxy logical request timed out"));
  }
  {
    script->verdict = PolicyScript::Verdict::Admit;
    // Here the policy did admit the try, so there is an admission to give back. The send has to
    // look at the deadline again after the verdict and drop the admission, which the final
    // "release" shows.
    script->deadline_after_admit = true;
    auto result = send(upstream(), request_to(server), &policy, &target);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), lifetime_expired_error());
    EXPECT_EQ(script->events().back(), "release");
  }
  EXPECT_EQ(server.requests().size(), 0u);
}

// Each try is submitted, observed and settled on its own, in that order. The first settlement
// carries usage code 0 because its body had usage to report; the second has plain text and gets 2,
// the code for a failed try without usage.
TEST_F(PolicySend, ReportsBySendPath) {
  TestServer server(scripted({simple_response(503, R"({"usage":{"prompt_tokens":3,"completion_tokens":4}})"),
                              simple_response(400, "plain text")}));
  // Try 0: 503 with usage, retried. Try 1: final 400 without JSON.
  auto result = send(upstream(), request_to(server), &policy, &target, AttemptKind::Streaming);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AttemptError::upstream(GatewayError::provider_error(400, "plain text")));
  EXPECT_EQ(script->events(), (Events{"submit openai/m true", "status 503", "usage", "settle 1/0/503",
                                      "submit openai/m true", "status 400", "settle 1/2/400"}));
  ASSERT_EQ(script->usage_reports.size(), 1u);
  // The report is not the raw upstream object. With no cached tokens the uncached input equals the
  // prompt, 3, and a price from the catalog has been added.
  const auto& usage = script->usage_reports[0];
  EXPECT_EQ(usage["prompt_tokens"], 3);
  EXPECT_EQ(usage["uncached_input_tokens"], 3);
  EXPECT_TRUE(usage.contains("cost_usd"));
  EXPECT_EQ(usage["cost_source"], "catalog");
}

TEST_F(PolicySend, TransportErrorsSettleWithoutStatus) {
  // An empty script entry closes the connection without an answer, so the client sees a transport
  // error and has no status to report.
  TestServer server(scripted({""}));
  auto uc = upstream();
  // One retry makes two tries, and each must have its own submission and settlement. The status
  // field stays 0 because no answer came.
  uc.max_retries = 1;
  auto result = send(uc, request_to(server), &policy, &target);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, AttemptError::Kind::Upstream);
  EXPECT_EQ(result.error().error.kind, GatewayError::Kind::Http);
  EXPECT_EQ(script->events(),
            (Events{"submit openai/m false", "settle 2/2/0", "submit openai/m false", "settle 2/2/0"}));
}

// On success the send stops after the status. Although the body holds usage, neither a report nor
// a settlement is made here: both are left to the caller, who now owns the admission.
TEST_F(PolicySend, SuccessHandsTheUnsettledAdmissionToTheCaller) {
  TestServer server(scripted({simple_response(200, R"({"usage":{"prompt_tokens":1}})")}));
  auto result = send(upstream(), request_to(server), &policy, &target);
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->admission);
  EXPECT_EQ(script->events(), (Events{"submit openai/m false", "status 200"}));
  // If the caller does nothing, dropping the admission still returns the try to the policy.
  result->admission.reset();
  EXPECT_EQ(script->events().back(), "release");
}

TEST_F(PolicySend, StatusObservationThatFailsOrHangsEndsTheCall) {
  TestServer server(scripted({simple_response(200, "{}")}));
  // The upstream answered 200, but an answer the policy could not take note of must not be handed
  // out. The call fails with the policy's own error and the admission is released.
  script->status_result = std::unexpected(PolicyFailure::ObservationFailed);
  auto failed = send(upstream(), request_to(server), &policy, &target);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), AttemptError::policy_failed(PolicyFailure::ObservationFailed));
  EXPECT_EQ(script->events().back(), "release");

  // The failure is cleared first, so that the second half tests the hang alone. Running into the
  // 200 ms timeout is reported as an unavailable coordinator.
  script->status_result = {};
  script->hang_status = true;
  auto uc = upstream();
  uc.attempt_policy_timeout = 200ms;
  auto hung = send(uc, request_to(server), &policy, &target);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error(), AttemptError::policy_failed(PolicyFailure::CoordinatorUnavailable));
  EXPECT_EQ(script->events().back(), "release");
}

// The 503 would normally be retried and the second answer would be a 200. As the first try could
// not be settled, going on would leave the policy's books open, so the send stops after one
// request.
TEST_F(PolicySend, SettlementThatHangsIsAPolicyFailureNotARetry) {
  TestServer server(scripted({simple_response(503, "busy"), simple_response(200, "{}")}));
  script->hang_settlement = true;
  auto uc = upstream();
  uc.attempt_policy_timeout = 200ms;
  auto result = send(uc, request_to(server), &policy, &target);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AttemptError::policy_failed(PolicyFailure::CoordinatorUnavailable));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(script->events().back(), "release");  // the unsettled try still reaches the policy
}

TEST_F(PolicySend, WithDispatchPolicy) {
  TestServer server(scripted({simple_response(200, "{}")}));
  // One slot and a wait of 100 ms: a second request finds the slot taken, waits briefly and is
  // refused.
  auto limits = dispatch::make_concurrency_limits(ctx_.get_executor(), dispatch::ConcurrencySettings{1, 100ms});
  auto limiter = std::make_shared<dispatch::InMemoryRateLimiter>(dispatch::RateLimitConfig{});
  DispatchPolicyContext context(dispatch::attempt_policy_handle_new(limiter, limits, std::nullopt));
  // The result is kept in a variable on purpose. Its admission holds the slot, and dropping the
  // result early would let the next send through.
  auto first = send(upstream(), request_to(server), &context, &target);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->admission);
  // The one slot is held by the admission handed over; a second request is refused until it is dropped.
  auto blocked = send(upstream(), request_to(server), &context, &target);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), AttemptError::refused(std::nullopt, 4));
  // Giving up the admission frees the slot, so the third send has to succeed without any other
  // change.
  first->admission.reset();
  auto again = send(upstream(), request_to(server), &context, &target);
  EXPECT_TRUE(again);
}

// Bookkeeping helpers.

class Bookkeeping : public SendFixture {
 protected:
  // The admission below is used directly, without a policy or a send, so the helpers can be tested
  // on their own.
  std::shared_ptr<PolicyScript> script = std::make_shared<PolicyScript>();
  FakeAdmission admission{script};
  ReplayScope target = scope();

  // Runs settle_attempt on the fixture's admission. The default deadline is the largest time there
  // is, so unless a test sets another one, the policy timeout is the limit that counts.
  BookkeepingResult settle(std::uint8_t kind, std::uint16_t status, Nanos policy_timeout = 10s,
                           SteadyTime deadline = SteadyTime::max()) {
    return run(settle_attempt(policy_timeout, deadline, &admission, kind, status));
  }
  // The admission is passed in rather than taken from the fixture, so that a test can pass null.
  BookkeepingResult report(const nlohmann::json& answer, AttemptAdmission* a) {
    return run(report_attempt_outcome(10s, SteadyTime::max(), target, answer, a));
  }
};

// The second call succeeds but leaves no line in the log. Callers may therefore settle on several
// exit paths without checking first.
TEST_F(Bookkeeping, SettlementHappensOnce) {
  ASSERT_TRUE(settle(1, 503));
  ASSERT_TRUE(settle(0, 0));
  EXPECT_EQ(script->events(), (Events{"settle 1/2/503"}));
}

TEST_F(Bookkeeping, TimedOutSettlementLeavesTheTryUnsettled) {
  script->hang_settlement = true;
  // The deadline 100 ms away must win over the policy timeout of 10 s.
  auto first = settle(2, 0, 10s, std::chrono::steady_clock::now() + 100ms);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), AttemptError::policy_failed(PolicyFailure::CoordinatorUnavailable));
  script->hang_settlement = false;
  // The abandoned settlement was logged but not accepted, so this one reaches the policy again.
  // Kind 0 is a completed try, hence usage code 1 where the failed kind 2 got code 2.
  ASSERT_TRUE(settle(0, 0));
  EXPECT_EQ(script->events(), (Events{"settle 2/2/0", "settle 0/1/0"}));
}

// Without the report, kind 1 would settle with usage code 2, as in SettlementHappensOnce.
// Reporting has to come first, because the code is read when the settlement is made.
TEST_F(Bookkeeping, UsageReportSetsUsageCodeZero) {
  ASSERT_TRUE(report(nlohmann::json{{"usage", {{"prompt_tokens", 2}}}}, &admission));
  ASSERT_TRUE(settle(1, 500));
  EXPECT_EQ(script->events(), (Events{"usage", "settle 1/0/500"}));
}

// The helper's result has two layers: the outer one says whether the policy answered in time, the
// inner one is the policy's answer.
TEST_F(Bookkeeping, PolicyDeadlineAlreadyPast) {
  const auto past = std::chrono::steady_clock::now() - 1s;
  // Work that finishes without waiting is accepted even though the deadline lies in the past.
  auto quick = run(
      with_policy_deadline(10s, past, []() -> boost::asio::awaitable<PolicyResult> { co_return PolicyResult{}; }()));
  ASSERT_TRUE(quick);
  EXPECT_TRUE(*quick);
  const auto start = std::chrono::steady_clock::now();
  // Work that does wait is given up at once. The bound of 5 s is half the policy timeout, so it
  // shows that the past deadline was used.
  auto slow = run(with_policy_deadline(10s, past, []() -> boost::asio::awaitable<PolicyResult> {
    co_await forever();
    co_return PolicyResult{};
  }()));
  EXPECT_FALSE(slow);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The largest possible duration cannot be added to the current time. The helper then gives up,
  // even for work that would be ready at once.
  auto unrepresentable = run(with_policy_deadline(
      Nanos::max(), SteadyTime::max(), []() -> boost::asio::awaitable<PolicyResult> { co_return PolicyResult{}; }()));
  EXPECT_FALSE(unrepresentable);
}

// The wire format decides which member is read: "usage" for chat, "usageMetadata" for Gemini. The
// member must also be an object; null, a number or a string counts as no usage and is not an
// error.
TEST_F(Bookkeeping, WhichAnswersReportUsage) {
  using nlohmann::json;
  struct Case {
    const char* name;
    model::WireFormat wire;
    json answer;
    bool reported;
  };
  const Case cases[] = {
      {"chat usage",
       model::WireFormat::openai_chat,
       {{"usage", {{"prompt_tokens", 5}, {"completion_tokens", 1}}}},
       true},
      {"gemini usageMetadata",
       model::WireFormat::google_generate_content,
       {{"usageMetadata", {{"promptTokenCount", 50}, {"cachedContentTokenCount", 30}}}},
       true},
      {"gemini with usage only",
       model::WireFormat::google_generate_content,
       {{"usage", {{"prompt_tokens", 5}}}},
       false},
      {"usage null", model::WireFormat::openai_chat, {{"usage", nullptr}}, false},
      {"usage number", model::WireFormat::openai_chat, {{"usage", 3}}, false},
      {"usage string", model::WireFormat::openai_chat, {{"usage", "3"}}, false},
      {"no usage", model::WireFormat::openai_chat, {{"id", "x"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script->usage_reports.clear();
    target.wire = c.wire;
    // Reporting works out prices and token splits for the policy. The answer goes on to the
    // client, so it must come out of the call unchanged.
    const json before = c.answer;
    ASSERT_TRUE(report(c.answer, &admission));
    EXPECT_EQ(c.answer, before);
    EXPECT_EQ(script->usage_reports.size(), c.reported ? 1u : 0u);
  }
  // The last case reports nothing, so the list is empty here and at(0) below is certain to be the
  // Gemini report.
  ASSERT_EQ(script->usage_reports.size(), 0u);
  target.wire = model::WireFormat::google_generate_content;
  ASSERT_TRUE(report(cases[1].answer, &admission));
  const auto& gemini = script->usage_reports.at(0);
  // The Gemini names are mapped to the common ones. Of 50 prompt tokens 30 came from the cache,
  // which leaves 50 - 30 = 20 uncached.
  EXPECT_EQ(gemini["prompt_tokens"], 50);
  EXPECT_EQ(gemini["cache_read_tokens"], 30);
  EXPECT_EQ(gemini["uncached_input_tokens"], 20);
  EXPECT_EQ(gemini["cost_source"], "catalog");
  // Without an admission nothing is reported.
  script->usage_reports.clear();
  ASSERT_TRUE(report(cases[0].answer, nullptr));
  EXPECT_TRUE(script->usage_reports.empty());
}

// The in-memory policy does not read usage: it is told of the same answers, and its settlement codes come out as
// if the usage had been priced.
TEST_F(Bookkeeping, InMemoryPolicyHearsOfTheSameUsageWithoutPricingIt) {
  using nlohmann::json;
  // Four slots for six cases, with no time to wait for a free one. A round that forgot to release
  // would make the fifth submission fail.
  auto limits = dispatch::make_concurrency_limits(ctx_.get_executor(), dispatch::ConcurrencySettings{4, 0ms});
  auto handle = dispatch::attempt_policy_handle_new(
      std::make_shared<dispatch::InMemoryRateLimiter>(dispatch::RateLimitConfig{}), limits, std::nullopt);
  EXPECT_FALSE(handle.policy->reads_usage());
  DispatchPolicyContext context(handle);
  struct Case {
    const char* name;
    model::WireFormat wire;
    json answer;
    std::uint8_t pending;  // 0 once usage was reported
  };
  const Case cases[] = {
      {"chat usage", model::WireFormat::openai_chat, {{"usage", {{"prompt_tokens", 5}}}}, 0},
      {"empty usage", model::WireFormat::openai_chat, {{"usage", json::object()}}, 0},
      {"gemini usageMetadata", model::WireFormat::google_generate_content, {{"usageMetadata", json::object()}}, 0},
      {"gemini with usage only", model::WireFormat::google_generate_content, {{"usage", json::object()}}, 1},
      {"usage null", model::WireFormat::openai_chat, {{"usage", nullptr}}, 1},
      {"no usage", model::WireFormat::openai_chat, {{"id", "x"}}, 1},
  };
  const json body = json::object();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    target.wire = c.wire;
    const AttemptSubmission submission{target, "m", "http://127.0.0.1/v1", body, AttemptKind::Unary};
    // The form that does not wait must give a verdict here, since the in-memory policy can decide
    // at once and a slot is free.
    auto verdict = context.try_submit_attempt(submission);
    ASSERT_TRUE(verdict);
    auto* admitted = std::get_if<AdmissionRef>(&*verdict);
    ASSERT_NE(admitted, nullptr);
    const AdmissionRef ref = *admitted;
    EXPECT_FALSE(ref->reads_usage());
    const json before = c.answer;
    ASSERT_TRUE(report(c.answer, ref.get()));
    EXPECT_EQ(c.answer, before);
    // Asking as a completed try makes the difference visible: 0 if the report was taken, 1 if not.
    EXPECT_EQ(ref->outcome_pending(true), c.pending);
    ref->release_once();
  }
  // All four slots are back, so releasing by hand worked in every round.
  EXPECT_EQ(limits.attempt_semaphore->available(), 4u);
}

TEST_F(Bookkeeping, BodyOverBudgetOrNotJsonReportsNothing) {
  // 200 nested arrays are well-formed JSON but too deep for the parser's budget. Like the empty
  // body and the plain text, this must count as "nothing to report" and not fail the attempt.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  for (const std::string& body : {std::string(), std::string("not json"), deep}) {
    ASSERT_TRUE(run(report_attempt_outcome_from_body(10s, SteadyTime::max(), target, body, &admission)));
  }
  EXPECT_TRUE(script->events().empty());
  ASSERT_TRUE(run(report_attempt_outcome_from_body(10s, SteadyTime::max(), target,
                                                   R"({"usage":{"prompt_tokens":1,"cost":0.5}})", &admission)));
  ASSERT_EQ(script->usage_reports.size(), 1u);
  // A cost given by the provider is taken over as it is, and the source says so. Compare the
  // catalog price used when the answer has no cost.
  EXPECT_EQ(script->usage_reports[0]["cost_usd"], 0.5);
  EXPECT_EQ(script->usage_reports[0]["cost_source"], "provider");
}

// The relay's forms, which also end when the stream's consumer goes away.

class StoppableBookkeeping : public SendFixture {
 protected:
  std::shared_ptr<PolicyScript> script = std::make_shared<PolicyScript>();
  // Held by a shared pointer because the stoppable helpers take part in its ownership; the tests
  // check when the last owner lets go.
  std::shared_ptr<FakeAdmission> admission = std::make_shared<FakeAdmission>(script);
  runtime::StopSignal stop{ctx_.get_executor()};

  // The result has three shapes: a PolicyResult when the report finished, an empty optional when
  // time ran out, and ReportStopped when the stop signal came first.
  StoppableReport settle(Settlement s, Nanos policy_timeout = 10s) {
    return run(settle_attempt_unless_stopped(policy_timeout, SteadyTime::max(), admission, s, stop));
  }
};

TEST_F(StoppableBookkeeping, AReportThatFinishesFirstIsReported) {
  EXPECT_EQ(settle(Settlement{4, 2, 0}), StoppableReport(std::optional<PolicyResult>(PolicyResult{})));
  EXPECT_EQ(script->events(), (Events{"settle 4/2/0"}));
  // Settled once: the second settlement is accepted without reaching the policy.
  EXPECT_EQ(settle(Settlement{0, 1, 0}), StoppableReport(std::optional<PolicyResult>(PolicyResult{})));
  EXPECT_EQ(script->events(), (Events{"settle 4/2/0"}));

  // The report points to this object and does not own it, so it has to live until run() returns.
  // This helper passes the usage on unchanged; prices are not its concern.
  nlohmann::json usage = {{"prompt_tokens", 3}};
  auto reported = run(report_usage_unless_stopped(10s, SteadyTime::max(), admission, UsageReport{&usage}, stop));
  EXPECT_EQ(reported, StoppableReport(std::optional<PolicyResult>(PolicyResult{})));
  ASSERT_EQ(script->usage_reports.size(), 1u);
  EXPECT_EQ(script->usage_reports[0], usage);
}

// A failure of the policy is a finished report with an error inside, while a timeout is an empty
// optional. Callers can tell the two apart.
TEST_F(StoppableBookkeeping, APolicyFailureAndATimeOutAreReportedToo) {
  script->settlement_result = std::unexpected(PolicyFailure::ObservationFailed);
  EXPECT_EQ(settle(Settlement{4, 2, 0}),
            StoppableReport(std::optional<PolicyResult>(std::unexpected(PolicyFailure::ObservationFailed))));
  script->settlement_result = PolicyResult{};
  // The failed settlement left the try open, so this second one really reaches the policy and
  // hangs there. Had it been closed, the call would succeed at once and the timeout would not be
  // tested.
  script->hang_settlement = true;
  EXPECT_EQ(settle(Settlement{4, 2, 0}, 100ms), StoppableReport(std::optional<PolicyResult>()));
}

TEST_F(StoppableBookkeeping, TheStopSignalEndsAWaitingReportAndLeavesTheAdmissionUnsettled) {
  script->hang_settlement = true;
  // Triggers the stop from a second coroutine on the same context, after the settlement has
  // started to wait.
  auto stopping = [this]() -> boost::asio::awaitable<void> {
    co_await runtime::sleep_for(50ms);
    stop.trigger();
  };
  boost::asio::co_spawn(ctx_, stopping(), boost::asio::detached);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(settle(Settlement{4, 2, 0}), StoppableReport(ReportStopped{}));
  // Well below the policy timeout of 10 s, so it was the stop that ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  // Nothing was settled: dropping the admission still releases the try.
  admission.reset();
  EXPECT_EQ(script->events(), (Events{"settle 4/2/0", "release"}));

  script->hang_usage = true;
  // A fresh admission is needed since the first one is gone. The stop signal is still set, so this
  // report starts with the stop already given.
  auto other = std::make_shared<FakeAdmission>(script);
  nlohmann::json usage = {{"prompt_tokens", 3}};
  EXPECT_EQ(run(report_usage_unless_stopped(10s, SteadyTime::max(), other, UsageReport{&usage}, stop)),
            StoppableReport(ReportStopped{}));
  EXPECT_EQ(other->outcome_pending(false), 2);  // the usage report never counted
}

// A policy that takes its reports without waiting (the in-memory one) is told at once: before the stop, with the
// result the race gives; after it, either the stop or the report wins, and a stopped report leaves no trace.
TEST_F(StoppableBookkeeping, ReportsAPolicyTakesAtOnceEndAsTheRaceWould) {
  // With a single slot and no waiting time, each round can be admitted only if the one before gave
  // its slot back.
  auto limits = dispatch::make_concurrency_limits(ctx_.get_executor(), dispatch::ConcurrencySettings{1, 0ms});
  auto handle = dispatch::attempt_policy_handle_new(
      std::make_shared<dispatch::InMemoryRateLimiter>(dispatch::RateLimitConfig{}), limits, std::nullopt);
  DispatchPolicyContext context(handle);
  const nlohmann::json body = nlohmann::json::object();
  const ReplayScope target = scope();
  const AttemptSubmission submission{target, "m", "http://127.0.0.1/v1", body, AttemptKind::Streaming};
  nlohmann::json usage = {{"prompt_tokens", 3}};
  const StoppableReport accepted(std::optional<PolicyResult>(PolicyResult{}));
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "after the stop" : "before the stop");
    // After the stop either side may win, so one run proves little. The rounds give both endings a
    // chance, and the checks below hold for either.
    for (int round = 0; round < 16; ++round) {
      auto verdict = context.try_submit_attempt(submission);
      ASSERT_TRUE(verdict);
      auto* admitted = std::get_if<AdmissionRef>(&*verdict);
      ASSERT_NE(admitted, nullptr);
      const AdmissionRef ref = *admitted;
      // Each round needs its own signal, because a triggered one would carry over into the next.
      runtime::StopSignal signal(ctx_.get_executor());
      if (stopped) signal.trigger();
      const StoppableReport reported =
          run(report_usage_unless_stopped(10s, SteadyTime::max(), ref, UsageReport{&usage}, signal));
      // The usage code is read after the report: 0 if it was taken and 1 if the stop beat it. A
      // settlement built earlier would carry a stale code.
      const Settlement settlement{0, ref->outcome_pending(true), 0};
      const StoppableReport settled =
          run(settle_attempt_unless_stopped(10s, SteadyTime::max(), ref, settlement, signal));
      if (!stopped) {
        EXPECT_EQ(reported, accepted);
        EXPECT_EQ(settled, accepted);
      }
      for (const StoppableReport& r : {reported, settled}) {
        EXPECT_TRUE(r == accepted || r == StoppableReport(ReportStopped{}));
      }
      // A stopped report must not be half done: either it counts fully or the admission still says
      // that usage is missing.
      EXPECT_EQ(ref->outcome_pending(true), reported == accepted ? 0 : 1);
      // A settlement gives the slot back; an unsettled try holds it until it is released.
      EXPECT_EQ(limits.attempt_semaphore->available(), settled == accepted ? 1u : 0u);
      // After an accepted settlement this must do nothing. The count stays at 1, so the slot is
      // not given back twice; after a stopped one it is what frees the slot.
      ref->release_once();
      EXPECT_EQ(limits.attempt_semaphore->available(), 1u);
    }
  }
  // A policy time that cannot be measured abandons the report, as the race does.
  auto verdict = context.try_submit_attempt(submission);
  ASSERT_TRUE(verdict);
  const AdmissionRef ref = std::get<AdmissionRef>(*verdict);
  // A timeout of the largest duration cannot be turned into a point in time. The report is given
  // up before the policy hears of it, so the slot remains taken until the release below.
  const StoppableReport abandoned =
      run(settle_attempt_unless_stopped(Nanos::max(), SteadyTime::max(), ref, Settlement{0, 1, 0}, stop));
  EXPECT_EQ(abandoned, StoppableReport(std::optional<PolicyResult>()));
  EXPECT_EQ(limits.attempt_semaphore->available(), 0u);
  ref->release_once();
  EXPECT_EQ(limits.attempt_semaphore->available(), 1u);
}

// The admission hook forwards each record, by reference, to the admission's policy; the called-once form lets go
// of the admission.
TEST_F(StoppableBookkeeping, AdmissionHookForwardsRecords) {
  // The hook shares ownership of the admission, so it can be called after the stream's other
  // holders are gone.
  auto hook = admission_hook_new(admission);
  const std::string record = "tool call started";
  hook(record);
  hook(record);
  // The record's type is checked when it is read. A number is not a string, so the fake policy
  // logs the bare word "record".
  hook(42);
  EXPECT_EQ(script->events(), (Events{"record tool call started", "record tool call started", "record"}));
  std::weak_ptr<FakeAdmission> weak = admission;
  admission.reset();
  // The hook is now the only owner, and the admission is still alive because of it.
  ASSERT_FALSE(weak.expired());
  // Calling it as an rvalue forwards the record and then drops the admission. Its destructor logs
  // the release, so the three earlier lines become five.
  std::move(hook).call_once(record);
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(script->events().size(), 5u);  // the last record, then the release of the unsettled try
  EXPECT_EQ(script->events().back(), "release");
}

// The dispatch policy's records carry the settlement's status and see the stream records.
struct RecordingPolicy : dispatch::AttemptPolicy {
  std::vector<dispatch::SettlementCode> settlements;
  std::vector<std::string> records;
  boost::asio::awaitable<dispatch::AttemptVerdict> admit(dispatch::AttemptRequest) override {
    co_return dispatch::AttemptVerdict{};
  }
  boost::asio::awaitable<dispatch::PolicyResult> observe(const dispatch::AttemptDescriptor&,
                                                         dispatch::AttemptObservation o) override {
    // Other kinds of observation are ignored, so the list holds settlements alone.
    if (auto* s = std::get_if<dispatch::ObservedSettlement>(&o)) settlements.push_back(s->code);
    co_return dispatch::PolicyResult{};
  }
  dispatch::PolicyResult release(const dispatch::AttemptDescriptor&, dispatch::SettlementCode code) override {
    // A release is stored in the same list as an observed settlement. The size check in the test
    // below would therefore show a try that was closed twice.
    settlements.push_back(code);
    return {};
  }
  void observe_stream_record(const dispatch::AdmittedAttempt&, dispatch::StreamRecordRef record) override {
    const auto* text = record.get<std::string>();
    records.push_back(text != nullptr ? *text : "?");
  }
};

TEST_F(StoppableBookkeeping, TheDispatchPolicyReceivesTheSettlementStatusAndStreamRecords) {
  auto policy = std::make_shared<RecordingPolicy>();
  auto state = std::make_shared<dispatch::PolicyState>(std::nullopt, dispatch::steady_clock_source());
  auto attempt = std::make_shared<dispatch::AdmittedAttempt>(dispatch::AttemptDescriptor{}, policy, state);
  // DispatchAdmission adapts the dispatch layer's attempt to the interface the send code uses; the
  // test drives the adapter and looks at the policy behind it.
  auto admitted = std::make_shared<DispatchAdmission>(attempt);
  ASSERT_TRUE(run(settle_attempt(10s, SteadyTime::max(), admitted.get(), 1, 503)));
  ASSERT_EQ(policy->settlements.size(), 1u);
  // Kind 1, usage code 2 for a failed try without usage, and the status 503 in the last place. The
  // status must get through the adapter and not be lost on the way.
  EXPECT_EQ(policy->settlements[0], (dispatch::SettlementCode{1, 2, 0, 503}));
  const std::string record = "arguments";
  admission_hook_new(admitted)(record);
  EXPECT_EQ(policy->records, std::vector<std::string>{"arguments"});
}

// Breaker hook.

class NamedProvider : public providers::Provider {
 public:
  // Mutable because name() is const. The count lets the test see whether the hook asked for the
  // name at all.
  mutable int name_calls = 0;
  std::string_view name() const override {
    ++name_calls;
    return "acme";
  }
  // The remaining methods return empty values, since the breaker hook is expected to need nothing
  // but the provider's name.
  ReplayScope scope_for_model(std::string_view) const override { return {}; }
  ReplayScope scope_for_request(std::string_view, const UpstreamRequest&) const override { return {}; }
  providers::GatewayResult<UpstreamRequest> build_request(std::string_view, const nlohmann::json&) const override {
    return {};
  }
  providers::GatewayResult<UpstreamRequest> embeddings_request(std::string_view, const nlohmann::json&) const override {
    return {};
  }
  providers::GatewayResult<nlohmann::json> embeddings_response(std::string_view, nlohmann::json) const override {
    return {};
  }
  providers::GatewayResult<nlohmann::json> parse_response(std::string_view, nlohmann::json) const override {
    return {};
  }
  providers::StreamStateSeed new_stream_state(std::string_view) const override { return {}; }
  providers::GatewayResult<std::optional<std::string>> parse_stream_event(std::string_view,
                                                                          std::string_view) const override {
    return std::optional<std::string>{};
  }
};

// Failures that say the upstream is in trouble count: 500, 503, 529 and a connection error. Other
// codes such as 400, 429, 501 and 505 do not, nor do JSON and stream errors.
TEST(BreakerHook, CountsUpstreamFailuresOnly) {
  struct Case {
    const char* name;
    GatewayError error;
    bool counted;
  };
  const Case cases[] = {
      {"529", GatewayError::provider_error(529, "overloaded"), true},
      {"500", GatewayError::provider_error(500, "x"), true},
      {"503", GatewayError::provider_error(503, "x"), true},
      {"501", GatewayError::provider_error(501, "x"), false},
      {"505", GatewayError::provider_error(505, "x"), false},
      {"429", GatewayError::provider_error(429, "x"), false},
      {"400", GatewayError::provider_error(400, "x"), false},
      {"http", gateway_error_from_http(TransportError{TransportErrorKind::Connect, "refused", 7}), true},
      {"json", GatewayError::json_error(json::JsonError{}), false},
      {"stream", GatewayError::stream("upstream stream failed"), false},
  };
  NamedProvider provider;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpstreamClient uc;
    // A threshold of 1 makes a single counted failure open the breaker, so the state after one
    // call tells whether it was counted.
    uc.circuit_breaker = make_circuit_breaker(BreakerSettings{1, WholeSeconds{60}, WholeSeconds{30}});
    breaker_hook(uc, provider, &c.error);
    EXPECT_EQ(std::holds_alternative<BreakerOpen>(uc.circuit_breaker->state("acme")), c.counted);
    // A null error reports success. It must remove the provider's entry completely, also when the
    // breaker was open.
    breaker_hook(uc, provider, nullptr);
    EXPECT_FALSE(uc.circuit_breaker->is_tracked("acme"));
  }
  // A client without a breaker has nothing to record. The hook must notice this before it asks for
  // the name, which the count of 0 proves.
  UpstreamClient without;
  provider.name_calls = 0;
  breaker_hook(without, provider, &cases[0].error);
  EXPECT_EQ(provider.name_calls, 0);
}

}  // namespace
}  // namespace corvane::client::testing

namespace corvane::client::testing {
namespace CORVANE_UNITY_ID {

// A 429 is penalised, settled and released before the retry asks the policy again, so even one slot is enough.
TEST_F(PolicySend, RetryAfterA429WithTheDispatchPolicy) {
  ::setenv("CORVANE_MAX_BACKOFF_SECS", "1", 1);
  // The upstream asks for no delay, and the cap of one second set above bounds the backoff, so the
  // test stays short. The variable remains set for tests that run later in the same process.
  TestServer server(scripted({simple_response(429, "{}", "retry-after: 0\r\n"), simple_response(200, "{}")}));
  // The retry may wait 2000 ms for the single slot. If the 429 try still held it, no one else
  // would free it, and the send would end in a refusal instead of the 200.
  auto limits = dispatch::make_concurrency_limits(ctx_.get_executor(), dispatch::ConcurrencySettings{1, 2000ms});
  auto limiter = std::make_shared<dispatch::InMemoryRateLimiter>(dispatch::RateLimitConfig{});
  DispatchPolicyContext context(dispatch::attempt_policy_handle_new(limiter, limits, std::nullopt));
  auto answer = send(upstream(), request_to(server), &context, &target);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->response.status(), 200);
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace corvane::client::testing
