// The shared state (its warnings, its fresh provider health, one set of members for every request) and the two
// answers built from the registry alone.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>

#include "providers/openai_family.hpp"
#include "proxy/handlers/info_handlers.hpp"
#include "proxy/state/proxy_state.hpp"
#include "proxy_handlers/body_frames.hpp"
#include "test_support/scoped_env.hpp"

namespace CORVANE_UNITY_ID {

using corvane::handler_tests::header_of;
using corvane::handler_tests::text_of;
using corvane::proxy::proxy_state_new;
using corvane::test_support::ScopedEnv;

// Registers the names in the order given, which need not be the order the answers list them in.
// The name "openai" gets the OpenAI provider, every other name a compat provider under that name,
// and an empty list gives a registry without providers.
corvane::providers::ProviderRegistry registry_of(std::initializer_list<const char*> names) {
  auto registry = corvane::providers::provider_registry_new();
  for (const char* name : names) {
    // The names are plain char pointers; the view makes this compare their text and not their
    // addresses.
    if (std::string_view(name) == "openai") {
      corvane::providers::register_provider(registry, name, corvane::providers::openai_provider_new("sk-test"));
    } else {
      corvane::providers::register_provider(
          registry, name, corvane::providers::compat_provider_new(name, "http://127.0.0.1:9/v1", std::nullopt));
    }
  }
  return registry;
}

// Returns all that is written to stderr while a state is built with the given Redis URL in the
// environment. The variable is set first, because building the state is what reads it and warns.
std::string state_warnings(const char* redis_url) {
  ScopedEnv env;
  env.set("CORVANE_REDIS_URL", redis_url);
  boost::asio::io_context io;
  testing::internal::CaptureStderr();
  auto state = proxy_state_new(registry_of({"vllm"}), nullptr, io.get_executor());
  std::string written = testing::internal::GetCapturedStderr();
  // Whatever the URL, the state must come out complete: a Redis setting that cannot be honoured
  // costs a warning, not the start.
  EXPECT_TRUE(state && state->dispatch.rate_limiter && state->dispatch.limits.request_semaphore && state->dispatch.registry->breaker);
  return written;
}

// A URL of blanks counts as unset and gives no output. A real value gives exactly two warnings,
// provider health before rate limiter, since the texts are compared as one string.
TEST(ProxyState, RedisUrlWarnsForProviderHealthThenForTheRateLimiter) {
  EXPECT_EQ(state_warnings(nullptr), "");
  EXPECT_EQ(state_warnings("   "), "");
  EXPECT_EQ(state_warnings("redis://x"), std::string(corvane::proxy::kProviderHealthRedisWarning) +
                                             std::string(corvane::dispatch::kRedisWarning));
  // The check above uses the constants and would follow a rewording, so one text is also spelled
  // out here.
  EXPECT_EQ(corvane::proxy::kProviderHealthRedisWarning,
            "warning: CORVANE_REDIS_URL is set but this binary was built without the 'redis-coordination' "
            "feature; provider health stays per-instance.\n");
}

// Building the state swaps the registry's breaker for a new one set up from the environment. The
// failure recorded on the old breaker is there to show up if any history were carried over.
TEST(ProxyState, ProviderHealthIsAFreshBreakerWithTheEnvironmentsSettings) {
  ScopedEnv env("CORVANE_BREAKER_TRIP_THRESHOLD", "7");
  boost::asio::io_context io;
  auto registry = registry_of({"vllm"});
  // Taken before the registry is moved into the state, for the comparison below.
  auto old_breaker = registry.breaker;
  old_breaker->record_outcome("vllm", true, std::chrono::steady_clock::now());
  auto state = proxy_state_new(std::move(registry), nullptr, io.get_executor());
  ASSERT_NE(state->dispatch.registry->breaker, old_breaker);
  EXPECT_EQ(state->dispatch.registry->breaker->settings().trip_threshold, 7u);
  EXPECT_FALSE(state->dispatch.registry->breaker->is_tracked("vllm"));
  // std::get throws if the breaker is in any state but closed, so this checks the state as well as
  // the empty failure list.
  EXPECT_EQ(std::get<corvane::gateway::BreakerClosed>(state->dispatch.registry->breaker->state("vllm")).failures.size(), 0u);
}

// The environment is set before the state is built, and the 1234 ms must arrive as the queue
// timeout.
TEST(ProxyState, ConcurrencyLimitsComeFromTheEnvironment) {
  ScopedEnv env("CORVANE_QUEUE_TIMEOUT_MS", "1234");
  boost::asio::io_context io;
  auto state = proxy_state_new(registry_of({}), nullptr, io.get_executor());
  EXPECT_EQ(state->dispatch.limits.queue_timeout, std::chrono::milliseconds(1234));
}

TEST(InfoHandlers, HealthListsTheRegisteredProviders) {
  boost::asio::io_context io;
  auto one = proxy_state_new(registry_of({"vllm"}), nullptr, io.get_executor());
  auto health = corvane::proxy::handlers::health_handler(*one);
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(header_of(health, "content-type"), "application/json");
  EXPECT_EQ(text_of(health), R"({"status":"ok","providers":["vllm"]})");

  // Registered as sglang, openai, vllm but listed as openai, sglang, vllm: the answer is sorted by
  // name.
  auto several = proxy_state_new(registry_of({"sglang", "openai", "vllm"}), nullptr, io.get_executor());
  EXPECT_EQ(text_of(corvane::proxy::handlers::health_handler(*several)),
            R"({"status":"ok","providers":["openai","sglang","vllm"]})");
  auto none = proxy_state_new(registry_of({}), nullptr, io.get_executor());
  EXPECT_EQ(text_of(corvane::proxy::handlers::health_handler(*none)), R"({"status":"ok","providers":[]})");
}

// A provider without built-in models, such as vllm here, adds nothing, yet both arrays are still
// present. With openai registered, both hold the same three models in the same order.
TEST(InfoHandlers, ModelsListsTheBuiltinModelsOfTheRegisteredProviders) {
  boost::asio::io_context io;
  auto local = proxy_state_new(registry_of({"vllm"}), nullptr, io.get_executor());
  auto empty = corvane::proxy::handlers::models_handler(*local);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(header_of(empty, "content-type"), "application/json");
  EXPECT_EQ(text_of(empty), R"({"object":"list","data":[],"models":[]})");

  auto with_openai = proxy_state_new(registry_of({"openai", "vllm"}), nullptr, io.get_executor());
  const auto listed = nlohmann::json::parse(text_of(corvane::proxy::handlers::models_handler(*with_openai)));
  // These stop the test on a wrong size, because indexing a const JSON array past its end is
  // undefined.
  ASSERT_EQ(listed["data"].size(), 3u);
  ASSERT_EQ(listed["models"].size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(listed["data"][i]["id"], listed["models"][i]["id"]);
    EXPECT_EQ(listed["data"][i]["owned_by"], "openai");
    // The name is the id without its provider prefix: "openai/gpt-6-sol" gives "gpt-6-sol".
    const std::string id = listed["models"][i]["id"];
    EXPECT_EQ(listed["models"][i]["name"], id.substr(std::string("openai/").size()));
  }
  // The carried catalogue dates gpt-6-sol; 00:00 UTC of its release day in Unix seconds.
  EXPECT_EQ(listed["data"][1]["id"], "openai/gpt-6-sol");
  EXPECT_EQ(listed["data"][1]["created"], 1790035200);
  // 1790035200 is 20718 times 86400, so nothing remains and the time lies on a day boundary.
  EXPECT_EQ(listed["data"][1]["created"].get<std::int64_t>() % 86400, 0);
}

}  // namespace CORVANE_UNITY_ID
