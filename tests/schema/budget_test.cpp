/*
 * Checks how the JSON schemas of one request are measured, counted and refused when they grow too
 * large. A value is first measured into nodes, string bytes and an estimated size, and the measure
 * has caps of its own. The result is then charged to a budget record that holds both limits and
 * running counters, so a test can lower a limit or preset a counter to reach an edge cheaply.
 * Charges for normalization, validators and whole requests work on the same record. Most tests go
 * exactly to a limit and then one step past it.
 */
#include "schema/budget.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace CORVANE_UNITY_ID {

using corvane::gateway::GatewayError;
using corvane::schema::RequestSchemaBudget;
using corvane::schema::SchemaMeasure;
using nlohmann::json;
namespace schema = corvane::schema;

constexpr std::uint64_t kMiB = 1024 * 1024;

// Budget refusals look the same whether the measure's cap or a record's limit was passed, so this
// can't tell which one it was. Check that the result failed before reading its error.
void expect_budget_error(const GatewayError& error) {
  EXPECT_TRUE(error.is(GatewayError::Kind::ProviderError));
  EXPECT_EQ(error.status, 400);
  EXPECT_EQ(error.text, "request schema budget exceeded");
  EXPECT_FALSE(error.retry_after.has_value());
}

// ASSERT macros need a function returning void, so a failed measure is only recorded here. The
// empty measure returned in that case lets the caller's comparison fail instead of reading a
// missing value.
SchemaMeasure measured(const json& value) {
  auto measure = schema::measure_schema(value);
  EXPECT_TRUE(measure.has_value());
  return measure.value_or(SchemaMeasure{});
}

// Later tests fill default budgets to the brim, for example with 1024 schemas, 128 validators or
// 32 MiB of string bytes, so a changed default has to be changed there too.
TEST(RequestSchemaBudget, StartsWithTheStandardLimitsAndNothingUsed) {
  const RequestSchemaBudget budget;
  EXPECT_EQ(budget.max_schemas, 1024u);
  EXPECT_EQ(budget.max_schema_nodes, 262144u);
  EXPECT_EQ(budget.max_schema_string_bytes, 32 * kMiB);
  EXPECT_EQ(budget.max_schema_bytes, 64 * kMiB);
  EXPECT_EQ(budget.max_normalizations, 512u);
  EXPECT_EQ(budget.max_normalization_nodes, 524288u);
  EXPECT_EQ(budget.max_normalization_bytes, 64 * kMiB);
  EXPECT_EQ(budget.max_validators, 128u);
  EXPECT_EQ(budget.max_validator_bytes, 32 * kMiB);
  for (const std::uint64_t counter :
       {budget.schemas, budget.schema_nodes, budget.schema_string_bytes, budget.schema_bytes, budget.normalizations,
        budget.normalization_nodes, budget.normalization_bytes, budget.validators, budget.validator_bytes}) {
    EXPECT_EQ(counter, 0u);
  }
}

