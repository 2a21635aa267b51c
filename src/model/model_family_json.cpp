/*
 * Reads and writes a family as JSON, leaving parsing to the enum codec and taking the text from
 * the name table.
 */
#include "model/model_family_json.hpp"

#include "json/record.hpp"

namespace corvane::model {

std::expected<ModelFamily, json::JsonError> model_family_from_json(nlohmann::json value) {
  return json::read_value_as<ModelFamily>(value);
}

nlohmann::json model_family_to_json(std::optional<ModelFamily> family) {
  return family ? nlohmann::json(std::string(model_family_name(*family))) : nlohmann::json(nullptr);
}

}  // namespace corvane::model
