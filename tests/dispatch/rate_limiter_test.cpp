/*
 * Checks the in-memory rate limiter against exact waits, and the reading of its limits from the
 * environment. A fixture runs the limiter's coroutines to completion on a real runtime, while time
 * comes from a hand-moved clock, so a bucket refills only when a test advances it. Limits are per
 * minute: 60 means one a second and a full bucket of 60. The last tests set environment variables
 * first and read the configuration afterwards.
 */
#include "dispatch/rate_limiter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include "runtime/runtime.hpp"
#include "dispatch/fake_clock.hpp"

namespace corvane::dispatch {
namespace CORVANE_UNITY_ID {

using test_support::FakeClock;

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

class RateLimiterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = runtime::Runtime::create(2, 2);
    // A fatal failure here keeps the test body from running, so the helpers below can use the
    // runtime without checking it.
    ASSERT_TRUE(made);
    rt_ = std::move(*made);
  }
  RateLimitDecision acquire(InMemoryRateLimiter& limiter, std::string provider, std::uint32_t cost) {
    // The second part of the key stays unset in these tests, so the provider's name alone picks
    // the buckets.
    return rt_->block_on(limiter.acquire(RateLimitKey{std::move(provider), std::nullopt}, cost));
  }
  void penalize(InMemoryRateLimiter& limiter, std::string provider, nanoseconds d) {
    rt_->block_on(limiter.penalize(RateLimitKey{std::move(provider), std::nullopt}, d));
  }
  std::unique_ptr<runtime::Runtime> rt_;
  FakeClock clock_;
};

// An empty value means no limit of that kind, which is not the same as 0: a zero limit refuses
// every try.
RateLimitConfig global(std::optional<std::uint32_t> rpm, std::optional<std::uint32_t> tpm) {
  RateLimitConfig config;
  config.global_rpm = rpm;
  config.global_tpm = tpm;
  return config;
}

TEST_F(RateLimiterTest, NoLimitsNeverRefuseAndPenaltiesChangeNothing) {
  InMemoryRateLimiter limiter(RateLimitConfig{}, clock_.source());
  penalize(limiter, "openai", 60s);
  // The cost is the largest 32-bit value, tried a thousand times after a penalty; without limits
  // neither counts, and no buckets are created.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(acquire(limiter, "openai", 4294967295u), RateLimitDecision::granted());
  EXPECT_FALSE(rt_->block_on(limiter.buckets(RateLimitKey{"openai", std::nullopt})));
}

TEST_F(RateLimiterTest, SixtyFirstRequestWaitsForTheRefillOfOne) {
  InMemoryRateLimiter limiter(global(60, std::nullopt), clock_.source());
  // The clock stands still during the loop, so nothing refills and the sixty grants empty the
  // bucket exactly.
  for (int i = 0; i < 60; ++i) ASSERT_EQ(acquire(limiter, "xai", 1), RateLimitDecision::granted()) << i;
  clock_.advance(100ms);
  // 0.1 s refilled 0.1 of a request: 0.9 s to go.
  EXPECT_EQ(acquire(limiter, "xai", 1), RateLimitDecision::wait_for(900ms));
  clock_.advance(500ms);
  // 600 ms have now refilled 0.6 of a request. The earlier refusal took nothing, otherwise more
  // than 400 ms would be left.
  EXPECT_EQ(acquire(limiter, "xai", 1), RateLimitDecision::wait_for(400ms));
  clock_.advance(400ms);
  EXPECT_EQ(acquire(limiter, "xai", 1), RateLimitDecision::granted());
  // Another provider has buckets of its own.
  EXPECT_EQ(acquire(limiter, "openai", 1), RateLimitDecision::granted());
}

TEST_F(RateLimiterTest, ZeroLimitRefusesEveryTryForSixtySecondsWithoutBuckets) {
  // One zero is enough, whichever limit it is: the second pair still allows 100 requests but no
  // tokens. The 5 s penalty that follows has no bucket to act on.
  for (auto config : {global(0, std::nullopt), global(100, 0)}) {
    InMemoryRateLimiter limiter(config, clock_.source());
    EXPECT_EQ(acquire(limiter, "openai", 1), RateLimitDecision::wait_for(60s));
    penalize(limiter, "openai", 5s);
    EXPECT_FALSE(rt_->block_on(limiter.buckets(RateLimitKey{"openai", std::nullopt})));
  }
}

