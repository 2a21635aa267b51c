#include "reasoning/stream_normalize.hpp"

namespace corvane::reasoning {

std::expected<std::optional<std::string>, gateway::GatewayError> normalize_stream_reasoning(
    const gateway::ReplayScope&, const nlohmann::json&, std::optional<std::string> chunk) {
  return chunk;
}

}  // namespace corvane::reasoning
