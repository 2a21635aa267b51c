/*
 * Sends request bodies and response schemas through the gateway-level normalisation and checks the
 * rewritten JSON for the chat, Responses, Anthropic and Gemini forms. Tool schemas are found
 * inside the body and replaced in place, with the tool's strict flag set to match what was
 * achieved; a schema that cannot be used becomes an open object instead of failing the request.
 * Only an exceeded budget turns into an error here. Environment switches can turn off strict mode,
 * all normalisation or the cache, so the tests first clear them and then set the one they need.
 */
#include "schema/normalize.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "json/write.hpp"
#include "test_support/scoped_env.hpp"

namespace CORVANE_UNITY_ID {

using corvane::gateway::GatewayError;
using corvane::schema::RequestSchemaBudget;
using corvane::schema::SchemaTarget;
using corvane::test_support::ScopedEnv;
using nlohmann::json;
namespace schema = corvane::schema;

// Objects in this JSON type keep their keys sorted, so the expected strings below list keys in
// alphabetical order and can be compared as plain text.
std::string shown(const json& value) { return corvane::json::to_json_string(value); }

// Property "b" is optional and has a description, which makes the strict rewrite visible: it must
// become required and nullable and still keep its description.
const json kP = json::parse(
    R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":"integer","description":"B"}},"required":["a"]})");

// All three switches off, whatever the environment says.
struct SwitchesOff {
  // One member carries all three settings, so a test only has to keep a SwitchesOff object alive,
  // and may set a single variable again in an inner scope.
  ScopedEnv env;
  SwitchesOff() {
    env.set("CORVANE_NO_SCHEMA_NORMALIZATION", std::nullopt);
    env.set("CORVANE_NO_STRICT", std::nullopt);
    env.set("CORVANE_NO_SCHEMA_CACHE", std::nullopt);
  }
};

// The body is taken by value because the call edits it in place; the caller's original stays
// available for comparison. Each call starts with a new budget, so earlier calls in a test cannot
// use it up.
json normalized_body(json body, SchemaTarget target) {
  RequestSchemaBudget budget;
  auto done = schema::normalize_request_tool_schemas(body, target, budget);
  EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().display());
  return body;
}

// Without a value for strict the key is left out altogether, which the tests tell apart from a
// tool that says false.
json chat_tool(const json& parameters, std::optional<bool> strict) {
  json function{{"name", "f"}, {"parameters", parameters}};
  if (strict) function["strict"] = *strict;
  return json{{"type", "function"}, {"function", function}};
}

TEST(NormalizeToolSchemas, StrictToolIsClosedUnlessSwitchedOff) {
  SwitchesOff off;
  const json body{{"tools", json::array({chat_tool(kP, true)})}};
  const json closed = normalized_body(body, SchemaTarget::ChatCompletions);
  // Strict mode requires all properties to be listed, so the optional "b" is added to "required"
  // and allowed to be null instead. The description stays beside the anyOf, not inside its integer
  // branch.
  EXPECT_EQ(shown(closed["tools"][0]["function"]),
            R"({"name":"f","parameters":{"additionalProperties":false,"properties":{"a":{"type":"string"},)"
            R"("b":{"anyOf":[{"type":"integer"},{"type":"null"}],"description":"B"}},"required":["a","b"],)"
            R"("type":"object"},"strict":true})");

  const std::string open_parameters =
      R"({"properties":{"a":{"type":"string"},"b":{"description":"B","type":"integer"}},"required":["a"],"type":"object"})";
  // The switch value "true" is matched without regard to case, and "1" works as well. Either
  // switch leaves this schema open and sets the tool's strict flag to false, so the request does
  // not promise a closed schema that it does not carry.
  for (const auto& [name, value] : {std::pair{"CORVANE_NO_STRICT", "TRUE"}, std::pair{"CORVANE_NO_STRICT", "tRuE"},
                                    std::pair{"CORVANE_NO_SCHEMA_NORMALIZATION", "1"}}) {
    ScopedEnv on(name, value);
    const json open = normalized_body(body, SchemaTarget::ChatCompletions);
    EXPECT_EQ(shown(open["tools"][0]["function"]["parameters"]), open_parameters) << name << "=" << value;
    EXPECT_EQ(open["tools"][0]["function"]["strict"], false) << name << "=" << value;
  }
  // These values do not count as on. Spaces are not trimmed, other words such as "yes" mean
  // nothing, and a longer word that begins with "true" is not accepted, so the result equals the
  // closed one from above.
  for (const char* value : {"yes", " 1", "", "1 ", "0", "truee"}) {
    ScopedEnv strict_env("CORVANE_NO_STRICT", value);
    ScopedEnv normal_env("CORVANE_NO_SCHEMA_NORMALIZATION", value);
    EXPECT_EQ(normalized_body(body, SchemaTarget::ChatCompletions), closed) << '"' << value << '"';
  }
}

