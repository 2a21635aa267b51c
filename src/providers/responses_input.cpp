#include "providers/responses_input.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "streaming/toolcall/responses_calls.hpp"
#include "streaming/toolcall/tool_errors.hpp"
#include "providers/content_parts.hpp"
#include "providers/tool_results.hpp"
#include "providers/text_parts.hpp"
#include "providers/vision.hpp"
#include "reasoning/fields.hpp"
#include "json/lookup.hpp"

namespace corvane::providers {

using gateway::GatewayError;
using nlohmann::json;

// The service takes its own refusal back as a refusal part, and a Responses client's hosted-tool items as they were
// written; another service's hosted-tool records stay out. A tool result takes every part but a Gemini client's file.
constexpr model::ContentTable kResponsesContent = [] {
  using enum model::PartFate;
  return model::ContentTable{
      .user = kPartsAsWritten,
      .assistant = {.text = carried, .image = carried, .file = carried, .file_uri = text, .audio = carried,
                    .reasoning = reasoning_filter, .refusal = carried, .hosted_tool = left_out, .tool_call = carried,
                    .tool_result = carried, .other = carried},
      .tool_result = {.text = carried, .image = carried, .file = carried, .file_uri = refused, .audio = carried,
                      .reasoning = reasoning_filter, .refusal = carried, .hosted_tool = carried, .tool_call = carried,
                      .tool_result = carried, .other = carried},
      .hosted_item = {.text = carried, .image = carried, .file = carried, .file_uri = carried, .audio = carried,
                      .reasoning = carried, .refusal = carried, .hosted_tool = carried, .tool_call = carried,
                      .tool_result = carried, .other = carried},
  };
}();
// A turn's parts are settled where each message is copied, which has no way to refuse one; a hosted-tool item is
// refused before the input is built only on the wires without a place for it.
static_assert(!kResponsesContent.user.refuses_any() && !kResponsesContent.assistant.refuses_any() &&
              !kResponsesContent.hosted_item.refuses_any());

namespace {

using corvane::json::object_member;
using corvane::json::text_member;

bool role_is(const json& message, std::string_view role) {
  const std::string* value = text_member(message, "role");
  return value != nullptr && *value == role;
}

// The OpenAI upstream gets no cache hints.
json message_copy(const json& message, bool assistant) {
  return responses_message_copy(message, assistant, CacheHints::strip);
}

// The result's parts go by the table's tool_result row, whichever of them is written.
std::expected<json, GatewayError> tool_result_item(const json& message) {
  const model::FateRow& row = kResponsesContent.tool_result;
  const std::string* call_id = text_member(message, "tool_call_id");
  json output = "";
  const json* content = object_member(message, "content");
  if (const json* original = object_member(message, "x-responses-output")) {
    if (auto checked = check_tool_result(message, kResponsesContent); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    output = *original;
  } else if (content != nullptr && content->is_string()) {
    output = *content;
  } else if (content != nullptr && content->is_array()) {
    json parts = *content;
    if (const json* refused = apply_content_table(parts, row)) {
      return std::unexpected(tool_result_refusal(row, *refused));
    }
    // A result of several parts goes as a list: its texts as input_text, its images as input_image, without the
    // cache hints this upstream does not take (as in its messages).
    output = text_parts_typed(convert_content_images(std::move(parts), image_part_to_responses), "input_text");
    strip_cache_control(output);
  }
  return json{{"type", "function_call_output"}, {"call_id", call_id != nullptr ? *call_id : ""}, {"output", output}};
}

std::expected<json, GatewayError> call_item(const json& call) {
  const json* function = object_member(call, "function");
  const std::string* id = text_member(call, "id");
  const std::string* name = function != nullptr ? text_member(*function, "name") : nullptr;
  const std::string* arguments = function != nullptr ? text_member(*function, "arguments") : nullptr;
  json item{{"type", "function_call"},
            {"call_id", id != nullptr ? *id : ""},
            {"name", name != nullptr ? *name : ""},
            {"arguments", arguments != nullptr ? *arguments : "{}"}};

  // The client's own call as first received: its name, namespace and kind win over the canonical flattening.
  if (const json* original = object_member(call, "x-responses-call")) {
    const json* original_name = object_member(*original, "name");
    item["name"] = original_name != nullptr ? *original_name : json(nullptr);
    if (const json* ns = object_member(*original, "namespace")) item["namespace"] = *ns;
    const std::string* type = text_member(*original, "type");
    if (type != nullptr && *type == "custom_tool_call") {
      auto input = streaming::toolcall::custom_tool_input(item["arguments"].get_ref<const std::string&>());
      if (!input) return std::unexpected(streaming::toolcall::tool_history_error(input.error()));
      item["type"] = "custom_tool_call";
      item["input"] = std::move(*input);
      item.erase("arguments");
    }
  }
  if (const json* item_id = object_member(call, "_corvane_item_id")) item["id"] = *item_id;
  return item;
}

}  // namespace

std::expected<json, GatewayError> openai_input_items(const json& messages) {
  json items = json::array();
  if (!messages.is_array()) return items;
  for (const json& message : messages) {
    if (take_hosted_item(message, kResponsesContent, items)) continue;
    if (role_is(message, "tool")) {
      auto item = tool_result_item(message);
      if (!item) return std::unexpected(std::move(item.error()));
      items.push_back(std::move(*item));
      continue;
    }
    if (!role_is(message, "assistant")) {
      items.push_back(message_copy(message, false));
      continue;
    }
    if (const json* reasoning = object_member(message, "reasoning")) {
      for (json& item : reasoning_items(*reasoning)) items.push_back(std::move(item));
    }
    // A turn with no content has none once copied; one whose every part is left out goes without its message.
    if (assistant_has_content(message)) {
      if (json copy = message_copy(message, true); assistant_has_content(copy)) items.push_back(std::move(copy));
    }
    const json* calls = object_member(message, "tool_calls");
    if (calls == nullptr || !calls->is_array()) continue;
    for (const json& call : *calls) {
      auto item = call_item(call);
      if (!item) return std::unexpected(std::move(item.error()));
      items.push_back(std::move(*item));
    }
  }
  return items;
}

json responses_message_copy(const json& message, bool assistant, CacheHints hints) {
  return responses_message_copy(message, assistant, hints, kResponsesContent);
}

json responses_message_copy(const json& message, bool assistant, CacheHints hints, const model::ContentTable& table) {
  if (!message.is_object()) return message;
  // An input message item takes these members only; the rest of the canonical message (its name, reasoning,
  // calls, a client library's own members) has no place there, and the upstream refuses unknown ones. A Responses
  // client's `phase` goes back with its message.
  json copy = json::object();
  for (const char* name : {"type", "role", "content", "id", "status", "phase", "cache_control"}) {
    if (const json* value = object_member(message, name)) copy[name] = *value;
  }
  if (hints == CacheHints::strip) strip_cache_control(copy);
  if (copy.is_object()) {
    const auto content = copy.find("content");
    if (content != copy.end() && content->is_array()) {
      // The turn rows of the wires that copy messages here refuse nothing (checked beside each table).
      (void)apply_content_table(*content, table.turn(assistant));
      json parts = convert_content_images(std::move(*content), image_part_to_responses);
      // An assistant turn goes back as the upstream's own output: "output_text" is the only text a Responses
      // upstream takes in an assistant message (besides refusals, which pass as they are).
      *content = text_parts_typed(std::move(parts), assistant ? "output_text" : "input_text");
    }
  }
  return copy;
}

// An empty text or list says nothing (the upstream refuses an empty list); null says there is no text.
bool assistant_has_content(const json& message) {
  const json* content = object_member(message, "content");
  if (content == nullptr || content->is_null()) return false;
  if (content->is_string()) return !content->get_ref<const std::string&>().empty();
  return !content->is_array() || !content->empty();
}

json reasoning_items(const json& reasoning) {
  json items = json::array();
  if (!reasoning.is_array()) return items;
  for (const json& element : reasoning) {
    auto block = reasoning::reasoning_block_from_json_nonempty(element);
    if (!block) continue;
    if (block->payload && block->payload->is_object()) {
      const std::string* type = text_member(*block->payload, "type");
      if (type != nullptr && *type == "reasoning") {
        items.push_back(std::move(*block->payload));
        continue;
      }
    }
    json item{{"type", "reasoning"}, {"summary", json::array()}};
    if (block->item_id) item["id"] = *block->item_id;
    if (block->data) item["encrypted_content"] = *block->data;
    if (block->text) item["summary"] = json::array({{{"type", "summary_text"}, {"text", *block->text}}});
    items.push_back(std::move(item));
  }
  return items;
}

void strip_cache_control(json& value) {
  // Walks with its own stack: a request's nesting is bounded by its reader, but this need not rely on it.
  std::vector<json*> stack{&value};
  while (!stack.empty()) {
    json& current = *stack.back();
    stack.pop_back();
    if (current.is_object()) current.erase("cache_control");
    if (!current.is_structured()) continue;
    for (json& child : current) stack.push_back(&child);
  }
}

}  // namespace corvane::providers
