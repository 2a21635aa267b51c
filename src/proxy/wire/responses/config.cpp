/*
 * Checks the settings of a Responses request and writes the accepted ones as chat request members.
 * The four functions do not call each other and share only the request and the member map, so none
 * needs another to have run first. Each looks a member up, checks its type and range, and writes
 * it only after that check; an absent setting leaves the map as it was. Settings accepted before a
 * refusal stay written, for example a reasoning summary ahead of a bad effort.
 */
#include "proxy/wire/responses/config.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

#include "json/lookup.hpp"
#include "streaming/toolcall/responses_calls.hpp"

namespace corvane::proxy::wire::responses {
namespace {

using corvane::json::object_member;
using corvane::json::text_member;
using nlohmann::json;

using Step = std::expected<void, std::string>;

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

// The type is tested first because get_ref throws when the value holds another type. The
// comparison is exact, so Auto does not match auto.
bool is_text_of(const json& value, std::initializer_list<std::string_view> options) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  for (std::string_view option : options) {
    if (text == option) return true;
  }
  return false;
}

// Written as an integer: a number with a fraction or an exponent reads as a double and is refused.
bool is_non_negative_integer(const json& value) {
  // The parser stores a plain 5 as unsigned, which the first test accepts. The second admits a
  // signed value from zero up, such as one built in code from an int, and turns -1 away.
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// Both ends belong to the range: with 0.0 and 2.0, the numbers 0 and 2 pass and 2.1 does not.
bool is_number_within(const json& value, double low, double high) {
  if (!value.is_number()) return false;
  const double number = value.get<double>();
  return number >= low && number <= high;
}

}  // namespace

Step responses_sampling_to_canonical(const json& request, json& members) {
  if (const json* max = object_member(request, "max_output_tokens")) {
    // The integer test has to come first, since get would turn 1.5 into 1 and throw on text. Zero
    // is refused, so 1 is the smallest limit.
    if (!is_non_negative_integer(*max) || max->get<std::uint64_t>() == 0) return refuse("invalid max_output_tokens");
    members["max_tokens"] = *max;
  }
  if (const json* temperature = object_member(request, "temperature")) {
    if (!is_number_within(*temperature, 0.0, 2.0)) return refuse("invalid temperature");
    members["temperature"] = *temperature;
  }
  if (const json* top_p = object_member(request, "top_p")) {
    if (!is_number_within(*top_p, 0.0, 1.0)) return refuse("invalid top_p");
    members["top_p"] = *top_p;
  }
  return {};
}

Step responses_reasoning_to_canonical(const json& request, json& members) {
  const json* reasoning = object_member(request, "reasoning");
  if (reasoning == nullptr || reasoning->is_null()) return {};
  if (!reasoning->is_object()) return refuse("reasoning must be an object");
  // Unknown names are refused before the values are looked at, so an effort of low beside a field
  // x fails with x in the text and writes nothing.
  for (auto it = reasoning->begin(); it != reasoning->end(); ++it) {
    if (it.key() != "effort" && it.key() != "summary" && it.key() != "context") {
      return refuse("unsupported reasoning field: " + it.key());
    }
  }
  if (const json* context = object_member(*reasoning, "context");
      context != nullptr && !is_text_of(*context, {"current_turn", "all_turns", "auto"})) {
    return refuse("invalid reasoning.context");
  }
  if (const json* summary = object_member(*reasoning, "summary")) {
    if (!is_text_of(*summary, {"auto", "concise", "detailed", "none"})) return refuse("invalid reasoning.summary");
    members["reasoning_summary"] = *summary;
  }
  if (const json* effort = object_member(*reasoning, "effort")) {
    // A known word is passed on, while an integer such as 3 is accepted without being written,
    // which leaves reasoning_effort unset. Other words, -1 and 1.5 are refused.
    if (is_text_of(*effort, {"none", "minimal", "low", "medium", "high", "xhigh", "max"})) {
      members["reasoning_effort"] = *effort;
    } else if (!is_non_negative_integer(*effort)) {
      return refuse("invalid reasoning.effort");
    }
  }
  return {};
}

Step responses_text_to_canonical(const json& request, json& members) {
  const json* text = object_member(request, "text");
  if (text == nullptr || text->is_null()) return {};
  if (!text->is_object()) return refuse("text must be an object");
  for (auto it = text->begin(); it != text->end(); ++it) {
    if (it.key() != "verbosity" && it.key() != "format") return refuse("unsupported text field");
  }
  if (const json* verbosity = object_member(*text, "verbosity");
      verbosity != nullptr && !is_text_of(*verbosity, {"low", "medium", "high"})) {
    return refuse("invalid text.verbosity");
  }
  const json* format = object_member(*text, "format");
  if (format == nullptr) return {};
  const std::string* type = text_member(*format, "type");
  // Plain text is treated like an absent format: response_format stays unset.
  if (type != nullptr && *type == "text") return {};
  if (type != nullptr && *type == "json_object") {
    members["response_format"] = json::object({{"type", "json_object"}});
    return {};
  }
  if (type != nullptr && *type == "json_schema") {
    const json* schema = object_member(*format, "schema");
    if (schema == nullptr || !schema->is_object() || text_member(*format, "name") == nullptr) {
      return refuse("text.format requires schema and name");
    }
    // The members other than type move one level down: type json_schema with name a and schema {}
    // becomes type json_schema beside a json_schema object holding name a and schema {}. Working
    // on a copy leaves the request unchanged.
    json json_schema = *format;
    json_schema.erase("type");
    json response_format = json::object();
    response_format["type"] = "json_schema";
    response_format["json_schema"] = std::move(json_schema);
    members["response_format"] = std::move(response_format);
    return {};
  }
  return refuse("unsupported text.format type");
}

Step responses_tool_choice_to_canonical(const json& request, json& members) {
  const json* choice = object_member(request, "tool_choice");
  if (choice == nullptr) return {};
  if (is_text_of(*choice, {"auto", "none", "required"})) {
    members["tool_choice"] = *choice;
    return {};
  }
  const json* type = object_member(*choice, "type");
  const std::string* name = text_member(*choice, "name");
  if (type == nullptr || !is_text_of(*type, {"function", "custom"}) || name == nullptr || name->empty()) {
    return refuse("unsupported tool_choice");
  }
  std::optional<std::string> ns;
  if (const json* member = object_member(*choice, "namespace")) {
    if (!member->is_string() || member->get_ref<const std::string&>().empty()) {
      return refuse("tool_choice namespace must be a nonempty string");
    }
    ns = member->get<std::string>();
  }
  json function = json::object();
  function["name"] = streaming::toolcall::namespaced_tool_name(*name, ns);
  json out = json::object();
  // A custom choice becomes a function choice too; the type it came with is not kept.
  out["type"] = "function";
  out["function"] = std::move(function);
  members["tool_choice"] = std::move(out);
  return {};
}

}  // namespace corvane::proxy::wire::responses
