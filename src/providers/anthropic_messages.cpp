#include "providers/anthropic_messages.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "json/bounded.hpp"
#include "json/lookup.hpp"
#include "providers/content_parts.hpp"
#include "providers/text_parts.hpp"
#include "providers/vision.hpp"
#include "reasoning/provider_forms.hpp"

namespace corvane::providers {
namespace {

using corvane::json::object_member;
using corvane::json::text_member;
using Json = nlohmann::json;

bool is_system_message(const Json& message) {
  const std::string* role = text_member(message, "role");
  return role != nullptr && (*role == "system" || *role == "developer");
}

std::string join_blank_line(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out += "\n\n";
    out += texts[i];
  }
  return out;
}

// The arguments text as parsed; text that does not parse (too deep included) and non-text arguments give {}.
Json tool_input(const Json* arguments) {
  if (arguments == nullptr || !arguments->is_string()) return Json::object();
  auto parsed = corvane::json::parse_json(arguments->get_ref<const std::string&>());
  return parsed ? std::move(*parsed) : Json::object();
}

Json tool_use_block(const Json& call) {
  const Json* id = object_member(call, "id");
  const Json* function = object_member(call, "function");
  const Json* name = function != nullptr ? object_member(*function, "name") : nullptr;
  Json block = {{"type", "tool_use"},
                {"id", id != nullptr ? *id : Json("")},
                {"name", name != nullptr ? *name : Json("")},
                {"input", tool_input(function != nullptr ? object_member(*function, "arguments") : nullptr)}};
  if (const Json* cache_control = object_member(call, "cache_control")) block["cache_control"] = *cache_control;
  return block;
}

// A tool message becomes a user turn holding only its result; every other member of it is dropped.
Json tool_result_message(const Json& message) {
  const Json* call_id = object_member(message, "tool_call_id");
  const Json* content = object_member(message, "content");
  Json result = {{"type", "tool_result"},
                 {"tool_use_id", call_id != nullptr ? *call_id : Json("")},
                 {"content", content != nullptr && !content->is_null() ? *content : Json("")}};
  if (const Json* is_error = object_member(message, "is_error"); is_error != nullptr && is_error->is_boolean()) {
    result["is_error"] = *is_error;
  }
  if (const Json* cache_control = object_member(message, "cache_control")) result["cache_control"] = *cache_control;
  return Json{{"role", "user"}, {"content", Json::array({std::move(result)})}};
}

bool role_is(const Json& message, std::string_view role) {
  const std::string* value = text_member(message, "role");
  return value != nullptr && *value == role;
}

// A user message joins the tool results before it only when it holds nothing but its role and content: a
// message-level cache hint has no place in the joined message, so such a message stays on its own.
bool joins_results(const Json& converted) {
  return role_is(converted, "user") && converted.size() == (converted.contains("content") ? 2u : 1u);
}

// The content of a converted message appended as blocks; an empty or missing text adds nothing.
void append_blocks(Json& blocks, Json&& content) {
  if (content.is_array()) {
    for (Json& block : content) blocks.push_back(std::move(block));
  } else if (content.is_string() && !content.get_ref<const std::string&>().empty()) {
    blocks.push_back(text_part(std::move(content.get_ref<std::string&>())));
  }
}

bool holds_block(const Json& message, std::string_view type) {
  const Json* content = object_member(message, "content");
  if (content == nullptr || !content->is_array()) return false;
  return std::any_of(content->begin(), content->end(), [type](const Json& block) {
    const std::string* kind = text_member(block, "type");
    return kind != nullptr && *kind == type;
  });
}

// Calls as tool-use blocks after the message's own content.
void calls_into_content(Json& message) {
  Json content = Json::array();
  if (const Json* current = object_member(message, "content")) {
    if (current->is_array()) {
      content = *current;
    } else if (current->is_string() && !current->get_ref<const std::string&>().empty()) {
      content.push_back(text_part(current->get<std::string>()));
    }
  }
  for (const Json& call : message["tool_calls"]) content.push_back(tool_use_block(call));
  message.erase("tool_calls");
  message["content"] = std::move(content);
}

}  // namespace

// This wire holds its own hosted-tool records and takes a client's parts as written; the other service's refusal
// goes back as the turn's words. A tool result takes every part but a Gemini client's file.
constexpr model::ContentTable kAnthropicContent = [] {
  using enum model::PartFate;
  return model::ContentTable{
      .user = kPartsAsWritten,
      .assistant = {.text = carried, .image = carried, .file = carried, .file_uri = text, .audio = carried,
                    .reasoning = reasoning_filter, .refusal = text, .hosted_tool = carried, .tool_call = carried,
                    .tool_result = carried, .other = carried},
      .tool_result = {.text = carried, .image = carried, .file = carried, .file_uri = refused, .audio = carried,
                      .reasoning = reasoning_filter, .refusal = carried, .hosted_tool = carried, .tool_call = carried,
                      .tool_result = carried, .other = carried},
      .hosted_item = kNoHostedItems,
  };
}();
// A turn's parts are settled where each message is converted, which has no way to refuse one.
static_assert(!kAnthropicContent.user.refuses_any() && !kAnthropicContent.assistant.refuses_any());

Json anthropic_content_blocks(const Json& content) {
  return anthropic_content_blocks(Json(content), kAnthropicContent.user);
}