TEST(NormalizeToolSchemas, SwitchedOffNormalisationLeavesSchemasAndSkipsTheObjectGuard) {
  SwitchesOff off;
  ScopedEnv on("CORVANE_NO_SCHEMA_NORMALIZATION", "1");
  const json string_schema{{"type", "string"}};
  const json anthropic{{"tools", json::array({{{"name", "t"}, {"input_schema", string_schema}}})}};
  // With normalisation on, an Anthropic tool whose schema is not an object gets the open object
  // instead, as the next test shows. With the switch set the string schema passes through
  // unchanged.
  EXPECT_EQ(normalized_body(anthropic, SchemaTarget::AnthropicMessages), anthropic);
  EXPECT_TRUE(schema::env_switch_enabled("CORVANE_NO_SCHEMA_NORMALIZATION"));

  // A response schema that is no object is wrapped even so.
  const auto response = schema::normalize_response_schema(SchemaTarget::ChatCompletions, string_schema, true);
  ASSERT_TRUE(response.has_value());
  EXPECT_TRUE(response->wrapped);
  // Wrapping and skipping can both be true: the outer object is still added, but the schema inside
  // it is left as it came. Strict mode was asked for and is reported as false.
  EXPECT_TRUE(response->skipped);
  EXPECT_FALSE(response->strict);
  EXPECT_EQ(response->schema["properties"]["response"], string_schema);
}

