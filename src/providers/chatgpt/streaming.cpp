#include "providers/chatgpt/streaming.hpp"

#include <string>

namespace corvane::providers::chatgpt {

gateway::GatewayError chatgpt_error(std::uint16_t status, std::string_view text) {
  std::string body = "ChatGPT: ";
  body += text;
  return gateway::GatewayError::provider_error(status, std::move(body));
}

}  // namespace corvane::providers::chatgpt
