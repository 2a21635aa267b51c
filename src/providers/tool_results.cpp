#include "providers/tool_results.hpp"

#include "json/lookup.hpp"
#include "json/write.hpp"
#include "model/content.hpp"
#include "streaming/toolcall/tool_errors.hpp"

namespace corvane::providers {

using corvane::json::text_member;
using Json = nlohmann::json;

std::string tool_result_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string joined;
  if (!content.is_array()) return joined;
  bool first = true;
  for (const Json& part : content) {
    const std::string* text = model::part_text(part);
    if (text == nullptr) continue;
    if (!first) joined += '\n';
    joined += *text;
    first = false;
  }
  return joined;
}

GatewayResult<void> refuse_tool_result_parts(const Json& messages, ToolResultParts taken) {
  if (!messages.is_array()) return {};
  for (const Json& message : messages) {
    const std::string* role = text_member(message, "role");
    if (role == nullptr || *role != "tool") continue;
    if (auto refused = refuse_tool_result_message_parts(message, taken); !refused) return refused;
  }
  return {};
}

GatewayResult<void> refuse_tool_result_message_parts(const Json& message, ToolResultParts taken) {
  const Json* content = corvane::json::object_member(message, "content");
  if (content == nullptr || !content->is_array()) return {};
  if (taken == ToolResultParts::all_but_file_uris) {
    for (const Json& part : *content) {
      if (model::gemini_file_of(part) != nullptr) {
        return std::unexpected(
            streaming::toolcall::tool_history_error("tool result file parts are unsupported by this provider"));
      }
    }
    return {};
  }
  for (const Json& part : *content) {
    if (model::part_text(part) != nullptr) continue;
    switch (taken) {
      case ToolResultParts::text:
        return std::unexpected(
            unsupported_tool_result_part("tool result content other than text is unsupported by this provider", part));
      case ToolResultParts::text_and_images:
        if (model::part_kind(part) == model::PartKind::image) continue;
        return std::unexpected(unsupported_tool_result_part(
            "tool result content other than text and images is unsupported by this provider", part));
      case ToolResultParts::all_but_file_uris: continue;  // answered above
    }
  }
  return {};
}

gateway::GatewayError unsupported_tool_result_part(std::string_view reason, const Json& part) {
  const Json* type = corvane::json::object_member(part, "type");
  std::string text(reason);
  text += ": ";
  text += type != nullptr ? corvane::json::to_json_string(*type) : std::string("null");
  return streaming::toolcall::tool_history_error(text);
}

GatewayResult<void> refuse_non_text_tool_results(const Json& messages) {
  return refuse_tool_result_parts(messages, ToolResultParts::text);
}

}  // namespace corvane::providers
