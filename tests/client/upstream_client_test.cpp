/*
 * Checks how client settings are read from environment variables, how the process-wide client is
 * started and shared, and how deadlines behave when a sum cannot be represented. The settings
 * tests override variables through scoped objects, so a value holds just for its own reading. The
 * sharing test depends on process state, as it expects that no client has been started before it.
 */
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "client/upstream_client.hpp"
#include "test_support/scoped_env.hpp"

namespace corvane::client {
namespace CORVANE_UNITY_ID {

using namespace std::chrono_literals;

using test_support::ScopedEnv;

constexpr std::string_view kVars[] = {
    "CORVANE_UPSTREAM_CONNECT_TIMEOUT_MS", "CORVANE_UPSTREAM_HEADER_TIMEOUT_MS", "CORVANE_ATTEMPT_POLICY_TIMEOUT_MS",
    "CORVANE_UPSTREAM_ERROR_BODY_IDLE_TIMEOUT_MS", "CORVANE_UPSTREAM_ERROR_BODY_TOTAL_TIMEOUT_MS",
    "CORVANE_UPSTREAM_UNARY_IDLE_TIMEOUT_MS", "CORVANE_UPSTREAM_UNARY_ATTEMPT_TIMEOUT_MS",
    "CORVANE_UPSTREAM_STREAM_IDLE_TIMEOUT_MS", "CORVANE_UPSTREAM_STREAM_ATTEMPT_TIMEOUT_MS", "CORVANE_MAX_RETRIES",
    "CORVANE_MAX_BACKOFF_SECS"};

TEST(UpstreamSettings, Defaults) {
  std::vector<std::unique_ptr<ScopedEnv>> clear;
  // The overrides sit in a vector so that they outlast the reading below; otherwise a variable set
  // on the machine could replace a default.
  for (auto v : kVars) clear.push_back(std::make_unique<ScopedEnv>(std::string(v), std::nullopt));
  const auto s = upstream_settings_from_env();
  EXPECT_EQ(s.connect_timeout, 30s);
  EXPECT_EQ(s.header_timeout, 600s);
  EXPECT_EQ(s.attempt_policy_timeout, 10s);
  EXPECT_EQ(s.error_body_idle_timeout, 10s);
  EXPECT_EQ(s.error_body_total_timeout, 30s);
  EXPECT_EQ(s.unary_idle_timeout, 300s);
  EXPECT_EQ(s.unary_attempt_timeout, 1800s);
  EXPECT_EQ(s.stream_idle_timeout, 300s);
  EXPECT_EQ(s.stream_attempt_timeout, 7200s);
  EXPECT_EQ(s.max_retries, 3u);
  EXPECT_EQ(s.max_backoff, 60s);
}

// Surrounding whitespace and a leading plus are accepted; a unit, an exponent or an overflowing
// number gives the default. Zero depends on the setting: the header timeout falls back to 600s,
// but retries and backoff take it as a real value.
TEST(UpstreamSettings, ValuesFromTheEnvironment) {
  const std::vector<std::pair<std::string, Nanos>> header = {
      {"0", 600s}, {"-1", 600s}, {" 1500 ", 1500ms}, {"+2000", 2s}, {"2000ms", 600s}, {"1e3", 600s}, {"", 600s},
      {"+", 600s}, {"99999999999999999999", 600s}, {"\t250\n", 250ms}};
  for (const auto& [value, want] : header) {
    ScopedEnv env("CORVANE_UPSTREAM_HEADER_TIMEOUT_MS", value);
    EXPECT_EQ(upstream_settings_from_env().header_timeout, want) << "'" << value << "'";
  }
  const std::vector<std::pair<std::string, std::uint32_t>> retries = {
      {"0", 0}, {"-1", 3}, {"4294967296", 3}, {"4294967295", 4294967295u}, {" +5 ", 5}, {"x", 3}};
  for (const auto& [value, want] : retries) {
    ScopedEnv env("CORVANE_MAX_RETRIES", value);
    EXPECT_EQ(upstream_settings_from_env().max_retries, want) << value;
  }
  const std::vector<std::pair<std::string, Nanos>> backoff = {{"0", 0s}, {"abc", 60s}, {"5", 5s}, {"-5", 60s}};
  for (const auto& [value, want] : backoff) {
    ScopedEnv env("CORVANE_MAX_BACKOFF_SECS", value);
    EXPECT_EQ(upstream_settings_from_env().max_backoff, want) << value;
  }
}

TEST(UpstreamClient, SharedOnceAndCopiesShareThePool) {
  boost::asio::io_context ctx;
  std::optional<UpstreamClient> first;
  {
    ScopedEnv env("CORVANE_MAX_RETRIES", "7");
    // Must come before the start call, which would leave no error to see.
    EXPECT_EQ(shared_upstream_client().error(), "upstream client not started");
    ASSERT_TRUE(start_shared_upstream_client(ctx.get_executor()));
    auto c = shared_upstream_client();
    ASSERT_TRUE(c) << c.error();
    first = *c;
  }
  ScopedEnv later("CORVANE_MAX_RETRIES", "1");  // read once: later changes have no effect
  // A later start, on another executor, keeps the client built first.
  boost::asio::io_context other;
  ASSERT_TRUE(start_shared_upstream_client(other.get_executor()));
  auto breaker =
      std::shared_ptr<gateway::CircuitBreaker>(reinterpret_cast<gateway::CircuitBreaker*>(0x1), [](auto*) {});
  // The breaker points at no real object: the test compares the address alone, and the empty
  // deleter keeps the shared_ptr from freeing it.
  auto a = client_for_breaker(breaker);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->max_retries, 7u);
  EXPECT_EQ(a->circuit_breaker, breaker);
  EXPECT_TRUE(a->http_client == first->http_client);
  // The breaker goes on the returned copy alone, though both clients use one http_client.
  EXPECT_EQ(shared_upstream_client()->circuit_breaker, nullptr);
  EXPECT_EQ(a->base_backoff, 1s);
  EXPECT_EQ(a->max_answer_body_bytes, 33554432u);
  EXPECT_EQ(a->max_error_body_bytes, 65536u);
  EXPECT_EQ(a->attempt_timeout(AttemptKind::Streaming), 7200s);
}

TEST(Deadlines, UnrepresentableSums) {
  // Now plus the largest duration overflows the clock's range, so there is no deadline, whereas
  // deadline_within falls back to the outer one.
  EXPECT_FALSE(deadline_after(Nanos::max()));
  const auto d = deadline_after(1s);
  ASSERT_TRUE(d);
  EXPECT_EQ(deadline_within(*d, Nanos::max()), *d);
  EXPECT_LE(deadline_within(*d, 1ms), *d);
}

}  // namespace
}  // namespace corvane::client
