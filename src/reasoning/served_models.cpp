#include "reasoning/served_models.hpp"

namespace corvane::reasoning {

model::ServedModelStatus infer_served_models(const nlohmann::json& /*answer*/, std::string_view /*requested*/) {
  return model::ServedModelStatus::unknown();
}

}  // namespace corvane::reasoning
