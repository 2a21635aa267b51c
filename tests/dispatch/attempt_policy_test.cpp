#include "dispatch/admission.hpp"
#include "dispatch/attempt_policy.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "dispatch/fake_clock.hpp"

namespace corvane::dispatch {
namespace CORVANE_UNITY_ID {

using test_support::FakeClock;

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// A limiter that answers what it is told and records penalties; it may move a clock while it "works".
struct ScriptedLimiter : RateLimiter {
  RateLimitDecision answer = RateLimitDecision::granted();
  std::optional<FakeClock> clock_to_move;
  std::vector<nanoseconds> penalties;
  std::atomic<int> acquires{0};
  boost::asio::awaitable<RateLimitDecision> acquire(RateLimitKey, std::uint32_t) override {
    ++acquires;
    if (clock_to_move) clock_to_move->advance(1h);
    co_return answer;
  }
  boost::asio::awaitable<void> penalize(RateLimitKey, nanoseconds penalty) override {
    penalties.push_back(penalty);
    co_return;
  }
};

// Delegates to a policy and counts what reaches it.
struct CountingPolicy : AttemptPolicy {
  explicit CountingPolicy(std::shared_ptr<AttemptPolicy> inner) : inner(std::move(inner)) {}
  std::shared_ptr<AttemptPolicy> inner;
  std::atomic<int> admits{0}, settles{0}, releases{0};
  std::atomic<bool> fail_observe{false};
  boost::asio::awaitable<AttemptVerdict> admit(AttemptRequest request) override {
    ++admits;
    co_return co_await inner->admit(request);
  }
  boost::asio::awaitable<PolicyResult> observe(const AttemptDescriptor& d, AttemptObservation o) override {
    if (fail_observe) co_return std::unexpected(PolicyError::ObservationFailed);
    if (std::holds_alternative<ObservedSettlement>(o)) ++settles;
    co_return co_await inner->observe(d, o);
  }
  PolicyResult release(const AttemptDescriptor& d, SettlementCode code) override {
    ++releases;
    return inner->release(d, code);
  }
};

gateway::ReplayScope scope(std::string provider, std::string model) {
  gateway::ReplayScope s;
  s.provider = std::move(provider);
  s.model = std::move(model);
  return s;
}

class AttemptPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("CORVANE_PENALTY_SECS");
    auto made = runtime::Runtime::create(2, 2);
    ASSERT_TRUE(made);
    rt_ = std::move(*made);
  }
  ConcurrencyLimits limits(std::uint64_t permits, std::chrono::milliseconds timeout) {
    return make_concurrency_limits(rt_->executor(), ConcurrencySettings{permits, timeout});
  }
  AttemptPolicyHandle counted_handle(std::shared_ptr<RateLimiter> limiter, ConcurrencyLimits l,
                                     std::optional<MonoTime> deadline = std::nullopt) {
    auto base = attempt_policy_handle_new(std::move(limiter), std::move(l), deadline, clock_.source());
    counting_ = std::make_shared<CountingPolicy>(base.policy);
    return AttemptPolicyHandle{counting_, base.state};
  }
  SubmitOutcome submit(const AttemptPolicyHandle& handle, std::string provider = "openai") {
    return rt_->block_on(policy_submit_attempt(handle, scope(provider, "gpt-x"), "label",
                                               "https://user:pw@api.example.com/v1/responses?key=1#f", body_, 7));
  }
  static std::shared_ptr<AdmittedAttempt> admitted(const SubmitOutcome& o) {
    auto* p = std::get_if<std::shared_ptr<AdmittedAttempt>>(&o);
    return p ? *p : nullptr;
  }

  std::unique_ptr<runtime::Runtime> rt_;
  FakeClock clock_;
  nlohmann::json body_ = {{"max_tokens", 10}};
  std::shared_ptr<CountingPolicy> counting_;
};

