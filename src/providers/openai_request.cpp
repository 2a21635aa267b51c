/*
 * Turns a chat-style request into a call to the OpenAI Responses API: URL, headers and JSON body.
 * A request already known to hold just plain text messages goes through openai_plain_call, which
 * writes the body directly and has no error result. Others go through openai_build_request, which
 * works on a prepared copy, converts messages, tools and tool choice, merges the `x-openai`
 * members over them, then lifts system texts into `instructions` and finishes the body, returning
 * the first error met. Both take their reasoning settings from the same effort rules, so a change
 * to those rules reaches both paths.
 */
#include "providers/openai_request.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>
#include <vector>

#include "json/lookup.hpp"
#include "providers/request_prelude.hpp"
#include "providers/responses_input.hpp"
#include "reasoning/budget.hpp"
#include "reasoning/cache.hpp"
#include "providers/content_parts.hpp"
#include "reasoning/list_ops.hpp"
#include "reasoning/outbound.hpp"
#include "reasoning/responses_stateless.hpp"
#include "reasoning/structured_output.hpp"
#include "schema/normalize.hpp"
#include "streaming/toolcall/history_preparation.hpp"
#include "streaming/toolcall/native_history.hpp"
#include "streaming/toolcall/responses_calls.hpp"

namespace corvane::providers {
namespace {

using corvane::json::object_member;
using corvane::json::text_member;
using gateway::GatewayError;
using gateway::UpstreamRequest;
using Json = nlohmann::json;

// Goes through unsigned char because std::tolower is undefined for negative values, which a plain
// char can hold for bytes above 127.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Matches "-pro" anywhere and in any letter case, so an id with a further suffix after it still
// counts.
bool is_pro_model(std::string_view model) { return lower(model).find("-pro") != std::string::npos; }

// The `reasoning` member the model gets for the request's effort and mode, or nothing.
std::optional<Json> reasoning_settings(std::string_view model, const Json& request) {
  // A text `reasoning_effort` wins; `output_config.effort` is read only when there is none.
  std::optional<std::string> effort;
  if (const std::string* text = text_member(request, "reasoning_effort")) {
    effort = *text;
  } else {
    effort = effort_from_output_config(request);
  }
  const std::string* mode = text_member(request, "reasoning_mode");
  const bool pro = mode != nullptr && *mode == "pro";
  // Most requests ask for neither: the model's rules are read only for one that does.
  if (!effort && !pro) return std::nullopt;
  const bool mode_supported = supports_reasoning_mode(model);

  // Pro mode without an effort: a model that knows the mode gets it and no effort, while any other
  // model gets "high" effort in its place.
  if (!effort) {
    if (mode_supported) return Json{{"mode", "pro"}, {"summary", "auto"}};
    return Json{{"effort", "high"}, {"summary", "auto"}};
  }
  // Where the model has no pro mode, pro is expressed as one step more effort, raised before the
  // model's own limits apply. "medium" with pro on a "gpt-5.4" id becomes "high"; "minimal"
  // becomes "low" and then stays "low".
  const std::string chosen = openai_effort_for_model(model, pro && !mode_supported ? raise_effort(*effort) : *effort);
  // The summary depends on the effort after mapping, not on the one asked for: "none" on a "-pro"
  // model has become "medium" by now and so still gets "auto".
  Json reasoning{{"effort", chosen}, {"summary", chosen == "none" ? Json(nullptr) : Json("auto")}};
  if (pro && mode_supported) reasoning["mode"] = "pro";
  return reasoning;
}

// An item list of one text.
Json single_text_list(const char* text) {
  Json list(Json::value_t::array);
  list.get_ref<Json::array_t&>().emplace_back(text);
  return list;
}

}  // namespace

// Joins the gathered system texts with a blank line, so "A" and "B" become "A\n\nB". With no text
// found, `instructions` already in the body stay untouched; otherwise they are replaced.
void lift_system_instructions(Json& body) {
  const auto input = body.find("input");
  if (input == body.end() || !input->is_array()) return;  // an x-openai input of another shape goes as it is
  std::vector<std::string> texts;
  reasoning::take_system_instructions(*input, texts);
  if (texts.empty()) return;
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined += "\n\n";
    joined += texts[i];
  }
  body["instructions"] = std::move(joined);
}

