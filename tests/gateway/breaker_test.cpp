/*
 * Checks how a provider is shut off after repeated failures and tried again later. A circuit
 * starts closed and collects failure times, opens when enough of them lie within the window, and
 * turns half-open when a check after the cool-down hands out a probe. The probe's recorded
 * outcome, or its loss, decides what comes next. Nothing here sleeps: the tests pass each instant
 * in themselves, so limits can be checked to the second.
 */
#include "gateway/breaker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <type_traits>
#include <vector>

#include "providers/scoped_env.hpp"

namespace corvane::gateway {
namespace CORVANE_UNITY_ID {

using namespace std::chrono_literals;

// A fixed origin far from the clock's epoch; tests move through time by adding seconds to it.
const MonoTime kT0 = MonoTime{} + std::chrono::hours(24 * 365);
MonoTime at(std::chrono::seconds s) { return kT0 + s; }

// The defaults of 60 and 30 seconds make the sums in the tests below easy to follow; a test that
// depends on other durations passes its own.
std::shared_ptr<CircuitBreaker> breaker(std::uint64_t threshold, std::uint64_t window = 60, std::uint64_t cool = 30) {
  return make_circuit_breaker({threshold, WholeSeconds(window), WholeSeconds(cool)});
}

// The state is kept in a local because get_if points into it. An open or half-open circuit also
// gives an empty list, so empty does not by itself mean closed.
std::vector<MonoTime> failures_of(const CircuitBreaker& b, std::string_view provider) {
  auto state = b.state(provider);
  const auto* closed = std::get_if<BreakerClosed>(&state);
  if (closed == nullptr) return {};
  return {closed->failures.begin(), closed->failures.end()};
}

TEST(BreakerSettings, FromEnvironment) {
  struct Case {
    const char* threshold;
    const char* window;
    const char* cooldown;
    BreakerSettings expected;
  };
  // A null pointer leaves a variable unset. Zero is a valid setting, and blanks round a number and
  // a leading plus are accepted. The largest 64-bit value is taken as it is, while one more, a
  // minus sign, a lone plus, an exponent, a word or empty text give the defaults 3, 60 and 30.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, {3, WholeSeconds(60), WholeSeconds(30)}},
      {"0", "0", "0", {0, WholeSeconds(0), WholeSeconds(0)}},
      {" +5 ", "\t120\n", "18446744073709551615", {5, WholeSeconds(120), WholeSeconds(UINT64_MAX)}},
      {"-1", "+", "18446744073709551616", {3, WholeSeconds(60), WholeSeconds(30)}},
      {"", "1e3", "ten", {3, WholeSeconds(60), WholeSeconds(30)}},
  };
  providers::testing::ScopedEnv env;
  for (const auto& c : cases) {
    auto set = [&env](const char* name, const char* value) { env.set(name, value); };
    set("CORVANE_BREAKER_TRIP_THRESHOLD", c.threshold);
    set("CORVANE_BREAKER_WINDOW_SECS", c.window);
    set("CORVANE_BREAKER_COOLDOWN_SECS", c.cooldown);
    EXPECT_EQ(breaker_settings_from_env(), c.expected) << (c.threshold ? c.threshold : "unset");
  }
}

TEST(CircuitBreaker, WhichErrorsCount) {
  // Being a 5xx status is not enough to count: 501 is left out, while 529 is in. A 429 does not
  // count either, nor does an error inside a stream.
  const std::pair<GatewayError, bool> cases[] = {
      {gateway_error_from_http({TransportErrorKind::Connect, "refused", 7}), true},
      {GatewayError::provider_error(500, ""), true},
      {GatewayError::provider_error(502, ""), true},
      {GatewayError::provider_error(503, ""), true},
      {GatewayError::provider_error(504, ""), true},
      {GatewayError::provider_error(529, ""), true},
      {GatewayError::provider_error(429, ""), false},
      {GatewayError::provider_error(400, ""), false},
      {GatewayError::provider_error(501, ""), false},
      {GatewayError::stream("x"), false},
      {GatewayError::unknown_provider("x"), false},
  };
  for (const auto& [error, counts] : cases) EXPECT_EQ(breaker_counts_as_failure(error), counts) << error.debug();
}

// Two failures leave the provider untracked although they are remembered, so is_tracked means open
// or half-open. The circuit opens as of the third failure, at 20, not the first.
TEST(CircuitBreaker, FailuresWithinTheWindowOpenTheCircuit) {
  auto b = breaker(3);
  b->record_outcome("p", true, at(0s));
  b->record_outcome("p", true, at(10s));
  EXPECT_FALSE(b->is_tracked("p"));
  b->record_outcome("p", true, at(20s));
  EXPECT_TRUE(b->is_tracked("p"));
  EXPECT_EQ(b->state("p"), BreakerState(BreakerOpen{at(20s)}));
  EXPECT_FALSE(b->is_tracked("q"));
}

// With a window of 60 the failure at 75 drops those before 15, which are both earlier ones. One
// remains, below the threshold of 3.
TEST(CircuitBreaker, OldFailuresArePrunedByTheNewOne) {
  auto b = breaker(3);
  b->record_outcome("p", true, at(0s));
  b->record_outcome("p", true, at(10s));
  b->record_outcome("p", true, at(75s));
  EXPECT_FALSE(b->is_tracked("p"));
  EXPECT_EQ(failures_of(*b, "p"), std::vector<MonoTime>{at(75s)});
}

// The first failure is exactly 60 seconds old at the third, and pruning takes only what is older
// than the window, so all three count.
TEST(CircuitBreaker, AFailureExactlyOneWindowOldStillCounts) {
  auto b = breaker(3);
  b->record_outcome("p", true, at(0s));
  b->record_outcome("p", true, at(30s));
  b->record_outcome("p", true, at(60s));
  EXPECT_TRUE(b->is_tracked("p"));
}

TEST(CircuitBreaker, ThresholdOneOpensOnTheFirstFailure) {
  auto b = breaker(1);
  b->record_outcome("p", true, at(5s));
  EXPECT_EQ(b->state("p"), BreakerState(BreakerOpen{at(5s)}));
}

// A threshold of 0 switches the breaker off. The state equals a fresh closed one, so the failures
// are not even stored.
TEST(CircuitBreaker, ThresholdZeroRecordsNothing) {
  auto b = breaker(0);
  for (int i = 0; i < 5; ++i) b->record_outcome("p", true, at(std::chrono::seconds(i)));
  EXPECT_FALSE(b->is_tracked("p"));
  EXPECT_EQ(b->state("p"), BreakerState(BreakerClosed{}));
}

// With a window of 0 each new failure outdates those at earlier instants, so the list never grows
// past one here.
TEST(CircuitBreaker, ZeroWindowNeverOpensAtDistinctInstants) {
  auto b = breaker(3, 0);
  b->record_outcome("p", true, at(1s));
  b->record_outcome("p", true, at(2s));
  b->record_outcome("p", true, at(3s));
  EXPECT_FALSE(b->is_tracked("p"));
  EXPECT_EQ(failures_of(*b, "p"), std::vector<MonoTime>{at(3s)});
}

// A non-counting error neither adds to the failures nor clears them, and it leaves an open circuit
// with its original instant. Clearing takes a recorded success.
TEST(CircuitBreaker, NonCountingErrorsLeaveTheStateAlone) {
  auto b = breaker(3);
  b->record_outcome("p", false, at(0s));
  EXPECT_EQ(b->state("p"), BreakerState(BreakerClosed{}));
  b->record_outcome("p", true, at(1s));
  b->record_outcome("p", false, at(2s));
  EXPECT_EQ(failures_of(*b, "p"), std::vector<MonoTime>{at(1s)});
  b->record_outcome("p", true, at(3s));
  b->record_outcome("p", true, at(4s));
  b->record_outcome("p", false, at(5s));
  EXPECT_EQ(b->state("p"), BreakerState(BreakerOpen{at(4s)}));
}

// Whether a check lets a probe through; the probe goes back at once.
bool probes(CircuitBreaker& b, std::string_view provider, MonoTime now) {
  // The probe needs a name because a temporary does not convert to bool. It is released when the
  // function returns, so a true result leaves the circuit open again and not half-open.
  auto probe = b.allows(provider, now);
  return static_cast<bool>(probe);
}

// Opened at 20 with a cool-down of 30, the circuit refuses at 49 and gives a probe at 50. While
// that probe is held no other is given, however late it gets. An untracked provider yields an
// empty probe too, so an empty one alone does not mean refused; is_tracked tells the two apart.
TEST(CircuitBreaker, OneProbePerCooldown) {
  auto b = breaker(1, 60, 30);
  b->record_outcome("p", true, at(20s));
  EXPECT_FALSE(probes(*b, "p", at(49s)));
  auto probe = b->allows("p", at(50s));
  EXPECT_TRUE(probe);
  EXPECT_TRUE(b->is_tracked("p"));
  EXPECT_FALSE(probes(*b, "p", at(51s)));
  EXPECT_FALSE(probes(*b, "p", at(500s)));
  EXPECT_FALSE(probes(*b, "untracked", at(500s)));
}

// A probe dropped at the test of an `if` would put the circuit back to open at once, and every later check in the
// same cool-down would probe again; so only a named probe converts to bool.
static_assert(!std::is_constructible_v<bool, BreakerProbe>);
// A const temporary would otherwise bind to a conversion meant for const lvalues, so this form has
// to be ruled out separately.
static_assert(!std::is_constructible_v<bool, const BreakerProbe&&>);
static_assert(std::is_constructible_v<bool, BreakerProbe&>);
static_assert(std::is_constructible_v<bool, const BreakerProbe&>);

TEST(CircuitBreaker, ANamedProbeHoldsTheHalfOpenCircuitUntilItsOutcome) {
  auto b = breaker(1, 60, 30);
  b->record_outcome("p", true, at(0s));
  int probes = 0;
  std::vector<BreakerProbe> held;
  for (int i = 0; i < 5; ++i) {
    auto probe = b->allows("p", at(30s + std::chrono::seconds(i)));
    if (probe) ++probes;
    // Keeping the probe alive is the point: if it died at the end of each pass, the circuit would
    // fall back to open and the next check would probe again.
    held.push_back(std::move(probe));
  }
  EXPECT_EQ(probes, 1);
  EXPECT_TRUE(std::holds_alternative<BreakerHalfOpen>(b->state("p")));
}

TEST(CircuitBreaker, ProbeOutcomes) {
  {  // a counting failure reopens for a full cool-down from that failure
    auto b = breaker(1, 60, 30);
    b->record_outcome("p", true, at(0s));
    auto probe = b->allows("p", at(30s));
    ASSERT_TRUE(probe);
    b->record_outcome("p", true, at(35s));
    // The new cool-down runs from 35, the time of the failure, not from 30 when the probe left.
    // Hence 64 is refused and 65 allowed.
    EXPECT_EQ(b->state("p"), BreakerState(BreakerOpen{at(35s)}));
    EXPECT_FALSE(probes(*b, "p", at(64s)));
    EXPECT_TRUE(probes(*b, "p", at(65s)));
  }
  {  // a non-counting failure returns to open with the old since: the next check probes at once
    auto b = breaker(1, 60, 30);
    b->record_outcome("p", true, at(0s));
    auto probe = b->allows("p", at(30s));
    ASSERT_TRUE(probe);
    b->record_outcome("p", false, at(31s));
    EXPECT_EQ(b->state("p"), BreakerState(BreakerOpen{at(0s)}));
    // The circuit counts as open since 0, so its cool-down is long over at 32. The old probe
    // object is still alive here, but with its outcome recorded it no longer blocks another.
    EXPECT_TRUE(probes(*b, "p", at(32s)));
  }
  {  // a success forgets the provider
    auto b = breaker(1, 60, 30);
    b->record_outcome("p", true, at(0s));
    auto probe = b->allows("p", at(30s));
    ASSERT_TRUE(probe);
    b->record_success("p");
    EXPECT_FALSE(b->is_tracked("p"));
    EXPECT_EQ(b->state("p"), BreakerState(BreakerClosed{}));
  }
}

// A success closes the circuit even though no probe was given out. If the old failures at 0 and 1
// had been kept, the one at 2 would reach the threshold of 2 again.
TEST(CircuitBreaker, SuccessRemovesAnOpenCircuit) {
  auto b = breaker(2);
  b->record_outcome("p", true, at(0s));
  b->record_outcome("p", true, at(1s));
  ASSERT_TRUE(b->is_tracked("p"));
  b->record_success("p");
  EXPECT_FALSE(b->is_tracked("p"));
  b->record_outcome("p", true, at(2s));
  EXPECT_FALSE(b->is_tracked("p"));  // counting starts again from nothing
}

// Covers an attempt that ends without reporting anything. Dropping the probe restores the open
// state with its old instant, so the provider is not left half-open for good.
TEST(CircuitBreaker, ALostProbeLetsTheNextCheckProbeAgain) {
  auto b = breaker(1, 60, 30);
  b->record_outcome("p", true, at(0s));
  {
    auto probe = b->allows("p", at(30s));
    ASSERT_TRUE(probe);
    EXPECT_TRUE(std::holds_alternative<BreakerHalfOpen>(b->state("p")));
  }  // the attempt ended without a recorded outcome
  EXPECT_EQ(b->state("p"), BreakerState(BreakerOpen{at(0s)}));
  EXPECT_TRUE(probes(*b, "p", at(31s)));
}

TEST(CircuitBreaker, AnOldProbeDoesNotReleaseANewerOne) {
  auto b = breaker(1, 60, 30);
  b->record_outcome("p", true, at(0s));
  auto first = b->allows("p", at(30s));
  ASSERT_TRUE(first);
  b->record_outcome("p", false, at(31s));  // the first probe's outcome: back to open
  auto second = b->allows("p", at(32s));
  ASSERT_TRUE(second);
  // The first probe's turn ended with its outcome at 31. Its release must not touch the half-open
  // state that now belongs to the second probe.
  first.release();
  EXPECT_FALSE(probes(*b, "p", at(33s)));  // the second probe is still out
  second.release();
  EXPECT_TRUE(probes(*b, "p", at(34s)));
}

TEST(CircuitBreaker, ARecordedOutcomeIsNotUndoneByTheProbe) {
  auto b = breaker(1, 60, 30);
  b->record_outcome("p", true, at(0s));
  {
    auto probe = b->allows("p", at(30s));
    ASSERT_TRUE(probe);
    // The outcome is recorded before the probe goes out of scope. Its destructor must then leave
    // the circuit open since 40 and not put back the instant 0.
    b->record_outcome("p", true, at(40s));
  }
  EXPECT_EQ(b->state("p"), BreakerState(BreakerOpen{at(40s)}));
  {
    // Declared in the outer block so that it outlives the probe it takes over. The moved-from
    // probe dies at the inner brace and must release nothing.
    BreakerProbe moved;
    {
      // The circuit reopened at 40, so 70 is the first instant at which a probe is given.
      auto probe = b->allows("p", at(70s));
      ASSERT_TRUE(probe);
      moved = std::move(probe);
    }
    EXPECT_TRUE(std::holds_alternative<BreakerHalfOpen>(b->state("p")));  // moving kept the probe out
    b->record_success("p");
  }
  EXPECT_EQ(b->state("p"), BreakerState(BreakerClosed{}));
}

TEST(CircuitBreaker, HugeDurationsNeverOverflow) {
  // Adding such a cool-down to an instant, or taking such a window from one, would leave the
  // clock's range, so the breaker has to handle durations this long without wrapping round.
  auto b = breaker(2, UINT64_MAX, UINT64_MAX);
  b->record_outcome("p", true, at(0s));
  // The two failures lie a billion seconds apart, about 31 years, and still fall within the
  // window, which meets the threshold of 2.
  b->record_outcome("p", true, at(std::chrono::seconds(1'000'000'000)));
  ASSERT_TRUE(b->is_tracked("p"));  // nothing is ever older than the window
  // Even the last instant the clock can express comes before the end of this cool-down.
  EXPECT_FALSE(probes(*b, "p", MonoTime::max()));
}

}  // namespace
}  // namespace corvane::gateway