Json anthropic_content_blocks(Json content, const model::FateRow& row) {
  (void)apply_content_table(content, row);
  return text_parts_typed(convert_content_images(std::move(content), image_part_to_anthropic), "text");
}

AnthropicSystemSplit anthropic_split_system(const Json& messages, bool keep_late_system) {
  AnthropicSystemSplit out;
  if (!messages.is_array()) return out;
  std::vector<std::string> pending;
  Json blocks = Json::array();
  bool structured = false;
  for (const Json& message : messages) {
    if (!is_system_message(message)) {
      out.conversation.push_back(message);
      continue;
    }
    if (keep_late_system && !out.conversation.empty()) {
      Json kept = message;
      kept["role"] = "system";
      out.conversation.push_back(std::move(kept));
      continue;
    }
    const Json* content = object_member(message, "content");
    if (content == nullptr) continue;
    if (content->is_array()) {
      for (std::string& text : pending) blocks.push_back(text_part(std::move(text)));
      pending.clear();
      for (Json& block : anthropic_content_blocks(*content)) blocks.push_back(std::move(block));
      structured = true;
    } else if (content->is_string()) {
      if (structured) {
        blocks.push_back(text_part(content->get<std::string>()));
      } else {
        pending.push_back(content->get<std::string>());
      }
    }
  }
  if (structured) {
    if (!blocks.empty()) out.system = std::move(blocks);
  } else if (!pending.empty()) {
    out.system = Json(join_blank_line(pending));
  }
  return out;
}

Json anthropic_convert_message(Json message) {
  std::optional<std::string> incoming_role;
  if (const std::string* role = text_member(message, "role")) incoming_role = *role;

  std::vector<Json> thinking;
  if (const Json* reasoning = object_member(message, "reasoning"); reasoning != nullptr && reasoning->is_array()) {
    for (const Json& block : *reasoning) {
      if (auto converted = corvane::reasoning::reasoning_block_to_anthropic(block)) {
        thinking.push_back(std::move(*converted));
      }
    }
  }
  if (!message.is_object()) return message;

  if (const auto content = message.find("content"); content != message.end() && content->is_array()) {
    // A tool result's refused parts have been refused before the conversation is converted.
    const model::FateRow& row =
        incoming_role == "tool" ? kAnthropicContent.tool_result : kAnthropicContent.turn(incoming_role == "assistant");
    *content = anthropic_content_blocks(std::move(*content), row);
  }
  if (const auto role = message.find("role"); role != message.end() && *role == "function") *role = "user";

  // The result keeps the content as converted above, never a rewrite by the calls step.
  if (const std::string* role = text_member(message, "role"); role != nullptr && *role == "tool") {
    return tool_result_message(message);
  }
  if (const Json* calls = object_member(message, "tool_calls"); calls != nullptr && calls->is_array()) {
    calls_into_content(message);
  }

  // Thinking leads an assistant turn; on any other role it has nowhere to go.
  if (incoming_role == "assistant" && !thinking.empty()) {
    Json content = Json::array();
    for (Json& block : thinking) content.push_back(std::move(block));
    if (const auto current = message.find("content"); current != message.end()) {
      if (current->is_array()) {
        for (Json& part : *current) content.push_back(std::move(part));
      } else if (current->is_string() && !current->get_ref<const std::string&>().empty()) {
        content.push_back(text_part(current->get<std::string>()));
      }
    }
    message["content"] = std::move(content);
  }

  // The wire takes a message of role and content only (a cache hint on the message stays where it was): the rest
  // of the canonical message, its reasoning members and a client's own members among them, stays out.
  for (auto it = message.begin(); it != message.end();) {
    const std::string& name = it.key();
    if (name == "role" || name == "content" || name == "cache_control") {
      ++it;
    } else {
      it = message.erase(it);
    }
  }
  return message;
}

Json anthropic_convert_conversation(std::vector<Json> conversation) {
  Json out = Json::array();
  // Whether the last message out holds tool results that the next result or user message joins.
  bool results_open = false;
  for (Json& message : conversation) {
    const bool tool = role_is(message, "tool");
    Json converted = anthropic_convert_message(std::move(message));
    if (results_open && (tool || joins_results(converted))) {
      if (const auto content = converted.find("content"); content != converted.end()) {
        append_blocks(out.back()["content"], std::move(*content));
      }
      results_open = tool;
      continue;
    }
    results_open = tool;
    out.push_back(std::move(converted));
  }
  return out;
}

// Thinking is set when a turn begins: the wire refuses it inside a loop whose turn began without it.
bool anthropic_open_tool_loop_without_thinking(const Json& messages) {
  if (!messages.is_array()) return false;
  std::size_t end = messages.size();
  const Json* turn_start = nullptr;
  while (end >= 2 && role_is(messages[end - 1], "user") && holds_block(messages[end - 1], "tool_result") &&
         role_is(messages[end - 2], "assistant") && holds_block(messages[end - 2], "tool_use")) {
    turn_start = &messages[end - 2];
    end -= 2;
  }
  if (turn_start == nullptr) return false;
  const Json& first = object_member(*turn_start, "content")->front();  // holds a tool use, so not empty
  const std::string* type = text_member(first, "type");
  return type == nullptr || model::type_kind(*type) != model::PartKind::reasoning;
}

}  // namespace corvane::providers
