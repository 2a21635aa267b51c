/*
 * Checks that a JSON schema in a request's response_format ends up where each wire expects it in
 * the outgoing body. applied runs apply_native_structured_output on a copy of a body and returns
 * the edited copy, while normalized_for computes the expected schema with the normaliser itself,
 * so the placement tests don't repeat the schema rules. Both start a fresh budget on each call.
 * The last test lowers the budget to force a refusal and calls the function directly to see that
 * the body is untouched.
 */
#include "reasoning/structured_output.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/write.hpp"
#include "schema/normalize.hpp"

namespace corvane::reasoning {
namespace CORVANE_UNITY_ID {

using model::WireFormat;
using nlohmann::json;

// The corvane prefix is needed because plain json here means the nlohmann type.
std::string shown(const json& value) { return corvane::json::to_json_string(value); }

// The Gemini tests expect this schema back unchanged, so it must hold only what that dialect takes
// as it stands.
const json kSchema = json::parse(R"({"type":"object","properties":{"a":{"type":"string"}},"required":["a"]})");

json request_with(const json& response_format) {
  return json{{"model", "m"}, {"messages", json::array()}, {"response_format", response_format}};
}

// spec is taken as given and may lack a schema or not be an object at all, which the test of other
// response formats uses.
json schema_format(const json& spec) { return json{{"type", "json_schema"}, {"json_schema", spec}}; }

// What the schema normalisation makes of `schema` for the dialect the wire speaks.
json normalized_for(schema::SchemaTarget dialect, const json& schema, bool strict) {
  schema::RequestSchemaBudget budget;
  auto result = schema::normalize_response_schema(dialect, schema, strict, &budget);
  EXPECT_TRUE(result.has_value());
  return result ? result->schema : json();
}

json applied(const json& request, WireFormat wire, json body) {
  schema::RequestSchemaBudget budget;
  auto result = apply_native_structured_output(request, wire, body, budget);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().display());
  return body;
}

TEST(NativeStructuredOutput, EachWireGetsTheSchemaInItsOwnPlace) {
  const json request = request_with(schema_format(json{{"schema", kSchema}}));
  const json shim = json{{"structured_output", "native"}};

  // The Responses wire keeps its format under text, so the response_format already in the body is
  // removed along with x-shim, while verbosity stays beside the new format.
  json responses =
      applied(request, WireFormat::openai_responses,
              json{{"text", {{"verbosity", "low"}}}, {"response_format", {{"type", "json_object"}}}, {"x-shim", shim}});
  json format{{"name", "response"},
              {"schema", normalized_for(schema::SchemaTarget::Responses, kSchema, true)},
              {"strict", true},
              {"type", "json_schema"}};
  EXPECT_EQ(responses, (json{{"text", {{"format", format}, {"verbosity", "low"}}}}));
  // A text member that is not an object can't hold a format, so it is replaced.
  EXPECT_EQ(applied(request, WireFormat::openai_responses, json{{"text", "plain"}}),
            (json{{"text", {{"format", format}}}}));

  // On this wire the old response_format sits exactly where the new one goes and is overwritten.
  const json chat =
      applied(request, WireFormat::openai_chat, json{{"response_format", {{"type", "json_object"}}}, {"x-shim", shim}});
  EXPECT_EQ(shown(chat),
            shown(json{{"response_format",
                        {{"json_schema",
                          {{"name", "response"},
                           {"schema", normalized_for(schema::SchemaTarget::ChatCompletions, kSchema, true)},
                           {"strict", true}}},
                         {"type", "json_schema"}}}}));

  // Only the two response members are added; temperature and thinkingConfig must survive, so
  // generationConfig is extended and not replaced.
  const json gemini =
      applied(request, WireFormat::google_generate_content,
              json{{"generationConfig", {{"temperature", 0.5}, {"thinkingConfig", {{"thinkingBudget", 128}}}}},
                   {"x-shim", shim}});
  EXPECT_EQ(gemini, (json{{"generationConfig",
                           {{"responseMimeType", "application/json"},
                            {"responseSchema", kSchema},
                            {"temperature", 0.5},
                            {"thinkingConfig", {{"thinkingBudget", 128}}}}}}));

  const json anthropic =
      applied(request, WireFormat::anthropic_messages, json{{"output_config", {{"effort", "low"}}}, {"x-shim", shim}});
  EXPECT_EQ(anthropic, (json{{"output_config",
                              {{"effort", "low"},
                               {"format",
                                {{"schema", normalized_for(schema::SchemaTarget::AnthropicMessages, kSchema, true)},
                                 {"type", "json_schema"}}}}}}));
}

TEST(NativeStructuredOutput, NameAndStrictFalseAreKept) {
  const json request = request_with(schema_format(json{{"schema", kSchema}, {"name", "answer"}, {"strict", false}}));
  // Responses puts name and strict directly in format, chat puts them one level deeper in
  // json_schema.
  const json responses = applied(request, WireFormat::openai_responses, json::object());
  EXPECT_EQ(responses["text"]["format"]["name"], "answer");
  EXPECT_EQ(responses["text"]["format"]["strict"], false);
  const json chat = applied(request, WireFormat::openai_chat, json::object());
  EXPECT_EQ(chat["response_format"]["json_schema"]["name"], "answer");
  EXPECT_EQ(chat["response_format"]["json_schema"]["strict"], false);

  // A name or strict flag of the wrong kind falls back to the defaults.
  const json odd = request_with(schema_format(json{{"schema", kSchema}, {"name", 7}, {"strict", "no"}}));
  const json defaulted = applied(odd, WireFormat::openai_chat, json::object());
  EXPECT_EQ(defaulted["response_format"]["json_schema"]["name"], "response");
  EXPECT_EQ(defaulted["response_format"]["json_schema"]["strict"], true);
}

TEST(NativeStructuredOutput, ANonObjectSchemaIsWrapped) {
  const json items = json::parse(R"({"type":"array","items":{"type":"string"}})");
  const json chat =
      applied(request_with(schema_format(json{{"schema", items}})), WireFormat::openai_chat, json::object());
  const json& written = chat["response_format"]["json_schema"]["schema"];
  // This alone would still hold if the normaliser stopped wrapping, since both sides come from it.
  // The literal checks below pin the wrapper: an object with the array under its one required
  // property, response.
  EXPECT_EQ(written, normalized_for(schema::SchemaTarget::ChatCompletions, items, true));
  EXPECT_EQ(written["type"], "object");
  EXPECT_EQ(written["required"], json::array({"response"}));
  EXPECT_EQ(written["properties"]["response"]["type"], "array");
}

// Gemini has no strict mode and cannot close objects: the schema goes as given, whatever `strict` asks.
TEST(NativeStructuredOutput, GeminiNeverNormalisesStrictly) {
  // Null stands for a spec without strict, which is why it is not copied into the spec below.
  for (const json& strict : {json(true), json(false), json("yes"), json(nullptr)}) {
    json spec{{"schema", kSchema}};
    if (!strict.is_null()) spec["strict"] = strict;
    const json body = applied(request_with(schema_format(spec)), WireFormat::google_generate_content, json::object());
    EXPECT_EQ(body["generationConfig"]["responseSchema"], kSchema) << shown(strict);
    EXPECT_FALSE(response_schema_strict(WireFormat::google_generate_content, spec)) << shown(strict);
  }
  EXPECT_TRUE(response_schema_strict(WireFormat::openai_chat, json{{"schema", kSchema}}));
  // A strict value that is not a boolean counts as absent and gives the default, true; a real
  // false, as in the next check, turns it off.
  EXPECT_TRUE(response_schema_strict(WireFormat::anthropic_messages, json{{"strict", "no"}}));
  EXPECT_FALSE(response_schema_strict(WireFormat::openai_responses, json{{"strict", false}}));
}

TEST(NativeStructuredOutput, OtherResponseFormatsOnlyLoseTheShimMember) {
  const json body = json{
      {"response_format", {{"type", "json_object"}}}, {"text", {{"verbosity", "low"}}}, {"x-shim", json::object()}};
  // The body's own response_format and text stay, because nothing takes their place without a
  // usable schema.
  json expected = body;
  expected.erase("x-shim");
  // In turn: no schema wanted, a spec without a schema, a spec that is a string, a schema under
  // the wrong type, and a response_format that is itself a string.
  for (const json& format :
       {json{{"type", "json_object"}}, schema_format(json{{"name", "n"}}), schema_format(json("not an object")),
        json{{"type", "text"}, {"json_schema", {{"schema", kSchema}}}}, json("json_schema")}) {
    for (const WireFormat wire : {WireFormat::anthropic_messages, WireFormat::openai_responses, WireFormat::openai_chat,
                                  WireFormat::google_generate_content}) {
      EXPECT_EQ(applied(request_with(format), wire, body), expected) << shown(format);
    }
  }
  // Here the member is removed altogether instead of being malformed.
  json without = request_with(json(nullptr));
  without.erase("response_format");
  EXPECT_EQ(applied(without, WireFormat::openai_chat, body), expected);
}

TEST(NativeStructuredOutput, SchemaOverTheRequestBudgetIsA400) {
  // Three string properties of 1 MiB each: fine alone, too much for a budget of 2 MiB of schema strings.
  json big = json{{"type", "object"}, {"properties", json::object()}};
  for (const char* name : {"a", "b", "c"}) {
    big["properties"][name] = json{{"type", "string"}, {"description", std::string(1 << 20, 'x')}};
  }
  const json request = request_with(schema_format(json{{"schema", big}}));
  for (const WireFormat wire : {WireFormat::openai_chat, WireFormat::openai_responses, WireFormat::anthropic_messages,
                                WireFormat::google_generate_content}) {
    // A new budget for each wire, so the refusal comes from this schema's 3 MiB and not from what
    // earlier wires used up.
    schema::RequestSchemaBudget budget;
    budget.max_schema_string_bytes = 2 << 20;
    json body = json::object();
    const auto result = apply_native_structured_output(request, wire, body, budget);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().status, 400);
    EXPECT_EQ(result.error().text, "request schema budget exceeded");
    // A refused request leaves the body as it was, with no half-written format.
    EXPECT_EQ(body, json::object());
  }
  // With the default limits the same schema passes, so the 400 above comes from the lowered string
  // limit and from nothing else in the schema.
  schema::RequestSchemaBudget roomy;
  json body = json::object();
  EXPECT_TRUE(apply_native_structured_output(request, WireFormat::openai_chat, body, roomy).has_value());
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::reasoning
