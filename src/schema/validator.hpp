#pragma once
// JSON Schema validation (drafts 4, 6, 7, 2019-09 and 2020-12) for schemas that clients send: structured answers,
// tool arguments and the shim's output contract are checked with it.
//
// A schema is compiled once into an immutable validator that any number of threads may use at the same time.
// Compilation checks the schema against its dialect's meta-schema and resolves every reference inside the document;
// a reference to another document (other than the meta-schemas we carry) is never fetched and fails compilation.
//
// Violations come in a stable order: the schema is walked depth first; within one schema object `type` is checked
// first, then `const` and `enum`, then every other keyword in byte order of its name, and `unevaluatedItems` and
// `unevaluatedProperties` last. Subschemas of `properties` and `dependentSchemas` follow the order of their names,
// array items their index, and instance members matched by `patternProperties`/`additionalProperties` the order of
// the member names. Keywords that fail as a whole (`anyOf`, `oneOf`, `not`, `contains`, `propertyNames`) report one
// violation of their own instead of their subschemas' violations; `then`/`else`, `allOf`, references and the
// other applicators report the violations found inside them. A reference reports locations inside its target.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::schema {

enum class SchemaDialect : std::uint8_t { Draft4, Draft6, Draft7, Draft2019_09, Draft2020_12 };

struct ValidatorOptions {
  // The dialect of a schema without `$schema`.
  SchemaDialect default_dialect = SchemaDialect::Draft2020_12;
  // Check the formats we know ("date-time", "email", "uri", ...); unknown formats always pass.
  bool assert_formats = true;
  // The size pre-check below; off only for schemas we carry ourselves.
  bool check_limits = true;
  std::uint32_t pattern_match_limit = 1'000'000;
  std::uint32_t pattern_depth_limit = 10'000;
  // Schema evaluations one validation may make. Alternatives that all recurse into the same value (anyOf, allOf,
  // oneOf with references) multiply the work at every level of the value; past this the value is rejected with
  // kValidationWorkExceeded instead of holding a thread for minutes.
  std::uint64_t max_evaluations = 4'000'000;
};

inline constexpr std::string_view kValidationWorkExceeded = "value is too complex to validate against the schema";

// Limits of the pre-check that runs before anything is compiled.
inline constexpr std::size_t kSchemaMaxDepth = 96;
inline constexpr std::size_t kSchemaMaxValues = 32768;
inline constexpr std::size_t kSchemaMaxStringBytes = 8 * 1024 * 1024;

enum class SchemaCompileErrc : std::uint8_t { LimitsExceeded, Invalid };

struct SchemaCompileError {
  SchemaCompileErrc code = SchemaCompileErrc::Invalid;
  // Why, for logs and tests; callers show `message()` only.
  std::string detail;
  // The document that a reference (or `$schema`) named outside the schema, when that was the cause.
  std::string external_uri;

  // "JSON schema exceeds validation limits" or "invalid or unresolved JSON schema".
  std::string_view message() const;
};

struct SchemaViolation {
  std::string instance_location;  // RFC 6901 pointer into the checked value ("" is the whole value)
  std::string schema_location;    // RFC 6901 pointer to the failing keyword inside its schema document
  std::string keyword;            // the keyword, or "false" for a false schema
  std::string message;
  bool operator==(const SchemaViolation&) const = default;
};

class SchemaValidator {
 public:
  // Stops at the first failure. A validation past ValidatorOptions::max_evaluations fails; validate() then reports
  // the violations found before it and one with keyword "" and kValidationWorkExceeded at the root.
  bool is_valid(const nlohmann::json& instance) const;
  // At most `max_violations` violations in the documented order; empty when the value is valid.
  std::vector<SchemaViolation> validate(const nlohmann::json& instance,
                                        std::size_t max_violations = static_cast<std::size_t>(-1)) const;
  SchemaDialect dialect() const;

  struct Impl;

 private:
  friend std::expected<SchemaValidator, SchemaCompileError> compile_schema_validator(const nlohmann::json&,
                                                                                     const ValidatorOptions&);
  explicit SchemaValidator(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Retrieval of referenced documents that are not part of the schema: always refused.
struct NoRemoteRetriever {
  static constexpr std::string_view kRefusal = "external schema retrieval is disabled";
  std::expected<nlohmann::json, std::string> retrieve(std::string_view uri) const;
};

// The dialect named by `$schema` (`options.default_dialect`, 2020-12, when the schema names none).
std::expected<SchemaValidator, SchemaCompileError> compile_schema_validator(const nlohmann::json& schema,
                                                                            const ValidatorOptions& options = {});

// The validator of the schema `true`: accepts every value. For records that hold a validator before they have
// a real one.
const SchemaValidator& accepting_validator();

}  // namespace corvane::schema