TEST(NormalizeToolSchemas, FallBacksAndTargets) {
  SwitchesOff off;
  const json missing_ref = json::parse(R"({"$ref":"#/$defs/missing"})");
  // This is the fallback for a schema that cannot be used: an object that accepts any properties.
  const json permissive = json::parse(R"({"properties":{},"type":"object"})");

  const json chat = normalized_body(json{{"tools", json::array({chat_tool(missing_ref, std::nullopt)})}},
                                    SchemaTarget::ChatCompletions);
  EXPECT_EQ(chat["tools"][0]["function"]["parameters"], permissive);
  // The tool did not mention strict, yet the fallback writes false explicitly.
  EXPECT_EQ(chat["tools"][0]["function"]["strict"], false);

  const json responses = normalized_body(
      json{{"tools", json::array({{{"type", "function"}, {"name", "f"}, {"parameters", missing_ref}}})}},
      SchemaTarget::Responses);
  EXPECT_EQ(responses["tools"][0]["parameters"], permissive);
  EXPECT_EQ(responses["tools"][0]["strict"], false);

  const json string_schema{{"type", "string"}};
  const json anthropic = normalized_body(
      json{{"tools", json::array({{{"name", "t"}, {"input_schema", string_schema}},
                                  {{"name", "u"}, {"input_schema", missing_ref}}})}},
      SchemaTarget::AnthropicMessages);
  // Both tools end up the same for different reasons, the first because its schema is not an
  // object and the second because its reference cannot be resolved. Anthropic tools get no strict
  // key at all, unlike the two forms above.
  for (const json& tool : anthropic["tools"]) {
    EXPECT_EQ(tool["input_schema"], permissive);
    EXPECT_FALSE(tool.contains("strict"));
  }

  const json chat_string =
      normalized_body(json{{"tools", json::array({chat_tool(string_schema, std::nullopt)})}},
                      SchemaTarget::ChatCompletions);
  // A non-strict chat tool may keep a schema that is not an object, so nothing falls back and no
  // strict key is added.
  EXPECT_EQ(chat_string["tools"][0]["function"]["parameters"], string_schema);
  EXPECT_FALSE(chat_string["tools"][0]["function"].contains("strict"));

  // A strict ChatCompletions tool whose schema is no object falls back and loses strict mode.
  const json strict_string = normalized_body(json{{"tools", json::array({chat_tool(string_schema, true)})}},
                                             SchemaTarget::ChatCompletions);
  EXPECT_EQ(strict_string["tools"][0]["function"]["parameters"], permissive);
  EXPECT_EQ(strict_string["tools"][0]["function"]["strict"], false);

  const json gemini = normalized_body(
      json{{"tools",
            json::array({{{"functionDeclarations",
                           json::array({{{"name", "g"}, {"strict", true}, {"parameters", kP}}, "not a declaration"})}}})}},
      SchemaTarget::Gemini);
  // The strict key is removed from the Gemini declaration even though it was true. The list entry
  // that is not an object is passed over and kept, so it does not stop the declaration before it
  // from being handled.
  const json& declaration = gemini["tools"][0]["functionDeclarations"][0];
  EXPECT_FALSE(declaration.contains("strict"));
  EXPECT_EQ(declaration["parameters"]["type"], "object");
  EXPECT_EQ(gemini["tools"][0]["functionDeclarations"][1], "not a declaration");
}

TEST(NormalizeToolSchemas, ResponsesNamespacesAndToolSearchOutputs) {
  SwitchesOff off;
  // The same tool is placed in several spots of one body, so any difference in the output comes
  // from where it sits and not from its schema.
  const json strict_tool{{"type", "function"}, {"name", "f"}, {"strict", true}, {"parameters", kP}};
  const json body{
      {"input", json::array({{{"type", "tool_search_output"}, {"tools", json::array({strict_tool})}},
                             {{"type", "message"}, {"tools", json::array({strict_tool})}}})},
      {"tools", json::array({{{"type", "namespace"},
                              {"name", "ns"},
                              {"tools", json::array({strict_tool, {{"type", "namespace"},
                                                                   {"tools", json::array({strict_tool})}}})}},
                             {{"type", "web_search"}, {"parameters", kP}}})}};
  const json out = normalized_body(body, SchemaTarget::Responses);
  const json& closed = out["input"][0]["tools"][0]["parameters"];
  EXPECT_EQ(closed["additionalProperties"], false);
  EXPECT_EQ(closed["required"], json::array({"a", "b"}));
  // Namespaces are searched to any depth used here: a tool directly in one, and a tool in a
  // namespace inside it, must both match the result from the tool search output.
  EXPECT_EQ(out["tools"][0]["tools"][0]["parameters"], closed);
  EXPECT_EQ(out["tools"][0]["tools"][1]["tools"][0]["parameters"], closed);
  // The message item has a "tools" list and the web search tool has "parameters", but neither has
  // the type that marks them as holding function schemas, so both must come back unchanged.
  EXPECT_EQ(out["input"][1], body["input"][1]);
  EXPECT_EQ(out["tools"][1], body["tools"][1]);
}

TEST(ConvertMcpTools, BecomeFunctionToolsWithNormalisedSchemas) {
  SwitchesOff off;
  const json request{{"model", "m"},
                     {"tools", json::array({json::parse(R"({"name":"t","title":"T","inputSchema":{"type":"object"},"annotations":{}})"),
                                            json::parse(R"({"name":"u","description":"D","title":"T","inputSchema":{"type":"string"},"cache_control":{"type":"ephemeral"}})"),
                                            json::parse(R"({"type":"function","function":{"name":"plain"}})")})}};
  RequestSchemaBudget budget;
  const auto converted = schema::convert_mcp_tools(request, budget);
  ASSERT_TRUE(converted.has_value());
  // With no description given, the title takes its place, and the annotations are dropped. A
  // schema that says only "object" gains an empty "properties".
  EXPECT_EQ(shown((*converted)["tools"][0]),
            R"({"function":{"description":"T","name":"t","parameters":{"properties":{},"type":"object"}},"type":"function"})");
  // Here the description wins over the title, and cache_control is kept beside the function, not
  // inside it. The string schema is replaced by the open object, since a tool's arguments must
  // form an object.
  EXPECT_EQ(shown((*converted)["tools"][1]),
            R"({"cache_control":{"type":"ephemeral"},"function":{"description":"D","name":"u",)"
            R"("parameters":{"properties":{},"type":"object"}},"type":"function"})");
  // The last tool has no inputSchema and is already in function form, so it is carried over as it
  // is, along with the request's other fields.
  EXPECT_EQ((*converted)["tools"][2], request["tools"][2]);
  EXPECT_EQ((*converted)["model"], "m");
}

TEST(ResponseSchema, ArrayIsWrappedAndClosedForStrictTargets) {
  SwitchesOff off;
  const json array_schema = json::parse(R"({"type":"array","items":{"type":"string"}})");
  RequestSchemaBudget budget;
  // Strict output needs an object at the root, so the array becomes the single required property
  // "response" and the wrapper is closed. The caller has to unwrap the answer again, which is what
  // the wrapped flag is for.
  const auto result = schema::normalize_response_schema(SchemaTarget::ChatCompletions, array_schema, true, &budget);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->wrapped);
  EXPECT_TRUE(result->changed);
  EXPECT_TRUE(result->strict);
  EXPECT_FALSE(result->fell_back);
  EXPECT_EQ(shown(result->schema),
            R"({"additionalProperties":false,"properties":{"response":{"items":{"type":"string"},"type":"array"}},)"
            R"("required":["response"],"type":"object"})");
  // The budget is passed by pointer and is optional, as the call without one in an earlier test
  // shows; when it is given, the work is charged to it.
  EXPECT_GT(budget.schemas, 0u);
}

