/*
 * Gives every answer the status "unknown", whatever it holds.
 */
#include "reasoning/served_models.hpp"

#include <string>

namespace corvane::reasoning {

model::ServedModelStatus infer_served_models(const nlohmann::json& /*answer*/, std::string_view /*requested*/) {
  return model::ServedModelStatus::unknown();
}

// Writes only on a mismatch, which the function above does not return, so answers pass through
// unchanged. The object test guards the assignment by key, which throws on other JSON types except
// null.
void set_served_model(nlohmann::json& answer, std::string_view requested) {
  const model::ServedModelStatus status = infer_served_models(answer, requested);
  if (status.kind != model::ServedModelStatus::Kind::mismatch || !answer.is_object()) return;
  std::string joined;
  for (const std::string& served : status.served) {
    if (!joined.empty()) joined += ',';
    joined += served;
  }
  answer["x-corvane-served-model"] = std::move(joined);
}

}  // namespace corvane::reasoning
