#pragma once
// Reading documents in the public catalogue's format (an object of providers, each with an object of models) into
// catalogue records, and the model object reader that the built-in metadata and models.toml entries share.
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/error.hpp"
#include "catalog/model.hpp"
#include "catalog/snapshot.hpp"

namespace corvane::catalog {

// Validates the whole document and returns its records (source public_catalog, `fetched_at` copied into each), in
// provider then model name order; nothing partial on failure. Errors are Invalid with "catalog JSON is invalid or too
// complex", "catalog must be an object", "catalog import exceeds derived identity limits" or "catalog contains no
// models".
std::expected<std::vector<CatalogModel>, CatalogError> import_catalog_json(std::string_view text,
                                                                           std::optional<UtcTime> fetched_at);

// The same on a document that is already parsed (under the catalogue budget).
std::expected<std::vector<CatalogModel>, CatalogError> import_catalog_value(const nlohmann::json& document,
                                                                            std::optional<UtcTime> fetched_at);

// Imports `text` and inserts its records in order; returns how many. On failure nothing is inserted.
std::expected<std::size_t, CatalogError> import_catalog_into(CatalogSnapshot& catalog, std::string_view text,
                                                             std::optional<UtcTime> fetched_at);

// The model object reader: one record from a model object; bad member values fall back member by member, and a value
// that is not an object yields a record with only its identity. Never fails.
CatalogModel catalog_model_from_json(std::string_view provider, std::string_view model_id,
                                     const nlohmann::json& value, ModelSource source,
                                     std::optional<UtcTime> fetched_at);

// true -> supported, false -> unsupported, a Support name -> that value, anything else (or no value) -> unknown.
Support support_from_json(const nlohmann::json* value);

// An object gives a Cost with each price that is a finite, non-negative number; anything else gives no Cost.
std::optional<Cost> cost_from_json(const nlohmann::json* value);

// Lower-cased, the part after the last "/", the token before the first " ", "-", "." or "_", looked up by token.
std::optional<ModelFamily> parse_model_family(const nlohmann::json* value);
std::optional<ModelFamily> parse_model_family(std::string_view text);

}  // namespace corvane::catalog
