/*
 * Translates between the Responses wire's tool items and canonical chat calls. Towards canonical
 * form, namespaces are folded into a single function name and custom tool input is wrapped as JSON
 * arguments; responses_request_extras undoes both for a Responses body by looking names up in the
 * client's own tool list. check_responses_controls decides beforehand whether a request can go to
 * the chosen wire at all, and removes what a wire other than Responses cannot carry. The private
 * "x-responses-..." members of the request carry the client's original controls, tools and outputs
 * between these steps.
 */
#include "streaming/toolcall/responses_calls.hpp"

#include <map>
#include <set>

#include "json/bounded.hpp"
#include "json/write.hpp"
#include "model/reasoning.hpp"
#include "platform/sha256.hpp"
#include "streaming/toolcall/tool_errors.hpp"
#include "json/lookup.hpp"

namespace corvane::streaming::toolcall {
namespace {

using corvane::json::object_member;
using corvane::json::text_member;

using gateway::GatewayError;
using nlohmann::json;

// Used on both sides: for a call read from upstream and for the tools and items of a request.
constexpr std::string_view kNameError = "tool name must be a nonempty string";
constexpr std::string_view kNativeOnly = "requested Responses controls or hosted tools require a native provider";
constexpr std::string_view kNativeOutput = "tool output content requires a native Responses provider";

using corvane::json::nonempty_text_member;

using corvane::json::type_is;

// Tools of these types are exempt from the name rule below and are refused for wires other than
// Responses.
bool hosted_tool(const json& tool) { return type_is(tool, "tool_search") || type_is(tool, "web_search"); }

// A value that is not text counts as absent, so a null namespace gives the plain tool name.
std::optional<std::string> text_or_none(const json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace

// Undoes the wrapping of custom input: {"input":"ls"} gives ls, while {"input":"ls","x":1} and an
// empty text are refused. The error is bare text, so that the caller chooses which gateway error
// it becomes.
std::expected<std::string, std::string> custom_tool_input(std::string_view arguments) {
  const auto value = corvane::json::json_from_str_bounded(arguments, corvane::json::STREAM_JSON_BUDGET);
  if (!value) return std::unexpected("custom tool arguments must be valid JSON");
  if (!value->is_object() || value->size() != 1) return std::unexpected("custom tool arguments must contain only input");
  const auto input = value->find("input");
  if (input == value->end() || !input->is_string()) return std::unexpected("custom tool input must be a string");
  return input->get<std::string>();
}

// The same pair gives the same name each time, which is what lets a call be matched to its tool
// later. The name is "rt_" and the first 60 of the 64 hex digits, 63 characters in all, and cannot
// be turned back into its parts; the way back is a lookup among the client's tools.
std::string namespaced_tool_name(std::string_view name, const std::optional<std::string>& ns) {
  if (!ns) return std::string(name);
  // Hashing a JSON array rather than the joined texts keeps the border between the two: "a" with
  // "bc" and "ab" with "c" give different input.
  const json pair = json::array({*ns, name});
  return "rt_" + platform::sha256_hex(corvane::json::to_json_string(pair)).substr(0, 60);
}

// The references point into the given tools, which must outlive them and stay unchanged. Only one
// level is opened: a namespace inside a namespace is listed as an ordinary element.
std::vector<FlatToolRef> flatten_responses_tool_refs(const json& tools) {
  // Stands in for the name of a namespace that has none, so that a null ns pointer can mean "not
  // in a namespace" and nothing else. Static, because the returned references point to it.
  static const json kNoName;
  std::vector<FlatToolRef> flat;
  if (!tools.is_array()) return flat;
  flat.reserve(tools.size());
  for (const json& tool : tools) {
    if (!type_is(tool, "namespace")) {
      flat.push_back({&tool, nullptr});
      continue;
    }
    const json* inner = object_member(tool, "tools");
    // A namespace without a list of tools adds nothing.
    if (inner == nullptr || !inner->is_array()) continue;
    const json* name = object_member(tool, "name");
    for (const json& element : *inner) flat.push_back({&element, name != nullptr ? name : &kNoName});
  }
  return flat;
}

std::vector<json> flatten_responses_tools(const json& tools) {
  std::vector<json> flat;
  for (const FlatToolRef& ref : flatten_responses_tool_refs(tools)) {
    if (ref.ns == nullptr) {
      flat.push_back(*ref.tool);
      continue;
    }
    // A non-object inner tool still says which namespace it came from.
    json copy = ref.tool->is_object() ? *ref.tool : json::object();
    // Replaces any "namespace" the inner tool had of its own.
    copy["namespace"] = *ref.ns;
    flat.push_back(std::move(copy));
  }
  return flat;
}

// Reads one call item, plain or custom, into the chat form. The arguments text is not checked
// here; that is left to whoever validates the call.
std::expected<json, GatewayError> responses_call_to_canonical(const json& item) {
  std::optional<std::string> ns;
  // A missing namespace is normal, but one that is present must be usable, since it goes into the
  // name.
  if (const json* value = object_member(item, "namespace")) {
    if (!value->is_string() || value->get_ref<const std::string&>().empty()) {
      return std::unexpected(upstream_tool_call_error("call namespace must be a nonempty string"));
    }
    ns = value->get<std::string>();
  }
  const std::string* name = nonempty_text_member(item, "name");
  if (name == nullptr) return std::unexpected(upstream_tool_call_error(kNameError));
  std::string arguments;
  if (type_is(item, "custom_tool_call")) {
    const std::string* input = text_member(item, "input");
    if (input == nullptr) return std::unexpected(upstream_tool_call_error("custom tool input must be text"));
    // Chat calls carry JSON arguments, so free text is wrapped: ls becomes {"input":"ls"}, the
    // very shape custom_tool_input takes apart.
    json object = json::object();
    object["input"] = *input;
    arguments = corvane::json::to_json_string(object);
  } else if (const std::string* text = text_member(item, "arguments")) {
    arguments = *text;
  } else {
    arguments = "{}";
  }
  const json* call_id = object_member(item, "call_id");
  json function = json::object();
  function["name"] = namespaced_tool_name(*name, ns);
  function["arguments"] = std::move(arguments);
  json call = json::object();
  // Copied as the item has it, with null for a missing one, so the history rules see what was
  // really there.
  call["id"] = call_id != nullptr ? *call_id : json(nullptr);
  call["type"] = "function";
  call["function"] = std::move(function);
  return call;
}

// One hosted item is enough to return the complete output, the other items included, so that their
// order relative to each other is kept. An empty result means there was no such item.
std::vector<json> hosted_tool_output(const json& response) {
  const json* output = object_member(response, "output");
  if (output == nullptr || !output->is_array()) return {};
  for (const json& item : *output) {
    if (type_is(item, "web_search_call") || type_is(item, "tool_search_call") || type_is(item, "tool_search_output")) {
      return std::vector<json>(output->begin(), output->end());
    }
  }
  return {};
}

// Puts the client's original Responses members back into a body built from the canonical request.
// The body is changed step by step, so after an error it may be partly rewritten.
std::expected<void, GatewayError> responses_request_extras(json& body, const json& request) {
  // Goes first, because the controls may replace members such as "tool_choice" that the steps
  // below read from the body.
  if (const json* controls = object_member(request, "x-responses-controls"); controls != nullptr && controls->is_object()) {
    if (!body.is_object()) return std::unexpected(GatewayError::missing_model());
    for (const auto& [name, value] : controls->items()) body[name] = value;
  }

  const json* tools_member = object_member(request, "x-responses-tools");
  const json tools = tools_member != nullptr ? *tools_member : json();
  if (tools.is_array()) {
    for (const json& tool : tools) {
      // Has to be caught on the nested list: an empty namespace would leave no trace in the
      // flattened one.
      if (type_is(tool, "namespace") && nonempty_text_member(tool, "name") == nullptr) {
        return std::unexpected(tool_history_error(kNameError));
      }
    }
  }
  // The map below points into this list, so it must stay unchanged until the end of the function.
  const std::vector<json> flat = flatten_responses_tools(tools);
  std::map<std::string, const json*> by_name;
  for (const json& tool : flat) {
    if (hosted_tool(tool)) continue;
    const std::string* name = nonempty_text_member(tool, "name");
    if (name == nullptr) return std::unexpected(tool_history_error(kNameError));
    // Keyed by the name the tool bears in canonical form. When two tools come to the same name,
    // the first one listed is kept.
    by_name.try_emplace(namespaced_tool_name(*name, text_or_none(object_member(tool, "namespace"))), &tool);
  }
  const auto client_tool = [&](const std::string& name) -> const json* {
    const auto it = by_name.find(name);
    return it == by_name.end() ? nullptr : it->second;
  };
  if (!body.is_object()) return {};
  // The body gets the list as the client wrote it, namespaces unflattened.
  if (tools.is_array()) body["tools"] = tools;

  if (const json* choice = object_member(body, "tool_choice")) {
    if (const std::string* name = text_member(*choice, "name")) {
      if (const json* tool = client_tool(*name)) {
        // Built apart and assigned at the end, since the name it was found by lies inside the
        // member being replaced. A choice naming a tool of a namespace thus gets back that tool's
        // type, own name and namespace; a name not in the list is left alone.
        json replaced = json::object();
        replaced["type"] = tool->contains("type") ? (*tool)["type"] : json(nullptr);
        replaced["name"] = (*tool)["name"];
        if (tool->contains("namespace")) replaced["namespace"] = (*tool)["namespace"];
        body["tool_choice"] = std::move(replaced);
      }
    }
  }

  json* input = body.contains("input") ? &body["input"] : nullptr;
  if (input == nullptr || !input->is_array()) return {};
  // Ids of the custom calls met so far. An output is retyped only if its call stands earlier in
  // the input, which a single forward pass provides.
  std::set<std::string> custom_calls;
  // The id is compared as JSON text, so the number 1 and the text "1" stay different and an id
  // that is not text still works as a key.
  const auto call_key = [](const json& item) {
    const json* id = object_member(item, "call_id");
    return corvane::json::to_json_string(id != nullptr ? *id : json(nullptr));
  };
  for (json& item : *input) {
    if (type_is(item, "custom_tool_call")) {
      if (nonempty_text_member(item, "name") == nullptr) return std::unexpected(tool_history_error(kNameError));
      custom_calls.insert(call_key(item));
    } else if (type_is(item, "function_call_output")) {
      if (custom_calls.contains(call_key(item))) item["type"] = "custom_tool_call_output";
    } else if (type_is(item, "function_call")) {
      const std::string* name = nonempty_text_member(item, "name");
      if (name == nullptr) return std::unexpected(tool_history_error(kNameError));
      const json* tool = client_tool(*name);
      // A call to a tool the request no longer lists keeps its canonical name and form.
      if (tool == nullptr) continue;
      item["name"] = (*tool)["name"];
      if (tool->contains("namespace")) item["namespace"] = (*tool)["namespace"];
      if (type_is(*tool, "custom")) {
        const std::string* arguments = text_member(item, "arguments");
        // Missing arguments are passed as an empty text, which is not JSON and therefore refused.
        // The input is taken out before "arguments" is erased, as the text lies in that member.
        auto text = custom_tool_input(arguments != nullptr ? std::string_view(*arguments) : std::string_view());
        if (!text) return std::unexpected(tool_history_error(text.error()));
        item["input"] = std::move(*text);
        item["type"] = "custom_tool_call";
        item.erase("arguments");
        // Recorded after the change of type, so that the output following this call becomes a
        // custom_tool_call_output.
        custom_calls.insert(call_key(item));
      }
    }
  }
  return {};
}

std::optional<std::size_t> last_user_message_index(const json& messages) {
  if (!messages.is_array()) return std::nullopt;
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (const std::string* role = text_member(messages[i], "role"); role != nullptr && *role == "user") return i;
  }
  return std::nullopt;
}

// Parts without text are skipped and leave no gap: a text, an image and a text give two entries.
std::vector<std::string> collect_part_texts(const json& parts) {
  std::vector<std::string> texts;
  if (!parts.is_array()) return texts;
  for (const json& part : parts) {
    if (const std::string* text = text_member(part, "text")) texts.push_back(*text);
  }
  return texts;
}

// For callers that keep their request. The move selects the overload below, which does the work;
// passing the copy as it is would call this one again.
std::expected<json, GatewayError> check_responses_controls(const json& request, const gateway::ReplayScope& scope,
                                                           const model::FateRow& hosted_items) {
  json copy = request;
  return check_responses_controls(std::move(copy), scope, hosted_items);
}

// Runs in two halves: first every reason to refuse is looked for without changing anything, then
// the request is cleaned for a wire other than Responses. A Responses target gets its request back
// unchanged.
std::expected<json, GatewayError> check_responses_controls(json&& request, const gateway::ReplayScope& scope,
                                                           const model::FateRow& hosted_items) {
  const bool native = scope.wire == model::WireFormat::openai_responses;
  const bool gemini = scope.wire == model::WireFormat::google_generate_content;
  const json* controls = object_member(request, "x-responses-controls");
  const json* messages = object_member(request, "messages");

  // A Gemini model may call several functions in one answer anyway, so `true` asks nothing new (the member is not
  // sent); the wire cannot promise `false`.
  const auto gemini_refuses = [](const json* parallel) {
    return parallel != nullptr && !(parallel->is_boolean() && parallel->get<bool>());
  };
  // The setting may stand in the request itself or among the controls, and either place is enough
  // to refuse.
  if (gemini && (gemini_refuses(object_member(request, "parallel_tool_calls")) ||
                 (controls != nullptr && gemini_refuses(object_member(*controls, "parallel_tool_calls"))))) {
    return std::unexpected(tool_history_error("parallel_tool_calls is unsupported by this provider"));
  }
  bool refused = false;
  // For a Responses target the messages are walked only if its table refuses something at all.
  if ((!native || hosted_items.refuses_any()) && messages != nullptr && messages->is_array()) {
    // The hosted-tool items the wire cannot do without.
    for (const json& message : *messages) {
      const json* item = model::hosted_item_of(message);
      refused = refused || (item != nullptr && hosted_items.fate_of(*item) == model::PartFate::refused);
    }
  }
  if (!native) {
    if (controls != nullptr) {
      refused = refused || object_member(*controls, "access_programs") != nullptr;
      if (const json* reasoning = object_member(*controls, "reasoning")) {
        const json* effort = object_member(*reasoning, "effort");
        // Nonnegative whole numbers are refused, names such as "high" are not. Both tests are
        // needed: nlohmann::json holds a parsed 5 as unsigned, but a 5 assigned from a C++ int as
        // signed.
        refused = refused || (effort != nullptr && (effort->is_number_unsigned() ||
                                                    (effort->is_number_integer() && effort->get<std::int64_t>() >= 0)));
        const std::string* summary = text_member(*reasoning, "summary");
        // Other summary values do not lead to a refusal.
        refused = refused || (summary != nullptr && (*summary == "detailed" || *summary == "concise"));
      }
    }
    if (const json* tools = object_member(request, "x-responses-tools"); tools != nullptr && tools->is_array()) {
      for (const json& tool : *tools) refused = refused || hosted_tool(tool);
    }
  }
  if (refused) return std::unexpected(tool_history_error(kNativeOnly));

  if (native) return std::move(request);

  // The checks above only read; from here on the request itself is cleaned.
  json copy = std::move(request);
  // Looked up afresh, because the earlier pointers were taken from the request before it was
  // moved.
  json* list = object_member(copy, "messages");
  json* copy_controls = object_member(copy, "x-responses-controls");
  if (copy_controls != nullptr && copy_controls->is_object()) {
    if (auto text = copy_controls->find("text"); text != copy_controls->end() && text->is_object()) {
      text->erase("verbosity");
    }
    const json* reasoning = object_member(*copy_controls, "reasoning");
    const std::string* context = reasoning != nullptr ? text_member(*reasoning, "context") : nullptr;
    // Reasoning is wanted for the current turn only, so it goes from everything before the last
    // user message. With user messages at 0 and 2, messages 0 and 1 are stripped and 2 onwards
    // kept; without any user message nothing is.
    if (context != nullptr && *context == "current_turn" && list != nullptr) {
      if (const auto last_user = last_user_message_index(*list)) {
        for (std::size_t i = 0; i < *last_user; ++i) model::strip_reasoning_fields((*list)[i]);
      }
    }
  }

  if (list != nullptr && list->is_array()) {
    // The hosted-tool items the wire leaves out (a web search the service ran: its answer's text goes) stay out.
    std::erase_if(list->get_ref<json::array_t&>(), [&hosted_items](const json& message) {
      const json* item = model::hosted_item_of(message);
      return item != nullptr && hosted_items.fate_of(*item) == model::PartFate::left_out;
    });
    for (json& message : *list) {
      if (!message.is_object()) continue;
      json* output = object_member(message, "x-responses-output");
      if (output != nullptr && output->is_array()) {
        // Stays true for an empty output, which then gives the message an empty text as content.
        bool all_text = true;
        for (const json& item : *output) {
          // No wire but Responses takes these, so one such item refuses the request even beside
          // plain text.
          if (type_is(item, "encrypted_content") || type_is(item, "input_audio")) {
            return std::unexpected(tool_history_error(kNativeOutput));
          }
          const bool text = type_is(item, "input_text");
          // Gemini accepts text items only. On the other wires a different item merely stops the
          // joining below, and the message keeps the content it had.
          if (gemini && !text) return std::unexpected(tool_history_error(kNativeOutput));
          all_text = all_text && text;
        }
        if (all_text) {
          // One line break goes between texts and none at the ends: "a" and "b" give a, a line
          // break, b.
          std::string joined;
          const auto texts = collect_part_texts(*output);
          for (std::size_t i = 0; i < texts.size(); ++i) {
            if (i > 0) joined += '\n';
            joined += texts[i];
          }
          message["content"] = std::move(joined);
        }
      }
      if (json* calls = object_member(message, "tool_calls"); calls != nullptr && calls->is_array()) {
        // The private member is taken off each call so that it does not travel to a foreign wire.
        for (json& call : *calls) {
          if (call.is_object()) call.erase("x-responses-call");
        }
      }
      // Members added above leave the member in place; most messages have none, so the erase's key is built only
      // for one that does.
      if (output != nullptr) message.erase("x-responses-output");
    }
  }
  return copy;
}

}  // namespace corvane::streaming::toolcall
