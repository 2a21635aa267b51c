#include "providers/answer_passes.hpp"

#include <utility>

#include "json/lookup.hpp"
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

nlohmann::json single_choice_completion(std::string_view model, const nlohmann::json& upstream,
                                        nlohmann::json message, const char* finish, nlohmann::json usage) {
  nlohmann::json choice = nlohmann::json::object();
  choice["index"] = 0;
  choice["message"] = std::move(message);
  choice["finish_reason"] = finish;

  nlohmann::json chat = nlohmann::json::object();
  const nlohmann::json* id = corvane::json::object_member(upstream, "id");
  chat["id"] = id != nullptr ? *id : nlohmann::json("");
  chat["object"] = "chat.completion";
  chat["model"] = model;
  chat["choices"] = nlohmann::json::array({std::move(choice)});
  chat["usage"] = std::move(usage);
  return chat;
}

}  // namespace corvane::providers
