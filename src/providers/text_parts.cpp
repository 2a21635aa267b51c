#include "providers/text_parts.hpp"

#include <utility>

namespace corvane::providers {

nlohmann::json input_text_parts_to_text(nlohmann::json value) {
  nlohmann::json out = std::move(value);
  if (!out.is_array()) return out;
  for (auto& part : out) {
    if (!part.is_object()) continue;
    const auto type = part.find("type");
    if (type != part.end() && type->is_string() && type->get_ref<const std::string&>() == "input_text") *type = "text";
  }
  return out;
}

nlohmann::json text_part(std::string text) {
  return nlohmann::json::object({{"type", "text"}, {"text", std::move(text)}});
}

}  // namespace corvane::providers
