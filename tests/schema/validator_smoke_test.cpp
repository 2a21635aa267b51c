/*
 * Compiles a small object schema, then checks that a string for `a` passes and that a number in
 * its place is rejected.
 */
#include "schema/validator.hpp"

#include <gtest/gtest.h>

using corvane::schema::compile_schema_validator;

TEST(SchemaValidatorSmoke, CompilesAndValidates) {
  auto v = compile_schema_validator(nlohmann::json::parse(R"({"type":"object","properties":{"a":{"type":"string"}}})"));
  ASSERT_TRUE(v.has_value()) << v.error().detail;
  EXPECT_TRUE(v->is_valid(nlohmann::json::parse(R"({"a":"x"})")));
  EXPECT_FALSE(v->is_valid(nlohmann::json::parse(R"({"a":1})")));
}