TEST(SchemaMeasure, CountsNodesStringBytesAndTheEstimate) {
  struct Case {
    const char* value;
    SchemaMeasure expected;
  };
  // Expected values are nodes, string bytes and estimate. An object costs 640, a string 96 plus
  // its length, a member name 32 plus its length, and any other value here 64. The first case is
  // thus 640 + (32 + 4) + (96 + 6) = 778. Member names add string bytes, 4 + 6 = 10, but are not
  // nodes, so it has two nodes: the object and its string.
  const Case cases[] = {
      {R"({"type":"string"})", {2, 10, 778}},
      {R"({})", {1, 0, 640}},
      {R"(null)", {1, 0, 64}},
      {R"([1,"ab",true,[]])", {5, 2, 64 + 64 + 98 + 64 + 64}},
      {R"({"a":{"bc":1.5}})", {3, 3, 640 + 33 + 640 + 34 + 64}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(measured(json::parse(c.value)), c.expected);
  }
}

TEST(SchemaMeasure, StringCapIsTheWholeEstimate) {
  // 96 + length may not pass 64 MiB.
  json text = std::string(64 * kMiB - 96, 'a');
  // The estimate lands exactly on the cap and still passes, so the cap is inclusive; the byte
  // added next is the first one refused.
  EXPECT_EQ(measured(text).estimated_bytes, 64 * kMiB);
  text.get_ref<std::string&>().push_back('a');
  auto over = schema::measure_schema(text);
  ASSERT_FALSE(over.has_value());
  expect_budget_error(over.error());
}

TEST(SchemaMeasure, NodeCapCountsWaitingValuesBeforeTheyAreVisited) {
  json list = json::array();
  // The array is a node itself: 524287 + 1 = 524288 passes, and one more element fails. At 64
  // bytes a node the estimate is only about 32 MiB, so the node cap alone decides.
  for (int i = 0; i < 524287; ++i) list.push_back(nullptr);
  EXPECT_EQ(measured(list).nodes, 524288u);
  list.push_back(nullptr);
  EXPECT_FALSE(schema::measure_schema(list).has_value());

  json object = json::object();
  // With the object itself this makes 524289 nodes, one too many. Names included, the estimate
  // stays near 53 million bytes, below 64 MiB, so again it is the node cap that refuses.
  for (int i = 0; i < 524288; ++i) object[std::to_string(i)] = nullptr;
  EXPECT_FALSE(schema::measure_schema(object).has_value());
}

TEST(SchemaMeasure, DeepValuesAreMeasuredWithoutRecursion) {
  json deep = nullptr;
  for (int i = 0; i < 200000; ++i) {
    json outer = json::array();
    // Moving keeps each level cheap; a copy would duplicate the whole chain built so far on every
    // round.
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  // 200000 arrays plus the null at the centre.
  EXPECT_EQ(measured(deep).nodes, 200001u);
}

TEST(RequestSchemaBudget, StringBytesOverHalfTheMeasureCapPassTheMeasureButNotTheCharge) {
  // Member name "a" plus the string: 32 MiB + 1 byte.
  json schema = {{"a", std::string(32 * kMiB, 'x')}};
  // The estimate is 640 + 33 + 96 bytes over 32 MiB, well below the measure's 64 MiB cap, so
  // measuring succeeds and only the record's string limit is passed, by one byte.
  const SchemaMeasure measure = measured(schema);
  EXPECT_EQ(measure.string_bytes, 32 * kMiB + 1);
  RequestSchemaBudget budget;
  // The local variable `schema` doesn't hide the namespace alias here: in front of `::` the lookup
  // ignores variables.
  auto charged = schema::charge_measured_schema(budget, measure);
  ASSERT_FALSE(charged.has_value());
  expect_budget_error(charged.error());

  // One character less gives 1 + (32 MiB - 1), exactly the limit, which is still allowed.
  schema["a"].get_ref<std::string&>().pop_back();
  RequestSchemaBudget fits;
  EXPECT_TRUE(schema::measure_and_charge_schema(fits, schema).has_value());
  EXPECT_EQ(fits.schema_string_bytes, 32 * kMiB);
}

TEST(RequestSchemaBudget, CountsChargesNotDistinctSchemas) {
  RequestSchemaBudget budget;
  const json tiny = json::object();
  // The same empty object is charged each time and counts anew, with one node and 640 bytes per
  // charge. Nodes and bytes stay far below their limits, so the schema count is what runs out.
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(schema::measure_and_charge_schema(budget, tiny).has_value()) << i;
  EXPECT_EQ(budget.schemas, 1024u);
  EXPECT_EQ(budget.schema_nodes, 1024u);
  EXPECT_EQ(budget.schema_bytes, 1024u * 640);
  auto over = schema::measure_and_charge_schema(budget, tiny);
  ASSERT_FALSE(over.has_value());
  expect_budget_error(over.error());
  // The refused charge must not be counted.
  EXPECT_EQ(budget.schemas, 1024u);
}

TEST(RequestSchemaBudget, EachChargeComparesWithTheRecordsOwnLimitAndRefusesOverflow) {
  RequestSchemaBudget budget;
  // Each schema below has two nodes: the first charge leaves 2 of 3 used, the second would need 4
  // and is refused with the counter still at 2.
  budget.max_schema_nodes = 3;
  EXPECT_TRUE(schema::measure_and_charge_schema(budget, json::parse(R"({"type":"string"})")).has_value());
  EXPECT_FALSE(schema::measure_and_charge_schema(budget, json::parse(R"({"type":"string"})")).has_value());
  EXPECT_EQ(budget.schema_nodes, 2u);

  RequestSchemaBudget unlimited;
  unlimited.max_schema_bytes = std::numeric_limits<std::uint64_t>::max();
  // Adding 11 to the maximum minus 10 would wrap round to 0, which a plain comparison of the sum
  // with the limit would accept. The charge has to notice the overflow itself and leave the
  // counter alone.
  unlimited.schema_bytes = std::numeric_limits<std::uint64_t>::max() - 10;
  auto wrapped = schema::charge_measured_schema(unlimited, SchemaMeasure{1, 0, 11});
  ASSERT_FALSE(wrapped.has_value());
  expect_budget_error(wrapped.error());
  EXPECT_EQ(unlimited.schema_bytes, std::numeric_limits<std::uint64_t>::max() - 10);
}

TEST(RequestSchemaBudget, NormalizationChargesStringBytesNotTheEstimate) {
  RequestSchemaBudget budget;
  const json schema = json::parse(R"({"type":"string"})");
  ASSERT_TRUE(schema::charge_schema_normalization(budget, schema).has_value());
  EXPECT_EQ(budget.normalizations, 1u);
  EXPECT_EQ(budget.normalization_nodes, 2u);
  // The name "type" and the value "string", 4 + 6 bytes, where a schema charge would add the
  // estimate of 778.
  EXPECT_EQ(budget.normalization_bytes, 10u);
  EXPECT_EQ(budget.schemas, 0u);

  // One normalization is already used, so exactly one more fits.
  budget.max_normalizations = 2;
  EXPECT_TRUE(schema::charge_schema_normalization(budget, schema).has_value());
  EXPECT_FALSE(schema::charge_schema_normalization(budget, schema).has_value());
}

TEST(RequestSchemaBudget, ValidatorChargesCountNormalizationAndSchema) {
  RequestSchemaBudget budget;
  const json schema = json::parse(R"({"type":"string"})");
  ASSERT_TRUE(schema::charge_schema_validator(budget, schema).has_value());
  EXPECT_EQ(budget.validators, 1u);
  EXPECT_EQ(budget.normalizations, 1u);
  EXPECT_EQ(budget.schemas, 1u);
  EXPECT_EQ(budget.schema_bytes, 778u);

  // Starts at 1 because the charge above was the first. After 128 charges the 129th is over the
  // validator limit, while 128 of 512 normalizations and 128 of 1024 schemas still leave room.
  for (int i = 1; i < 128; ++i) ASSERT_TRUE(schema::charge_schema_validator(budget, schema).has_value()) << i;
  auto over = schema::charge_schema_validator(budget, schema);
  ASSERT_FALSE(over.has_value());
  expect_budget_error(over.error());

  RequestSchemaBudget bytes;
  ASSERT_TRUE(schema::charge_validator_bytes(bytes, json::object()).has_value());
  // A validator is charged the schema's estimate plus 128 bytes, here 768 for an empty object.
  EXPECT_EQ(bytes.validator_bytes, 640u + 128);
  // One byte short of two such charges: the second would reach 1536 against a limit of 1535, so it
  // fails and the counter stays at 768.
  bytes.max_validator_bytes = 2 * (640 + 128) - 1;
  EXPECT_FALSE(schema::charge_validator_bytes(bytes, json::object()).has_value());
  EXPECT_EQ(bytes.validator_bytes, 640u + 128);
}

TEST(RequestSchemaBudget, EverySchemaLocationOfARequestIsCharged) {
  struct Case {
    const char* name;
    const char* request;
    std::uint64_t schemas;
  };
  // The last field is the number of charges. In the function declaration case two declarations
  // carry parameters, the one with just a name adds nothing, and the nested lists add one at each
  // of two depths, giving 4. The response format case adds one each for `response_format`, `text`
  // and `output_config`, two inside `generationConfig` and two at the top, giving 7.
  const Case cases[] = {
      {"loaded Responses tools", R"({"x-responses-loaded-tools":[{"type":"function","parameters":{}}]})", 1},
      {"extension tool list", R"({"x-responses-tools":[{"parameters":{}},{"input_schema":{}}]})", 2},
      {"response format inside a carried item",
       R"({"messages":[{"role":"user","x-responses-item":{"response_format":{"json_schema":{"schema":{}}}}}]})", 1},
      {"both parameters and function.parameters",
       R"({"tools":[{"parameters":{},"function":{"parameters":{}}}]})", 2},
      {"every member of one tool",
       R"({"tools":[{"inputSchema":{},"input_schema":{},"parameters":{},"function":{"parameters":{}}}]})", 4},
      {"function declarations and nested tools",
       R"({"tools":[{"functionDeclarations":[{"parameters":{}},{"name":"none"},{"parameters":{}}]},
                    {"type":"namespace","tools":[{"parameters":{}},{"tools":[{"parameters":{}}]}]}]})",
       4},
      {"every response format location",
       R"({"response_format":{"json_schema":{"schema":{}}},"text":{"format":{"schema":{}}},
           "output_config":{"format":{"schema":{}}},
           "generationConfig":{"responseSchema":{},"responseJsonSchema":{}},
           "responseSchema":{},"response_json_schema":{}})",
       7},
      {"a null schema member is still a value", R"({"tools":[{"parameters":null}]})", 1},
      {"an extension member is a body of its own", R"({"x-gemini":{"generationConfig":{"responseSchema":{}}}})", 1},
      {"extension members are read only at the top",
       R"({"messages":[{"x-responses-item":{"x-responses-tools":[{"parameters":{}}]}}]})", 0},
      {"items inside carried items",
       R"({"messages":[{"x-responses-item":{"messages":[{"x-responses-item":{"tools":[{"parameters":{}}]}}]}}]})", 1},
      {"a body that is no object", R"([{"tools":[{"parameters":{}}]}])", 0},
      {"tools that are no list", R"({"tools":{"parameters":{}}})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestSchemaBudget budget;
    // Bodies of an unexpected shape must succeed as well and charge nothing; they are not reported
    // as errors.
    ASSERT_TRUE(schema::charge_request_schemas(budget, json::parse(c.request)).has_value());
    EXPECT_EQ(budget.schemas, c.schemas);
  }
}

