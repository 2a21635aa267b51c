/*
 * Prepares chat messages for a provider according to fate tables that say, for each kind of
 * content part, whether it is carried, turned into text, left out or refused. Some functions check
 * or rewrite the parts of one content list, while settle_turns works on the whole message list,
 * tidying members, dropping assistant turns that say nothing and joining the user turns this
 * brings together. The rewriting is done in place, so references into the lists do not survive it.
 */
#include "providers/content_parts.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "json/lookup.hpp"
#include "json/write.hpp"
#include "providers/text_parts.hpp"

namespace corvane::providers {

using gateway::GatewayError;
using Json = nlohmann::json;

namespace {

// The type is written as JSON, so a string type appears in quotes, as in: unsupported content part
// for X: "audio". A part without a type ends in null.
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

// Used only to find refused parts. A file given by URI has the fate text, not refused, so it
// passes the check.
constexpr model::FateRow kInstructionContent{
    .text = model::PartFate::carried,
    .image = model::PartFate::refused,
    .file = model::PartFate::refused,
    .file_uri = model::PartFate::text,
    .audio = model::PartFate::refused,
    .reasoning = model::PartFate::refused,
    .refusal = model::PartFate::refused,
    .hosted_tool = model::PartFate::refused,
    .tool_call = model::PartFate::refused,
    .tool_result = model::PartFate::refused,
    .other = model::PartFate::refused,
    .untyped_text = true,
};

// Changes nothing and stops at the first refused part. Content that is not an array, such as a
// plain string, is passed over, as are messages with other roles.
GatewayResult<void> check_instruction_parts(const Json& messages, std::string_view target) {
  if (!messages.is_array()) return {};
  for (const Json& message : messages) {
    const std::string* role = corvane::json::text_member(message, "role");
    if (role == nullptr || (*role != "system" && *role != "developer")) continue;
    const Json* content = corvane::json::array_member(message, "content");
    if (content == nullptr) continue;
    for (const Json& part : *content) {
      if (kInstructionContent.fate_of(part) == model::PartFate::refused) {
        return std::unexpected(part_refusal("unsupported system content part for ", part, target));
      }
    }
  }
  return {};
}

Json* apply_content_table(Json& content, const model::FateRow& row) {
  if (!content.is_array()) return nullptr;
  // A row that carries every kind leaves every part as it is.
  if (row.only_marks_matter() && row.file_uri.fate == model::PartFate::carried) return nullptr;
  auto& parts = content.get_ref<Json::array_t&>();
  // The slot for the next kept part. Given A, B and C where the walk does not hand over B, A
  // stays, C moves to slot 1, and the erase below drops slot 2.
  auto next = parts.begin();
  Json* refused = model::walk_parts(std::span<Json>(parts), row, [&next](Json& part, model::PartFate fate) {
    if (fate == model::PartFate::text) {
      const std::string* words = model::part_words(part);
      part = text_part(words != nullptr ? *words : std::string());
    }
    if (&*next != &part) *next = std::move(part);
    ++next;
    return true;
  });
  // After a refusal nothing is erased, since the returned pointer leads to a part at or behind
  // this slot; the list may then be partly shifted and is not fit for use.
  if (refused == nullptr) parts.erase(next, parts.end());
  return refused;
}

// True means the message was a hosted item and is dealt with, even when nothing was appended;
// false leaves it to the caller as an ordinary message.
bool take_hosted_item(const Json& message, const model::ContentTable& table, Json& items) {
  const Json* item = model::hosted_item_of(message);
  if (item == nullptr) return false;
  switch (table.hosted_item.fate_of(*item)) {
    case model::PartFate::carried:
    case model::PartFate::reasoning_filter: items.push_back(*item); return true;
    case model::PartFate::left_out:
    case model::PartFate::refused: return true;
    case model::PartFate::text: break;
  }
  return false;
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

// Tool turns always end up with a content member, an empty text if it was missing or null. An
// assistant's null or empty "tool_calls" is removed; a list with calls stays.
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

// The earlier turn wins: members of the later one are added only where the earlier has none,
// except content, which is appended. "a" joined with a list holding part b becomes a text part "a"
// followed by b.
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

// Compacts the list in one pass, with kept as the write position, never ahead of i. User turns are
// joined only across a dropped assistant turn: user a, empty assistant, user b becomes one turn,
// but a user c directly after b stays separate, as it was sent.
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
    // Runs before the emptiness test, so that test sees the assistant turn with its refusal and
    // empty call list already settled.
    settle_members(message, role);
    if (role == Role::assistant && model::assistant_says_nothing(message, table)) {
      // last is left alone here, because it describes the last turn kept, which is the one a
      // following user turn may join.
      left_out = true;
      continue;
    }
    if (join_user_turns && left_out && role == Role::user && last == Role::user) {
      // last is user only after a turn was kept, so kept is at least 1 and this index is valid.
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

}  // namespace corvane::providers
