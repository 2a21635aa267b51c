/*
 * Builds the state that the handlers of one server share, from the environment plus the registry
 * and log passed in. The registry gets its breaker first and is then frozen behind a pointer to
 * const.
 */
#include "proxy/state/proxy_state.hpp"

#include <cstdio>
#include <utility>

namespace corvane::proxy {

std::shared_ptr<gateway::CircuitBreaker> provider_health_from_env() {
  const gateway::BreakerSettings settings = gateway::breaker_settings_from_env();
  // A configured Redis URL changes nothing but the warning: the breaker made below is the same
  // either way.
  if (dispatch::redis_url_configured()) {
    std::fwrite(kProviderHealthRedisWarning.data(), 1, kProviderHealthRedisWarning.size(), stderr);
    std::fflush(stderr);
  }
  return gateway::make_circuit_breaker(settings);
}

std::shared_ptr<const ProxyState> proxy_state_new(providers::ProviderRegistry registry,
                                                  std::shared_ptr<dispatch::UsageLog> usage_log,
                                                  boost::asio::any_io_executor ex) {
  auto state = std::make_shared<ProxyState>();
  // Replaces whatever breaker the registry came with, and must precede the next line, after which
  // the registry is const.
  registry.breaker = provider_health_from_env();
  state->dispatch.registry = std::make_shared<const providers::ProviderRegistry>(std::move(registry));
  state->dispatch.rate_limiter = dispatch::rate_limiter_from_env();
  state->dispatch.limits = dispatch::concurrency_limits_from_env(std::move(ex));
  // May be null, which means no request log.
  state->dispatch.usage_log = std::move(usage_log);
  return state;
}

}  // namespace corvane::proxy