TEST(RequestSchemaBudget, LocationsAreFoundInBodiesOfAnySize) {
  // Past eight members an object is searched as a tree rather than scanned; the walk must find the same members.
  for (const int fillers : {0, 3, 8, 20}) {
    SCOPED_TRACE(fillers);
    json request = json::parse(R"({"response_format":{"json_schema":{"schema":{}}},
                                   "generationConfig":{"responseSchema":{},"responseJsonSchema":{}},
                                   "tools":[{"parameters":{}}],
                                   "messages":[{"x-responses-item":{"responseSchema":{}}}]})");
    for (int i = 0; i < fillers; ++i) request["m" + std::to_string(i)] = json::object();
    RequestSchemaBudget budget;
    ASSERT_TRUE(schema::charge_request_schemas(budget, request).has_value());
    // One from `response_format`, two from `generationConfig`, one from the tool and one from the
    // carried item; the fillers are no schema locations and add none.
    EXPECT_EQ(budget.schemas, 5u);
  }
}

TEST(RequestSchemaBudget, RepeatedPassesChargeAsRepeatedCalls) {
  const json requests[] = {
      json::parse(R"({"model":"m","messages":[{"role":"user","content":"hi"}]})"),
      json::parse(R"({"tools":[{"parameters":{"type":"object","properties":{"a":{"type":"string"}}}}],
                      "response_format":{"json_schema":{"schema":{"type":"string","description":"long text"}}},
                      "x-responses-tools":[{"input_schema":{"enum":[1,2,3]}}],
                      "x-gemini":{"generationConfig":{"responseSchema":{}}}})"),
      json::parse(R"([{"tools":[{"parameters":{}}]}])"),
  };
  const auto counters = [](const RequestSchemaBudget& budget) {
    return std::vector<std::uint64_t>{budget.schemas, budget.schema_nodes, budget.schema_string_bytes,
                                      budget.schema_bytes, budget.normalizations, budget.validators};
  };
  for (const json& request : requests) {
    // Zero passes must charge nothing and succeed, like a loop that never calls.
    for (const std::uint32_t passes : {0u, 1u, 3u}) {
      // Generous limits, then a schema count that fits two passes of the second request but not three.
      for (const std::uint64_t max_schemas : {std::uint64_t{1024}, std::uint64_t{9}}) {
        SCOPED_TRACE(request.dump() + " passes " + std::to_string(passes) + " max " + std::to_string(max_schemas));
        RequestSchemaBudget called;
        called.max_schemas = max_schemas;
        bool calls_pass = true;
        // Stops at the first refusal, as a caller would.
        for (std::uint32_t pass = 0; pass < passes && calls_pass; ++pass) {
          calls_pass = schema::charge_request_schemas(called, request).has_value();
        }
        RequestSchemaBudget repeated;
        repeated.max_schemas = max_schemas;
        auto charged = schema::charge_request_schemas(repeated, request, passes);
        EXPECT_EQ(charged.has_value(), calls_pass);
        if (!charged) expect_budget_error(charged.error());
        // After a refusal only the outcome is compared, not how much had been charged by then.
        if (calls_pass) {
          EXPECT_EQ(counters(repeated), counters(called));
        }
      }
    }
  }
  // States the refused case outright, 3 × 4 = 12 schemas against 9, since the loop above would
  // also be content if both ways wrongly passed.
  RequestSchemaBudget tight;
  tight.max_schemas = 9;
  EXPECT_FALSE(schema::charge_request_schemas(tight, requests[1], 3).has_value());
}