TEST_F(RateLimiterTest, TokenCostChargesAtLeastOneAndTheLongerWaitWins) {
  InMemoryRateLimiter limiter(global(60, 120), clock_.source());  // 1 request/s, 2 tokens/s
  EXPECT_EQ(acquire(limiter, "gemini", 0), RateLimitDecision::granted());  // charged as 1 token
  auto pair = rt_->block_on(limiter.buckets(RateLimitKey{"gemini", std::nullopt}));
  ASSERT_TRUE(pair);
  EXPECT_DOUBLE_EQ(pair->tokens.level, 119.0);
  EXPECT_DOUBLE_EQ(pair->requests.level, 59.0);
  // Exactly the 119 tokens left, so the token bucket is now empty while 58 requests remain.
  EXPECT_EQ(acquire(limiter, "gemini", 119), RateLimitDecision::granted());
  // Tokens empty, 58 requests left: the token wait (4 tokens at 2/s) is the answer and nothing is charged.
  EXPECT_EQ(acquire(limiter, "gemini", 4), RateLimitDecision::wait_for(2s));
  pair = rt_->block_on(limiter.buckets(RateLimitKey{"gemini", std::nullopt}));
  // Both buckets must have room before either is charged: the refused try left the request count
  // at 58.
  EXPECT_DOUBLE_EQ(pair->requests.level, 58.0);
}

TEST_F(RateLimiterTest, CostAboveTheWholeTokenBudgetIsRefusedForGood) {
  InMemoryRateLimiter limiter(global(std::nullopt, 6000), clock_.source());
  // More than a full bucket can never be met by waiting, so the answer is a refusal for good
  // instead of a wait. The bucket stays full, as the 6000 granted next show.
  EXPECT_EQ(acquire(limiter, "openai", 7000), RateLimitDecision::over_capacity());
  EXPECT_EQ(acquire(limiter, "openai", 6000), RateLimitDecision::granted());  // exactly the capacity fits
  // 6000 a minute is 100 tokens a second, so a single token takes 10 ms.
  EXPECT_EQ(acquire(limiter, "openai", 1), RateLimitDecision::wait_for(10ms));
}

// A limiter that says a cost does not matter must decide alike for the cheapest and the dearest try.
TEST_F(RateLimiterTest, CostIsWeighedExactlyWhenATokenLimitApplies) {
  RateLimitConfig own_tokens;
  // A token limit for one provider and no global one: it must weigh for that provider and leave
  // the others alone.
  own_tokens.provider_limits.emplace("anthropic", ProviderLimits{std::nullopt, 50});
  struct Case {
    const char* name;
    RateLimitConfig config;
    const char* provider;
    bool weighs;
  };
  const Case cases[] = {
      {"no limits", RateLimitConfig{}, "openai", false},
      {"requests only", global(60, std::nullopt), "openai", false},
      {"zero requests", global(0, std::nullopt), "openai", false},
      {"tokens", global(std::nullopt, 100), "openai", true},
      {"both", global(60, 100), "xai", true},
      {"zero tokens", global(60, 0), "openai", true},
      {"another provider's tokens", own_tokens, "openai", false},
      {"own tokens", own_tokens, "anthropic", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InMemoryRateLimiter(c.config, clock_.source()).weighs_cost(c.provider), c.weighs);
    // Where the cost does weigh, the two limiters below may rightly differ, so the comparison
    // covers the other cases.
    if (c.weighs) continue;
    InMemoryRateLimiter cheap(c.config, clock_.source());
    InMemoryRateLimiter dear(c.config, clock_.source());
    // Seventy tries run past the 60 allowed, so refusals and their waits are compared as well as
    // grants. With the clock still, both limiters see the same instant.
    for (int i = 0; i < 70; ++i) {
      ASSERT_EQ(acquire(cheap, c.provider, 0), acquire(dear, c.provider, 4294967295u)) << i;
    }
  }
}

TEST_F(RateLimiterTest, PenaltyBlocksAndEmptiesAndIsNeverShortened) {
  InMemoryRateLimiter limiter(global(600, 60000), clock_.source());
  penalize(limiter, "anthropic", 5s);
  EXPECT_EQ(acquire(limiter, "anthropic", 1), RateLimitDecision::wait_for(5s));
  clock_.advance(1s);
  // This penalty would end 2 s after the start, the first one ends at 5 s; the later end holds,
  // which leaves 4 s.
  penalize(limiter, "anthropic", 1s);  // does not cut the 5 s block short
  EXPECT_EQ(acquire(limiter, "anthropic", 1), RateLimitDecision::wait_for(4s));
  clock_.advance(4s);
  // The block is over; last_refill kept its old value, so the whole 5 s count as refill.
  EXPECT_EQ(acquire(limiter, "anthropic", 1), RateLimitDecision::granted());
  auto pair = rt_->block_on(limiter.buckets(RateLimitKey{"anthropic", std::nullopt}));
  // 600 a minute is 10 a second: the penalty emptied the bucket, 5 s brought back 50, and the
  // grant took one.
  EXPECT_DOUBLE_EQ(pair->requests.level, 49.0);
}