// The "gpt-5.6" test is a prefix in any letter case, while the gpt-6 ids must match exactly, so a
// longer variant of one of them counts only if it holds "-pro".
bool supports_reasoning_mode(std::string_view model) {
  return lower(model).starts_with("gpt-5.6") || model == "gpt-6-sol" || model == "gpt-6-luna" ||
         model == "gpt-6-astra" || model == "gpt-6.1-sol" || is_pro_model(model);
}

// Moves one step up, stopping at "xhigh". "none" stays, since it asks for no reasoning at all;
// "high", "max" and unknown words all give "xhigh".
std::string raise_effort(std::string_view effort) {
  if (effort == "minimal") return "low";
  if (effort == "low") return "medium";
  if (effort == "medium") return "high";
  if (effort == "none") return "none";
  return "xhigh";
}

// Replaces an effort word outside the model's range with a near one and passes the rest through,
// unknown words included. The order of the branches matters: a "gpt-5.6" id with "-pro" must take
// the pro rules, where "low" becomes "medium" and "max" becomes "xhigh", before the plain
// "gpt-5.6" branch can claim it.
std::string openai_effort_for_model(std::string_view model, std::string_view effort) {
  const std::string id = lower(model);
  if (model == "gpt-6-astra") {
    if (effort == "none" || effort == "minimal") return "low";
  } else if (is_pro_model(model)) {
    if (effort == "none" || effort == "minimal" || effort == "low") return "medium";
    if (effort == "max") return "xhigh";
  } else if (id.starts_with("gpt-5.6") || model == "gpt-6-sol" || model == "gpt-6-luna" || model == "gpt-6.1-sol") {
    // "none" and "max" pass unchanged for this group, unlike the pro branch above.
    if (effort == "minimal") return "low";
  } else if (id.starts_with("gpt-5.4")) {
    if (effort == "max") return "xhigh";
    if (effort == "minimal") return "low";
  } else if (effort == "max") {
    // Ids no branch above knows lose only "max"; "minimal" is sent as it stands.
    return "xhigh";
  }
  return std::string(effort);
}

// An absent or non-object `output_config` counts as no effort asked for, not as an error.
std::optional<std::string> effort_from_output_config(const Json& request) {
  const Json* config = object_member(request, "output_config");
  if (config == nullptr || !config->is_object()) return std::nullopt;
  const std::string* effort = text_member(*config, "effort");
  return effort != nullptr ? std::optional<std::string>(*effort) : std::nullopt;
}

// Keeps the order of the tools; a value that is not an array is passed on as it is.
Json openai_tools(const Json& tools) {
  if (!tools.is_array()) return tools;
  Json converted = Json::array();
  for (const Json& tool : tools) converted.push_back(openai_function_tools(tool));
  return converted;
}

Json openai_function_tools(const Json& tool) { return flatten_function_tool(tool, false); }

// Moves the members of the nested `function` object up beside `type`:
// {"type":"function","function":{"name":"f"},"strict":true} becomes
// {"type":"function","name":"f","strict":true}. A tool without `function` comes back unchanged.
Json flatten_function_tool(const Json& tool, bool keep_cache_control) {
  const Json* function = object_member(tool, "function");
  if (function == nullptr) return tool;
  Json flat{{"type", "function"}};
  if (function->is_object()) {
    for (const auto& [name, value] : function->items()) flat[name] = value;
  }
  // The outer members are written second, so on a shared name the outer value wins over the nested
  // one.
  for (const auto& [name, value] : tool.items()) {
    if (name == "type" || name == "function" || (name == "cache_control" && !keep_cache_control)) continue;
    flat[name] = value;
  }
  return flat;
}

