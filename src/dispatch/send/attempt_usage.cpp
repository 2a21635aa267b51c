/*
 * Prices one usage object by moving it into a temporary wrapper and back; if pricing throws, the
 * caller's object stays moved-from.
 */
#include "dispatch/send/attempt_usage.hpp"

#include <utility>

#include "usage/cost.hpp"

namespace corvane::dispatch::send {

using nlohmann::json;

void attach_usage_cost(const gateway::ReplayScope& target, json& usage) {
  json wrapper = json::object();
  wrapper["usage"] = std::move(usage);
  usage::attach_cost(target.provider, target.model, wrapper);
  usage = std::move(wrapper["usage"]);
}

}  // namespace corvane::dispatch::send
