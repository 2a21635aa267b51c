#pragma once
// Reads the tool-call data of one upstream event in the dialect of the stream's wire and applies it to the
// assembler's parts: Chat Completions "tool_calls" deltas, Anthropic "tool_use" content blocks, Responses call items
// and argument events, Gemini "functionCall" parts. Nothing leaves the assembler here; calls leave whole when their
// choice finishes. The first failure stops the event: fragments already applied stay, later ones are not read.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gateway/gateway_error.hpp"
#include "streaming/toolcall/assembler.hpp"

namespace corvane::streaming::toolcall {

// Counts the event, then applies its tool data. Errors are those of the fragments, "invalid upstream tool call:
// tool fragment has no unambiguous part index" / "argument fragment is not text", the stream errors "upstream JSON
// exceeds complexity limit" and "upstream stream retained state exceeds limit", and a Responses item's refusal.
std::expected<void, gateway::GatewayError> collect_tool_deltas(ToolCallAssembler& assembler,
                                                               const nlohmann::json& event);

// What collect_tool_deltas does with an event known to carry no tool data: counts it.
void count_event_without_tool_deltas(ToolCallAssembler& assembler) noexcept;

// The fragments of one Responses function or custom tool call item under `part_key` (choice 0). With `done` its
// arguments are final and declared complete; without, they are a placeholder the next delta replaces.
std::expected<void, gateway::GatewayError> apply_responses_call_item(ToolCallAssembler& assembler,
                                                                     std::string_view part_key,
                                                                     std::uint64_t tool_index,
                                                                     const nlohmann::json& item, bool done);

// Drops the Gemini records of a candidate whose choice completed, returning their charge to the budget.
void drop_gemini_records(ToolCallAssembler& assembler, std::uint64_t candidate) noexcept;

// An index as upstream events and chunks carry it: an integer from 0 to the 64-bit maximum. Anything else
// (absent, negative, fractional, text) is no index.
std::optional<std::uint64_t> wire_index(const nlohmann::json* value) noexcept;

}  // namespace corvane::streaming::toolcall
