#pragma once
// The JSON form of a model family: its lower-case name, or the one-member object {"<name>": null}. Shared by the
// catalog and the reasoning origins.
#include <expected>
#include <optional>

#include <nlohmann/json.hpp>

#include "json/error.hpp"
#include "json/record_codec.hpp"
#include "model/model_family.hpp"

namespace corvane::model {

// An unknown name fails listing all nineteen names in order.
std::expected<ModelFamily, json::JsonError> model_family_from_json(nlohmann::json value);
// The name as a JSON string, or null when there is no family.
nlohmann::json model_family_to_json(std::optional<ModelFamily> family);

}  // namespace corvane::model

namespace corvane::json {

template <>
struct Codec<model::ModelFamily> : EnumCodec<model::ModelFamily, model::kModelFamilyNames> {};

}  // namespace corvane::json
