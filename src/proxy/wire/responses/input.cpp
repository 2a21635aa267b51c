/*
 * Turns the instructions and input items of a Responses request into a JSON array of chat
 * messages, stopping with a refusal text at the first thing it cannot carry. The walk at the end
 * reads each item's type, holds function and custom calls in a pending list, and flushes that list
 * before handing an item of another kind to its converter. Converters give either a finished JSON
 * value or a refusal, which callers pass up unchanged, so a partly built list is never returned.
 * Positions travel as small structs and become text when a fault needs naming.
 */
#include "proxy/wire/responses/input.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/lookup.hpp"
#include "json/write.hpp"
#include "model/content.hpp"
#include "providers/text_parts.hpp"
#include "proxy/wire/expect_array.hpp"
#include "streaming/toolcall/responses_calls.hpp"

namespace corvane::proxy::wire::responses {
namespace {

using corvane::json::object_member;
using corvane::json::text_member;
using nlohmann::json;

using Converted = std::expected<json, std::string>;

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

bool is_one_of(std::string_view text, std::initializer_list<std::string_view> options) {
  for (std::string_view option : options) {
    if (text == option) return true;
  }
  return false;
}

// A member that is absent, no text or empty gives null alike, so callers that need an id or a name
// make one test for all three.
const std::string* nonempty_text_member(const json& value, std::string_view name) {
  const std::string* text = text_member(value, name);
  return text != nullptr && !text->empty() ? text : nullptr;
}

// The image keeps the client's own type, so that a wire that cannot carry it names the part as it was written.
Converted image_part(const json& part) {
  // An empty URL passes here; what is refused is a part with no text under this name.
  const std::string* url = text_member(part, "image_url");
  if (url == nullptr) return refuse("input_image requires image_url");
  json out = json::object();
  out["type"] = "input_image";
  out["image_url"] = *url;
  // With no detail from the client none is written, so no default is chosen here. The string test
  // must come first, because get_ref on another JSON type throws.
  if (const json* detail = object_member(part, "detail")) {
    if (!detail->is_string() || !is_one_of(detail->get_ref<const std::string&>(), {"low", "high", "auto", "original"})) {
      return refuse("invalid input_image detail");
    }
    out["detail"] = *detail;
  }
  return out;
}

// Where a list sits: the member `member` of input item `item`, or, for no item, the list called `member`. Names are
// written only for a refusal.
struct ListAt {
  std::optional<std::size_t> item;
  std::string_view member;

  // Item 2 with member "content" gives input[2].content, counting from 0; without an item the
  // result is the member name alone.
  std::string name() const {
    if (!item) return std::string(member);
    return "input[" + std::to_string(*item) + "]." + std::string(member);
  }
};

// Where a part sits: element `index` of a list.
struct PartAt {
  // Held by reference, so the ListAt must outlive this value. Callers pass a PartAt as a temporary
  // while their list is still in scope.
  const ListAt& list;
  std::size_t index;

