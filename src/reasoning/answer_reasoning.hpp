#pragma once
// The reasoning of a whole upstream answer, carried onto the canonical answer every parser has made of it: the
// common last step of the adapters' answer parsers. One origin (one receipt time) is shared by every block and
// thought signature of the answer, and everything derived is charged to the caller's per-answer budget.
#include <expected>

#include <nlohmann/json.hpp>

#include "gateway/gateway_error.hpp"
#include "gateway/replay_scope.hpp"
#include "reasoning/normalize.hpp"
#include "streaming/retention.hpp"

namespace corvane::reasoning {

// For each choice with a message, reads the reasoning of `upstream` (the answer as received) where the scope's
// wire keeps it, replaces the message's reasoning members by the blocks found, turns its tool calls' thought
// signatures into records, and finally marks the answer with the model that served it. The first failed charge
// is the error; the answer may already be changed then and is to be discarded.
std::expected<void, gateway::GatewayError> normalize_response_reasoning(const gateway::ReplayScope& scope,
                                                                        const nlohmann::json& upstream,
                                                                        nlohmann::json& answer,
                                                                        streaming::MetadataBudget& budget);

// Each tool call of the message or delta with a string `thought_signature` gets {"data","origin"} in its place,
// charged 2 x (length + scope length + 945) bytes and 4 items; any other value of the member (null included) is
// the metadata error.
std::expected<void, gateway::GatewayError> normalize_tool_call_signatures(nlohmann::json& object,
                                                                          const gateway::ReplayScope& scope,
                                                                          OriginSlot& slot,
                                                                          streaming::MetadataBudget& budget);

}  // namespace corvane::reasoning
