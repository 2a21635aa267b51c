#pragma once
// What every adapter does to a whole answer after converting it to the canonical form: carry its reasoning over,
// then give its tool calls their wire identity, both charging one fresh per-answer metadata budget.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gateway/replay_scope.hpp"
#include "providers/provider.hpp"

namespace corvane::providers {

// `upstream` is the answer as received, `answer` its canonical form; the first failing pass is the error.
GatewayResult<nlohmann::json> finish_canonical_answer(const gateway::ReplayScope& scope,
                                                      const nlohmann::json& upstream, nlohmann::json answer);

// The same for an answer that came in chat form and was only checked and had its usage normalized (which the
// passes do not read): the answer stands for its own upstream. An answer whose `choices` is missing, no array or
// empty is 502 "upstream response has no choices".
GatewayResult<nlohmann::json> finish_chat_answer(const gateway::ReplayScope& scope, nlohmann::json answer);

// A "chat.completion" with one choice: `message` with `finish` for `model`, the upstream answer's `id` (or ""),
// and `usage` already in chat form; no `usage` member when the upstream gave none (nothing was counted).
nlohmann::json single_choice_completion(std::string_view model, const nlohmann::json& upstream,
                                        nlohmann::json message, const char* finish,
                                        std::optional<nlohmann::json> usage);

}  // namespace corvane::providers
