#pragma once
// The state every handler and layer of one proxy server shares: built once per run, read-only afterwards. Each
// member does its own locking (the registry's breaker, the rate limiter, the request log, the semaphores).
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "dispatch/chat_entry.hpp"
#include "dispatch/usage_log.hpp"
#include "gateway/breaker.hpp"
#include "providers/registry.hpp"

namespace corvane::proxy {

inline constexpr std::string_view kProviderHealthRedisWarning =
    "warning: CORVANE_REDIS_URL is set but this binary was built without the 'redis-coordination' feature; "
    "provider health stays per-instance.\n";

struct ProxyState {
  dispatch::ChatDispatchState dispatch;  // the registry, rate limiter, concurrency limits and optional request log
};

// A fresh, empty breaker with the settings of the environment. A CORVANE_REDIS_URL that is not blank only earns a
// warning on standard error: provider health is kept per process.
std::shared_ptr<gateway::CircuitBreaker> provider_health_from_env();

// The registry (its provider health replaced by provider_health_from_env), the rate limiter and the concurrency
// limits of the environment, and the request log when there is one. `ex` serves the limits' semaphores.
std::shared_ptr<const ProxyState> proxy_state_new(providers::ProviderRegistry registry,
                                                  std::shared_ptr<dispatch::UsageLog> usage_log,
                                                  boost::asio::any_io_executor ex);

}  // namespace corvane::proxy