// Unwraps the chat form, where mode and tools sit in a nested `allowed_tools` object, and flattens
// the tool entries likewise. A choice without that nested object gives nothing, and
// openai_tool_choice then passes it through unchanged.
std::optional<Json> responses_allowed_tools(const Json& choice) {
  if (!corvane::json::type_is(choice, "allowed_tools")) return std::nullopt;
  const Json* allowed = object_member(choice, "allowed_tools");
  if (allowed == nullptr || !allowed->is_object()) return std::nullopt;
  Json out = *allowed;
  out["type"] = "allowed_tools";
  if (const auto tools = out.find("tools"); tools != out.end() && tools->is_array()) {
    for (Json& tool : *tools) {
      const std::string* type = text_member(tool, "type");
      const Json* inner = type != nullptr ? object_member(tool, *type) : nullptr;
      // An entry without an object under its own type name, such as one that is already flat,
      // stays as it is.
      if (inner == nullptr || !inner->is_object()) continue;
      // `type` and `inner` point into `tool`, so the flat copy must be complete before `tool` is
      // overwritten.
      Json flat = *inner;
      flat["type"] = *type;
      tool = std::move(flat);
    }
  }
  return out;
}

Json openai_tool_choice(const Json& choice) {
  if (!choice.is_object()) return choice;
  if (auto allowed = responses_allowed_tools(choice)) return std::move(*allowed);
  const std::string* type = text_member(choice, "type");
  if (type == nullptr) return choice;
  // "any" means that some tool must be called, which the Responses API spells "required".
  if (*type == "any") return "required";
  if (*type == "auto") return "auto";
  if (*type == "none") return "none";
  // The Responses API names a forced function flat, not in the chat shape.
  if (*type == "tool") {
    const Json* name = object_member(choice, "name");
    if (name == nullptr) return choice;
    return Json{{"type", "function"}, {"name", *name}};
  }
  if (*type == "function") {
    // A choice that is already flat has no `function` member and falls through to be returned
    // unchanged.
    const Json* function = object_member(choice, "function");
    const Json* name = function != nullptr ? object_member(*function, "name") : nullptr;
    if (name != nullptr) return Json{{"type", "function"}, {"name", *name}};
  }
  return choice;
}

// The caller must have established that the request is plain: `messages` is dereferenced without a
// check, and a value of another type makes get_ref throw. Apart from the messages, `max_tokens`,
// `stream` and the reasoning settings, members of the request are not carried over.
UpstreamRequest openai_plain_call(std::string_view api_key, std::string_view base_url, std::string_view model,
                                  const Json& request) {
  // The general way's body for such a request: its messages as input items (a plain request holds no assistant
  // turn of no text), the system and developer texts lifted into `instructions`, and the stateless members.
  const Json::array_t& messages = request.find("messages")->get_ref<const Json::array_t&>();
  Json input(Json::value_t::array);
  Json::array_t& items = input.get_ref<Json::array_t&>();
  items.reserve(messages.size());
  std::string instructions;
  // Kept apart from the text because an empty system message still counts: "" followed by "B"
  // gives "\n\nB", the same result as the index test in lift_system_instructions.
  bool instructed = false;
  for (const Json& message : messages) {
    // A plain message has exactly "content" then "role", both texts.
    const Json::object_t& fields = message.get_ref<const Json::object_t&>();
    // Reading by position relies on the JSON object being a map sorted by name. A third member
    // such as "name" would sort between the two and be taken for the role.
    const std::string& content = fields.begin()->second.get_ref<const std::string&>();
    const std::string& role = std::next(fields.begin())->second.get_ref<const std::string&>();
    if (role == "system" || role == "developer") {
      if (instructed) instructions += "\n\n";
      instructions += content;
      instructed = true;
    } else {
      items.push_back(message);
    }
  }

  // The members go in in name order, each at the end of the map.
  Json body(Json::value_t::object);
  Json::object_t& members = body.get_ref<Json::object_t&>();
  // The end hint makes an insert cheap while names ascend. A name out of order would still land
  // correctly after a search, but a repeated one would be dropped, since emplace does not
  // overwrite.
  const auto add = [&members](const char* name, Json value) {
    members.emplace_hint(members.end(), name, std::move(value));
  };
  // With `store` false the server keeps no response, so reasoning has to come back in encrypted
  // form if a later turn is to carry it on.
  add("include", single_text_list("reasoning.encrypted_content"));
  add("input", std::move(input));
  if (instructed) add("instructions", std::move(instructions));
  const Json* max_tokens = nullptr;
  const Json* stream = nullptr;
  for (const auto& [name, value] : request.get_ref<const Json::object_t&>()) {
    if (name == "max_tokens") max_tokens = &value;
    if (name == "stream") stream = &value;
  }
  if (max_tokens != nullptr) add("max_output_tokens", *max_tokens);
  add("model", std::string(model));
  if (auto reasoning = reasoning_settings(model, request)) add("reasoning", std::move(*reasoning));
  add("store", false);
  if (stream != nullptr) add("stream", *stream);

  UpstreamRequest upstream;
  // 10 is the length of "/responses", and the 7 below that of "Bearer ".
  upstream.url.reserve(base_url.size() + 10);
  upstream.url.append(base_url).append("/responses");
  std::string bearer;
  bearer.reserve(7 + api_key.size());
  bearer.append("Bearer ").append(api_key);
  upstream.headers.reserve(2);
  upstream.headers.push_back({"Authorization", std::move(bearer)});
  upstream.headers.push_back({"Content-Type", "application/json"});
  upstream.body = std::move(body);
  return upstream;
}