TEST(RequestSchemaBudget, ALargeSchemaInALoadedToolFailsTheRequest) {
  json properties = json::object();
  // 262146 nodes: over the request's node limit, within the measure's own cap.
  for (int i = 0; i < 262144; ++i) properties["p" + std::to_string(i)] = json::object();
  json request = {{"x-responses-loaded-tools", json::array({{{"type", "function"},
                                                              {"parameters", {{"properties", properties}}}}})}};
  RequestSchemaBudget budget;
  auto charged = schema::charge_request_schemas(budget, request);
  ASSERT_FALSE(charged.has_value());
  expect_budget_error(charged.error());
}

TEST(RequestSchemaBudget, DeeplyNestedToolListsAreWalkedWithoutRecursion) {
  json tool = {{"parameters", json::object()}};
  for (int i = 0; i < 100000; ++i) {
    json outer = json::object();
    outer["tools"] = json::array();
    // Moved for the same reason as in the deep measure test: copying would repeat the whole nest
    // at every level.
    outer["tools"].push_back(std::move(tool));
    tool = std::move(outer);
  }
  RequestSchemaBudget budget;
  ASSERT_TRUE(schema::charge_tool_schemas(budget, tool).has_value());
  // Only the innermost tool has parameters, so the walk must get through all 100000 lists to find
  // this one schema.
  EXPECT_EQ(budget.schemas, 1u);
}

