/*
 * Finds the error an upstream body reports and leaves its status and wording to the streaming
 * code, so both paths read the member alike.
 */
#include "providers/upstream_error.hpp"

#include "streaming/payload_checks.hpp"

namespace corvane::providers {

std::optional<gateway::GatewayError> upstream_error_message(const nlohmann::json& body) {
  if (!body.is_object()) return std::nullopt;
  const auto error = body.find("error");
  if (error == body.end() || error->is_null()) return std::nullopt;
  return streaming::upstream_error_from_member(*error);
}

}  // namespace corvane::providers
