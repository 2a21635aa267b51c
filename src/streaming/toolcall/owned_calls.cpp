/*
 * Makes owned ids and keeps both directions of an OwnedCallMap in step: from owned id to its
 * identities and from identity key back to the owned id. Calls coming from upstream enter through
 * find_owned_call, calls already known by their owned id through register_owned_call. When a
 * request goes out, wire_identity_for_target picks the identity the target understands and adds
 * one if there is none.
 */
#include "streaming/toolcall/owned_calls.hpp"

#include <algorithm>

#include "platform/uuid.hpp"
#include "streaming/toolcall/call_identity.hpp"
#include "streaming/toolcall/tool_errors.hpp"

namespace corvane::streaming::toolcall {

std::expected<std::string, gateway::GatewayError> new_owned_call_id() {
  const auto uuid = platform::uuid_v4();
  if (!uuid) return std::unexpected(id_generator_error());
  std::string id;
  id.reserve(kOwnedCallPrefix.size() + 32);
  id += kOwnedCallPrefix;
  uuid->append_hex(id);
  return id;
}

std::expected<void, gateway::GatewayError> register_owned_call(OwnedCallMap& map, std::string_view id,
                                                               std::span<const model::WireToolId> identities) {
  if (!is_owned_call_id(id) || identities.empty()) {
    return std::unexpected(tool_history_error("owned call is missing its wire mapping"));
  }
  // Every identity is checked and its key worked out before the map is touched, which is what lets
  // a failure leave it unchanged.
  std::vector<std::string> keys;
  keys.reserve(identities.size());
  for (const auto& identity : identities) {
    if (identity.provider.empty() || identity.part_id.empty() || identity.scope.empty()) {
      return std::unexpected(tool_history_error("wire mapping is incomplete"));
    }
    keys.push_back(wire_identity_key(identity));
    // An identity already held by the same id is no conflict, so registering a call again is
    // harmless.
    if (const auto owner = map.identities.find(keys.back()); owner != map.identities.end() && owner->second != id) {
      return std::unexpected(tool_history_error("wire identity belongs to two calls"));
    }
  }
  auto& list = map.calls[std::string(id)];
  for (std::size_t i = 0; i < identities.size(); ++i) {
    map.identities.insert_or_assign(std::move(keys[i]), std::string(id));
    // Registering again must not lengthen the list, so an equal identity is skipped; the order of
    // first registration stays.
    if (std::find(list.begin(), list.end(), identities[i]) == list.end()) list.push_back(identities[i]);
  }
  return {};
}

std::expected<std::string, gateway::GatewayError> find_owned_call(OwnedCallMap& map, model::WireToolId identity) {
  // The key is taken first, as the identity is moved into the map at the end.
  std::string key = wire_identity_key(identity);
  if (const auto known = map.identities.find(key); known != map.identities.end()) return known->second;
  auto id = new_owned_call_id();
  if (!id) return id;
  // What register_owned_call would do for a fresh id, without working out the key a second time.
  if (identity.provider.empty() || identity.part_id.empty() || identity.scope.empty()) {
    return std::unexpected(tool_history_error("wire mapping is incomplete"));
  }
  map.identities.emplace(std::move(key), *id);
  map.calls[*id].push_back(std::move(identity));
  return id;
}

std::expected<model::WireToolId, gateway::GatewayError> wire_identity_for_target(OwnedCallMap& map, std::string_view id,
                                                                                 const gateway::ReplayScope& target) {
  const auto call = map.calls.find(std::string(id));
  // Only calls registered before can be asked for; a replay identity is never made for an unknown
  // id.
  if (call == map.calls.end()) return std::unexpected(tool_history_error("unknown owned call id"));
  for (const auto& identity : call->second) {
    // Only provider and wire are compared, so a target with another model of the same provider and
    // wire gets the same identity. The earliest registered one wins.
    if (identity.provider == target.provider && identity.wire == target.wire) return identity;
  }
  model::WireToolId replay;
  replay.provider = target.provider;
  replay.wire = target.wire;
  replay.scope = "replay:";
  replay.scope += id;
  replay.part_id = id;
  replay.id.emplace(id);
  if (auto registered = register_owned_call(map, id, std::span(&replay, 1)); !registered) {
    return std::unexpected(std::move(registered.error()));
  }
  return replay;
}

}  // namespace corvane::streaming::toolcall