TEST(NormalizeToolSchemas, OverBudgetIsA400AndLeavesTheSchema) {
  SwitchesOff off;
  json tools = json::array();
  // None of the 1025 tools is in MCP form, yet they still count against the budget, and the
  // conversion refuses the request as a whole.
  for (int i = 0; i < 1025; ++i) tools.push_back(chat_tool(json{{"type", "object"}}, std::nullopt));
  const json request{{"tools", tools}};
  RequestSchemaBudget budget;
  const auto converted = schema::convert_mcp_tools(request, budget);
  ASSERT_FALSE(converted.has_value());
  EXPECT_EQ(converted.error().status, 400);
  EXPECT_EQ(converted.error().text, "request schema budget exceeded");

  json body{{"tools", json::array({chat_tool(kP, true)})}};
  // A remembered result would be charged no normalisation and could slip under the tight limit.
  // With the cache off, the pass has to run whatever earlier tests have stored.
  ScopedEnv no_memo("CORVANE_NO_SCHEMA_CACHE", "1");
  RequestSchemaBudget tight;
  tight.max_normalizations = 1;  // the input's pass fits, the result's does not
  const auto done = schema::normalize_request_tool_schemas(body, SchemaTarget::ChatCompletions, tight);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().text, "request schema budget exceeded");
  // The first pass was paid for and only the later charge failed, so this checks that the new
  // schema is not written into the body until all charges have gone through.
  EXPECT_EQ(body["tools"][0]["function"]["parameters"], kP);
}

}  // namespace CORVANE_UNITY_ID
