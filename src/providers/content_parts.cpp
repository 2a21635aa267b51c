#include "providers/content_parts.hpp"

#include <string>

#include "json/lookup.hpp"
#include "json/write.hpp"

namespace corvane::providers {

using gateway::GatewayError;
using Json = nlohmann::json;

namespace {

GatewayError part_refusal(std::string text, const Json& part, std::string_view target) {
  const Json* type = corvane::json::object_member(part, "type");
  text += target;
  text += ": ";
  text += type != nullptr ? corvane::json::to_json_string(*type) : std::string("null");
  return GatewayError::provider_error(400, std::move(text));
}

}  // namespace

GatewayError unsupported_content_part(const Json& part, std::string_view target) {
  return part_refusal("unsupported content part for ", part, target);
}

bool is_instruction_text_part(const Json& part) {
  const Json* type = corvane::json::object_member(part, "type");
  if (type == nullptr) return corvane::json::text_member(part, "text") != nullptr;
  return type->is_string() && (type->get_ref<const std::string&>() == "text" ||
                               type->get_ref<const std::string&>() == "input_text");
}

GatewayResult<void> check_instruction_parts(const Json& messages, std::string_view target) {
  if (!messages.is_array()) return {};
  for (const Json& message : messages) {
    const std::string* role = corvane::json::text_member(message, "role");
    if (role == nullptr || (*role != "system" && *role != "developer")) continue;
    const Json* content = corvane::json::array_member(message, "content");
    if (content == nullptr) continue;
    for (const Json& part : *content) {
      if (!is_instruction_text_part(part)) {
        return std::unexpected(part_refusal("unsupported system content part for ", part, target));
      }
    }
  }
  return {};
}

}  // namespace corvane::providers
