#pragma once
// The assembler's entry point per upstream event: feeds the event's tool data to the parts, strips raw "tool_calls"
// deltas from the chunk the provider made of it, and writes whole calls into the chunk where their choice finishes.
// A call leaves only whole and only once, with the owned id as "id" and its upstream identity in "wire_ids".
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gateway/gateway_error.hpp"
#include "streaming/toolcall/assembler.hpp"

namespace corvane::streaming::toolcall {

// The chunk text to send for the event (written compactly, members in byte order), or nothing. Without a chunk text
// a chunk of the scope's model is made up for finishing choices. Any failure resets the assembler and emits nothing.
std::expected<std::optional<std::string>, gateway::GatewayError> assemble_tool_deltas(
    ToolCallAssembler& assembler, const nlohmann::json& event, std::optional<std::string_view> chunk_text);

// The same chunk as a value, for a caller that goes on working on it: reading the text above gives this value.
std::expected<std::optional<nlohmann::json>, gateway::GatewayError> assemble_tool_delta_chunk(
    ToolCallAssembler& assembler, const nlohmann::json& event, std::optional<std::string_view> chunk_text);
// The same for a provider that made its chunk as a value: `chunk` is what its text would read as.
std::expected<std::optional<nlohmann::json>, gateway::GatewayError> assemble_tool_delta_value(
    ToolCallAssembler& assembler, const nlohmann::json& event, nlohmann::json chunk);
// The same for a provider that passed the event through unchanged: the event is also the chunk.
std::expected<std::optional<nlohmann::json>, gateway::GatewayError> assemble_tool_delta_passthrough(
    ToolCallAssembler& assembler, nlohmann::json event);

}  // namespace corvane::streaming::toolcall