// Wraps an empty schema in `levels` layers of "not", which gives `levels` + 1 nested schema
// objects. The inner braces form a name and value pair, so the JSON library builds an object
// rather than an array.
json nested_schema(int levels) {
  json schema = json::object();
  for (int i = 0; i < levels; ++i) schema = json{{"not", schema}};
  return schema;
}

TEST(RequestSchemaValidator, CompileFailuresBecomeA400WithTheirMessage) {
  // A reference to an outside document ends in the same message as an invalid schema.
  auto external = schema::compile_request_validator(json::parse(R"({"$ref":"https://example.com/s.json"})"));
  ASSERT_FALSE(external.has_value());
  EXPECT_TRUE(external.error().is(GatewayError::Kind::ProviderError));
  EXPECT_EQ(external.error().status, 400);
  EXPECT_EQ(external.error().text, "invalid or unresolved JSON schema");
  EXPECT_FALSE(external.error().retry_after.has_value());

  // 97 layers are the first depth refused, and 96 below the last accepted. The message differs
  // from the one for a bad reference, so the two causes stay distinguishable.
  auto deep = schema::compile_request_validator(nested_schema(97));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().status, 400);
  EXPECT_EQ(deep.error().text, "JSON schema exceeds validation limits");

  auto fits = schema::compile_request_validator(nested_schema(96));
  ASSERT_TRUE(fits.has_value());
  // The empty schema at the centre accepts everything and each "not" flips the answer. 96 flips
  // are an even number, so the object is valid; an odd depth would reject it.
  EXPECT_TRUE(fits->is_valid(json::object()));
}

}  // namespace CORVANE_UNITY_ID
