#pragma once
// A tool result's content on each wire's terms. The canonical content is a text or a list of parts: text parts
// ("text", or "input_text" as a Responses client writes them), images in any client's shape, and whatever else a
// client sent; the tool_result row of the wire's table says which parts go.
#include <string>

#include <nlohmann/json.hpp>

#include "model/content.hpp"
#include "providers/provider.hpp"

namespace corvane::providers {

// The text itself, or the texts of the list's text parts (model::part_text) joined with line feeds; any other
// content gives nothing.
std::string tool_result_text(const nlohmann::json& content);

// The refusal of a part of a tool result that `row` does not take: 400 "invalid tool history: tool result content
// other than {the kinds the row carries: "text", "text and images", ...} is unsupported by this provider: {type}",
// the part's `type` as the client wrote it, as JSON (null when it has none); for a Gemini client's file where the
// row takes the other files, "invalid tool history: tool result file parts are unsupported by this provider".
gateway::GatewayError tool_result_refusal(const model::FateRow& row, const nlohmann::json& part);

// Fails on the first part of a tool message's content list that the table's tool_result row refuses
// (tool_result_refusal); content that is no list passes.
GatewayResult<void> check_tool_result(const nlohmann::json& message, const model::ContentTable& table);
// The same for every tool message of `messages`, in order.
GatewayResult<void> check_tool_results(const nlohmann::json& messages, const model::ContentTable& table);

}  // namespace corvane::providers
