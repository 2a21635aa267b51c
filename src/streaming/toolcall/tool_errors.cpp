/*
 * Builds tool-call failures as provider errors with a fixed status; the two functions that take a
 * reason append it to a fixed prefix, so callers pass only the text after the colon.
 */
#include "streaming/toolcall/tool_errors.hpp"

#include <string>

namespace corvane::streaming::toolcall {

gateway::GatewayError tool_history_error(std::string_view reason) {
  std::string body = "invalid tool history: ";
  body += reason;
  return gateway::GatewayError::provider_error(400, std::move(body));
}

gateway::GatewayError upstream_tool_call_error(std::string_view reason) {
  std::string body = "invalid upstream tool call: ";
  body += reason;
  return gateway::GatewayError::provider_error(502, std::move(body));
}

gateway::GatewayError id_generator_error() {
  return gateway::GatewayError::provider_error(500, "random id generator unavailable");
}

}  // namespace corvane::streaming::toolcall
