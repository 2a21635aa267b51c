#pragma once
// Makes a request's tool-call history fit for one upstream before its messages are turned into that upstream's
// dialect: each call goes out under the id the target knows it by (its own call id, or our owned id when the call is
// replayed elsewhere), with the hidden members the adapters read (`_corvane_item_id` for a Responses upstream,
// `_corvane_wire_id` for Gemini), results follow their call's id, and error results are spelled out for dialects
// that have no error flag.
#include <expected>

#include <nlohmann/json.hpp>

#include "gateway/gateway_error.hpp"
#include "gateway/replay_scope.hpp"
#include "model/content.hpp"

namespace corvane::streaming::toolcall {

// Takes the canonical request over and returns it prepared for `target`, or the first refusal (400 "invalid tool
// history: …", including the Responses controls the target cannot honour and the hosted-tool items its table's
// `hosted_items` row refuses: check_responses_controls). Every adapter's build_request calls it before it converts
// the messages.
std::expected<nlohmann::json, gateway::GatewayError> prepare_tool_history(nlohmann::json request,
                                                                         const gateway::ReplayScope& target,
                                                                         const model::FateRow& hosted_items);

}  // namespace corvane::streaming::toolcall
