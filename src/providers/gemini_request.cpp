/*
 * Builds the generateContent request from a canonical chat request. The order is fixed: check the
 * model id, prepare the request, convert its messages, lay the `x-gemini` members over the body,
 * then set the generation config, tools and tool choice. The steps after that work on the
 * assembled body: native tool history, tool schemas, structured output and cache policy, each able
 * to refuse the request. The helpers keep no state, and a tool or tool choice they cannot map is
 * left out rather than refused.
 */
#include "providers/gemini_request.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "json/lookup.hpp"
#include "json/text.hpp"
#include "providers/gemini_contents.hpp"
#include "providers/request_prelude.hpp"
#include "reasoning/cache.hpp"
#include "reasoning/structured_output.hpp"
#include "schema/budget.hpp"
#include "schema/normalize.hpp"
#include "streaming/toolcall/native_history.hpp"

namespace corvane::providers {
namespace {

using corvane::json::object_member;
using corvane::json::text_member;
using gateway::GatewayError;
using gateway::UpstreamRequest;
using Json = nlohmann::json;

constexpr model::WireFormat kGeminiWire = model::WireFormat::google_generate_content;

Json gemini_generation_config(const Json& prepared, std::string_view model) {
  Json config = Json::object();
  // Source and target names; the value is copied without a check, so `top_p` 0.9 becomes `topP`
  // 0.9, and an absent member is not sent.
  static constexpr std::array<std::pair<const char*, const char*>, 3> kGeminiSampling = {
      {{"temperature", "temperature"}, {"top_p", "topP"}, {"top_k", "topK"}}};
  for (const auto& [source, target] : kGeminiSampling) {
    if (const Json* value = object_member(prepared, source)) config[target] = *value;
  }
  if (const Json* stop = object_member(prepared, "stop")) config["stopSequences"] = stop_sequence_list(*stop);
  // `max_tokens` wins whenever it is present, null included.
  if (const Json* max_tokens = object_member(prepared, "max_tokens")) {
    config["maxOutputTokens"] = *max_tokens;
  } else if (const Json* max_completion = object_member(prepared, "max_completion_tokens")) {
    config["maxOutputTokens"] = *max_completion;
  }

  // Thoughts are asked for even when no effort is given; the level is set only when there is one,
  // so that otherwise the model's own default holds.
  Json thinking{{"includeThoughts", true}};
  if (const auto effort = requested_effort(prepared)) {
    const std::string* mode = text_member(prepared, "reasoning_mode");
    thinking["thinkingLevel"] = std::string(gemini_thinking_level(model, mode != nullptr && *mode == "pro", *effort));
  }
  config["thinkingConfig"] = std::move(thinking);
  return config;
}

}  // namespace

// The id is put into the URL path unescaped, so a slash, colon, question mark or percent sign
// would change which address is called, and `.` or `..` alone would be a path step. Dots within an
// id pass, as in `gemini-2.5-flash-image`; a prefixed id such as `models/x` is refused.
bool gemini_model_id_ok(std::string_view model) {
  if (model.empty() || model == "." || model == "..") return false;
  return std::all_of(model.begin(), model.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

gateway::HeaderList gemini_request_headers(const GeminiProvider& provider) {
  gateway::HeaderList headers{{"Content-Type", "application/json"}};
  if (const auto& key = provider.api_key(); key && !key->empty()) headers.push_back({"x-goog-api-key", *key});
  return headers;
}

// `reasoning_effort` wins over `output_config.effort`. The word is returned as given, without a
// check; gemini_thinking_level finds a level for unknown words too.
std::optional<std::string> requested_effort(const Json& request) {
  if (const std::string* effort = text_member(request, "reasoning_effort")) return *effort;
  const Json* output_config = object_member(request, "output_config");
  const std::string* effort = output_config != nullptr ? text_member(*output_config, "effort") : nullptr;
  if (effort != nullptr) return *effort;
  return std::nullopt;
}

// Pro mode moves the lower levels up one step: `low` gives medium instead of low, `medium` gives
// high instead of medium, and `high` stays high.
std::string_view gemini_thinking_level(std::string_view model, bool pro, std::string_view effort) {
  // `none` does not turn thinking off but picks the lowest level used for the model, whatever
  // `pro` is. The id is matched in lower case by substring, so `Gemini-3.1-Pro-preview` gets low.
  if (effort == "none") {
    const std::string id = corvane::json::ascii_lowercase(model);
    const bool no_minimal = id.find("3.1-pro") != std::string::npos || id.find("3.7-flash") != std::string::npos ||
                            id.find("3.8-flash") != std::string::npos;
    return no_minimal ? "low" : "minimal";
  }
  if (effort == "minimal" || effort == "low") return pro ? "medium" : "low";
  if (effort == "high" || effort == "xhigh" || effort == "max") return "high";
  // `medium` and any unknown word end here.
  return pro ? "high" : "medium";
}

std::optional<Json> gemini_function_declaration(const Json& tool) {
  const Json* function = object_member(tool, "function");
  // Both tool shapes are read: members nested under `function`, or flat on the tool itself.
  const Json& source = function != nullptr ? *function : tool;
  const Json* name = object_member(source, "name");
  if (name == nullptr) return std::nullopt;
  const Json* description = object_member(source, "description");
  const Json* parameters = object_member(source, "parameters");
  // A missing description becomes an empty string and missing parameters an object schema without
  // properties, so a declaration has all three members.
  return Json{{"name", *name},
              {"description", description != nullptr ? *description : Json("")},
              {"parameters", parameters != nullptr ? *parameters
                                                   : Json{{"type", "object"}, {"properties", Json::object()}}}};
}

// All functions share one `tools` entry: three tools, one of them nameless, give one entry with
// two declarations. An input that is no array gives one entry with an empty list.
Json gemini_tools(const Json& tools) {
  Json declarations = Json::array();
  if (tools.is_array()) {
    for (const Json& tool : tools) {
      if (auto declaration = gemini_function_declaration(tool)) declarations.push_back(std::move(*declaration));
    }
  }
  return Json::array({Json{{"functionDeclarations", std::move(declarations)}}});
}

// Tries the forms of a choice from the most specific to the plainest. No value means the caller
// writes no `toolConfig`.
std::optional<Json> gemini_tool_config(const Json& choice) {
  // A choice among some of the tools: a call of one of them (required, ANY), or text or a call of one of them
  // (auto, VALIDATED: the service takes the names with no other mode).
  if (corvane::json::type_is(choice, "allowed_tools")) {
    const Json& allowed = corvane::json::member_or_null(choice, "allowed_tools");
    const std::string* mode = text_member(allowed, "mode");
    if (mode == nullptr || (*mode != "required" && *mode != "auto")) return std::nullopt;
    Json names = Json::array();
    if (const Json* tools = corvane::json::array_member(allowed, "tools")) {
      for (const Json& tool : *tools) {
        if (const std::string* name = allowed_tool_name(tool)) names.push_back(*name);
      }
    }
    return Json{{"functionCallingConfig", Json{{"mode", *mode == "required" ? "ANY" : "VALIDATED"},
                                               {"allowedFunctionNames", std::move(names)}}}};
  }
  // A choice that names one function forces that function.
  const Json* function = object_member(choice, "function");
  const std::string* named = function != nullptr ? text_member(*function, "name") : nullptr;
  if (named != nullptr && text_member(choice, "type") != nullptr && *text_member(choice, "type") == "function") {
    return Json{{"functionCallingConfig",
                 Json{{"mode", "ANY"}, {"allowedFunctionNames", Json::array({*named})}}}};
  }
  // The string `auto` and an object whose type is `auto` give the same word. A `function` choice
  // without a name also gets here and matches no mode.
  const std::string* word = choice.is_string() ? &choice.get_ref<const std::string&>() : text_member(choice, "type");
  if (word == nullptr) return std::nullopt;
  const char* mode = nullptr;
  if (*word == "auto") {
    mode = "AUTO";
  } else if (*word == "none") {
    // `any` counts only as an object's type; the bare string gives no config.
    mode = "NONE";
  } else if (*word == "required" || (*word == "any" && choice.is_object())) {
    mode = "ANY";
  }
  if (mode == nullptr) return std::nullopt;
  return Json{{"functionCallingConfig", Json{{"mode", mode}}}};
}

GatewayResult<UpstreamRequest> gemini_build_request(const GeminiProvider& provider, std::string_view model,
                                                    const Json& request) {
  if (!gemini_model_id_ok(model)) return std::unexpected(GatewayError::provider_error(400, "invalid model id"));
  // One budget for the whole request: preparation, tool schemas and structured output are all
  // given this object.
  schema::RequestSchemaBudget schema_budget;
  // The provider's scope is the replay scope of ("gemini", model, its wire) bound to its account.
  const gateway::ReplayScope scope = provider.scope_for_model(model);
  auto prepared_result = prepare_canonical_request(request, scope, kGeminiWire, kGeminiContent, schema_budget);
  if (!prepared_result) return std::unexpected(std::move(prepared_result.error()));
  // Must outlive the steps below, which hold pointers into it.
  const Json prepared = std::move(*prepared_result);
  if (!prepared.is_object()) return std::unexpected(GatewayError::missing_model());

  const Json* messages = object_member(prepared, "messages");
  if (messages == nullptr || !messages->is_array()) {
    return std::unexpected(GatewayError::json_error(corvane::json::JsonError{"missing messages array", 0, 0}));
  }
  auto contents = gemini_contents(*messages);
  if (!contents) return std::unexpected(std::move(contents.error()));
  const Json* extension = object_member(prepared, "x-gemini");
  if (extension != nullptr && !extension->is_object()) extension = nullptr;
  Json body{{"contents", std::move(contents->contents)}};
  if (contents->system_instruction) body["systemInstruction"] = std::move(*contents->system_instruction);

  Json generation_config = gemini_generation_config(prepared, model);
  // Provider members pass through at the top level; a `thinkingConfig` replaces ours whole, and their own
  // `generationConfig` never reaches the wire because ours is set after.
  if (extension != nullptr) {
    // These are written over the `contents` and `systemInstruction` already in the body, while the
    // request's own `tools` and `tool_choice` are written later and win over members named `tools`
    // and `toolConfig`.
    for (const auto& [name, value] : extension->items()) {
      // The gateway's own name: a client's member of that name goes nowhere and makes no file part.
      if (name == kGeminiFileParts) continue;
      if (name == "thinkingConfig") {
        // A client value with only `thinkingLevel` therefore drops `includeThoughts` too.
        generation_config["thinkingConfig"] = value;
      } else {
        body[name] = value;
      }
    }
  }
  body["generationConfig"] = std::move(generation_config);
  if (const Json* tools = object_member(prepared, "tools"); tools != nullptr && tools->is_array()) {
    body["tools"] = gemini_tools(*tools);
  }
  if (const Json* choice = object_member(prepared, "tool_choice")) {
    if (auto config = gemini_tool_config(*choice)) body["toolConfig"] = std::move(*config);
  }

  const Json* stream = object_member(prepared, "stream");
  // Only a boolean true streams; 1 or the string `true` gets the plain call.
  const bool streaming = stream != nullptr && stream->is_boolean() && stream->get<bool>();
  UpstreamRequest upstream;
  // Without `alt=sse` the streaming call would answer with a JSON array in pieces instead of
  // server-sent events.
  upstream.url = provider.base_url() + "/models/" + std::string(model) +
                 (streaming ? ":streamGenerateContent?alt=sse" : ":generateContent");

  // Runs once `contents` is settled, extension members included; only its error is used here.
  if (auto history = streaming::toolcall::read_native_tool_history(body, scope); !history) {
    return std::unexpected(std::move(history.error()));
  }
  // Needs the declarations in `body`, so it must stay after gemini_tools.
  if (auto schemas = schema::normalize_request_tool_schemas(body, schema::SchemaTarget::Gemini, schema_budget);
      !schemas) {
    return std::unexpected(std::move(schemas.error()));
  }
  if (auto structured = reasoning::apply_native_structured_output(prepared, kGeminiWire, body, schema_budget);
      !structured) {
    return std::unexpected(std::move(structured.error()));
  }
  if (auto cache = reasoning::apply_cache_policy(prepared, body, kGeminiWire); !cache) {
    return std::unexpected(std::move(cache.error()));
  }

  // The key goes in a header rather than the query string, where it would show in any logged URL.
  upstream.headers = gemini_request_headers(provider);
  upstream.body = std::move(body);
  return upstream;
}

}  // namespace corvane::providers
