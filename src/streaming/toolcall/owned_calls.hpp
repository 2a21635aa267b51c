#pragma once
// Calls the gateway hands to clients carry an id of its own making, the owned id ("call_cv_" and 32 lowercase hex
// digits), with the upstream identities the call is known under. An OwnedCallMap ties the two for one prepared
// request, one projected answer choice or one completing stream choice; it belongs to one task and only grows.
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gateway/gateway_error.hpp"
#include "gateway/replay_scope.hpp"
#include "model/wire_identity.hpp"

namespace corvane::streaming::toolcall {

inline constexpr std::string_view kOwnedCallPrefix = "call_cv_";

// Any id that begins with "call_cv_" (the prefix alone included) is treated as one of ours.
inline bool is_owned_call_id(std::string_view id) noexcept { return id.starts_with(kOwnedCallPrefix); }

// "call_cv_" and the 32 hex digits of a fresh version-4 UUID; fails only when the random generator does.
std::expected<std::string, gateway::GatewayError> new_owned_call_id();

struct OwnedCallMap {
  // Identities of each owned call in registration order, no two equal in every field.
  std::unordered_map<std::string, std::vector<model::WireToolId>> calls;
  // Identity key (wire_identity_key) to the owned id it belongs to.
  std::unordered_map<std::string, std::string> identities;
};

// Adds the identities to the owned call. Fails, changing nothing, when the id is not an owned id or the list is
// empty, when an identity lacks provider, scope or part id, or when an identity already belongs to another call.
std::expected<void, gateway::GatewayError> register_owned_call(OwnedCallMap& map, std::string_view id,
                                                               std::span<const model::WireToolId> identities);

// The owned id of a known identity; otherwise a new owned id registered for it.
std::expected<std::string, gateway::GatewayError> find_owned_call(OwnedCallMap& map, model::WireToolId identity);

// The identity under which `target` knows the call: its first one of the target's provider and wire, else a replay
// identity (scope "replay:" + id, part id and id the owned id), registered so the next ask finds it.
std::expected<model::WireToolId, gateway::GatewayError> wire_identity_for_target(OwnedCallMap& map, std::string_view id,
                                                                                 const gateway::ReplayScope& target);

}  // namespace corvane::streaming::toolcall
