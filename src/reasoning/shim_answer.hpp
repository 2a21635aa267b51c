#pragma once
// Checking an upstream answer against the request's output contract and rebuilding it as if the upstream had done
// the emulated work itself: structured content as JSON text, prompted tool calls as issued calls, captured
// reasoning as a reasoning block. A rejected answer yields the texts that the repair attempt shows the model.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/replay_scope.hpp"
#include "reasoning/output_contract.hpp"
#include "schema/validator.hpp"

namespace corvane::reasoning {

// Nothing when every choice of `completion` is accepted (and now in native form), else the texts of the first
// failing choice. An inactive contract accepts every answer; choices before a failing one stay rewritten.
std::optional<std::vector<std::string>> apply_output_contract(const OutputContract& contract, nlohmann::json& completion,
                                                              const gateway::ReplayScope& scope);

// The answer text read under the upstream JSON budget: ["missing JSON answer"] without a text, ["answer is not
// valid JSON"] or ["answer exceeds JSON complexity limit"].
std::expected<nlohmann::json, std::vector<std::string>> parse_json_answer(std::optional<std::string_view> text);

// The `response` member of a wrapped answer (nothing when it lacks one), else the whole value.
std::optional<nlohmann::json> unwrap_answer_value(const ResponseContract& response, const nlohmann::json& value);

// Removes the null members that the tree marks as droppable, walking properties and array items.
void strip_optional_nulls(const OptionalNullTree& tree, nlohmann::json& value);

// "{instance}: failed schema constraint {schema}" for the first 8 violations; empty when the value is valid.
std::vector<std::string> validation_error_texts(const schema::SchemaValidator& validator, const nlohmann::json& value);

}  // namespace corvane::reasoning
