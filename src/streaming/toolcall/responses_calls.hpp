#pragma once
// Tools, calls and controls of the Responses wire as they cross the canonical form: custom tools travel as
// functions whose arguments are {"input":T}, namespaced tools under one flat name, and the client's own tools,
// controls and call items are restored for a Responses upstream or refused and stripped for any other.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/gateway_error.hpp"
#include "gateway/replay_scope.hpp"
#include "model/content.hpp"

namespace corvane::streaming::toolcall {

// A custom tool call travels as the arguments text {"input":T}; this gives T back. Read under the stream budget.
// Errors: "custom tool arguments must be valid JSON" (not JSON or over the budget), "custom tool arguments must
// contain only input" (not an object of exactly one member), "custom tool input must be a string".
std::expected<std::string, std::string> custom_tool_input(std::string_view arguments);

// "rt_" and the first 60 hex digits of the SHA-256 of the compact JSON [namespace, name]; the name itself
// without a namespace.
std::string namespaced_tool_name(std::string_view name, const std::optional<std::string>& ns);

// The client's tools with every "namespace" tool replaced by copies of its inner tools, each carrying
// `namespace` = the namespace tool's `name` (null without one). Not an array: none.
std::vector<nlohmann::json> flatten_responses_tools(const nlohmann::json& tools);

// The same list without copying: each entry is a client tool and, for a member of a namespace tool, the
// `namespace` it takes (that tool's `name`, or a null value without one); `ns` is null for a tool outside any
// namespace, which keeps its own `namespace` member.
struct FlatToolRef {
  const nlohmann::json* tool;
  const nlohmann::json* ns;
};
std::vector<FlatToolRef> flatten_responses_tool_refs(const nlohmann::json& tools);

// An upstream Responses call item as a canonical tool call {id, type "function", function {name, arguments}};
// 502 "invalid upstream tool call: …" when it cannot be one.
std::expected<nlohmann::json, gateway::GatewayError> responses_call_to_canonical(const nlohmann::json& item);

// The whole `output` of an upstream Responses answer when it holds a hosted-tool item, else nothing.
std::vector<nlohmann::json> hosted_tool_output(const nlohmann::json& response);

// Puts the client's controls, tools, tool choice and custom call items back into an upstream Responses body.
// 400 "invalid tool history: …" on a nameless tool or bad custom arguments; the body may then be partly changed.
std::expected<void, gateway::GatewayError> responses_request_extras(nlohmann::json& body,
                                                                    const nlohmann::json& request);

// A copy of the canonical request for the upstream of `scope`: for any but a Responses upstream, what it cannot
// honour is refused (400 "invalid tool history: …") and the Responses-only members are stripped. The messages that
// hold a hosted tool's whole item (model::hosted_item_of) go by the wire's `hosted_items` row: refused ones fail the
// request on every wire; on the others the left-out ones go here, and a Responses upstream's input decides the rest.
std::expected<nlohmann::json, gateway::GatewayError> check_responses_controls(const nlohmann::json& request,
                                                                             const gateway::ReplayScope& scope,
                                                                             const model::FateRow& hosted_items);
// The same on a request the caller gives up, cleaned in place instead of copied.
std::expected<nlohmann::json, gateway::GatewayError> check_responses_controls(nlohmann::json&& request,
                                                                             const gateway::ReplayScope& scope,
                                                                             const model::FateRow& hosted_items);

// Index of the last message whose `role` is "user".
std::optional<std::size_t> last_user_message_index(const nlohmann::json& messages);

// The string `text` members of the objects, in order.
std::vector<std::string> collect_part_texts(const nlohmann::json& parts);

}  // namespace corvane::streaming::toolcall
