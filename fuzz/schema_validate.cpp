// The JSON Schema validator on schemas from outside: compiled in the dialect the input picks, then run against the
// document's own values (the second element of a two-element array is the instance, else the document checks
// itself). The quick answer and the full report agree.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/fuzz.hpp"
#include "json/bounded.hpp"
#include "schema/validator.hpp"

namespace {

using namespace corvane::schema;

void check(const SchemaValidator& validator, const nlohmann::json& instance) {
  const bool valid = validator.is_valid(instance);
  const auto violations = validator.validate(instance, 8);
  // The full report may spend more of the work allowance than the quick answer did.
  bool work_exceeded = false;
  for (const auto& v : violations) work_exceeded = work_exceeded || v.message == kValidationWorkExceeded;
  CORVANE_FUZZ_CHECK(valid ? violations.empty() || work_exceeded : !violations.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = corvane::fuzz::as_text(data, size);
  auto document = corvane::json::json_from_slice_bounded(text, corvane::json::REQUEST_JSON_BUDGET);
  if (!document) return 0;
  const bool paired = document->is_array() && document->size() == 2;
  const nlohmann::json& schema = paired ? (*document)[0] : *document;
  const nlohmann::json& instance = paired ? (*document)[1] : *document;

  const std::uint64_t h = corvane::fuzz::fnv1a(text);
  ValidatorOptions options;
  options.default_dialect = static_cast<SchemaDialect>(h % 5);
  options.assert_formats = (h >> 3) & 1;
  options.max_evaluations = 100'000;
  options.pattern_match_limit = 100'000;
  auto validator = compile_schema_validator(schema, options);
  if (!validator) {
    (void)validator.error().message();
    return 0;
  }
  check(*validator, instance);
  check(*validator, schema);
  for (const char* fixed : {"null", "0", "-1.5", "\"\"", "\"2024-01-01T00:00:00Z\"", "[]", "{}", "[1,\"a\",null]",
                            "{\"a\":{\"b\":[true]}}"}) {
    check(*validator, nlohmann::json::parse(fixed));
  }
  return 0;
}
