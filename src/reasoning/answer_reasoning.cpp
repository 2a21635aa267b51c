#include "reasoning/answer_reasoning.hpp"

namespace corvane::reasoning {

std::expected<void, gateway::GatewayError> normalize_response_reasoning(const gateway::ReplayScope&,
                                                                        const nlohmann::json&, nlohmann::json&,
                                                                        streaming::MetadataBudget&) {
  return {};
}

}  // namespace corvane::reasoning
