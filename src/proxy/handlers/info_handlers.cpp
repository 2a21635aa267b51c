/*
 * Answers the model list and the health check from the provider names in the registry. Both
 * handlers fill a record, write it as JSON into a string and let json_answer choose the response
 * from the writer's result.
 */
#include "proxy/handlers/info_handlers.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dispatch/convert.hpp"
#include "model/native_answer.hpp"
#include "proxy/handlers/chat_body.hpp"

namespace corvane::proxy::handlers {
namespace {

constexpr std::size_t kInfoJsonStartBytes = 128;
constexpr std::string_view kInfoWriteFailed = "failed to write the JSON answer";

// When `written` is false, whatever is in `body` is dropped and a plain-text 500 goes out instead.
server::Response json_answer(bool written, std::string body) {
  if (!written) return server::Response::text(500, std::string(kInfoWriteFailed), kPlainTextUtf8);
  return server::Response::text(200, std::move(body), "application/json");
}

}  // namespace

server::Response models_handler(const ProxyState& state) {
  const std::vector<std::string_view> names = providers::provider_names(*state.dispatch.registry);
  const model::ModelsList list = dispatch::build_models_list(names);
  std::string body;
  // Only a starting capacity; a longer list makes the string grow.
  body.reserve(kInfoJsonStartBytes);
  const bool written = model::write_models_list_json(list, body);
  return json_answer(written, std::move(body));
}

server::Response health_handler(const ProxyState& state) {
  model::HealthStatus health;
  for (std::string_view name : providers::provider_names(*state.dispatch.registry)) health.providers.emplace_back(name);
  // Sorted so that the answer does not depend on the order in which the registry gives the names.
  std::sort(health.providers.begin(), health.providers.end());
  std::string body;
  body.reserve(kInfoJsonStartBytes);
  const bool written = model::write_health_json(health, body);
  return json_answer(written, std::move(body));
}

}  // namespace corvane::proxy::handlers
