#include "reasoning/list_ops.hpp"

#include <algorithm>

#include "json/lookup.hpp"

namespace corvane::reasoning {

namespace {

bool is_array_member(const nlohmann::json& message, std::string_view name) {
  const nlohmann::json* member = json::object_member(message, name);
  return member != nullptr && member->is_array();
}

bool is_empty_assistant(const nlohmann::json& message) {
  const std::string* role = json::text_member(message, "role");
  if (role == nullptr || *role != "assistant") return false;
  const nlohmann::json* content = json::object_member(message, "content");
  if (content != nullptr && !content->is_null()) return false;
  return !is_array_member(message, "reasoning") && !is_array_member(message, "tool_calls");
}

}  // namespace

void drop_empty_assistant_messages(nlohmann::json& messages) {
  if (!messages.is_array()) return;
  auto& elements = messages.get_ref<nlohmann::json::array_t&>();
  elements.erase(std::remove_if(elements.begin(), elements.end(), is_empty_assistant), elements.end());
}

void push_incompatible_target(nlohmann::json& reasons, std::size_t before, std::size_t after) {
  if (!reasons.is_array()) return;
  for (std::size_t i = after; i < before; ++i) reasons.push_back("incompatible_target");
}

}  // namespace corvane::reasoning
