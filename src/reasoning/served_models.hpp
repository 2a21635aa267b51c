#pragma once
// Which model served an answer, as far as its signed reasoning tells.
#include <string_view>

#include <nlohmann/json.hpp>

#include "model/native_answer.hpp"

namespace corvane::reasoning {

// The served-model status of `answer` against the model that was asked for. No adapter yields reasoning signed
// with a model id yet, so for now every answer is "unknown".
model::ServedModelStatus infer_served_models(const nlohmann::json& answer, std::string_view requested);

// On a mismatch, sets the answer's "x-corvane-served-model" to the served models joined with ","; otherwise the
// answer is left as it is.
void set_served_model(nlohmann::json& answer, std::string_view requested);

}  // namespace corvane::reasoning
