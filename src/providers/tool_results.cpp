#include "providers/tool_results.hpp"

#include "json/lookup.hpp"
#include "streaming/toolcall/tool_errors.hpp"

namespace corvane::providers {

using corvane::json::text_member;
using Json = nlohmann::json;

bool is_tool_result_text_part(const Json& part) {
  const std::string* type = text_member(part, "type");
  return type != nullptr && (*type == "text" || *type == "input_text") && text_member(part, "text") != nullptr;
}

std::string tool_result_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string joined;
  if (!content.is_array()) return joined;
  bool first = true;
  for (const Json& part : content) {
    if (!is_tool_result_text_part(part)) continue;
    if (!first) joined += '\n';
    joined += *text_member(part, "text");
    first = false;
  }
  return joined;
}

GatewayResult<void> refuse_non_text_tool_results(const Json& messages) {
  if (!messages.is_array()) return {};
  for (const Json& message : messages) {
    const std::string* role = text_member(message, "role");
    if (role == nullptr || *role != "tool") continue;
    const Json* content = corvane::json::object_member(message, "content");
    if (content == nullptr || !content->is_array()) continue;
    for (const Json& part : *content) {
      if (!is_tool_result_text_part(part)) {
        return std::unexpected(streaming::toolcall::tool_history_error(
            "tool result content other than text is unsupported by this provider"));
      }
    }
  }
  return {};
}

}  // namespace corvane::providers
