#include "proxy/wire/gemini/config.hpp"

#include <cstdint>
#include <utility>

#include "json/lookup.hpp"
#include "json/text.hpp"
#include "proxy/wire/expect_array.hpp"
#include "proxy/wire/gemini/schema.hpp"
#include "proxy/wire/request_conversion.hpp"

namespace corvane::proxy::wire::gemini {
namespace {

using corvane::json::ascii_iequals;
using corvane::json::member_or_null;
using corvane::json::object_member;
using corvane::json::text_member;
using Json = nlohmann::json;

using ConfigStep = std::expected<void, std::string>;

std::unexpected<std::string> config_refusal(std::string_view text) { return std::unexpected(std::string(text)); }

// "{text}{subject}": the refusals that name the member or the value as the client sent it.
std::unexpected<std::string> config_refusal(std::string_view text, std::string_view subject) {
  std::string message(text);
  message += subject;
  return std::unexpected(std::move(message));
}

// Only an integer written without fraction or exponent; 1.0 reads as a double and is refused.
bool is_plain_integer_one(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() == 1;
  if (value.is_number_integer()) return value.get<std::int64_t>() == 1;
  return false;
}

Json object_schema_without_properties() {
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = Json::object();
  return schema;
}

// Only name, description and the parameters are read; the upstream adapter judges their types. `parameters` is a
// Gemini Schema, `parametersJsonSchema` JSON Schema as it stands.
std::expected<Json, std::string> function_tool(const Json& declaration) {
  Json function = Json::object();
  put_config_member(function, "name", member_or_null(declaration, "name"));
  // An absent description stays absent: each upstream mapping has its own rule for one.
  if (const Json* description = object_member(declaration, "description")) {
    put_config_member(function, "description", *description);
  }
  const Json* parameters = object_member(declaration, "parameters");
  const Json* json_schema = object_member(declaration, "parametersJsonSchema");
  if (parameters != nullptr && json_schema != nullptr) {
    return config_refusal("parameters and parametersJsonSchema are mutually exclusive");
  }
  if (parameters != nullptr) {
    function["parameters"] = gemini_schema_to_json_schema(*parameters);
  } else if (json_schema != nullptr) {
    put_config_member(function, "parameters", *json_schema);
  } else {
    function["parameters"] = object_schema_without_properties();
  }
  Json tool = Json::object();
  tool["type"] = "function";
  tool["function"] = std::move(function);
  return tool;
}

ConfigStep tools_to_canonical(const Json& tools, Json& config) {
  auto elements = expect_array(tools, "tools");
  if (!elements) return std::unexpected(std::move(elements.error()));
  Json converted = Json::array();
  for (const Json& element : *elements) {
    // Built-in tools of the Gemini API have no function form here.
    const Json* declarations = object_member(element, "functionDeclarations");
    if (declarations == nullptr) return config_refusal(kUnsupportedToolType);
    auto listed = expect_array(*declarations, "functionDeclarations");
    if (!listed) return std::unexpected(std::move(listed.error()));
    for (const Json& declaration : *listed) {
      auto tool = function_tool(declaration);
      if (!tool) return std::unexpected(std::move(tool.error()));
      converted.push_back(std::move(*tool));
    }
  }
  config["tools"] = std::move(converted);
  return {};
}

ConfigStep tool_choice_to_canonical(const Json& tool_config, Json& config) {
  const Json* calling = object_member(tool_config, "functionCallingConfig");
  if (calling == nullptr) return config_refusal("this endpoint supports function calling configuration only");
  // A restriction to named functions has no Chat Completions form short of one forced function.
  if (object_member(*calling, "allowedFunctionNames") != nullptr) {
    return config_refusal("Unsupported value: 'allowedFunctionNames' cannot be expressed");
  }
  const std::string* mode = text_member(*calling, "mode");
  if (mode == nullptr) return config_refusal("functionCallingConfig.mode is required");
  if (*mode == "AUTO") {
    config["tool_choice"] = "auto";
  } else if (*mode == "ANY") {
    config["tool_choice"] = "required";
  } else if (*mode == "NONE") {
    config["tool_choice"] = "none";
  } else {
    return config_refusal("unsupported function calling mode: ", *mode);
  }
  return {};
}

ConfigStep thinking_to_canonical(const Json& thinking, Json& config) {
  if (!thinking.is_object()) return config_refusal("thinkingConfig must be an object");
  for (const auto& [name, value] : thinking.items()) {
    if (name == "includeThoughts") {
      // Thoughts always come back to a client; turning them off cannot be honoured.
      if (!value.is_boolean() || !value.get<bool>()) {
        return config_refusal("Unsupported value: 'includeThoughts' must be true");
      }
    } else if (name == "thinkingLevel") {
      if (!value.is_string()) return config_refusal("thinkingLevel must be a string");
      // The official library's enum writes the levels in upper case, and its unspecified member means no level.
      const auto& level = value.get_ref<const std::string&>();
      if (ascii_iequals(level, "THINKING_LEVEL_UNSPECIFIED")) continue;
      if (ascii_iequals(level, "low") || ascii_iequals(level, "medium") || ascii_iequals(level, "high")) {
        config["reasoning_effort"] = corvane::json::ascii_lowercase(level);
      } else if (ascii_iequals(level, "minimal")) {
        config["reasoning_effort"] = "none";
      } else {
        return config_refusal("unsupported thinkingLevel: ", level);
      }
    } else {
      return config_refusal("unsupported thinkingConfig field: ", name);
    }
  }
  return {};
}

// Generation settings copied as sent under their Chat Completions names.
struct CopiedSetting {
  std::string_view gemini;
  std::string_view canonical;
};
constexpr CopiedSetting kCopiedGenerationSettings[] = {
    {"maxOutputTokens", "max_tokens"}, {"stopSequences", "stop"}, {"temperature", "temperature"},
    {"topK", "top_k"},                 {"topP", "top_p"},
};

const CopiedSetting* copied_setting(std::string_view name) {
  for (const CopiedSetting& setting : kCopiedGenerationSettings) {
    if (setting.gemini == name) return &setting;
  }
  return nullptr;
}

ConfigStep generation_to_canonical(const Json& generation, Json& config) {
  if (!generation.is_object()) return config_refusal("generationConfig must be an object");
  const Json* gemini_schema = object_member(generation, "responseSchema");
  const Json* json_schema = object_member(generation, "responseJsonSchema");
  bool json_output = false;
  for (const auto& [name, value] : generation.items()) {
    if (const CopiedSetting* setting = copied_setting(name)) {
      // Null stop sequences are none, as a null stop is for a Chat client.
      if (value.is_null() && setting->canonical == "stop") continue;
      put_config_member(config, setting->canonical, value);
    } else if (name == "candidateCount") {
      if (!is_plain_integer_one(value)) return config_refusal("Unsupported value: 'candidateCount' must be 1");
    } else if (name == "responseMimeType") {
      if (!value.is_string()) return config_refusal("responseMimeType must be a string");
      const auto& mime = value.get_ref<const std::string&>();
      if (mime == "application/json") {
        json_output = true;
      } else if (mime != "text/plain") {
        return config_refusal("unsupported responseMimeType: ", mime);
      }
    } else if (name == "thinkingConfig") {
      if (auto thinking = thinking_to_canonical(value, config); !thinking) return thinking;
    } else if (name != "responseSchema" && name != "responseJsonSchema") {
      return config_refusal("unsupported generationConfig field: ", name);
    }
  }
  if (gemini_schema != nullptr && json_schema != nullptr) {
    return config_refusal("responseSchema and responseJsonSchema are mutually exclusive");
  }
  // A schema says more than the mime type, whatever the mime type said.
  if (gemini_schema != nullptr || json_schema != nullptr) {
    Json format_schema = Json::object();
    if (gemini_schema != nullptr) {
      format_schema["schema"] = gemini_schema_to_json_schema(*gemini_schema);
    } else {
      // Gemini's own clients write JSON Schema types in Gemini's upper case too, and the service takes them.
      format_schema["schema"] = json_schema_with_lower_case_types(*json_schema);
    }
    Json format = Json::object();
    format["type"] = "json_schema";
    format["json_schema"] = std::move(format_schema);
    config["response_format"] = std::move(format);
  } else if (json_output) {
    Json format = Json::object();
    format["type"] = "json_object";
    config["response_format"] = std::move(format);
  }
  return {};
}

// Members the conversation conversion reads itself.
bool read_by_request_conversion(std::string_view name) {
  return name == "contents" || name == "fallback" || name == "model" || name == "stream" ||
         name == "systemInstruction";
}

}  // namespace

void put_config_member(Json& config, std::string_view name, const Json& value) { config[std::string(name)] = value; }

std::expected<Json, std::string> gemini_config_to_canonical(const Json& request) {
  if (!request.is_object()) return config_refusal("request must be an object");
  Json config = Json::object();
  // Members come in byte order of their names, so of several bad members the first in that order is named.
  for (const auto& [name, value] : request.items()) {
    ConfigStep step;
    if (read_by_request_conversion(name)) {
      continue;
    } else if (name == "cachedContent" || name == "safetySettings") {
      put_config_member(config["x-gemini"], name, value);
    } else if (name == "generationConfig") {
      step = generation_to_canonical(value, config);
    } else if (name == "toolConfig") {
      step = tool_choice_to_canonical(value, config);
    } else if (name == "tools") {
      step = tools_to_canonical(value, config);
    } else {
      return config_refusal("unsupported Gemini request field: ", name);
    }
    if (!step) return std::unexpected(std::move(step.error()));
  }
  return config;
}

}  // namespace corvane::proxy::wire::gemini
