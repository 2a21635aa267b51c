#pragma once
// The upstream identity of a tool call (model::WireToolId): how one is built and keyed, and how the identities of
// the calls in one whole upstream answer are collected. An identity costs derived metadata, charged before it
// exists, so an answer with very many or very long call ids is refused rather than held.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/gateway_error.hpp"
#include "gateway/replay_scope.hpp"
#include "model/wire_identity.hpp"
#include "streaming/retention.hpp"

namespace corvane::streaming::toolcall {

using ReplayScope = gateway::ReplayScope;

// Compact JSON text of [provider, wire, scope, ["id", id]] or, without an id, [..., ["part", part_id]]. Item id and
// signature field take no part: two identities with one key are the same upstream call.
std::string wire_identity_key(const model::WireToolId& identity);

// Provider and wire from `replay`, part id the index in decimal, no signature field.
model::WireToolId build_wire_tool_id(const ReplayScope& replay, std::string_view scope, std::uint64_t part,
                                     std::optional<std::string_view> id, std::optional<std::string_view> item_id);

// build_wire_tool_id after charging 2 x (provider + scope + part digits + id + item id) + 2016 bytes and 2 items.
std::expected<model::WireToolId, gateway::GatewayError> make_call_wire_identity(
    const ReplayScope& replay, std::string_view scope, std::uint64_t part, std::optional<std::string_view> id,
    std::optional<std::string_view> item_id, MetadataBudget& budget);

// The identities of the calls of choice `choice` in an upstream answer of `replay`'s wire, in upstream order. The
// part index counts every element of the container, calls or not. Anthropic and Responses answers have one
// container whatever the choice, scoped by `answer_scope`; chat and Gemini choices are scoped by
// `answer_scope` + "/choice:" + choice.
std::expected<std::vector<model::WireToolId>, gateway::GatewayError> collect_call_identities(
    const nlohmann::json& upstream, std::size_t choice, std::string_view answer_scope, const ReplayScope& replay,
    MetadataBudget& budget);

}  // namespace corvane::streaming::toolcall