TEST(AttemptIdTest, IdsAreDistinctVersionFourUuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const AttemptId id = new_attempt_id();
    EXPECT_EQ(id[6] >> 4, 0x4);
    EXPECT_EQ(id[8] >> 6, 0x2);
    const std::string text = attempt_id_text(id);
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[14], '4');
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST_F(AttemptPolicyTest, ThirdTryIsRefusedAfterTheQueueTimeoutAndAdmittedOnceASlotFrees) {
  auto l = limits(2, 300ms);
  auto handle = counted_handle(std::make_shared<ScriptedLimiter>(), l);
  auto a = admitted(submit(handle));
  auto b = admitted(submit(handle));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->descriptor().attempt_id, b->descriptor().attempt_id);

  const auto started = std::chrono::steady_clock::now();
  auto third = submit(handle);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
  ASSERT_TRUE(std::holds_alternative<AttemptRefusal>(third));
  EXPECT_EQ(std::get<AttemptRefusal>(third), (AttemptRefusal{std::nullopt, 4}));

  // A waiting third try is admitted as soon as one of the two settles.
  auto long_wait = make_concurrency_limits(rt_->executor(), ConcurrencySettings{2, std::chrono::hours(1)});
  long_wait.attempt_semaphore = l.attempt_semaphore;
  auto waiting_handle = counted_handle(std::make_shared<ScriptedLimiter>(), long_wait);
  auto pending = boost::asio::co_spawn(
      rt_->executor(),
      policy_submit_attempt(waiting_handle, scope("openai", "m"), "", "https://h/", body_, 0),
      boost::asio::use_future);
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  EXPECT_TRUE(rt_->block_on(policy_report_settlement(a, SettlementCode{})));
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(admitted(pending.get()));
}

TEST_F(AttemptPolicyTest, ZeroQueueTimeoutRefusesAtOnceButTakesAFreePermit) {
  auto handle = counted_handle(std::make_shared<ScriptedLimiter>(), limits(1, 0ms));
  auto a = admitted(submit(handle));
  ASSERT_TRUE(a);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(std::get<AttemptRefusal>(submit(handle)).reason, 4);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(policy_release_once(*a));
  EXPECT_TRUE(admitted(submit(handle)));
}

TEST_F(AttemptPolicyTest, RateLimitRefusalsGiveThePermitBack) {
  auto l = limits(1, 0ms);
  auto limiter = std::make_shared<ScriptedLimiter>();
  auto handle = counted_handle(limiter, l);
  limiter->answer = RateLimitDecision::wait_for(1500ms);
  EXPECT_EQ(std::get<AttemptRefusal>(submit(handle)), (AttemptRefusal{1500ms, 0}));
  limiter->answer = RateLimitDecision::over_capacity();
  EXPECT_EQ(std::get<AttemptRefusal>(submit(handle)), (AttemptRefusal{std::nullopt, 0}));
  EXPECT_EQ(l.attempt_semaphore->available(), 1u);
  EXPECT_EQ(std::static_pointer_cast<InMemoryAttemptPolicy>(counting_->inner)->in_flight(), 0u);
}

// An estimate beyond the whole bucket is a provider limit without a wait (429, the fallback moves on), never the
// reason that would end a fallback request as a bad request.
TEST_F(AttemptPolicyTest, RealLimiterRefusesAnEstimateAboveTheTokenBudgetAsAProviderLimit) {
  RateLimitConfig config;
  config.global_tpm = 100;
  auto handle = counted_handle(std::make_shared<InMemoryRateLimiter>(config, clock_.source()), limits(4, 0ms));
  body_ = {{"max_tokens", 1000}};
  const auto refusal = std::get<AttemptRefusal>(submit(handle, "anthropic"));
  EXPECT_EQ(refusal, (AttemptRefusal{std::nullopt, 0}));
  EXPECT_EQ(refusal_status(refusal.reason), 429);
  EXPECT_EQ(refusal_message(refusal.reason), "provider attempt limit exceeded");
}

TEST_F(AttemptPolicyTest, DescriptorCarriesTheRedactedEndpointAndScope) {
  auto handle = counted_handle(std::make_shared<ScriptedLimiter>(), limits(2, 0ms));
  auto a = admitted(submit(handle, "xai"));
  ASSERT_TRUE(a);
  const auto& d = a->descriptor();
  EXPECT_EQ(d.endpoint, "https://api.example.com/v1/responses");
  EXPECT_EQ(d.provider, "xai");
  EXPECT_EQ(d.model, "gpt-x");
  EXPECT_EQ(d.caller_label, "label");
  EXPECT_EQ(d.client_tag, 7);
  EXPECT_EQ(d.wire, 2);
  EXPECT_EQ(d.attempt_id[6] >> 4, 4);  // version 4
  EXPECT_EQ(d.attempt_id[8] >> 6, 2);  // RFC 4122 variant
  EXPECT_EQ(attempt_id_text(d.attempt_id).size(), 36u);
}

