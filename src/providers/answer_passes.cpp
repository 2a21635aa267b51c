#include "providers/answer_passes.hpp"

#include "reasoning/answer_reasoning.hpp"
#include "streaming/retention.hpp"
#include "streaming/toolcall/projection.hpp"

namespace corvane::providers {

GatewayResult<nlohmann::json> finish_canonical_answer(const gateway::ReplayScope& scope,
                                                      const nlohmann::json& upstream, nlohmann::json answer) {
  auto budget = streaming::chunk_metadata_budget(false);
  if (auto done = reasoning::normalize_response_reasoning(scope, upstream, answer, budget); !done) {
    return std::unexpected(std::move(done.error()));
  }
  if (auto done = streaming::toolcall::project_upstream_tool_calls(scope, upstream, answer, budget); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return answer;
}

}  // namespace corvane::providers
