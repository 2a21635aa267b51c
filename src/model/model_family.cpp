/*
 * Maps families to names and back through one table indexed by the enum's value.
 */
#include "model/model_family.hpp"

namespace corvane::model {

std::string_view model_family_name(ModelFamily family) {
  auto index = static_cast<std::size_t>(family);
  // A value cast from 19 or above yields an empty view.
  return index < kModelFamilyNames.size() ? kModelFamilyNames[index] : std::string_view{};
}

std::optional<ModelFamily> model_family_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kModelFamilyNames.size(); ++i) {
    if (kModelFamilyNames[i] == name) return static_cast<ModelFamily>(i);
  }
  return std::nullopt;
}

}  // namespace corvane::model
