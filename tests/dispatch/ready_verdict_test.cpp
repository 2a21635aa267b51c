// The forms of admission and observation that answer without waiting must give what the awaitable forms give,
// and nothing - with nothing taken - whenever they would have to wait.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <vector>

#include "dispatch/admission.hpp"
#include "dispatch/attempt_policy.hpp"
#include "dispatch/fake_clock.hpp"
#include "dispatch/rate_limiter.hpp"
#include "runtime/runtime.hpp"

namespace corvane::dispatch {
namespace CORVANE_UNITY_ID {

using test_support::FakeClock;
using namespace std::chrono_literals;

// A limit left empty and a limit of 0 are different cases: empty puts no cap on that dimension,
// while 0 refuses even the first try, as the "refused" case of the last test shows.
RateLimitConfig limits_of(std::optional<std::uint32_t> rpm, std::optional<std::uint32_t> tpm) {
  RateLimitConfig config;
  config.global_rpm = rpm;
  config.global_tpm = tpm;
  return config;
}

// A policy that has no ready form: every try_* defers.
struct AwaitOnlyPolicy : AttemptPolicy {
  // Only admit, observe and release are overridden, so a try_* call lands on the defaults of
  // AttemptPolicy and never reaches `inner`, even when `inner` could answer at once.
  explicit AwaitOnlyPolicy(std::shared_ptr<AttemptPolicy> inner) : inner(std::move(inner)) {}
  std::shared_ptr<AttemptPolicy> inner;
  // Counts awaitable admissions, so that a test can show that a ready submission which deferred
  // did not start this form behind the caller's back.
  int admits = 0;
  boost::asio::awaitable<AttemptVerdict> admit(AttemptRequest request) override {
    ++admits;
    co_return co_await inner->admit(request);
  }
  // The coroutine keeps `d` as a reference, so the caller's descriptor must outlive the awaitable;
  // the observation is taken by value and lives in the coroutine's own frame.
  boost::asio::awaitable<PolicyResult> observe(const AttemptDescriptor& d, AttemptObservation o) override {
    co_return co_await inner->observe(d, o);
  }
  PolicyResult release(const AttemptDescriptor& d, SettlementCode code) override { return inner->release(d, code); }
};

class ReadyVerdictTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so no test goes on to dereference an
  // empty rt_.
  void SetUp() override {
    auto made = runtime::Runtime::create(1, 2);
    ASSERT_TRUE(made);
    rt_ = std::move(*made);
  }
  // Every call builds limits of its own, so two policies compared side by side never compete for a
  // slot. With the zero queue timeout an awaited admission that finds no slot comes back with a
  // refusal; nothing in the comparison loop frees a slot, so a long timeout would stall block_on.
  ConcurrencyLimits slots(std::uint64_t permits, std::chrono::milliseconds queue_timeout = 0ms) {
    return make_concurrency_limits(rt_->executor(), ConcurrencySettings{permits, queue_timeout});
  }
  std::unique_ptr<runtime::Runtime> rt_;
  // Time source shared by the limiters under comparison. No test here moves it, so differing
  // results cannot come from the two forms being called at different moments.
  FakeClock clock_;
};

// Runs two limiters of equal config through the same costs in the same order, one by try_acquire
// and one by acquire. They must be separate objects, since a grant uses up budget: on a shared
// limiter the second call would see what the first had left.
TEST_F(ReadyVerdictTest, LimiterDecidesAsTheAwaitableFormOverATableOfCases) {
  struct Case {
    const char* name;
    RateLimitConfig config;
    std::vector<std::uint32_t> costs;
  };
  // The costs are sequences, not single probes, because a decision depends on what went before.
  // With 100 tokens a minute, 60 fits, a second 60 would make 120, and the 1 after it shows what
  // the failed try left behind. With 6000, a cost of 7000 exceeds the whole budget, so the
  // following 10 and 6000 check that both forms carry on alike.
  const std::vector<Case> cases = {
      {"no limits", limits_of(std::nullopt, std::nullopt), {1, 5000000, 0}},
      {"zero requests per minute", limits_of(0, std::nullopt), {1, 2}},
      {"zero tokens per minute", limits_of(std::nullopt, 0), {1}},
      {"above the whole token budget", limits_of(std::nullopt, 6000), {7000, 10, 6000}},
      {"requests run out", limits_of(2, std::nullopt), {1, 1, 1, 1}},
      {"tokens run out", limits_of(std::nullopt, 100), {60, 60, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InMemoryRateLimiter ready(c.config, clock_.source());
    InMemoryRateLimiter awaited(c.config, clock_.source());
    const RateLimitKey key{"openai", std::nullopt};
    for (std::uint32_t cost : c.costs) {
      const std::optional<RateLimitDecision> now = ready.try_acquire(key, cost);
      const RateLimitDecision later = rt_->block_on(awaited.acquire(key, cost));
      ASSERT_TRUE(now.has_value());  // nobody holds the limiter: it never has to wait here
      EXPECT_EQ(*now, later) << "cost " << cost;
    }
    // Compares just whether bucket state exists for the key, not its contents; those are covered
    // indirectly by the decisions above.
    EXPECT_EQ(rt_->block_on(ready.buckets(key)).has_value(), rt_->block_on(awaited.buckets(key)).has_value());
  }
}

// Drives two policies, each with its own limiter and slots, through three tries per case without
// settling any. Slots therefore fill up: with two permits and no limits, tries 0 and 1 are
// admitted and try 2 defers; with one permit, deferral starts at try 1.
TEST_F(ReadyVerdictTest, AdmissionMatchesTheAwaitableFormAndDefersWhenNoSlotIsFree) {
  // The max_tokens of 10 is by itself above the 5 tokens a minute of the "over the token budget"
  // case.
  const nlohmann::json body = {{"max_tokens", 10}, {"messages", nlohmann::json::array({"hi"})}};
  struct Case {
    const char* name;
    RateLimitConfig config;
    std::uint64_t permits;
  };
  const std::vector<Case> cases = {
      {"granted", limits_of(std::nullopt, std::nullopt), 2},
      {"rate limited", limits_of(0, std::nullopt), 2},
      {"over the token budget", limits_of(std::nullopt, 5), 2},
      {"one slot", limits_of(std::nullopt, std::nullopt), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConcurrencyLimits ready_slots = slots(c.permits);
    ConcurrencyLimits awaited_slots = slots(c.permits);
    InMemoryAttemptPolicy ready(std::make_shared<InMemoryRateLimiter>(c.config, clock_.source()), ready_slots);
    InMemoryAttemptPolicy awaited(std::make_shared<InMemoryRateLimiter>(c.config, clock_.source()), awaited_slots);
    for (std::uint8_t n = 0; n < 3; ++n) {
      AttemptDescriptor descriptor;
      descriptor.provider = "openai";
      // Gives the three tries distinct ids, as the descriptor is otherwise the same and all of
      // them may be in flight together.
      descriptor.attempt_id[0] = n;
      const AttemptRequest request{descriptor, "POST", body};
      const std::optional<AttemptVerdict> now = ready.try_admit(request);
      const AttemptVerdict later = rt_->block_on(awaited.admit(request));
      if (!now) {
        // Deferred: only when every slot is taken, and nothing was taken by asking.
        EXPECT_EQ(ready_slots.attempt_semaphore->available(), 0u);
        // With no slot free the two forms cannot be equal: the ready one gives no verdict, while
        // the awaited one ends its zero-length wait in a refusal. That refusal is checked by value
        // instead.
        EXPECT_EQ(later, std::unexpected(AttemptRefusal{std::nullopt, 4}));
      } else {
        EXPECT_EQ(*now, later) << "try " << int(n);
      }
      // Checked after deferrals and refusals as well as grants, so a try that took a slot or an
      // in-flight entry without being admitted would show up as a difference here.
      EXPECT_EQ(ready.in_flight(), awaited.in_flight());
      EXPECT_EQ(ready_slots.attempt_semaphore->available(), awaited_slots.attempt_semaphore->available());
    }
  }
}

// Follows one admitted try through status, usage and settlement. The in-flight count stays at 1
// until the settlement, which alone gives the slot back.
TEST_F(ReadyVerdictTest, ObservationsAnswerAtOnceExceptATooManyRequestsStatus) {
  ConcurrencyLimits limits = slots(1);
  InMemoryAttemptPolicy policy(std::make_shared<InMemoryRateLimiter>(limits_of(60, std::nullopt), clock_.source()),
                               limits);
  AttemptDescriptor descriptor;
  descriptor.provider = "openai";
  const nlohmann::json body = nlohmann::json::object();
  // Two layers are compared: the optional says that an answer came at once, and the default
  // AttemptVerdict inside it says that the answer was an admission. A refusal would fill the
  // optional too.
  ASSERT_EQ(policy.try_admit(AttemptRequest{descriptor, "POST", body}), std::optional<AttemptVerdict>(AttemptVerdict{}));
  EXPECT_EQ(policy.in_flight(), 1u);

  EXPECT_EQ(policy.try_observe(descriptor, ObservedStatus{200}), std::optional<PolicyResult>(PolicyResult{}));
  EXPECT_EQ(policy.try_observe(descriptor, ObservedStatus{429}), std::nullopt);  // the penalty is left to observe()
  // The report carries a pointer to this object, so it has to be a named value that outlives the
  // call.
  const nlohmann::json usage = {{"input_tokens", 1}};
  EXPECT_EQ(policy.try_observe_usage(descriptor, UsageReport{&usage, {1, 1, 0}}),
            std::optional<PolicyResult>(PolicyResult{}));
  EXPECT_EQ(policy.in_flight(), 1u);
  EXPECT_EQ(policy.try_observe(descriptor, ObservedSettlement{SettlementCode{}}),
            std::optional<PolicyResult>(PolicyResult{}));
  EXPECT_EQ(policy.in_flight(), 0u);
  EXPECT_EQ(limits.attempt_semaphore->available(), 1u);
}

// Takes a submission through the free functions and checks the flags on the AdmittedAttempt after
// each step: a status leaves outcome_reported() false, a usage report sets it, and a settlement
// sets settled().
TEST_F(ReadyVerdictTest, SubmissionReportsAndSettlementKeepTheAwaitableFormsFlags) {
  auto base = attempt_policy_handle_new(std::make_shared<InMemoryRateLimiter>(RateLimitConfig{}, clock_.source()),
                                        slots(1), std::nullopt, clock_.source());
  gateway::ReplayScope scope;
  scope.provider = "openai";
  scope.model = "m";
  const nlohmann::json body = nlohmann::json::object();
  auto outcome = policy_try_submit_attempt(base, scope, "label", "https://h.example/v1/x?k=1", body, 3);
  ASSERT_TRUE(outcome);
  auto* attempt = std::get_if<std::shared_ptr<AdmittedAttempt>>(&*outcome);
  ASSERT_TRUE(attempt != nullptr && *attempt);
  // The query string is cut from the endpoint, so "?k=1" does not end up in the descriptor.
  EXPECT_EQ((*attempt)->descriptor().endpoint, "https://h.example/v1/x");
  EXPECT_EQ((*attempt)->descriptor().client_tag, 3);
  // The only slot is taken: a second ready submission defers.
  EXPECT_FALSE(policy_try_submit_attempt(base, scope, "label", "https://h.example/", body, 3));

  EXPECT_EQ(policy_try_observe_status(**attempt, 200), std::optional<PolicyResult>(PolicyResult{}));
  const nlohmann::json usage = {{"input_tokens", 1}};
  EXPECT_FALSE((*attempt)->outcome_reported());
  EXPECT_TRUE(policy_try_report_outcome(**attempt, UsageReport{&usage, {1, 1, 0}}));
  EXPECT_TRUE((*attempt)->outcome_reported());
  EXPECT_EQ(policy_outcome_pending(**attempt, 0), 0);
  EXPECT_EQ(policy_try_report_settlement(**attempt, SettlementCode{}), std::optional<PolicyResult>(PolicyResult{}));
  EXPECT_TRUE((*attempt)->settled());
  // Settled once: the slot is free again and a second settlement is accepted without reaching the policy.
  EXPECT_EQ(policy_try_report_settlement(**attempt, SettlementCode{}), std::optional<PolicyResult>(PolicyResult{}));
  // `outcome` still holds the first attempt at this point, so the slot can only have come back
  // through the settlement, not through the attempt's destruction.
  EXPECT_TRUE(policy_try_submit_attempt(base, scope, "label", "https://h.example/", body, 3));
}

TEST_F(ReadyVerdictTest, APolicyWithoutReadyFormsDefersAndAPassedDeadlineAnswersAtOnce) {
  auto base = attempt_policy_handle_new(std::make_shared<InMemoryRateLimiter>(RateLimitConfig{}, clock_.source()),
                                        slots(1), std::nullopt, clock_.source());
  auto await_only = std::make_shared<AwaitOnlyPolicy>(base.policy);
  // Pairs the wrapper with the state of `base`. The policy inside has a free slot and could admit,
  // so the deferral below is due to the wrapper alone.
  const AttemptPolicyHandle handle{await_only, base.state};
  gateway::ReplayScope scope;
  scope.provider = "openai";
  const nlohmann::json body = nlohmann::json::object();
  EXPECT_FALSE(policy_try_submit_attempt(handle, scope, "", "https://h/", body, 0));
  EXPECT_EQ(await_only->admits, 0);

  // The deadline equals the current time of the fake clock, which already counts as passed. The
  // result is a filled optional holding DeadlinePassed: a final answer, unlike the empty one that
  // asks the caller to use the awaitable form.
  auto expired = attempt_policy_handle_new(std::make_shared<InMemoryRateLimiter>(RateLimitConfig{}, clock_.source()),
                                           slots(1), clock_.now(), clock_.source());
  auto outcome = policy_try_submit_attempt(expired, scope, "", "https://h/", body, 0);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(std::holds_alternative<DeadlinePassed>(*outcome));
}

// Counts what reaches the policy: a try that was never admitted must never be released.
struct CountingPolicy : AttemptPolicy {
  CountingPolicy(std::shared_ptr<AttemptPolicy> inner, bool ready) : inner(std::move(inner)), ready(ready) {}
  std::shared_ptr<AttemptPolicy> inner;
  bool ready;
  int releases = 0;
  boost::asio::awaitable<AttemptVerdict> admit(AttemptRequest request) override {
    co_return co_await inner->admit(request);
  }
  std::optional<AttemptVerdict> try_admit(AttemptRequest request) override {
    // Defers before `inner` is touched, so no slot or budget is taken for which a release would be
    // owed.
    if (!ready) return std::nullopt;
    return inner->try_admit(request);
  }
  boost::asio::awaitable<PolicyResult> observe(const AttemptDescriptor& d, AttemptObservation o) override {
    co_return co_await inner->observe(d, o);
  }
  PolicyResult release(const AttemptDescriptor& d, SettlementCode code) override {
    ++releases;
    return inner->release(d, code);
  }
};

// Covers the three results of a ready submission and counts the releases that follow. For the
// admitted case it also compares the whole descriptor with one made by the awaitable form.
TEST_F(ReadyVerdictTest, ReadySubmissionDescribesTheTryAsTheAwaitableFormAndReleasesOnlyAnAdmittedOne) {
  gateway::ReplayScope scope;
  scope.provider = "openai";
  scope.model = "gpt-x";
  scope.wire = model::WireFormat::anthropic_messages;
  scope.account = "sha256:" + std::string(64, 'a');
  const nlohmann::json body = nlohmann::json::object();
  // The upper-case host, the default port and the query are each there to be normalised away: the
  // endpoint expected below has "h.example", no ":443" and no "?key=".
  const std::string url = "https://H.example:443/v1/chat/completions?key=secret";
  struct Case {
    const char* name;
    std::optional<std::uint32_t> rpm;
    bool ready;
    int outcome_index;  // 0 admitted, 1 refused; deferred when `ready` is false
    int releases;       // after the outcome is dropped
  };
  const std::vector<Case> cases = {
      {"admitted", std::nullopt, true, 0, 1},
      {"refused", 0, true, 1, 0},
      {"deferred", std::nullopt, false, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto base = attempt_policy_handle_new(std::make_shared<InMemoryRateLimiter>(limits_of(c.rpm, std::nullopt),
                                                                                clock_.source()),
                                          slots(1), std::nullopt, clock_.source());
    auto counting = std::make_shared<CountingPolicy>(base.policy, c.ready);
    const AttemptPolicyHandle handle{counting, base.state};
    {
      // The outcome lives in this inner block so that its end destroys it. Releases are counted
      // once before that and once after, which ties the release to dropping an admitted attempt
      // that was never settled.
      auto outcome = policy_try_submit_attempt(handle, scope, "caller", url, body, 4);
      if (c.outcome_index < 0) {
        EXPECT_FALSE(outcome);
      } else {
        ASSERT_TRUE(outcome);
        ASSERT_EQ(static_cast<int>(outcome->index()), c.outcome_index);
      }
      if (c.outcome_index == 0) {
        const AttemptDescriptor& ready = std::get<0>(*outcome)->descriptor();
        // The awaitable form, on a handle of its own, describes the same try but for its fresh id.
        auto limiter = std::make_shared<InMemoryRateLimiter>(RateLimitConfig{}, clock_.source());
        // A separate handle is needed because the one slot of `handle` is still held by the ready
        // attempt. It also keeps the awaited attempt's own release out of the count in `counting`.
        auto other = attempt_policy_handle_new(limiter, slots(1), std::nullopt, clock_.source());
        auto awaited = rt_->block_on(policy_submit_attempt(other, scope, "caller", url, body, 4));
        ASSERT_EQ(awaited.index(), 0u);
        // A copy, not a reference, since its id is overwritten below. The ids are first shown to
        // differ and then made equal, so that the comparison covers all other fields.
        AttemptDescriptor expected = std::get<0>(awaited)->descriptor();
        EXPECT_NE(expected.attempt_id, ready.attempt_id);
        expected.attempt_id = ready.attempt_id;
        EXPECT_EQ(ready, expected);
        EXPECT_EQ(ready.endpoint, "https://h.example/v1/chat/completions");
        EXPECT_EQ(ready.account, scope.account);
        EXPECT_EQ(ready.wire, static_cast<std::uint8_t>(model::WireFormat::anthropic_messages));
      }
      EXPECT_EQ(counting->releases, 0);
    }
    EXPECT_EQ(counting->releases, c.releases);
  }
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::dispatch
