/*
 * Checks the request-wide controls in turn and stops at the first bad one; only when all have
 * passed is the x-responses-controls record built. The record is filled from the request again
 * rather than from the converted members, so its values are the ones the client sent. The
 * reasoning and text objects go into it as they are, without a check of their own here.
 */
#include "proxy/wire/responses/controls.hpp"

#include <string_view>
#include <utility>

#include "json/lookup.hpp"

namespace corvane::proxy::wire::responses {
namespace {

using corvane::json::object_member;
using corvane::json::text_member;
using nlohmann::json;

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

// An object without members passes, as it has no value that could fail.
bool all_values_text(const json& object) {
  for (const auto& [name, value] : object.items()) {
    if (!value.is_string()) return false;
  }
  return true;
}

bool is_service_tier(const json& value) {
  if (!value.is_string()) return false;
  const auto& tier = value.get_ref<const std::string&>();
  return tier == "auto" || tier == "default" || tier == "flex" || tier == "priority";
}

// An empty object passes; otherwise reasoning_summary_delivery is the one name allowed, with
// sequential_cutoff as its one value.
bool is_stream_options(const json& value) {
  if (!value.is_object()) return false;
  for (const auto& [name, option] : value.items()) {
    if (name != "reasoning_summary_delivery" || !option.is_string() ||
        option.get_ref<const std::string&>() != "sequential_cutoff") {
      return false;
    }
  }
  return true;
}

// Exactly one member is required, so once cyber is found no other name can be present.
bool is_access_programs(const json& value) {
  if (!value.is_object() || value.size() != 1) return false;
  const std::string* cyber = text_member(value, "cyber");
  return cyber != nullptr && (*cyber == "standard" || *cyber == "daybreak_blue" || *cyber == "daybreak_red");
}

}  // namespace

std::expected<void, std::string> responses_controls_to_canonical(const json& request, json& members) {
  if (const json* metadata = object_member(request, "client_metadata")) {
    if (!metadata->is_object() || !all_values_text(*metadata)) return refuse("client_metadata must contain strings");
  }
  if (const json* key = object_member(request, "prompt_cache_key")) {
    if (!key->is_string()) return refuse("prompt_cache_key must be a string");
    members["prompt_cache_key"] = *key;
  }
  if (const json* parallel = object_member(request, "parallel_tool_calls")) {
    if (!parallel->is_boolean()) return refuse("parallel_tool_calls must be a boolean");
    members["parallel_tool_calls"] = *parallel;
  }
  if (const json* tier = object_member(request, "service_tier")) {
    if (!is_service_tier(*tier)) return refuse("invalid service_tier");
    members["service_tier"] = *tier;
  }
  if (const json* options = object_member(request, "stream_options")) {
    if (!is_stream_options(*options)) return refuse("unsupported stream_options");
  }
  // Null counts as absent here and is also left out of the record below.
  if (const json* programs = object_member(request, "access_programs"); programs != nullptr && !programs->is_null()) {
    if (!is_access_programs(*programs)) return refuse("invalid access_programs");
  }
  json controls = json::object();
  for (std::string_view name : {"reasoning", "text", "service_tier", "parallel_tool_calls", "access_programs"}) {
    if (const json* value = object_member(request, name); value != nullptr && !value->is_null()) {
      controls[std::string(name)] = *value;
    }
  }
  members["x-responses-controls"] = std::move(controls);
  return {};
}

}  // namespace corvane::proxy::wire::responses