TEST_F(RateLimiterTest, ZeroPenaltyEmptiesWithoutBlockingAndHugePenaltySaturates) {
  InMemoryRateLimiter limiter(global(60, std::nullopt), clock_.source());
  penalize(limiter, "xai", 0s);
  // The bucket was full with 60 requests, so a wait at all proves it was emptied. With no block in
  // force it is the plain refill time of one request.
  EXPECT_EQ(acquire(limiter, "xai", 1), RateLimitDecision::wait_for(1s));
  // The longest duration the type holds, added to a clock that is already past zero, would
  // overflow. The end of the block has to stop at the largest time instead of wrapping into the
  // past, which would lift the block.
  penalize(limiter, "xai", nanoseconds::max());
  auto decision = acquire(limiter, "xai", 1);
  EXPECT_EQ(decision.kind, RateLimitDecision::Kind::Wait);
  EXPECT_GT(decision.wait, std::chrono::hours(24 * 365 * 100));
}

TEST(BucketWait, HugeNeedSaturatesInsteadOfOverflowing) {
  auto bucket = TokenBucket::make(1, MonoTime(1s));
  bucket.level = 0;
  // A need of 1e30 gives a wait far beyond what 64-bit nanoseconds can hold. Converting such a
  // number directly would be undefined, so the result is capped at the maximum.
  auto wait = bucket_wait(bucket, 1e30, MonoTime(1s));
  ASSERT_TRUE(wait);
  EXPECT_EQ(*wait, nanoseconds::max());
}

TEST(RateLimitConfig, ProviderValuesOverrideGlobalOnesOneByOne) {
  // The final 1 makes setenv overwrite a value already present, so the test does not depend on the
  // environment it starts in.
  setenv("CORVANE_RATE_LIMIT_RPM", "100", 1);
  setenv("CORVANE_RATE_LIMIT_TPM", " +5000 ", 1);
  setenv("CORVANE_OPENAI_RPM", "10", 1);
  setenv("CORVANE_ANTHROPIC_TPM", "700", 1);
  setenv("CORVANE_GEMINI_RPM", "-3", 1);
  const auto config = rate_limit_config_from_env();
  // The two limits are merged separately: openai has its own 10 requests and takes the 5000 tokens
  // from the global setting, while anthropic does the reverse with 100 and 700. The blanks and the
  // plus sign around 5000 are accepted.
  EXPECT_EQ(effective_limits(config, "openai"), (ProviderLimits{10, 5000}));
  EXPECT_EQ(effective_limits(config, "anthropic"), (ProviderLimits{100, 700}));
  EXPECT_EQ(effective_limits(config, "xai"), (ProviderLimits{100, 5000}));
  EXPECT_EQ(effective_limits(config, "openrouter"), (ProviderLimits{100, 5000}));
  EXPECT_FALSE(config.provider_limits.contains("gemini"));  // an invalid own value is not set
}

TEST(RateLimitConfig, ValuesOutsideThirtyTwoBitsOrNotDecimalAreNotSet) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> want;
  };
  // 4294967295 is the largest value that fits and the next one counts as unset, not cut down to
  // fit. A 0 is a real limit and must stay distinct from unset.
  for (const Case& c : {Case{"4294967295", 4294967295u}, Case{"4294967296", std::nullopt},
                        Case{"99999999999999999999999", std::nullopt}, Case{"-1", std::nullopt},
                        Case{"12a", std::nullopt}, Case{"", std::nullopt}, Case{"+", std::nullopt},
                        Case{"0", 0u}, Case{"\t+8\n", 8u}}) {
    setenv("CORVANE_RATE_LIMIT_RPM", c.text, 1);
    EXPECT_EQ(rate_limit_config_from_env().global_rpm, c.want) << '"' << c.text << '"';
  }
}

TEST(RateLimitConfig, RedisUrlOnlyCountsWhenNotBlank) {
  // The variable may be set where the tests run, so it is removed before the first check.
  unsetenv("CORVANE_REDIS_URL");
  EXPECT_FALSE(redis_url_configured());
  setenv("CORVANE_REDIS_URL", "  \t", 1);
  EXPECT_FALSE(redis_url_configured());
  setenv("CORVANE_REDIS_URL", "redis://127.0.0.1:6379", 1);
  EXPECT_TRUE(redis_url_configured());
  // Capturing starts just before the call and ends at the read below, so the warning must be all
  // that the call prints. A configured address still yields a working limiter.
  testing::internal::CaptureStderr();
  auto limiter = rate_limiter_from_env();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kRedisWarning);
  EXPECT_TRUE(limiter);
}

}  // namespace
}  // namespace corvane::dispatch
