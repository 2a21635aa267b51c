#include "schema/normalize.hpp"

#include <gtest/gtest.h>

namespace corvane::schema {
namespace CORVANE_UNITY_ID {

using nlohmann::json;

TEST(ResponseSchema, OnlyAnObjectRootStaysUnwrapped) {
  const json object_schema = json::parse(R"({"type":"object","properties":{"a":{"type":"string"}},"required":["a"]})");
  for (const json& schema :
       {json::parse(R"({"type":"array","items":{"type":"string"}})"), json::object(), object_schema}) {
    const bool object_root = schema.value("type", json()) == "object";
    for (const SchemaTarget target : {SchemaTarget::ChatCompletions, SchemaTarget::Responses,
                                      SchemaTarget::AnthropicMessages, SchemaTarget::Gemini}) {
      RequestSchemaBudget budget;
      const auto result = normalize_response_schema(target, schema, true, &budget);
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->wrapped, !object_root) << schema.dump();
      EXPECT_EQ(result->schema["type"], "object");
      if (object_root) continue;
      EXPECT_TRUE(result->changed);
      // An empty schema cannot be closed for strict mode, and a closed object is no Gemini schema: the wrapper
      // falls back to the permissive object.
      if (result->fell_back) {
        EXPECT_TRUE(schema.empty() || target == SchemaTarget::Gemini) << schema.dump();
        EXPECT_EQ(result->schema, permissive_object_schema());
        continue;
      }
      EXPECT_EQ(result->schema["required"], json::array({"response"}));
      EXPECT_TRUE(result->schema["properties"].contains("response"));
    }
  }
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::schema
