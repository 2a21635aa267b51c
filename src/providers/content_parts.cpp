#include "providers/content_parts.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "json/lookup.hpp"
#include "json/write.hpp"
#include "providers/text_parts.hpp"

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

const model::ContentTable kInstructionContent{
    .user = model::fate_row("crrrrrrrrr"),
    .assistant = model::fate_row("crrrrrrrrr"),
    .untyped_text = true,
};

GatewayResult<void> check_instruction_parts(const Json& messages, std::string_view target) {
  if (!messages.is_array()) return {};
  for (const Json& message : messages) {
    const std::string* role = corvane::json::text_member(message, "role");
    if (role == nullptr || (*role != "system" && *role != "developer")) continue;
    const Json* content = corvane::json::array_member(message, "content");
    if (content == nullptr) continue;
    for (const Json& part : *content) {
      if (kInstructionContent.fate_of(part, false) == model::PartFate::refused) {
        return std::unexpected(part_refusal("unsupported system content part for ", part, target));
      }
    }
  }
  return {};
}

GatewayResult<void> apply_content_table(Json& content, const model::ContentTable& table, bool assistant,
                                        std::string_view target) {
  if (!content.is_array()) return {};
  auto& parts = content.get_ref<Json::array_t&>();
  const auto words_part = [](const Json& part) {
    const std::string* words = model::part_words(part);
    return text_part(words != nullptr ? *words : std::string());
  };
  // Where the turn's column carries every kind, only a Gemini client's file may ask for anything.
  const auto& column = assistant ? table.assistant : table.user;
  if (std::ranges::all_of(column, [](model::PartFate fate) { return fate == model::PartFate::carried; })) {
    if (table.file_uris) return {};
    for (Json& part : parts) {
      if (model::gemini_file_of(part) != nullptr) part = words_part(part);
    }
    return {};
  }
  auto next = parts.begin();
  for (auto it = parts.begin(); it != parts.end(); ++it) {
    switch (table.fate_of(*it, assistant)) {
      case model::PartFate::carried: break;
      case model::PartFate::text: *it = words_part(*it); break;
      case model::PartFate::left_out: continue;
      case model::PartFate::refused: return std::unexpected(unsupported_content_part(*it, target));
    }
    if (next != it) *next = std::move(*it);
    ++next;
  }
  parts.erase(next, parts.end());
  return {};
}

namespace {

// What the role says of a turn: the settling its members need.
enum class Role : std::uint8_t { user, assistant, tool, other };

Role role_of(const Json& message) {
  const std::string* role = corvane::json::text_member(message, "role");
  if (role == nullptr) return Role::other;
  if (*role == "assistant") return Role::assistant;
  if (*role == "user") return Role::user;
  if (*role == "tool") return Role::tool;
  return Role::other;
}

void settle_members(Json& message, Role role) {
  if (role == Role::tool) {
    Json* content = corvane::json::object_member(message, "content");
    if (content == nullptr) {
      message["content"] = "";
    } else if (content->is_null()) {
      *content = "";
    }
    return;
  }
  if (role != Role::assistant) return;
  model::take_refusal_member(message);
  const Json* calls = corvane::json::object_member(message, "tool_calls");
  if (calls != nullptr && (calls->is_null() || (calls->is_array() && calls->empty()))) message.erase("tool_calls");
}

// A user turn's content as parts, appended: a text as one text part, a list's parts, nothing else.
void append_turn_parts(Json::array_t& parts, Json&& content) {
  if (content.is_string()) {
    parts.push_back(text_part(std::move(content.get_ref<std::string&>())));
  } else if (content.is_array()) {
    for (Json& part : content) parts.push_back(std::move(part));
  }
}

void join_user_turn(Json& into, Json&& later) {
  Json::array_t parts;
  Json& content = into["content"];
  append_turn_parts(parts, std::move(content));
  for (auto& [name, value] : later.get_ref<Json::object_t&>()) {
    if (name == "content") {
      append_turn_parts(parts, std::move(value));
    } else if (!into.contains(name)) {
      into[name] = std::move(value);
    }
  }
  into["content"] = std::move(parts);
}

}  // namespace

void settle_turns(Json& messages, const model::ContentTable& table, bool join_user_turns) {
  if (!messages.is_array()) return;
  auto& list = messages.get_ref<Json::array_t&>();
  std::size_t kept = 0;
  bool left_out = false;  // since the last turn kept
  Role last = Role::other;
  for (std::size_t i = 0; i < list.size(); ++i) {
    Json& message = list[i];
    if (!message.is_object()) {
      if (kept != i) list[kept] = std::move(message);
      ++kept;
      left_out = false;
      last = Role::other;
      continue;
    }
    const Role role = role_of(message);
    settle_members(message, role);
    if (role == Role::assistant && model::assistant_says_nothing(message, table)) {
      left_out = true;
      continue;
    }
    if (join_user_turns && left_out && role == Role::user && last == Role::user) {
      join_user_turn(list[kept - 1], std::move(message));
      left_out = false;
      continue;
    }
    if (kept != i) list[kept] = std::move(message);
    ++kept;
    left_out = false;
    last = role;
  }
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
}

bool is_hosted_tool_message(const Json& message) {
  const Json* item = corvane::json::object_member(message, "x-responses-item");
  const std::string* type = item != nullptr ? corvane::json::text_member(*item, "type") : nullptr;
  return type != nullptr && *type == "web_search_call";
}

}  // namespace corvane::providers
