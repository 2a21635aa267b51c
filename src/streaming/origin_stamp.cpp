/*
 * Walks the choices of an answer or chunk and rewrites in place the origins of its reasoning
 * blocks and thought signatures. Members are compared before they are assigned, so stamping again
 * with the same scope changes nothing. Family and wire are turned into JSON at most once per call
 * and shared by all origins stamped in it.
 */
#include "streaming/origin_stamp.hpp"

#include <optional>
#include <string>

#include "model/model_family_json.hpp"
#include "model/wire_identity.hpp"

namespace corvane::streaming {

namespace {

using Json = nlohmann::json;

Json* member(Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

// Copies `wanted` unless the member already equals it; an absent member counts as null.
void set_json_member(Json& object, std::string_view name, const Json& wanted) {
  const auto it = object.find(name);
  if (it == object.end()) {
    // A null is not written where the member is absent, but it does replace a value that is
    // already there.
    if (!wanted.is_null()) object[std::string(name)] = wanted;
    return;
  }
  if (*it != wanted) *it = wanted;
}

}  // namespace

// `object` must be a JSON object or null, since indexing any other type by name throws.
void set_string_member(Json& object, std::string_view name, std::string_view text) {
  const auto it = object.find(name);
  if (it != object.end() && it->is_string() && it->get_ref<const std::string&>() == text) return;
  object[std::string(name)] = std::string(text);
}

void set_origin_fields(Json& origin, const gateway::ReplayScope& scope, const Json& family, const Json& wire) {
  if (!origin.is_object()) return;
  set_string_member(origin, "provider", scope.provider);
  set_string_member(origin, "model", scope.model);
  set_json_member(origin, "family", family);
  set_json_member(origin, "wire", wire);
  if (scope.account) {
    set_string_member(origin, "account", *scope.account);
  } else {
    // An account left from an earlier stamp would otherwise stay beside the new provider and
    // model. Erasing an absent member does nothing.
    origin.erase("account");
  }
}

void stamp_response_origin(Json& answer, const gateway::ReplayScope& scope) {
  Json* choices = member(answer, "choices");
  if (choices == nullptr || !choices->is_array()) return;
  // Written only for an answer that carries an origin, which a plain answer does not.
  std::optional<Json> family;
  std::optional<Json> wire;
  const auto stamp = [&](Json& origin) {
    // Both values are set together, so testing one is enough.
    if (!family) {
      family = model::model_family_to_json(scope.family);
      wire = std::string(model::wire_format_name(scope.wire));
    }
    set_origin_fields(origin, scope, *family, *wire);
  };
  for (Json& choice : *choices) {
    for (const char* holder : {"message", "delta"}) {
      Json* part = member(choice, holder);
      if (part == nullptr) continue;
      if (Json* reasoning = member(*part, "reasoning"); reasoning != nullptr && reasoning->is_array()) {
        for (Json& block : *reasoning) {
          if (!block.is_object()) continue;
          auto origin = block.find("origin");
          // emplace returns the position of the new member, so both cases go on with a valid
          // iterator.
          if (origin == block.end()) origin = block.emplace("origin", Json::object()).first;
          stamp(*origin);
        }
      }
      if (Json* calls = member(*part, "tool_calls"); calls != nullptr && calls->is_array()) {
        for (Json& call : *calls) {
          Json* signature = member(call, "thought_signature");
          // A signature that is plain text gives null here as well, and is passed over.
          Json* origin = signature != nullptr ? member(*signature, "origin") : nullptr;
          if (origin != nullptr) stamp(*origin);
        }
      }
    }
  }
}

}  // namespace corvane::streaming