GatewayResult<UpstreamRequest> openai_build_request(std::string_view api_key, std::string_view base_url,
                                                    std::string_view model, const Json& request,
                                                    const gateway::ReplayScope& scope,
                                                    schema::RequestSchemaBudget& budget) {
  auto prepared = prepare_canonical_request(request, scope, scope.wire, kResponsesContent, budget);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // The steps below read this prepared copy, not the caller's request.
  const Json working = std::move(*prepared);

  const Json* messages = object_member(working, "messages");
  if (messages == nullptr || !messages->is_array()) return std::unexpected(GatewayError::missing_model());
  if (auto parts = check_instruction_parts(*messages, scope.provider); !parts) {
    return std::unexpected(std::move(parts.error()));
  }
  auto input = openai_input_items(*messages);
  if (!input) return std::unexpected(std::move(input.error()));

  Json body(Json::value_t::object);
  Json::object_t& members = body.get_ref<Json::object_t&>();
  // These are starting values: the `x-openai` merge further down can replace any of them, `store`
  // included.
  members.emplace("input", std::move(*input));
  members.emplace("model", std::string(model));
  members.emplace("store", false);
  copy_max_output_tokens(working, body);
  if (auto reasoning = reasoning_settings(model, working)) body["reasoning"] = std::move(*reasoning);
  if (const Json* stream = object_member(working, "stream")) body["stream"] = *stream;
  if (const Json* tools = object_member(working, "tools")) body["tools"] = openai_tools(*tools);
  if (const Json* choice = object_member(working, "tool_choice")) body["tool_choice"] = openai_tool_choice(*choice);
  static constexpr std::array<const char*, 6> kCopied = {"include",        "parallel_tool_calls",    "service_tier",
                                                         "prompt_cache_key", "prompt_cache_retention", "safety_identifier"};
  for (const char* name : kCopied) {
    if (const Json* value = object_member(working, name)) body[name] = *value;
  }
  // Merged after the converted and copied members so that the extension's value wins on a shared
  // name. The steps that follow work on the merged body and can still change it.
  if (const Json* extension = object_member(working, "x-openai"); extension != nullptr && extension->is_object()) {
    for (const auto& [name, value] : extension->items()) body[name] = value;
  }
  // Has to follow the merge, so that an `input` given through `x-openai` is searched too. System
  // texts found there replace `instructions` from the extension.
  lift_system_instructions(body);
  if (const std::string* speed = text_member(working, "speed"); speed != nullptr && *speed == "fast") {
    body["priority"] = Json{{"type", "default_with_boost"}};
  }
  // None of the members set by name above is `thinking`, but the merge can bring one in; erasing
  // an absent name does nothing.
  body.erase("thinking");
  if (auto extras = streaming::toolcall::responses_request_extras(body, working); !extras) {
    return std::unexpected(std::move(extras.error()));
  }

  UpstreamRequest upstream;
  upstream.url = std::string(base_url) + "/responses";
  // Runs once the other steps have written their members; anything added to the body after it
  // would miss this pass.
  if (auto finished = finish_responses_body(body, working, scope, budget); !finished) {
    return std::unexpected(std::move(finished.error()));
  }
  upstream.headers = {{"Authorization", "Bearer " + std::string(api_key)}, {"Content-Type", "application/json"}};
  upstream.body = std::move(body);
  return upstream;
}

}  // namespace corvane::providers
