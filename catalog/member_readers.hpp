#pragma once
// Strict readers for the member records of a catalogue entry, from one parsed JSON value. Each returns the record or
// the reader's error text (which names the member, variant or expected form); nothing partial is ever returned.
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/model.hpp"

namespace corvane::catalog {

using ReadError = std::string;

// "supported" / "unsupported" / "unknown", or a one-member object {"<name>": null}. Not the lenient boolean rule of
// the public catalogue (see support_from_json).
std::expected<Support, ReadError> support_value_from_json(const nlohmann::json& value);
std::expected<EffortLevel, ReadError> effort_level_from_json(const nlohmann::json& value);
std::expected<ModelCapabilities, ReadError> model_capabilities_from_json(const nlohmann::json& value);
// Any JSON number per price, null as absent, no range check (unlike the public catalogue's cost rule).
std::expected<Cost, ReadError> cost_record_from_json(const nlohmann::json& value);
std::expected<ContextCostTier, ReadError> context_cost_tier_from_json(const nlohmann::json& value);
std::expected<Modalities, ReadError> modalities_from_json(const nlohmann::json& value);
std::expected<ReasoningOption, ReadError> reasoning_option_from_json(const nlohmann::json& value);

// The list reader for `reasoning_options`: elements that do not read are dropped; a non-array gives an empty list.
std::vector<ReasoningOption> reasoning_options_from_json(const nlohmann::json* value);

}  // namespace corvane::catalog
