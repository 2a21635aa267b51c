#include "providers/answer_passes.hpp"

#include <utility>

#include "json/lookup.hpp"
#include "reasoning/answer_reasoning.hpp"
#include "streaming/retention.hpp"
#include "streaming/toolcall/projection.hpp"

namespace corvane::providers {

namespace {

bool some_choice_has_tool_calls(const nlohmann::json& answer) {
  const nlohmann::json* choices = corvane::json::object_member(answer, "choices");
  if (choices == nullptr || !choices->is_array()) return false;
  for (const nlohmann::json& choice : *choices) {
    const nlohmann::json* message = corvane::json::object_member(choice, "message");
    if (message != nullptr && corvane::json::object_member(*message, "tool_calls") != nullptr) return true;
  }
  return false;
}

// `upstream` may be `answer` itself when the passes never read a part of it they have already rewritten.
// `without_calls`: no choice of the upstream holds calls, so the call projection finds nothing to project unless
// the reasoning pass wrote some.
GatewayResult<void> run_answer_passes(const gateway::ReplayScope& scope, const nlohmann::json& upstream,
                                      nlohmann::json& answer, bool without_calls = false) {
  auto budget = streaming::chunk_metadata_budget(false);
  if (auto done = reasoning::normalize_response_reasoning(scope, upstream, answer, budget); !done) {
    return std::unexpected(std::move(done.error()));
  }
  if (without_calls && !some_choice_has_tool_calls(answer)) return {};
  if (auto done = streaming::toolcall::project_upstream_tool_calls(scope, upstream, answer, budget); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return {};
}

}  // namespace

GatewayResult<nlohmann::json> finish_canonical_answer(const gateway::ReplayScope& scope,
                                                      const nlohmann::json& upstream, nlohmann::json answer) {
  if (auto done = run_answer_passes(scope, upstream, answer); !done) return std::unexpected(std::move(done.error()));
  return answer;
}

GatewayResult<nlohmann::json> finish_chat_answer(const gateway::ReplayScope& scope, nlohmann::json answer) {
  // A whole answer without a choice holds no answer at all: a failure worth another try, never an empty success.
  const nlohmann::json* choices = corvane::json::object_member(answer, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) {
    return std::unexpected(gateway::GatewayError::provider_error(502, "upstream response has no choices"));
  }
  // On the chat wire the passes read the upstream's choices only, choice by choice, each before they rewrite that
  // choice; only calls are read after. Without calls the answer can serve as its own upstream, so no copy is made.
  if (scope.wire != model::WireFormat::openai_chat || some_choice_has_tool_calls(answer)) {
    const nlohmann::json upstream = answer;
    return finish_canonical_answer(scope, upstream, std::move(answer));
  }
  if (auto done = run_answer_passes(scope, answer, answer, true); !done) return std::unexpected(std::move(done.error()));
  return answer;
}

nlohmann::json single_choice_completion(std::string_view model, const nlohmann::json& upstream,
                                        nlohmann::json message, const char* finish,
                                        std::optional<nlohmann::json> usage) {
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
  if (usage) chat["usage"] = std::move(*usage);
  return chat;
}

}  // namespace corvane::providers
