/*
 * Pins the option set that each listed schema target yields, in strict and non-strict form,
 * together with the numeric enum codes and the fallback object schema. The expected limits are the
 * same for all rows; only the nullable style and two rewrite switches differ.
 */
#include "schema/normalize_options.hpp"

#include <gtest/gtest.h>

#include "json/write.hpp"

namespace CORVANE_UNITY_ID {

using corvane::schema::NullableStyle;
using corvane::schema::schema_normalize_options;
using corvane::schema::SchemaNormalizeOptions;
using corvane::schema::SchemaTarget;

TEST(SchemaNormalizeOptions, TargetsDeriveTheirDialectFields) {
  struct Case {
    SchemaTarget target;
    std::uint8_t code;
    NullableStyle nullable_style;
    bool one_of_as_any_of;
    bool rewrite_patterns;
  };
  const Case cases[] = {
      {SchemaTarget::ChatCompletions, 0, NullableStyle::Keep, false, false},
      {SchemaTarget::Responses, 1, NullableStyle::Keep, true, true},
      {SchemaTarget::AnthropicMessages, 2, NullableStyle::Keep, false, false},
      {SchemaTarget::Gemini, 3, NullableStyle::Gemini, true, false},
      {SchemaTarget::Neutral, 5, NullableStyle::Keep, false, false},
  };
  for (const auto& c : cases) {
    // The same expectations serve both passes, so strict must not alter the dialect fields; it
    // shows up in o.strict alone.
    for (bool strict : {false, true}) {
      const SchemaNormalizeOptions o = schema_normalize_options(c.target, strict);
      EXPECT_EQ(static_cast<std::uint8_t>(o.target), c.code);
      EXPECT_EQ(o.max_depth, 96u);
      EXPECT_EQ(o.max_nodes, 32768u);
      EXPECT_EQ(o.max_bytes, 8388608u);
      // The cast to int makes a failure print a number, since a std::uint8_t streams as a
      // character.
      EXPECT_EQ(o.nullable_style, c.nullable_style) << int(c.code);
      EXPECT_EQ(o.strict, strict);
      EXPECT_EQ(o.one_of_as_any_of, c.one_of_as_any_of) << int(c.code);
      EXPECT_EQ(o.rewrite_patterns, c.rewrite_patterns) << int(c.code);
    }
  }
  EXPECT_EQ(static_cast<std::uint8_t>(NullableStyle::Gemini), 1);
  // Equality has to take strict into account, as nothing else checked above differs between these
  // two.
  EXPECT_NE(schema_normalize_options(SchemaTarget::Responses, true),
            schema_normalize_options(SchemaTarget::Responses, false));
}

TEST(SchemaNormalizeOptions, PermissiveObjectSchema) {
  EXPECT_EQ(corvane::json::to_json_string(corvane::schema::permissive_object_schema()),
            R"({"properties":{},"type":"object"})");
}

}  // namespace
