/*
 * Retypes text parts for a wire that names them differently, and builds single text parts.
 */
#include "providers/text_parts.hpp"

#include <utility>

#include "model/content.hpp"

namespace corvane::providers {

nlohmann::json text_parts_typed(nlohmann::json content, std::string_view type) {
  if (!content.is_array()) return content;
  for (auto& part : content) {
    if (model::part_kind(part) != model::PartKind::text) continue;
    auto& current = part["type"];
    // get_ref throws on a value that is no string, so this relies on part_kind answering text only
    // when the type is one.
    if (current.get_ref<const std::string&>() != type) current = std::string(type);
  }
  return content;
}

nlohmann::json text_part(std::string text) {
  return nlohmann::json::object({{"type", "text"}, {"text", std::move(text)}});
}

}  // namespace corvane::providers