TEST_F(AttemptPolicyTest, DeadlineCases) {
  auto l = limits(1, 0ms);
  // Passed before submission: the policy is never asked.
  auto handle = counted_handle(std::make_shared<ScriptedLimiter>(), l, clock_.now());
  EXPECT_TRUE(policy_deadline_reached(handle));
  EXPECT_TRUE(std::holds_alternative<DeadlinePassed>(submit(handle)));
  EXPECT_EQ(counting_->admits, 0);

  // Passed while admission ran: the slot it took is free again at once.
  auto limiter = std::make_shared<ScriptedLimiter>();
  limiter->clock_to_move = clock_;
  handle = counted_handle(limiter, l, clock_.now() + 1s);
  EXPECT_FALSE(policy_deadline_reached(handle));
  EXPECT_TRUE(std::holds_alternative<DeadlinePassed>(submit(handle)));
  EXPECT_EQ(counting_->releases, 1);
  EXPECT_EQ(l.attempt_semaphore->available(), 1u);

  // A refusal that comes back after the deadline is reported as the deadline.
  limiter->answer = RateLimitDecision::wait_for(1s);
  handle = counted_handle(limiter, l, clock_.now() + 1s);
  EXPECT_TRUE(std::holds_alternative<DeadlinePassed>(submit(handle)));

  // Without a deadline it is never reached.
  handle = counted_handle(limiter, l);
  clock_.advance(std::chrono::hours(1000000));
  EXPECT_FALSE(policy_deadline_reached(handle));
}

TEST_F(AttemptPolicyTest, SettlementAndReleaseReachThePolicyOnce) {
  auto l = limits(2, 0ms);
  auto handle = counted_handle(std::make_shared<ScriptedLimiter>(), l);
  auto a = admitted(submit(handle));
  ASSERT_TRUE(a);
  EXPECT_EQ(policy_outcome_pending(*a, 0), 2);
  EXPECT_EQ(policy_outcome_pending(*a, 1), 1);
  nlohmann::json usage = {{"total_tokens", 3}};
  EXPECT_TRUE(rt_->block_on(policy_report_outcome(a, UsageReport{&usage, {1, 0, 0}})));
  EXPECT_EQ(policy_outcome_pending(*a, 0), 0);

  EXPECT_TRUE(rt_->block_on(policy_report_settlement(a, SettlementCode{3, 0, 0})));
  EXPECT_TRUE(rt_->block_on(policy_report_settlement(a, SettlementCode{3, 0, 0})));
  EXPECT_TRUE(policy_release_once(*a));
  EXPECT_EQ(counting_->settles, 1);
  EXPECT_EQ(counting_->releases, 0);
  EXPECT_EQ(l.attempt_semaphore->available(), 2u);

  auto b = admitted(submit(handle));
  EXPECT_TRUE(policy_release_once(*b));
  EXPECT_TRUE(rt_->block_on(policy_report_settlement(b, SettlementCode{})));
  EXPECT_EQ(counting_->settles, 1);
  EXPECT_EQ(counting_->releases, 1);
  b.reset();  // dropping a released record releases nothing more
  EXPECT_EQ(counting_->releases, 1);
}

TEST_F(AttemptPolicyTest, FailedSettlementLeavesTheTryUnsettledAndDroppingItReleases) {
  auto l = limits(1, 0ms);
  auto handle = counted_handle(std::make_shared<ScriptedLimiter>(), l);
  auto a = admitted(submit(handle));
  counting_->fail_observe = true;
  EXPECT_EQ(rt_->block_on(policy_report_settlement(a, SettlementCode{})),
            PolicyResult(std::unexpected(PolicyError::ObservationFailed)));
  nlohmann::json usage = nlohmann::json::object();
  EXPECT_FALSE(rt_->block_on(policy_report_outcome(a, UsageReport{&usage, {}})));
  EXPECT_FALSE(a->settled());
  EXPECT_FALSE(a->outcome_reported());
  EXPECT_EQ(l.attempt_semaphore->available(), 0u);
  a.reset();
  EXPECT_EQ(counting_->releases, 1);
  EXPECT_EQ(l.attempt_semaphore->available(), 1u);
}

