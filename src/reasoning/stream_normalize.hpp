#pragma once
// The last step of every adapter's stream parser. Reasoning arrives in each wire's own vocabulary (chat deltas with
// flat or listed members, Responses items and text deltas, Anthropic thinking blocks, Gemini thought parts); this
// replaces whatever reasoning the adapter's chunk carries with canonical reasoning deltas derived from the raw
// event, and decides whether the chunk is worth sending. Nothing is kept between events: each event gets its own
// metadata budget and its own origin, and receivers fold the deltas by `item_id`, `index` and `replace`.
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "gateway/gateway_error.hpp"
#include "gateway/replay_scope.hpp"
#include "model/reasoning.hpp"
#include "reasoning/metadata_charge.hpp"  // charge_block_metadata

namespace corvane::reasoning {

// `event` is the upstream event as received and parsed, `chunk` the adapter's chunk text for it (none: a skeleton
// chunk for the scope's model stands in). Gives the chunk, written compactly, with its tool-call deltas and flat
// reasoning members removed and the event's reasoning deltas added; none when it then carries nothing worth
// sending. A chunk text that does not parse is the JSON error; derived metadata over 16 MiB or 4096 items in one
// event is the stream error "upstream derived response metadata exceeds limit".
std::expected<std::optional<std::string>, gateway::GatewayError> normalize_stream_reasoning(
    const gateway::ReplayScope& scope, const nlohmann::json& event, std::optional<std::string> chunk);

// The same for an adapter that holds its chunk as a value: the result is what the value's compact text would give
// above, without writing and reading it back.
std::expected<std::optional<std::string>, gateway::GatewayError> normalize_stream_reasoning_value(
    const gateway::ReplayScope& scope, const nlohmann::json& event, std::optional<nlohmann::json> chunk);

// The same, giving the chunk as the value its text would read as, unwritten.
std::expected<std::optional<nlohmann::json>, gateway::GatewayError> normalize_stream_reasoning_chunk(
    const gateway::ReplayScope& scope, const nlohmann::json& event, std::optional<nlohmann::json> chunk);

// Whether the pass could find reasoning in the event. False only for a Messages or Responses event of a kind the
// pass reads nothing of, or a Messages block opening without usable reasoning: the pass adds nothing for such an
// event, and gives none for it when the adapter made no chunk.
bool stream_event_may_carry_reasoning(model::WireFormat wire, const nlohmann::json& event);

// Whether the pass would give a chunk back exactly as its compact text, told by a few lookups: no reasoning in the
// event, nothing to drop from the chunk, worth sending. A caller holding that text (or about to write it) can send
// it as it is, without the scope the pass needs. Told for the Chat Completions and Gemini wires; false for others.
bool stream_chunk_passes_unchanged(model::WireFormat wire, const nlohmann::json& event, const nlohmann::json& chunk);

// One reasoning delta: the block's JSON with `index` and, for a delta that stands for a whole item, `replace` true.
// A Responses block without an `item_id` takes a text index as its `item_id`.
nlohmann::json reasoning_delta_to_json(model::ReasoningBlock block, const nlohmann::json& index, bool replace);

}  // namespace corvane::reasoning
