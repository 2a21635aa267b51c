/*
 * Closes a translated stream and gathers refusal text. finish_stream marks the state ended, then
 * checks the tool parts, then the finish reason and open choices, and only after that builds the
 * closing chunk. Each path beyond the first check resets the state, so whatever is needed from it
 * is taken out beforehand.
 */
#include "streaming/translate.hpp"

#include <algorithm>

#include "json/bounded.hpp"
#include "json/write.hpp"
#include "streaming/stream_usage.hpp"
#include "streaming/toolcall/tool_errors.hpp"

namespace corvane::streaming {

TranslationStep finish_stream(StreamState& state) {
  if (state.ended) return std::nullopt;
  state.ended = true;
  const toolcall::ToolCallAssembler& assembler = state.assembler;
  // Has to run before the assembler is reset, since it compares each part's choice with the
  // completed ones.
  const bool tools_unfinished = std::any_of(assembler.parts.begin(), assembler.parts.end(), [&](const auto& entry) {
    return !assembler.completed_choices.contains(entry.second.choice);
  });
  toolcall::reset_tool_assembler(state.assembler);
  if (tools_unfinished) {
    stream_state_reset(state);
    return std::unexpected(toolcall::upstream_tool_call_error("stream ended before all tool choices completed"));
  }
  if (!state.finish_seen || !state.open_choices.empty()) {
    stream_state_reset(state);
    return std::unexpected(gateway::GatewayError::stream("stream ended before a terminal response"));
  }
  std::optional<nlohmann::json> closing = final_usage_chunk_value(state.usage_tracker);
  stream_state_reset(state);
  if (!closing) return std::nullopt;
  // Kept as the previous steps keep theirs: its text is written only when a consumer asks for it.
  if (state.keep_chunk_value && json::json_text_within_budget(*closing, json::STREAM_JSON_BUDGET)) {
    // An empty text still means there is a chunk, unlike nullopt. The value is stored after the
    // reset, which would otherwise clear it.
    std::string text = state.defer_chunk_text ? std::string() : json::to_json_string(*closing);
    state.chunk_value = std::move(closing);
    return text;
  }
  return json::to_json_string(*closing);
}

std::string collect_refusal_text(const nlohmann::json& items) {
  std::string text;
  if (!items.is_array()) return text;
  for (const nlohmann::json& item : items) message_item_refusal(text, item);
  return text;
}

}  // namespace corvane::streaming