TEST_F(AttemptPolicyTest, SettlementAndReleaseRacingFromEightThreadsFreeTheSlotOnce) {
  auto l = limits(1, 0ms);
  for (int round = 0; round < 50; ++round) {
    auto handle = counted_handle(std::make_shared<ScriptedLimiter>(), l);
    auto a = admitted(submit(handle));
    ASSERT_TRUE(a) << round;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        while (!go) std::this_thread::yield();
        if (t % 2 == 0) {
          (void)policy_release_once(*a);
        } else {
          (void)rt_->block_on(policy_report_settlement(a, SettlementCode{}));
        }
      });
    }
    go = true;
    for (auto& th : threads) th.join();
    EXPECT_TRUE(a->settled());
    EXPECT_LE(counting_->releases, 1);
    EXPECT_EQ(counting_->releases + counting_->settles >= 1, true);
    a.reset();
    EXPECT_LE(counting_->releases, 1);
    // The one permit came back exactly once: one is free, and no more.
    ASSERT_EQ(l.attempt_semaphore->available(), 1u) << round;
  }
}

TEST_F(AttemptPolicyTest, TooManyRequestsPenalisesWithThePenaltySetting) {
  struct Case {
    const char* value;
    nanoseconds want;
  };
  for (const Case& c : {Case{nullptr, 5s}, Case{"abc", 5s}, Case{"0", 0s}, Case{" +12 ", 12s},
                        Case{"18446744073709551615", nanoseconds::max()}}) {
    if (c.value) {
      setenv("CORVANE_PENALTY_SECS", c.value, 1);
    } else {
      unsetenv("CORVANE_PENALTY_SECS");
    }
    auto limiter = std::make_shared<ScriptedLimiter>();
    auto handle = counted_handle(limiter, limits(1, 0ms));
    auto a = admitted(submit(handle));
    EXPECT_TRUE(rt_->block_on(policy_observe_status(a, 200)));
    EXPECT_TRUE(rt_->block_on(policy_observe_status(a, 429)));
    ASSERT_EQ(limiter->penalties.size(), 1u) << (c.value ? c.value : "unset");
    EXPECT_EQ(limiter->penalties[0], c.want) << (c.value ? c.value : "unset");
  }
}

TEST(ConcurrencySettings, EnvironmentRules) {
  struct Case {
    const char* value;
    std::uint64_t permits;
  };
  for (const Case& c : {Case{"+8", 8}, Case{"-3", 256}, Case{"abc", 256}, Case{"", 256}, Case{"  ", 256},
                        Case{"0", 1}, Case{"+", 256}, Case{"99999999999999999999999", 256},
                        Case{"18446744073709551615", kMaxPermits}}) {
    setenv("CORVANE_MAX_CONCURRENCY", c.value, 1);
    EXPECT_EQ(concurrency_settings_from_env().permits, c.permits) << '"' << c.value << '"';
  }
  unsetenv("CORVANE_MAX_CONCURRENCY");
  EXPECT_EQ(concurrency_settings_from_env().permits, 256u);

  setenv("CORVANE_QUEUE_TIMEOUT_MS", "0", 1);
  EXPECT_EQ(concurrency_settings_from_env().queue_timeout, 0ms);
  setenv("CORVANE_QUEUE_TIMEOUT_MS", "x1", 1);
  EXPECT_EQ(concurrency_settings_from_env().queue_timeout, 5000ms);
  setenv("CORVANE_QUEUE_TIMEOUT_MS", "18446744073709551615", 1);
  const auto huge = concurrency_settings_from_env().queue_timeout;
  EXPECT_GT(huge, std::chrono::hours(24 * 365 * 200));
  EXPECT_LE(std::chrono::duration_cast<nanoseconds>(huge), nanoseconds::max());
}

TEST(RedactedEndpoint, Cases) {
  struct Case {
    const char* url;
    const char* want;
  };
  for (const Case& c : {
           Case{"https://user:secret@API.Example.com:8443/v1/chat?key=abc#frag", "https://api.example.com:8443/v1/chat"},
           Case{"https://api.example.com/v1/chat", "https://api.example.com/v1/chat"},
           Case{"https://api.example.com:443/v1", "https://api.example.com/v1"},
           Case{"http://127.0.0.1:80/x", "http://127.0.0.1/x"},
           Case{"http://[::1]:8000/v1?q", "http://[::1]:8000/v1"},
           Case{"https://host", "https://host/"},
           Case{"/v1/chat/completions", "<invalid-endpoint>"},
           Case{"http://[::1/v1", "<invalid-endpoint>"},
           Case{"", "<invalid-endpoint>"},
           Case{"not a url", "<invalid-endpoint>"},
       }) {
    EXPECT_EQ(redacted_endpoint(c.url), c.want) << c.url;
  }
}

}  // namespace
}  // namespace corvane::dispatch
