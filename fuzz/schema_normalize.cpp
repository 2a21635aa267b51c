// Schema normalisation of a client's schema for every upstream dialect, strict and not, as a tool schema and as a
// response format, under the request's schema budget. It may fall back to the permissive schema or run out of
// budget; anything else it does with any schema must be memory-safe and end.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/fuzz.hpp"
#include "json/bounded.hpp"
#include "schema/budget.hpp"
#include "schema/memo.hpp"
#include "schema/normalize.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::schema;
  const std::string_view text = corvane::fuzz::as_text(data, size);
  auto document = corvane::json::json_from_slice_bounded(text, corvane::json::REQUEST_JSON_BUDGET);
  if (!document) return 0;
  for (const SchemaTarget target : {SchemaTarget::ChatCompletions, SchemaTarget::Responses,
                                    SchemaTarget::AnthropicMessages, SchemaTarget::Gemini, SchemaTarget::Neutral}) {
    for (const bool strict : {false, true}) {
      RequestSchemaBudget budget;
      // A memo of its own per run, so one input's result never stands in for another's work.
      SchemaMemo memo;
      nlohmann::json schema = *document;
      (void)normalize_schema_cached(schema_normalize_options(target, strict), schema, &budget, memo);
      (void)normalize_response_schema(target, *document, strict, &budget);
      nlohmann::json tool = {{"type", "function"}, {"name", "f"}, {"parameters", *document}, {"strict", strict}};
      (void)normalize_tool_schema(tool, target, "parameters", budget);
    }
  }
  return 0;
}
