/*
 * Edits message lists in place: it removes empty assistant turns, moves instruction texts out into
 * a vector and records how many blocks a filter dropped. The removals shift the remaining
 * messages, so pointers into the list do not survive them.
 */
#include "reasoning/list_ops.hpp"

#include <string_view>

#include "json/lookup.hpp"
#include "model/content.hpp"

namespace corvane::reasoning {
namespace {

using corvane::json::object_member;
using corvane::json::text_member;
using Json = nlohmann::json;

bool instruction_role(const Json& message) {
  const std::string* role = text_member(message, "role");
  return role != nullptr && (*role == "system" || *role == "developer");
}

template <class Contribute>
void take_instructions(Json& messages, std::vector<std::string>& texts, Contribute contribute) {
  if (!messages.is_array()) return;
  auto& list = messages.get_ref<Json::array_t&>();
  // The predicate also collects the texts as it goes through the list from front to back, so they
  // come out in message order. A matching message is removed even when its content is missing or
  // yields no text.
  std::erase_if(list, [&](const Json& message) {
    if (!instruction_role(message)) return false;
    if (const Json* content = object_member(message, "content")) contribute(*content, texts);
    return true;
  });
}

}  // namespace

void drop_empty_assistant_messages(Json& messages) {
  if (!messages.is_array()) return;
  std::erase_if(messages.get_ref<Json::array_t&>(),
                [](const Json& message) { return model::assistant_says_nothing(message); });
}

void push_incompatible_target(Json& reasons, std::size_t before, std::size_t after) {
  // With 5 blocks before and 3 after, two entries are added; a count that did not fall adds none.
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
