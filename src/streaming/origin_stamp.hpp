#pragma once
// What a client receives names the upstream that actually served it: every reasoning block and thought signature of
// a canonical answer or chunk gets the serving provider, model, family, wire and account in its "origin", so a
// later turn hands it back only to that upstream and account. Members already right are left as they are.
#include <string_view>

#include <nlohmann/json.hpp>

#include "gateway/replay_scope.hpp"

namespace corvane::streaming {

// Stamps the origin of every "reasoning" element (creating an empty origin where there is none) and of every
// "tool_calls"[]."thought_signature" that has one, under "choices"[]."message" and "choices"[]."delta". Elements
// and origins that are not objects are left alone; "received_at" is never touched.
void stamp_response_origin(nlohmann::json& answer, const gateway::ReplayScope& scope);

// One origin: provider, model, family (null for a scope without one; an absent member counts as null), wire, and
// the account, removed when the scope has none.
void set_origin_fields(nlohmann::json& origin, const gateway::ReplayScope& scope, const nlohmann::json& family,
                       const nlohmann::json& wire);

// Sets object[name] to `text` unless it already is exactly that string.
void set_string_member(nlohmann::json& object, std::string_view name, std::string_view text);

}  // namespace corvane::streaming
