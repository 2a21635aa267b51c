/*
 * Converts a Messages request into the canonical chat form, either whole or piece by piece.
 * plain_messages_canonical rewrites a simple text-only request in place and declines anything else
 * without touching it. The other functions check the tools, append the system prompt, convert one
 * client message at a time and rewrite the provider settings. The message functions share a
 * ConvertedMessages: canonical messages pile up in it beside a map with one entry per converted
 * client message, whose length also serves as the current message index in refusals. The system
 * prompt therefore goes in before the first message, and messages are converted in client order.
 */
#include "proxy/wire/messages_request.hpp"

#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/lookup.hpp"
#include "json/write.hpp"
#include "model/content.hpp"
#include "proxy/wire/call_receipts.hpp"
#include "proxy/wire/expect_array.hpp"

namespace corvane::proxy::wire {
namespace {

using Json = nlohmann::json;
using MessagesStep = std::expected<void, std::string>;

std::unexpected<std::string> messages_refusal(std::string_view text) {
  return std::unexpected(std::string(text));
}

// A null pointer or a value that is not a string simply compares unequal, so callers can pass a
// lookup result unchecked.
bool text_is(const Json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// The index map entry of a client message: the last canonical message so far, none while there is none.
void record_client_message(ConvertedMessages& out) {
  if (out.messages.empty()) {
    out.client_to_canonical.emplace_back();
  } else {
    out.client_to_canonical.emplace_back(out.messages.size() - 1);
  }
}

// A string-content message is passed through whole, but not what would slip past the receipt checks: tool calls
// and their answers, reasoning and the gateway's hidden members.
bool string_content_member_kept(std::string_view name) {
  return name != "tool_calls" && name != "tool_call_id" && !is_reasoning_member(name) && !is_gateway_member(name);
}

Json string_content_message(const Json& message) {
  Json kept = Json::object();
  for (const auto& [name, value] : message.items()) {
    if (string_content_member_kept(name)) kept[name] = value;
  }
  return kept;
}

// The same, from a message the caller is done with: what is dropped is erased, and the message moves whole.
Json string_content_message(Json&& message) {
  Json kept = std::move(message);
  std::erase_if(kept.get_ref<Json::object_t&>(),
                [](const auto& member) { return !string_content_member_kept(member.first); });
  return kept;
}

// `content` is the block's own, `marked` whether any of its parts carries the gateway's mark.
std::expected<Json, std::string> tool_result_message(const Json& block, const Json* content, bool marked) {
  Json tool = Json::object();
  tool["role"] = "tool";
  tool["tool_call_id"] = corvane::json::member_or_null(block, "tool_use_id");
  tool["content"] = content != nullptr ? *content : Json(nullptr);
  if (marked) model::strip_client_part_marks(tool["content"]);
  if (const Json* is_error = corvane::json::object_member(block, "is_error"); is_error != nullptr) {
    if (!is_error->is_boolean()) return messages_refusal(kIsErrorNotBoolean);
    tool["is_error"] = *is_error;
  }
  if (const Json* cache = corvane::json::object_member(block, "cache_control"); cache != nullptr) {
    tool["cache_control"] = *cache;
  }
  return tool;
}

// Builds a function call from the block and returns what the receipt check hands back, or its
// error. The input object becomes JSON text, as canonical arguments are a string: {"n":1} turns
// into "{\"n\":1}", and a missing input into "null".
std::expected<Json, std::string> tool_use_call(const Json& block, const ReplayLookup& lookup) {
  const Json* input = corvane::json::object_member(block, "input");
  Json function = Json::object();
  function["name"] = corvane::json::member_or_null(block, "name");
  function["arguments"] = input != nullptr ? corvane::json::to_json_string(*input) : std::string("null");
  Json call = Json::object();
  call["id"] = corvane::json::member_or_null(block, "id");
  call["type"] = "function";
  call["function"] = std::move(function);
  auto verified = verify_call_receipt(call, lookup.store, lookup.scope, lookup.budget);
  if (!verified) return std::unexpected(std::move(verified.error()));
  // Added after verification, so the call that is checked against its receipt holds just id, type
  // and function.
  if (const Json* cache = corvane::json::object_member(block, "cache_control"); cache != nullptr) {
    (*verified)["cache_control"] = *cache;
  }
  return std::move(*verified);
}

// What one assistant or user message collects from its blocks besides tool messages.
// A block as the client wrote it, without the gateway's own marks (where its content has any).
Json client_part(const Json& block, bool marked) {
  Json part = block;
  if (marked) model::strip_part_mark(part);
  return part;
}

// Each list keeps the order of its blocks, but the interleaving between text, calls and reasoning
// is not recorded.
struct CollectedBlocks {
  Json parts = Json::array();
  Json calls = Json::array();
  Json reasoning = Json::array();
};

// `read` is the block as read_client_part found it.
MessagesStep convert_block(const Json& block, const model::ClientPart& read, std::size_t index, bool from_user,
                           const ReplayLookup& lookup, ConvertedMessages& out, CollectedBlocks& collected) {
  const bool marked = read.marked;
  const std::string* type = read.type;
  if (type == nullptr) {
    collected.parts.push_back(client_part(block, marked));
    return {};
  }
  if (*type == "tool_result") {
    if (!from_user) return messages_refusal(kBlockNotForRole);
    const Json* result = corvane::json::object_member(block, "content");
    bool result_marked = false;
    if (result != nullptr) {
      if (auto fault = model::content_fault(*result, result_marked)) {
        // The map gets its entry only after the last block, so its size is still the index of the
        // message being read. A fault in the first block of the third message starts with
        // "messages[2].content[0].content".
        return messages_refusal("messages[" + std::to_string(out.client_to_canonical.size()) + "].content[" +
                                std::to_string(index) + "].content" + *fault);
      }
    }
    auto tool = tool_result_message(block, result, result_marked);
    if (!tool) return std::unexpected(std::move(tool.error()));
    // Pushed at once, so a tool message precedes the turn's own text even when the client wrote
    // the text first.
    out.messages.push_back(std::move(*tool));
    return {};
  }
  if (*type == "tool_use") {
    if (from_user) return messages_refusal(kBlockNotForRole);
    auto call = tool_use_call(block, lookup);
    if (!call) return std::unexpected(std::move(call.error()));
    collected.calls.push_back(std::move(*call));
    return {};
  }
  if (*type == "thinking" || *type == "redacted_thinking") {
    if (from_user) return messages_refusal(kBlockNotForRole);
    // Only a block the gateway rendered, echoed exactly, comes back; anything else never reaches the upstream.
    auto receipt = receipts::load_receipt(lookup.store, lookup.scope, kBlockReceiptKind, block, &lookup.budget);
    // A failed lookup refuses the request, whereas a lookup that finds no receipt just drops the
    // block and the conversion goes on.
    if (!receipt) return messages_refusal(receipts::receipt_error_text(receipt.error()));
    if (*receipt) collected.reasoning.push_back(std::move(**receipt));
    return {};
  }
  // Block types not handled above stay content parts, copied as they are apart from the marks.
  collected.parts.push_back(client_part(block, marked));
  return {};
}

// The schema moves from "input_schema" to "parameters" inside "function", while cache_control
// stays beside "function" on the tool itself. A missing name or schema is written as null;
// description and strict are left out when absent.
Json canonical_tool(const Json& tool) {
  Json function = Json::object();
  function["name"] = corvane::json::member_or_null(tool, "name");
  function["parameters"] = corvane::json::member_or_null(tool, "input_schema");
  for (std::string_view optional : {"description", "strict"}) {
    if (const Json* value = corvane::json::object_member(tool, optional); value != nullptr) function[optional] = *value;
  }
  Json canonical = Json::object();
  canonical["type"] = "function";
  canonical["function"] = std::move(function);
  if (const Json* cache = corvane::json::object_member(tool, "cache_control"); cache != nullptr) {
    canonical["cache_control"] = *cache;
  }
  return canonical;
}

// "output_config.format" wins over a top-level "output_format", which is also used when
// output_config is there but has no format. The pointer refers into the request.
const Json* structured_output_format(const Json& request) {
  if (const Json* config = corvane::json::object_member(request, "output_config"); config != nullptr) {
    if (const Json* format = corvane::json::object_member(*config, "format"); format != nullptr) return format;
  }
  return corvane::json::object_member(request, "output_format");
}

// "any" becomes "required", and {"type":"tool","name":"f"} becomes
// {"type":"function","function":{"name":"f"}}. A missing or unknown type is refused rather than
// treated as "auto".
std::expected<Json, std::string> canonical_tool_choice(const Json& choice) {
  const std::string* type = corvane::json::text_member(choice, "type");
  if (type == nullptr) return messages_refusal(kToolChoiceInvalid);
  if (*type == "auto") return Json("auto");
  if (*type == "none") return Json("none");
  if (*type == "any") return Json("required");
  if (*type == "tool") {
    Json function = Json::object();
    function["name"] = corvane::json::member_or_null(choice, "name");
    Json canonical = Json::object();
    canonical["type"] = "function";
    canonical["function"] = std::move(function);
    return canonical;
  }
  return messages_refusal(kToolChoiceInvalid);
}

}  // namespace

// Accepts tools with no type or with type "custom". native_tools_to_canonical does not look at the
// type and would turn any other tool into a plain function, so this check has to come before it.
MessagesStep check_messages_tools(const Json& request) {
  const Json* tools = corvane::json::object_member(request, "tools");
  if (tools == nullptr) return {};
  auto elements = expect_array(*tools, "tools");
  if (!elements) return std::unexpected(std::move(elements.error()));
  for (const Json& tool : *elements) {
    if (!tool.is_object()) return messages_refusal(kUnsupportedToolType);
    const Json* type = corvane::json::object_member(tool, "type");
    if (type != nullptr && !text_is(type, "custom")) return messages_refusal(kUnsupportedToolType);
  }
  return {};
}

// Appends at the end of out.messages, so it has to run before the first client message for the
// prompt to lead. It adds no entry to the index map, because the prompt is not one of the client's
// messages.
MessagesStep append_messages_system(const Json& request, ConvertedMessages& out) {
  const Json* system = corvane::json::object_member(request, "system");
  if (system == nullptr) return {};
  bool marked = false;
  if (auto fault = model::content_fault(*system, marked, model::ContentNeed::nonempty)) {
    return messages_refusal("system" + *fault);
  }
  Json message = Json::object();
  message["role"] = "system";
  message["content"] = *system;
  if (marked) model::strip_client_part_marks(message["content"]);
  out.messages.push_back(std::move(message));
  return {};
}

// String content keeps the message nearly whole; an array is split into tool messages followed by
// at most one message with the turn's own role. Success adds exactly one map entry, a refusal
// none.
MessagesStep convert_messages_message(const Json& message, const ReplayLookup& lookup, ConvertedMessages& out) {
  const std::string* role = corvane::json::text_member(message, "role");
  if (role == nullptr) return messages_refusal("message role is required");
  if (*role != "user" && *role != "assistant") return messages_refusal(kMessagesRoleInvalid);
  const Json* content = corvane::json::object_member(message, "content");
  if (content != nullptr && content->is_string()) {
    out.messages.push_back(string_content_message(message));
    record_client_message(out);
    return {};
  }
  const bool from_user = *role == "user";
  const auto refusal = [&](const std::string& fault) {
    return messages_refusal("messages[" + std::to_string(out.client_to_canonical.size()) + "].content" + fault);
  };
  // A user turn says something; content of another kind is named with what is taken.
  const model::ContentNeed need = from_user ? model::ContentNeed::nonempty : model::ContentNeed::present;
  if (content == nullptr || !content->is_array() || (from_user && content->empty())) {
    // A null value stands in for missing content, so content_fault can word that case too. The
    // dereference relies on it reporting a fault for each case let in here: absent, not an array,
    // or an empty user array.
    static const Json kAbsent;
    return refusal(*model::content_fault(content != nullptr ? *content : kAbsent, need));
  }
  const Json::array_t& blocks = content->get_ref<const Json::array_t&>();

  const auto part_fault = [&](std::size_t i, model::PartFault fault) {
    return refusal(model::part_fault_text(i, fault));
  };
  CollectedBlocks collected;
  // Each block is read once, checked and converted; a later block's fault is still told before what went wrong with
  // an earlier one, as when the whole content is checked first.
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const model::ClientPart read = model::read_client_part(blocks[i]);
    if (read.fault != model::PartFault::none) return part_fault(i, read.fault);
    // If block 0 is a tool_use in a user turn and block 2 is malformed, the refusal names block 2,
    // since malformed parts are told before conversion errors.
    if (auto done = convert_block(blocks[i], read, i, from_user, lookup, out, collected); !done) {
      for (std::size_t later = i + 1; later < blocks.size(); ++later) {
        const model::PartFault fault = model::read_client_part(blocks[later]).fault;
        if (fault != model::PartFault::none) return part_fault(later, fault);
      }
      return done;
    }
  }
  // A user turn of tool results alone adds no user message, and an assistant turn whose thinking
  // blocks all lacked receipts disappears. With calls but no text, content is an empty array.
  if (!collected.parts.empty() || !collected.calls.empty() || !collected.reasoning.empty()) {
    Json converted = Json::object();
    converted["role"] = *role;
    converted["content"] = std::move(collected.parts);
    if (!collected.calls.empty()) converted["tool_calls"] = std::move(collected.calls);
    if (!collected.reasoning.empty()) converted["reasoning"] = std::move(collected.reasoning);
    out.messages.push_back(std::move(converted));
  }
  record_client_message(out);
  return {};
}

// Saves copying string content by moving the message. Everything else, refusals included, goes to
// the const overload with the message still intact, so the two give the same results.
MessagesStep convert_messages_message(Json&& message, const ReplayLookup& lookup, ConvertedMessages& out) {
  const std::string* role = corvane::json::text_member(message, "role");
  const Json* content = corvane::json::object_member(message, "content");
  if (role == nullptr || (*role != "user" && *role != "assistant") || content == nullptr || !content->is_string()) {
    return convert_messages_message(std::as_const(message), lookup, out);
  }
  // role and content point into message and must not be read after this move.
  out.messages.push_back(string_content_message(std::move(message)));
  record_client_message(out);
  return {};
}

// Returns the canonical request, or nothing when a member or turn needs the full conversion. All
// checks come before the first change, so after nullopt the caller still has its request intact;
// after success it has been moved from. No index map is built on this path.
std::optional<Json> plain_messages_canonical(Json& request) {
  if (!request.is_object()) return std::nullopt;
  auto& members = request.get_ref<Json::object_t&>();
  const auto none = members.end();
  auto model = none;
  auto messages = none;
  auto system = none;
  auto max_tokens = none;
  auto stream = none;
  for (auto it = members.begin(); it != none; ++it) {
    const std::string_view name = it->first;
    const Json& value = it->second;
    if (name == "model") {
      if (!value.is_string() || value.get_ref<const std::string&>().empty()) return std::nullopt;
      model = it;
    } else if (name == "messages") {
      if (!value.is_array()) return std::nullopt;
      messages = it;
    } else if (name == "system") {
      if (!value.is_string()) return std::nullopt;
      system = it;
    } else if (name == "max_tokens") {
      max_tokens = it;
    } else if (name == "stream") {
      if (!value.is_boolean()) return std::nullopt;
      stream = it;
    } else {
      return std::nullopt;
    }
  }
  if (model == none || messages == none) return std::nullopt;
  // Only turns of text given as a string, with nothing beside their role: each goes over as it is.
  auto& turns = messages->second.get_ref<Json::array_t&>();
  for (const Json& message : turns) {
    // Exactly two members, both found below, rule out tool calls, reasoning and other extras, so
    // the turn needs no filtering.
    if (!message.is_object() || message.size() != 2) return std::nullopt;
    const std::string* role = corvane::json::text_member(message, "role");
    const Json* content = corvane::json::object_member(message, "content");
    if (role == nullptr || (*role != "user" && *role != "assistant") || content == nullptr || !content->is_string()) {
      return std::nullopt;
    }
  }
  // The request becomes the canonical request in place: its model, turns and stream stay where they are.
  if (system != none) {
    // {"max_tokens":16,"messages":[],"model":"m","system":"s"} ends as
    // {"fallback":null,"messages":[{"content":"s","role":"system"}],"model":"m","provider_config":{"max_tokens":16},"stream":false}.
    Json::object_t message;
    message.emplace_hint(message.end(), "content", std::move(system->second));
    message.emplace_hint(message.end(), "role", "system");
    turns.insert(turns.begin(), Json(std::move(message)));
    members.erase(system);
  }
  Json::object_t config;
  // Extracting the map node moves the member without copying it and leaves the iterators to the
  // other members valid, which the hint after model needs.
  if (max_tokens != none) config.insert(members.extract(max_tokens));
  members.emplace_hint(members.begin(), "fallback", nullptr);
  // The hints follow the sorted key order: "provider_config" falls right after "model", and
  // "stream" last once "system" is gone. Without max_tokens the config is an empty object.
  members.emplace_hint(std::next(model), "provider_config", std::move(config));
  if (stream == none) members.emplace_hint(members.end(), "stream", false);
  // request is a reference, so without the move the whole body would be copied into the result.
  return std::move(request);
}

// Gives one canonical tool per entry in the same order, and an empty array for anything that is
// not an array.
Json native_tools_to_canonical(const Json& tools) {
  Json canonical = Json::array();
  if (!tools.is_array()) return canonical;
  canonical.get_ref<Json::array_t&>().reserve(tools.size());
  for (const Json& tool : tools) canonical.push_back(canonical_tool(tool));
  return canonical;
}

// Edits provider_config in place, taking what it needs from the client's request. A refused
// tool_choice returns after the earlier edits are made, so the config is then only partly
// rewritten.
MessagesStep rewrite_messages_config(const Json& request, Json& provider_config) {
  if (auto stop = provider_config.find("stop_sequences"); stop != provider_config.end()) {
    // The value is moved out first because erasing invalidates the iterator; it then returns under
    // the name "stop".
    Json sequences = std::move(*stop);
    provider_config.erase(stop);
    provider_config["stop"] = std::move(sequences);
  }

  if (const Json* format = structured_output_format(request); format != nullptr) {
    // A format of another type adds no response_format and is not refused.
    if (text_is(corvane::json::object_member(*format, "type"), "json_schema")) {
      Json schema = Json::object();
      schema["schema"] = corvane::json::member_or_null(*format, "schema");
      Json response_format = Json::object();
      response_format["type"] = "json_schema";
      response_format["json_schema"] = std::move(schema);
      provider_config["response_format"] = std::move(response_format);
    }
  }

  if (const Json* tools = corvane::json::object_member(request, "tools"); tools != nullptr) {
    provider_config["tools"] = native_tools_to_canonical(*tools);
  }

  if (const Json* choice = corvane::json::object_member(request, "tool_choice"); choice != nullptr) {
    auto canonical = canonical_tool_choice(*choice);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    provider_config["tool_choice"] = std::move(*canonical);
    // The flag is inverted: true writes parallel_tool_calls as false. When it is false, absent or
    // not a boolean, nothing is written.
    if (const Json* disable = corvane::json::object_member(*choice, "disable_parallel_tool_use");
        disable != nullptr && disable->is_boolean() && disable->get<bool>()) {
      provider_config["parallel_tool_calls"] = false;
    }
  }
  return {};
}

}  // namespace corvane::proxy::wire
