#pragma once
// One normalisation of one schema for one target: index the document's resources, walk a copy of it, then check
// that the result really fits the target. References resolve only inside the document, under a base address that
// can never be reached, so nothing is ever fetched. Failure is silent: the caller puts its fallback in place.
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "schema/normalize_options.hpp"

namespace corvane::schema {

// The base of every schema document: the key of its root and what relative identifiers resolve against.
inline constexpr std::string_view kSchemaDocumentBase = "https://corvane.invalid/schema";

// `schema` normalised for `options`, or nothing. `schema` is not modified.
std::optional<nlohmann::json> normalize_schema_document(const nlohmann::json& schema,
                                                        const SchemaNormalizeOptions& options);

// The resources and anchors of `root` under `kSchemaDocumentBase`, or nothing when the document passes the
// options' depth, node or URI-byte limits, holds an identifier that does not parse, or names two nodes alike.
// The index points into `root`, which must outlive it unchanged.
std::optional<SchemaResourceIndex> index_schema_resources(const nlohmann::json& root,
                                                          const SchemaNormalizeOptions& options);

// Whether `schema` (at `depth` below the root) breaks the target's strict or dialect rules.
bool schema_violates_target(const nlohmann::json& schema, const SchemaNormalizeOptions& options, std::uint64_t depth);

// Every entry of a "type" array is one of the seven type names (true for none).
bool all_type_names(const nlohmann::json& entries);

// Some entry of a "required" array is not a string or repeats an earlier one.
bool has_non_string_or_duplicate(const nlohmann::json& entries);

}  // namespace corvane::schema
