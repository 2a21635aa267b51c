#include "reasoning/list_ops.hpp"

#include <string_view>

#include "json/lookup.hpp"

namespace corvane::reasoning {
namespace {

using corvane::json::object_member;
using corvane::json::text_member;
using Json = nlohmann::json;

bool is_array_member(const Json& object, std::string_view name) {
  const Json* value = object_member(object, name);
  return value != nullptr && value->is_array();
}

bool instruction_role(const Json& message) {
  const std::string* role = text_member(message, "role");
  return role != nullptr && (*role == "system" || *role == "developer");
}

template <class Contribute>
void take_instructions(Json& messages, std::vector<std::string>& texts, Contribute contribute) {
  if (!messages.is_array()) return;
  auto& list = messages.get_ref<Json::array_t&>();
  std::erase_if(list, [&](const Json& message) {
    if (!instruction_role(message)) return false;
    if (const Json* content = object_member(message, "content")) contribute(*content, texts);
    return true;
  });
}

}  // namespace

bool assistant_says_nothing(const Json& message) {
  const std::string* role = text_member(message, "role");
  if (role == nullptr || *role != "assistant") return false;
  const Json* content = object_member(message, "content");
  const bool no_content = content == nullptr || content->is_null() || (content->is_array() && content->empty());
  return no_content && !is_array_member(message, "reasoning") && !is_array_member(message, "tool_calls");
}

void drop_empty_assistant_messages(Json& messages) {
  if (!messages.is_array()) return;
  std::erase_if(messages.get_ref<Json::array_t&>(),
                [](const Json& message) { return assistant_says_nothing(message); });
}

void push_incompatible_target(Json& reasons, std::size_t before, std::size_t after) {
  if (before <= after || !reasons.is_array()) return;
  for (std::size_t i = after; i < before; ++i) reasons.push_back("incompatible_target");
}

void take_system_instructions(Json& messages, std::vector<std::string>& texts) {
  take_instructions(messages, texts, [](const Json& content, std::vector<std::string>& out) {
    if (content.is_string()) {
      out.push_back(content.get<std::string>());
    } else if (content.is_array()) {
      for (const Json& part : content) {
        if (const std::string* text = text_member(part, "text")) out.push_back(*text);
      }
    }
  });
}

}  // namespace corvane::reasoning