  std::string name() const { return list.name() + "[" + std::to_string(index) + "]"; }
};

// The fault of one part a client wrote, when it has one: it is no object, its `type` is present and no text, or it
// is a text part whose `text` is no text.
std::optional<std::string> part_fault(const json& part, const PartAt& at) {
  if (!part.is_object()) return at.name() + " must be an object";
  const json* type = object_member(part, "type");
  // A missing type is no fault at this level: content_part then refuses it as an unsupported part
  // and output_part as malformed content, each in its own words.
  if (type == nullptr) return std::nullopt;
  if (!type->is_string()) return at.name() + ".type must be a string";
  const std::string& name = type->get_ref<const std::string&>();
  // Checking the text here lets content_part later read it without a null test. Parts of other
  // types have their members checked where they are converted.
  if ((name == "input_text" || name == "output_text") && text_member(part, "text") == nullptr) {
    return at.name() + ".text must be a string";
  }
  return std::nullopt;
}

// One part of message content; every member the chat part has no place for is dropped. An assistant's refusal is
// the service's own answer handed back: it stays the turn's refusal.
Converted content_part(const json& part, const PartAt& at, bool assistant = false) {
  if (auto fault = part_fault(part, at)) return refuse(std::move(*fault));
  const json* type = object_member(part, "type");
  if (type != nullptr) {
    const auto& name = type->get_ref<const std::string&>();
    // For a turn that is not an assistant's, a refusal part falls through to the unsupported
    // refusal at the end.
    if (assistant && name == "refusal") {
      const std::string* refusal = text_member(part, "refusal");
      if (refusal == nullptr) return refuse("refusal part requires refusal text");
      json out = json::object();
      out["type"] = "refusal";
      out["refusal"] = *refusal;
      return out;
    }
    // The dereference relies on part_fault having refused a text part without text.
    if (name == "input_text" || name == "output_text") return providers::text_part(*text_member(part, "text"));
    if (name == "input_image") return image_part(part);
  }
  // The type is written as JSON, so the message shows it in quotes, while a part without a type is
  // reported as null.
  return refuse("unsupported input part: " + (type != nullptr ? corvane::json::to_json_string(*type) : "null"));
}

// Message content: a text, or a list of parts (not empty for a turn other than an assistant's).
Converted content_to_canonical(const json& content, bool assistant, const ListAt& member) {
  if (content.is_string()) return content;
  // An assistant's empty list passes and becomes an empty array, while the same list from a user,
  // system or developer turn is refused.
  if (!content.is_array() || (!assistant && content.empty())) {
    return refuse(member.name() + (assistant ? " must be a string or an array of content parts"
                                             : " must be a string or a non-empty array of content parts"));
  }
  json out = json::array();
  out.get_ref<json::array_t&>().reserve(content.size());
  for (std::size_t i = 0; i < content.size(); ++i) {
    auto converted = content_part(content[i], PartAt{member, i}, assistant);
    // One refused part ends the whole list; the parts converted before it are dropped with the
    // local array.
    if (!converted) return converted;
    out.push_back(std::move(*converted));
  }
  return out;
}

// Builds a new message from role, content and phase, so other members of the item are not carried
// over. The role is checked before the content, and its spelling must match exactly.
Converted message_item(const json& item, std::size_t index) {
  const std::string* role = text_member(item, "role");
  if (role == nullptr) return refuse("input message role is required");
  if (!is_one_of(*role, {"user", "system", "assistant", "developer"})) {
    return refuse("unsupported input message role: " + *role);
  }
  // Stands in for missing content. Being null, it is neither text nor array, so
  // content_to_canonical refuses it with the position, such as "input[0].content must be a string
  // or a non-empty array of content parts".
  static const json kAbsent;
  const json* content = object_member(item, "content");
  auto converted =
      content_to_canonical(content != nullptr ? *content : kAbsent, *role == "assistant", ListAt{index, "content"});
  if (!converted) return converted;
  json message = json::object();
  message["role"] = *role;
  message["content"] = std::move(*converted);
  // The phase is checked the same way for each role and is left out of the message when the client
  // sent none.
  if (const json* phase = object_member(item, "phase")) {
    if (!phase->is_string() || !is_one_of(phase->get_ref<const std::string&>(), {"final_answer", "commentary"})) {
      return refuse("invalid message phase");
    }
    message["phase"] = *phase;
  }
  return message;
}

// Checks the members named here and then carries the item whole, so members that are not checked
// also travel on. An empty summary passes, since the loop then has nothing to refuse.
Converted reasoning_item(const json& item) {
  auto summary = expect_array(object_member(item, "summary"), "reasoning.summary");
  if (!summary) return std::unexpected(std::move(summary.error()));
  for (const json& entry : *summary) {
    const std::string* type = text_member(entry, "type");
    if (type == nullptr || *type != "summary_text" || text_member(entry, "text") == nullptr) {
      return refuse("malformed reasoning.summary");
    }
  }
  if (const json* encrypted = object_member(item, "encrypted_content"); encrypted != nullptr && !encrypted->is_string()) {
    return refuse("malformed reasoning.encrypted_content");
  }
  if (const json* id = object_member(item, "id"); id != nullptr && !id->is_string()) {
    return refuse("malformed reasoning.id");
  }
  json message = json::object();
  message["role"] = "assistant";
  // The reasoning is not offered as message text: content stays null and the item rides in the
  // extra member.
  message["content"] = nullptr;
  message["x-responses-reasoning"] = item;
  return message;
}

// A function or custom call as a chat tool call; a custom call's text travels as the arguments {"input":text}.
Converted tool_call(const json& item, bool custom) {
  // The call id must be nonempty, since tool_output refuses an empty one as well and the two are
  // tied together by this value.
  const std::string* call_id = nonempty_text_member(item, "call_id");
  if (call_id == nullptr) return refuse("function_call requires call_id");
  const std::string* name = nonempty_text_member(item, "name");
  if (name == nullptr) return refuse("function_call requires name");
  std::string arguments;
  if (custom) {
    const std::string* input = text_member(item, "input");
    if (input == nullptr) return refuse("custom_tool_call requires input text");
    // The text is escaped as a JSON string, so the input a"b becomes {"input":"a\"b"} and the
    // arguments remain one valid object.
    arguments = R"({"input":)";
    corvane::json::append_json_string(arguments, *input);
    arguments += '}';
  } else {
    const std::string* text = text_member(item, "arguments");
    if (text == nullptr) return refuse("function_call requires arguments text");
    // Copied as written, without parsing: empty or malformed JSON in the arguments is not refused
    // here.
    arguments = *text;
  }
  std::optional<std::string> ns;
  // Presence is tested apart from the value, so that an empty or non-text namespace is refused
  // instead of being treated as none.
  if (object_member(item, "namespace") != nullptr) {
    const std::string* text = nonempty_text_member(item, "namespace");
    if (text == nullptr) return refuse("call namespace must be a nonempty string");
    ns = *text;
  }
  json function = json::object();
  function["name"] = streaming::toolcall::namespaced_tool_name(*name, ns);
  function["arguments"] = std::move(arguments);
  json call = json::object();
  call["id"] = *call_id;
  call["type"] = "function";
  call["function"] = std::move(function);
  return call;
}

// One element of a tool output list: input parts convert like message parts, audio and encrypted parts pass without
// the gateway's own mark; any other type is refused by its name.
Converted output_part(const json& part, const PartAt& at) {
  if (auto fault = part_fault(part, at)) return refuse(std::move(*fault));
  const json* type = object_member(part, "type");
  if (type == nullptr) return refuse("malformed tool output content");
  const std::string& name = type->get_ref<const std::string&>();
  // The assistant flag stays false, so a tool output part gets the same text and image conversion
  // as a user's part.
  if (name == "input_text" || name == "input_image") return content_part(part, at);
  if ((name == "input_audio" && text_member(part, "audio_url") != nullptr) ||
      (name == "encrypted_content" && text_member(part, "encrypted_content") != nullptr)) {
    // The mark is stripped from a copy, because the request is read-only here.
    json kept = part;
    model::strip_part_mark(kept);
    return kept;
  }
  // Reached by these two types when their payload member is no text, so a known type with a bad
  // body is told apart from an unknown one.
  if (name == "input_audio" || name == "encrypted_content") return refuse("malformed tool output content");
  return refuse("unsupported tool output part: " + corvane::json::to_json_string(*type));
}

// Gives a tool message answering one call. Text output goes into the content alone; a list is
// stored twice, as converted parts in the content and as the client wrote it in
// x-responses-output. An empty list is accepted and gives two empty arrays.
Converted tool_output(const json& item, std::size_t index) {
  const std::string* call_id = nonempty_text_member(item, "call_id");
  if (call_id == nullptr) return refuse("function_call_output requires call_id");
  const json* output = object_member(item, "output");
  json message = json::object();
  message["role"] = "tool";
  message["tool_call_id"] = *call_id;
  if (output != nullptr && output->is_string()) {
    message["content"] = *output;
    return message;
  }
  if (output == nullptr || !output->is_array()) {
    return refuse("function_call_output requires output text or content array");
  }
  json content = json::array();
  content.get_ref<json::array_t&>().reserve(output->size());
  const ListAt member{index, "output"};
  for (std::size_t i = 0; i < output->size(); ++i) {
    auto converted = output_part((*output)[i], PartAt{member, i});
    if (!converted) return converted;
    content.push_back(std::move(*converted));
  }
  message["content"] = std::move(content);
  // The client's list as written goes back to a Responses upstream, without the gateway's own marks.
  json written = *output;
  model::strip_client_part_marks(written);
  message["x-responses-output"] = std::move(written);
  return message;
}

// Checks the two tool search kinds and passes a web_search_call without a check. The developer
// message has empty content because the item itself travels whole in x-responses-item.
Converted hosted_tool_item(const json& item, std::string_view type) {
  if (type == "tool_search_call") {
    const json* arguments = object_member(item, "arguments");
    if (arguments == nullptr || !arguments->is_object()) return refuse("tool_search_call requires arguments object");
  } else if (type == "tool_search_output") {
    auto tools = expect_array(object_member(item, "tools"), "tool_search_output.tools");
    if (!tools) return std::unexpected(std::move(tools.error()));
  }
  json message = json::object();
  message["role"] = "developer";
  message["content"] = "";
  message["x-responses-item"] = item;
  return message;
}

// Function and custom calls never arrive here: the walk over the items gathers them first. The
// index is passed to converters that name positions in their refusals.
Converted convert_item(const json& item, std::string_view type, std::size_t index) {
  if (type == "message") return message_item(item, index);
  if (type == "reasoning") return reasoning_item(item);
  if (type == "function_call_output" || type == "custom_tool_call_output") return tool_output(item, index);
  if (type == "web_search_call" || type == "tool_search_call" || type == "tool_search_output") {
    return hosted_tool_item(item, type);
  }
  return refuse("unsupported Responses input item: " + std::string(type));
}

json text_message(std::string_view role, const json& content) {
  json message = json::object();
  message["role"] = role;
  message["content"] = content;
  return message;
}

}  // namespace

std::expected<json, std::string> responses_content_to_canonical(const json& content) {
  return content_to_canonical(content, false, ListAt{std::nullopt, "input message content"});
}

// The vector becomes the array's storage without copying the calls. The clear that follows is
// needed because a moved-from vector has no specified content, and the caller goes on filling it.
void flush_pending_tool_calls(std::vector<json>& pending, json& messages) {
  if (pending.empty()) return;
  json calls = json::array();
  calls.get_ref<json::array_t&>() = std::move(pending);
  pending.clear();
  json message = json::object();
  message["role"] = "assistant";
  message["content"] = nullptr;
  message["tool_calls"] = std::move(calls);
  messages.push_back(std::move(message));
}

std::expected<json, std::string> responses_input_to_messages(const json& request) {
  json messages = json::array();
  if (const json* instructions = object_member(request, "instructions")) {
    if (!instructions->is_string()) return refuse("instructions must be a string");
    messages.push_back(text_message("system", *instructions));
  }
  const json* input = object_member(request, "input");
  if (input != nullptr && input->is_string()) {
    messages.push_back(text_message("user", *input));
    return messages;
  }
  auto items = expect_array(input, "input");
  if (!items) return std::unexpected(std::move(items.error()));
  // Enough for the final list: an item adds at most one message, and a run of calls shares one.
  messages.get_ref<json::array_t&>().reserve(messages.size() + items->size());

  // Calls wait here so that consecutive ones share one assistant message.
  std::vector<json> pending;
  for (std::size_t index = 0; index < items->size(); ++index) {
    const json& item = (*items)[index];
    // An item without a type is read as a message. The view points into the item's own string,
    // which the loop does not change.
    std::string_view type = "message";
    if (const json* member = object_member(item, "type")) {
      if (!member->is_string()) return refuse("input item type must be a string");
      type = member->get_ref<const std::string&>();
    }
    if (type == "function_call" || type == "custom_tool_call") {
      auto call = tool_call(item, type == "custom_tool_call");
      if (!call) return call;
      pending.push_back(std::move(*call));
      continue;
    }
    // Only announces tools, which the tools conversion reads; it does not break a run of calls.
    if (type == "additional_tools") continue;
    // The flush must precede the conversion to keep the order: call A, call B, output A, output B
    // give one assistant message with two calls, then two tool messages. Flushing later would
    // place an output before its call.
    flush_pending_tool_calls(pending, messages);
    auto message = convert_item(item, type, index);
    if (!message) return message;
    messages.push_back(std::move(*message));
  }
  // Covers an input that ends in calls, which no later item would flush.
  flush_pending_tool_calls(pending, messages);
  return messages;
}

}  // namespace corvane::proxy::wire::responses
