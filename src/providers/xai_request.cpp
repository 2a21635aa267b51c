#include <string>
#include <utility>
#include <vector>

#include "json/lookup.hpp"
#include "providers/content_parts.hpp"
#include "providers/openai_request.hpp"
#include "providers/request_prelude.hpp"
#include "providers/responses_input.hpp"
#include "providers/tool_results.hpp"
#include "providers/xai.hpp"
#include "reasoning/budget.hpp"
#include "reasoning/cache.hpp"
#include "reasoning/list_ops.hpp"
#include "reasoning/outbound.hpp"
#include "reasoning/responses_stateless.hpp"
#include "reasoning/structured_output.hpp"
#include "schema/normalize.hpp"
#include "streaming/toolcall/history_preparation.hpp"
#include "streaming/toolcall/native_history.hpp"

namespace corvane::providers {
namespace {

using corvane::json::object_member;
using corvane::json::text_member;
using gateway::GatewayError;
using gateway::UpstreamRequest;
using Json = nlohmann::json;

bool xai_role_is(const Json& message, std::string_view role) {
  const std::string* value = text_member(message, "role");
  return value != nullptr && *value == role;
}

// The output is text only: a result of several parts goes as its texts joined (anything else was refused before).
Json xai_tool_result_item(const Json& message) {
  const std::string* call_id = text_member(message, "tool_call_id");
  return Json{{"type", "function_call_output"},
              {"call_id", call_id != nullptr ? *call_id : ""},
              {"output", tool_result_text(corvane::json::member_or_null(message, "content"))}};
}

Json xai_call_item(const Json& call) {
  const Json* function = object_member(call, "function");
  const std::string* id = text_member(call, "id");
  const std::string* name = function != nullptr ? text_member(*function, "name") : nullptr;
  const std::string* arguments = function != nullptr ? text_member(*function, "arguments") : nullptr;
  Json item{{"type", "function_call"},
            {"call_id", id != nullptr ? *id : ""},
            {"name", name != nullptr ? *name : ""},
            {"arguments", arguments != nullptr ? *arguments : "{}"}};
  if (const Json* item_id = object_member(call, "_corvane_item_id")) item["id"] = *item_id;
  return item;
}

// The effort word sent for the one asked; pro raises it one step.
std::string xai_effort(std::string_view model, std::string_view asked, bool pro) {
  if (asked == "none") return xai_none_effort_unsupported(model) ? "low" : "none";
  if (asked == "minimal" || asked == "low") return pro ? "medium" : "low";
  if (asked == "medium") return pro ? "high" : "medium";
  if (asked == "high") return pro ? "xhigh" : "high";
  if (asked == "xhigh" || asked == "max") return "xhigh";
  return "low";
}

std::optional<Json> xai_reasoning(std::string_view model, const Json& request) {
  if (xai_reasoning_unsupported(model)) return std::nullopt;
  const std::string* asked = text_member(request, "reasoning_effort");
  if (asked == nullptr) return std::nullopt;
  const std::string* mode = text_member(request, "reasoning_mode");
  const bool pro = mode != nullptr && *mode == "pro";
  return Json{{"effort", xai_effort(model, *asked, pro)}};
}

// Lower-casing never makes or removes an ASCII digit or full stop (no other code point maps to one, and they map
// to themselves), so for these markers a plain search of the id answers as a search of its lower-cased form.
bool xai_id_contains(std::string_view model, std::string_view marker) { return model.find(marker) != std::string_view::npos; }

}  // namespace

// As the Responses wire, but a refusal goes back as the turn's words and a tool result is text alone. Of a Responses
// client's hosted-tool items, a web search the service ran is history the wire leaves out; the others it has no
// place for, and the turn that stands for one says nothing, so they are refused as on the other wires.
constexpr model::ContentTable kXaiContent = [] {
  using enum model::PartFate;
  return model::ContentTable{
      .user = kPartsAsWritten,
      .assistant = {.text = carried, .image = carried, .file = carried, .file_uri = text, .audio = carried,
                    .reasoning = reasoning_filter, .refusal = text, .hosted_tool = left_out, .tool_call = carried,
                    .tool_result = carried, .other = carried},
      .tool_result = {.text = carried, .image = refused, .file = refused, .file_uri = refused, .audio = refused,
                      .reasoning = reasoning_filter, .refusal = refused, .hosted_tool = refused, .tool_call = refused,
                      .tool_result = refused, .other = refused},
      .hosted_item = kNoHostedItems,
  };
}();
// A turn's parts are settled where each message is copied, which has no way to refuse one; a hosted-tool item is
// refused before the input is built.
static_assert(!kXaiContent.user.refuses_any() && !kXaiContent.assistant.refuses_any());

bool xai_reasoning_unsupported(std::string_view model) { return xai_id_contains(model, "4.20"); }

bool xai_none_effort_unsupported(std::string_view model) {
  return xai_id_contains(model, "4.5") || xai_id_contains(model, "4.6") || xai_id_contains(model, "4.7");
}

Json xai_input_items(const Json& messages) {
  Json items = Json::array();
  if (!messages.is_array()) return items;
  for (const Json& message : messages) {
    if (take_hosted_item(message, kXaiContent, items)) continue;
    if (xai_role_is(message, "tool")) {
      items.push_back(xai_tool_result_item(message));
      continue;
    }
    if (!xai_role_is(message, "assistant")) {
      items.push_back(responses_message_copy(message, false, CacheHints::keep, kXaiContent));
      continue;
    }
    if (const Json* reasoning = object_member(message, "reasoning")) {
      for (Json& item : reasoning_items(*reasoning)) items.push_back(std::move(item));
    }
    // A turn with no content has none once copied; one whose every part is left out goes without its message.
    if (assistant_has_content(message)) {
      if (Json copy = responses_message_copy(message, true, CacheHints::keep, kXaiContent);
          assistant_has_content(copy)) {
        items.push_back(std::move(copy));
      }
    }
    const Json* calls = object_member(message, "tool_calls");
    if (calls == nullptr || !calls->is_array()) continue;
    for (const Json& call : *calls) items.push_back(xai_call_item(call));
  }
  return items;
}

Json xai_tools(const Json& tools) {
  if (!tools.is_array()) return tools;
  Json converted = Json::array();
  for (const Json& tool : tools) converted.push_back(xai_function_tools(tool));
  return converted;
}

Json xai_function_tools(const Json& tool) { return flatten_function_tool(tool, true); }

Json xai_tool_choice(const Json& choice) {
  if (!choice.is_object()) return choice;
  const std::string* type = text_member(choice, "type");
  if (type == nullptr) return choice;
  if (*type == "any") return "required";
  if (*type == "auto") return "auto";
  if (*type == "none") return "none";
  const Json* name = object_member(choice, "name");
  if (*type == "function") {
    const Json* function = object_member(choice, "function");
    if (const Json* inner = function != nullptr ? object_member(*function, "name") : nullptr) name = inner;
  } else if (*type != "tool") {
    return choice;
  }
  if (name == nullptr) return choice;
  return Json{{"type", "function"}, {"name", *name}};
}

GatewayResult<UpstreamRequest> xai_build_request(const XaiProvider& provider, std::string_view model,
                                                 const Json& request) {
  schema::RequestSchemaBudget budget;
  const gateway::ReplayScope scope = provider.scope_for_model(model);
  auto prepared = prepare_canonical_request(request, scope, model::WireFormat::openai_responses, kXaiContent, budget);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const Json working = std::move(*prepared);

  const Json* messages = object_member(working, "messages");
  if (messages == nullptr || !messages->is_array()) return std::unexpected(GatewayError::missing_model());
  if (auto parts = check_instruction_parts(*messages, scope.provider); !parts) {
    return std::unexpected(std::move(parts.error()));
  }
  if (auto text_only = check_tool_results(*messages, kXaiContent); !text_only) {
    return std::unexpected(std::move(text_only.error()));
  }

  Json body{{"model", std::string(model)}, {"input", xai_input_items(*messages)}};
  copy_max_output_tokens(working, body);
  if (const Json* stream = object_member(working, "stream")) body["stream"] = *stream;
  if (const Json* tools = object_member(working, "tools")) body["tools"] = xai_tools(*tools);
  if (const Json* choice = object_member(working, "tool_choice")) body["tool_choice"] = xai_tool_choice(*choice);
  lift_system_instructions(body);
  if (auto reasoning = xai_reasoning(model, working)) body["reasoning"] = std::move(*reasoning);

  UpstreamRequest upstream;
  upstream.url = provider.base_url() + "/responses";
  if (auto finished = finish_responses_body(body, working, scope, budget); !finished) {
    return std::unexpected(std::move(finished.error()));
  }
  upstream.headers = {{"Authorization", "Bearer " + provider.api_key().value_or(std::string())},
                      {"Content-Type", "application/json"}};
  upstream.body = std::move(body);
  return upstream;
}

}  // namespace corvane::providers
