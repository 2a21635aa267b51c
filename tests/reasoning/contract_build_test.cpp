/*
 * Checks how a request, a wire format and a set of model capabilities become an OutputContract:
 * the way structured output is asked for, whether tools are emulated, what schemas and validators
 * are kept, and which requests are refused. Small builders assemble requests, then built() or
 * refusal() calls contract_from_capabilities with capabilities stated by the test, which keeps the
 * catalogue out of the result. The two catalogue tests call build_output_contract instead and
 * depend on the acme entries being present in the catalogue under test. Expected JSON is mostly
 * compared as compact text with sorted keys.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/write.hpp"
#include "reasoning/output_contract.hpp"
#include "schema/normalize.hpp"
#include "test_support/scoped_env.hpp"

namespace corvane::reasoning {
namespace CORVANE_UNITY_ID {

using Json = nlohmann::json;
using catalog::ModelCapabilities;
using catalog::Support;
using gateway::GatewayError;
using model::WireFormat;

// Objects are held sorted by key, so two equal values give the same text whatever order they were
// written in, and a failed comparison prints readable JSON.
std::string shown(const Json& value) { return corvane::json::to_json_string(value); }

Json chat_request(Json extra = Json::object()) {
  Json request = Json{{"model", "m"}, {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}};
  // Members of extra are written last and replace a default of the same name.
  for (auto& [name, value] : extra.items()) request[name] = value;
  return request;
}

Json schema_request(const Json& schema, Json extra = Json::object()) {
  // The strict member is left out here, so a test that depends on it has to set it on the finished
  // request.
  extra["response_format"] = Json{{"type", "json_schema"}, {"json_schema", Json{{"name", "r"}, {"schema", schema}}}};
  return chat_request(std::move(extra));
}

Json function_tool(const std::string& name, const Json& parameters = Json::object()) {
  Json function = Json{{"name", name}};
  // An empty object means no parameters member at all, which lets function_tool("get") stand for a
  // tool declared without a schema.
  if (!parameters.empty()) function["parameters"] = parameters;
  return Json{{"type", "function"}, {"function", std::move(function)}};
}

// Argument order matters in the tables below: caps(S, U, K) reads as tools supported, structured
// output unsupported, forced tool choice unknown, with reasoning left unknown.
ModelCapabilities caps(Support tools, Support structured, Support forced, Support reasoning = Support::unknown) {
  ModelCapabilities c;
  c.tools = tools;
  c.structured_output = structured;
  c.forced_tool_choice = forced;
  c.reasoning = reasoning;
  return c;
}

// A refusal is recorded as a test failure and an empty contract is returned, so the caller runs
// on. Callers that look inside response therefore mostly assert that it is present first.
OutputContract built(const Json& request, const ModelCapabilities& capabilities = {},
                     WireFormat wire = WireFormat::openai_chat) {
  auto contract = contract_from_capabilities(wire, request, capabilities);
  EXPECT_TRUE(contract) << (contract ? "" : contract.error().text);
  return contract ? std::move(*contract) : OutputContract{};
}

// Gives the refusal text, or the word "built" when the request is accepted, so one comparison
// covers both outcomes. Each refusal seen through here must also be a provider error with status
// 400.
std::string refusal(const Json& request, const ModelCapabilities& capabilities = {}) {
  auto contract = contract_from_capabilities(WireFormat::openai_chat, request, capabilities);
  if (contract) return "built";
  EXPECT_EQ(contract.error().kind, GatewayError::Kind::ProviderError);
  EXPECT_EQ(contract.error().status, 400);
  return contract.error().text;
}

const Json kObjectSchema = Json::parse(R"({"type":"object","properties":{"a":{"type":"string"}},"required":["a"]})");

// An explicit shim mode wins even over capabilities that speak against it, as in native with all
// three unsupported. Otherwise, and for "auto", supported structured output gives native; failing
// that, supported tools with a forced choice not known to be unsupported give forced_tool; the
// rest fall to prompt. So caps(S, U, K) gives forced_tool, while caps(K, U, S) gives prompt
// because unknown tools are not enough.
TEST(ContractBuild, StructuredModeFollowsShimThenCapabilities) {
  constexpr Support S = Support::supported, U = Support::unsupported, K = Support::unknown;
  struct Case {
    const char* name;
    ModelCapabilities capabilities;
    Json shim;
    StructuredMode mode;
  };
  const std::vector<Case> cases = {
      {"all unknown", {}, nullptr, StructuredMode::prompt},
      {"forced choice supported", caps(S, U, S), nullptr, StructuredMode::forced_tool},
      {"forced choice unknown", caps(S, U, K), nullptr, StructuredMode::forced_tool},
      {"forced choice unsupported", caps(S, U, U), nullptr, StructuredMode::prompt},
      {"tools unknown", caps(K, U, S), nullptr, StructuredMode::prompt},
      {"native structured output", caps(U, S, U), nullptr, StructuredMode::native},
      {"explicit auto", caps(S, U, S), Json{{"structured_output", "auto"}}, StructuredMode::forced_tool},
      {"explicit native", caps(U, U, U), Json{{"structured_output", "native"}}, StructuredMode::native},
      {"explicit forced tool", caps(U, S, U), Json{{"structured_output", "forced_tool"}}, StructuredMode::forced_tool},
      {"explicit prompt", caps(S, S, S), Json{{"structured_output", "prompt"}}, StructuredMode::prompt},
  };
  for (const auto& c : cases) {
    Json extra = Json::object();
    // A null shim leaves the member out of the request instead of sending "x-shim": null, which
    // would be a different input.
    if (!c.shim.is_null()) extra["x-shim"] = c.shim;
    const OutputContract with_schema = built(schema_request(kObjectSchema, extra), c.capabilities);
    EXPECT_EQ(with_schema.structured_mode, c.mode) << c.name;
    ASSERT_TRUE(with_schema.response) << c.name;
    // Computed even when no JSON answer is asked for.
    EXPECT_EQ(built(chat_request(extra), c.capabilities).structured_mode, c.mode) << c.name;
  }
}

// Emulation follows the shim when it names a mode, and otherwise needs tools to be unsupported;
// unknown is treated as able. Capture follows the shim alone, but the think tool needs more:
// neither tools nor forced choice may be unsupported. With caps(S, K, U) capture therefore stays
// on without a think tool.
TEST(ContractBuild, ToolCallingAndReasoningFlags) {
  constexpr Support S = Support::supported, U = Support::unsupported, K = Support::unknown;
  const Json capture = Json{{"x-shim", Json{{"reasoning_capture", "forced_tool"}}}};
  struct Case {
    const char* name;
    ModelCapabilities capabilities;
    Json extra;
    bool tools_emulated;
    bool reasoning_capture;
    bool think_tool;
    bool reasoning_unsupported;
  };
  const std::vector<Case> cases = {
      {"defaults", {}, Json::object(), false, false, false, false},
      {"tools unsupported", caps(U, K, K), Json::object(), true, false, false, false},
      {"prompt wins", caps(S, K, K), Json{{"x-shim", Json{{"tool_calling", "prompt"}}}}, true, false, false, false},
      {"native wins", caps(U, K, K), Json{{"x-shim", Json{{"tool_calling", "native"}}}}, false, false, false, false},
      {"capture", caps(K, K, K), capture, false, true, true, false},
      {"capture, forced choice unsupported", caps(S, K, U), capture, false, true, false, false},
      {"capture, tools unsupported", caps(U, K, S), capture, true, true, false, false},
      {"no reasoning", caps(S, S, S, U), Json::object(), false, false, false, true},
  };
  for (const auto& c : cases) {
    const OutputContract contract = built(chat_request(c.extra), c.capabilities);
    EXPECT_EQ(contract.tools_emulated, c.tools_emulated) << c.name;
    EXPECT_EQ(contract.reasoning_capture, c.reasoning_capture) << c.name;
    EXPECT_EQ(contract.think_tool, c.think_tool) << c.name;
    EXPECT_EQ(contract.reasoning_unsupported, c.reasoning_unsupported) << c.name;
    // These requests carry no response format and no tools, so capture is the one thing left that
    // can make the contract active, and the two values must match on each row.
    EXPECT_EQ(contract_is_active(contract), c.reasoning_capture) << c.name;
  }
}

TEST(ContractBuild, CatalogueSuppliesTheCapabilities) {
  const Json request = schema_request(kObjectSchema);
  // An unlisted model is not an error. It is treated as having unknown capabilities, which gives
  // prompt mode and no emulation.
  auto unknown = build_output_contract("nobody", "no-such-model", WireFormat::openai_chat, request);
  ASSERT_TRUE(unknown) << unknown.error().text;
  EXPECT_EQ(unknown->structured_mode, StructuredMode::prompt);
  EXPECT_FALSE(unknown->tools_emulated);
  EXPECT_FALSE(unknown->reasoning_unsupported);

  auto structured = build_output_contract("acme", "structured", WireFormat::openai_chat, request);
  ASSERT_TRUE(structured) << structured.error().text;
  EXPECT_EQ(structured->structured_mode, StructuredMode::native);
  EXPECT_TRUE(structured->reasoning_unsupported);

  // Tools known to be unsupported switch emulation on, yet the contract stays inactive until the
  // request declares some tool.
  auto toolless = build_output_contract("acme", "toolless", WireFormat::openai_chat, chat_request());
  ASSERT_TRUE(toolless) << toolless.error().text;
  EXPECT_EQ(toolless->structured_mode, StructuredMode::prompt);
  EXPECT_TRUE(toolless->tools_emulated);
  EXPECT_FALSE(contract_is_active(*toolless));  // emulated tool calling, but no tools
}

TEST(ContractBuild, CatalogueAnswersStayRightAcrossManyModels) {
  // More models than a thread remembers, asked twice over: each answer is still that model's own.
  struct Case {
    const char* provider;
    const char* model;
    StructuredMode mode;
  };
  // The pairs are chosen to collide under a careless cache key. Joining "ac" and "me/structured"
  // gives "acme/structured", the same text as "acme" and "structured" joined by a slash, and
  // "structured-not" merely begins with a listed name. Just the true acme pair may answer native.
  const Case cases[] = {
      {"acme", "structured", StructuredMode::native},   {"acme", "toolless", StructuredMode::prompt},
      {"nobody", "m1", StructuredMode::prompt},          {"acme", "structured-not", StructuredMode::prompt},
      {"acme/structured", "", StructuredMode::prompt},   {"ac", "me/structured", StructuredMode::prompt},
  };
  const Json request = schema_request(kObjectSchema);
  // The second round asks for pairs that were already answered, so a remembered answer filed under
  // the wrong pair would show up here.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      auto contract = build_output_contract(c.provider, c.model, WireFormat::openai_chat, request);
      ASSERT_TRUE(contract) << contract.error().text;
      EXPECT_EQ(contract->structured_mode, c.mode) << c.provider << " " << c.model << " round " << round;
    }
  }
}

TEST(ContractBuild, ResponseFormats) {
  // json_object is rewritten in the contract's request as a json_schema format that accepts any
  // object, so later steps meet a single form. It is marked as not strict because the client gave
  // no schema to hold the model to.
  const OutputContract object = built(chat_request(Json{{"response_format", Json{{"type", "json_object"}}}}));
  EXPECT_EQ(shown(object.request["response_format"]),
            R"({"json_schema":{"schema":{"type":"object"},"strict":false},"type":"json_schema"})");
  ASSERT_TRUE(object.response);
  EXPECT_FALSE(object.response->strict);
  EXPECT_EQ(shown(object.response->client_schema), R"({"type":"object"})");
  EXPECT_TRUE(contract_is_active(object));

  // The text format is no contract at all: the member stays as sent and no response part is built.
  const OutputContract text = built(chat_request(Json{{"response_format", Json{{"type", "text"}}}}));
  EXPECT_FALSE(text.response);
  EXPECT_EQ(shown(text.request["response_format"]), R"({"type":"text"})");
  EXPECT_FALSE(contract_is_active(text));

  // A null json_schema and an absent one are refused with the same text.
  EXPECT_EQ(refusal(chat_request(Json{{"response_format", Json{{"type", "json_schema"}, {"json_schema", Json{}}}}})),
            "response_format.json_schema.schema is required");
  EXPECT_EQ(refusal(chat_request(Json{{"response_format", Json{{"type", "json_schema"}}}})),
            "response_format.json_schema.schema is required");
  // Both schemas fail to compile: 5 is not a legal type, and the remote reference is refused as
  // unresolved.
  EXPECT_EQ(refusal(schema_request(Json{{"type", 5}})), "invalid or unresolved JSON schema");
  EXPECT_EQ(refusal(schema_request(Json{{"$ref", "https://example.com/s.json"}})), "invalid or unresolved JSON schema");
  // Nesting past the validator's limits is refused with the validator's own text.
  Json deep = Json{{"type", "string"}};
  // Each round wraps the schema in one more array, so the string ends up under 100 levels of
  // items.
  for (int i = 0; i < 100; ++i) deep = Json{{"type", "array"}, {"items", deep}};
  EXPECT_EQ(refusal(schema_request(deep)), "JSON schema exceeds validation limits");

  EXPECT_EQ(refusal(chat_request(Json{{"x-shim", Json{{"structured_output", "x"}}}})), "invalid x-shim configuration");
  // The request's own shape is checked too: an array or a bare string gives a refusal, not an
  // exception.
  EXPECT_EQ(refusal(Json::array()), "request must be an object");
  EXPECT_EQ(refusal(Json("text")), "request must be an object");
}

TEST(ContractBuild, ResponseKeepsTheClientSchemaAndValidatesAgainstIt) {
  const Json array_schema = Json::parse(R"({"type":"array","items":{"type":"string"}})");
  // The prompt shim is set to show that even in this mode the response keeps both a client schema
  // and a wrapped target schema.
  const Json request = schema_request(array_schema, Json{{"x-shim", Json{{"structured_output", "prompt"}}}});
  const OutputContract contract = built(request);
  ASSERT_TRUE(contract.response);
  const ResponseContract& response = *contract.response;
  EXPECT_EQ(shown(response.client_schema), shown(array_schema));
  // The client's root is an array, so the target schema puts it in an object under the required
  // key "response". The flag records that, since an answer in the target's shape is not yet in the
  // client's.
  EXPECT_TRUE(response.wrapped);
  EXPECT_TRUE(response.changed);
  EXPECT_TRUE(response.strict);
  EXPECT_FALSE(response.schema_fallback);
  EXPECT_EQ(shown(response.target_schema),
            R"({"additionalProperties":false,"properties":{"response":{"items":{"type":"string"},"type":"array"}},)"
            R"("required":["response"],"type":"object"})");
  // The validator speaks for the client's schema, not the target's. The bare list ["a","b"] is
  // accepted and {"response":["a"]} is rejected, so a wrapped answer has to be unwrapped before it
  // is validated.
  EXPECT_TRUE(response.validator.is_valid(Json::parse(R"(["a","b"])")));
  EXPECT_FALSE(response.validator.is_valid(Json::parse(R"({"response":["a"]})")));
  EXPECT_EQ(response.null_tree.kind, OptionalNullTree::Kind::Array);
  // The request itself is the client's.
  EXPECT_EQ(contract.request, request);

  Json lax = request;
  lax["response_format"]["json_schema"]["strict"] = false;
  EXPECT_FALSE(built(lax).response->strict);
  // The boolean false turns strictness off, but a string does not: "no" leaves it on, just as an
  // absent member does.
  lax["response_format"]["json_schema"]["strict"] = "no";
  EXPECT_TRUE(built(lax).response->strict);
}

// The expected schema is not written out but taken from normalize_response_schema itself, called
// with the target that belongs to each wire. The test therefore pins which target and strictness
// the contract picks, not the details of the normalising.
TEST(ContractBuild, TargetSchemaFollowsTheWire) {
  // minLength and oneOf are included so that the targets have something to treat differently.
  const Json schema = Json::parse(
      R"({"type":"object","properties":{"a":{"type":"string","minLength":1},"b":{"oneOf":[{"type":"string"},)"
      R"({"type":"integer"}]}},"required":["a","b"]})");
  const Json request = schema_request(schema);
  const std::vector<std::pair<WireFormat, schema::SchemaTarget>> wires = {
      {WireFormat::openai_chat, schema::SchemaTarget::ChatCompletions},
      {WireFormat::openai_responses, schema::SchemaTarget::Responses},
      {WireFormat::anthropic_messages, schema::SchemaTarget::AnthropicMessages},
      {WireFormat::google_generate_content, schema::SchemaTarget::Gemini},
  };
  std::vector<std::string> seen;
  for (const auto& [wire, target] : wires) {
    // A fresh budget for each wire keeps one normalisation's charges from counting against the
    // next.
    schema::RequestSchemaBudget budget;
    // Gemini has no strict mode: its schema is normalised laxly whatever the request asks.
    const bool strict = wire != WireFormat::google_generate_content;
    auto direct = schema::normalize_response_schema(target, schema, strict, &budget);
    ASSERT_TRUE(direct);
    const OutputContract contract = built(request, {}, wire);
    ASSERT_TRUE(contract.response);
    EXPECT_EQ(shown(contract.response->target_schema), shown(direct->schema)) << shown(model::wire_format_to_json(wire));
    EXPECT_EQ(contract.response->strict, direct->strict);
    seen.push_back(shown(direct->schema));
  }
  // Guards the loop above: if every target gave the same schema, a wrong choice of target would go
  // unnoticed.
  EXPECT_NE(seen[0], seen[3]);
}

TEST(ContractBuild, GeminiKeepsAnObjectSchemaNativelyWhateverStrictSays) {
  constexpr Support S = Support::supported;
  for (const Json& strict : {Json(nullptr), Json(true), Json(false)}) {
    Json request = schema_request(kObjectSchema);
    // A null in the list means that the member is left out, so the three rounds cover strict
    // absent, true and false.
    if (!strict.is_null()) request["response_format"]["json_schema"]["strict"] = strict;
    const OutputContract contract = built(request, caps(S, S, S), WireFormat::google_generate_content);
    ASSERT_TRUE(contract.response);
    EXPECT_FALSE(contract.response->schema_fallback) << strict;
    EXPECT_FALSE(contract.response->strict) << strict;
    EXPECT_EQ(contract.structured_mode, StructuredMode::native) << strict;
    // The target equals the client's schema: no added additionalProperties, no wrapper, and no
    // fallback that would push the mode away from native.
    EXPECT_EQ(shown(contract.response->target_schema), shown(kObjectSchema)) << strict;
    EXPECT_EQ(contract.wire, WireFormat::google_generate_content);
  }
}

// These capabilities alone would choose forced_tool, as the last line shows with a schema the
// normaliser understands. A fallback schema changes that automatic choice to prompt, while a mode
// named in the shim stands even with the vague schema.
TEST(ContractBuild, SchemaFallbackTurnsAutoIntoPrompt) {
  constexpr Support S = Support::supported, U = Support::unsupported;
  // Accepted by the validator, but the normaliser cannot tell what it describes.
  const Json vague = Json{{"description", "anything at all"}};
  const OutputContract automatic = built(schema_request(vague), caps(S, U, S));
  ASSERT_TRUE(automatic.response);
  EXPECT_TRUE(automatic.response->schema_fallback);
  EXPECT_EQ(automatic.structured_mode, StructuredMode::prompt);
  // Validation still follows the client's schema, and one with nothing but a description accepts
  // any value, here 42.
  EXPECT_TRUE(automatic.response->validator.is_valid(Json(42)));

  const Json forced = Json{{"x-shim", Json{{"structured_output", "forced_tool"}}}};
  EXPECT_EQ(built(schema_request(vague, forced), caps(S, U, S)).structured_mode, StructuredMode::forced_tool);
  EXPECT_EQ(built(schema_request(kObjectSchema), caps(S, U, S)).structured_mode, StructuredMode::forced_tool);
}

// Tool declarations are checked and their schemas compiled when the contract needs them, that is
// under emulation or reasoning capture. The same duplicate names that are refused under the prompt
// shim go through with native tool calling.
TEST(ContractBuild, EmulatedToolsAreCheckedAndCompiled) {
  const Json prompt = Json{{"x-shim", Json{{"tool_calling", "prompt"}}}};
  const auto with_tools = [&](Json tools, Json extra) {
    extra["tools"] = std::move(tools);
    return chat_request(std::move(extra));
  };
  const Json twice = Json::array({function_tool("get"), function_tool("get")});
  EXPECT_EQ(refusal(with_tools(twice, prompt)), "tool names must be unique");
  EXPECT_EQ(refusal(with_tools(twice, Json::object())), "built");  // native tools are not looked at
  // A tools member that is present but null is refused like any other value that is not an array;
  // it does not count as an absent one.
  EXPECT_EQ(refusal(with_tools(nullptr, prompt)), "tools must be an array");
  EXPECT_EQ(refusal(with_tools(Json::object(), prompt)), "tools must be an array");
  EXPECT_EQ(refusal(with_tools(Json::array({Json{{"type", "function"}, {"function", Json{{"name", ""}}}}}), prompt)),
            "tool name is required");
  // An entry without a name and an entry that is not an object, such as the string "get", end in
  // the same refusal as an empty name.
  EXPECT_EQ(refusal(with_tools(Json::array({Json{{"description", "nameless"}}}), prompt)), "tool name is required");
  EXPECT_EQ(refusal(with_tools(Json::array({"get"}), prompt)), "tool name is required");
  EXPECT_EQ(refusal(with_tools(Json::array({function_tool("get", Json{{"type", 5}})}), prompt)),
            "invalid or unresolved JSON schema");

  // Four declaration shapes must all be read: the function wrapper, a flat tool with inputSchema,
  // a flat tool with no schema, and one with both parameters and inputSchema. The variable both
  // holds the tool named bare, and shadowed holds the one named both.
  const Json mcp = Json::parse(R"({"name":"mcp","inputSchema":{"type":"object","required":["q"]}})");
  const Json both = Json::parse(R"({"name":"bare"})");
  const Json shadowed =
      Json::parse(R"({"name":"both","parameters":{"type":"string"},"inputSchema":{"type":"object","required":["z"]}})");
  const Json declared = Json::array({function_tool("get", kObjectSchema), mcp, both, shadowed});
  const OutputContract contract = built(with_tools(declared, prompt));
  ASSERT_EQ(contract.tools.size(), 4u);
  EXPECT_TRUE(contract.tools_emulated);
  EXPECT_TRUE(contract_is_active(contract));
  EXPECT_EQ(shown(contract.tools.at("get").schema), shown(kObjectSchema));
  EXPECT_EQ(shown(contract.tools.at("mcp").schema), R"({"required":["q"],"type":"object"})");
  // A tool without a schema gets {"type":"object"}, so its arguments must still be an object.
  EXPECT_EQ(shown(contract.tools.at("bare").schema), R"({"type":"object"})");
  // When both members are given, parameters wins and inputSchema is ignored.
  EXPECT_EQ(shown(contract.tools.at("both").schema), R"({"type":"string"})");
  EXPECT_FALSE(contract.tools.at("get").validator.is_valid(Json::parse(R"({"a":1})")));
  EXPECT_TRUE(contract.tools.at("get").validator.is_valid(Json::parse(R"({"a":"x"})")));
  EXPECT_FALSE(contract.tools.at("mcp").validator.is_valid(Json::object()));

  // Reasoning capture collects the tools too; plain native tool calling leaves them alone.
  const Json capture = Json{{"x-shim", Json{{"reasoning_capture", "forced_tool"}}}};
  EXPECT_EQ(built(with_tools(declared, capture)).tools.size(), 4u);
  EXPECT_TRUE(built(with_tools(declared, Json::object())).tools.empty());
}

// The base name is think when reasoning is captured and final_output otherwise, with underscores
// added until no declared tool has that name. With think and think_ both declared, the result is
// think__. A tool named think is no clash without capture, as the base is then final_output.
TEST(ContractBuild, ForcedToolName) {
  const Json capture = Json{{"x-shim", Json{{"reasoning_capture", "forced_tool"}}}};
  const auto named = [](Json extra, std::vector<Json> tools) {
    // An empty list leaves the tools member out, so the first two checks run on requests that
    // declare no tools.
    if (!tools.empty()) extra["tools"] = Json(std::move(tools));
    return built(chat_request(std::move(extra))).forced_tool_name;
  };
  EXPECT_EQ(named(Json::object(), {}), "final_output");
  EXPECT_EQ(named(capture, {}), "think");
  EXPECT_EQ(named(capture, {function_tool("think")}), "think_");
  EXPECT_EQ(named(capture, {function_tool("think"), Json{{"name", "think_"}}}), "think__");
  EXPECT_EQ(named(Json::object(), {function_tool("think")}), "final_output");
  // No shim is set here, so the tools stay native, yet their names still count as taken.
  EXPECT_EQ(named(Json::object(), {function_tool("final_output"), function_tool("final_output_")}),
            "final_output__");
}

TEST(ContractBuild, NullTreeMarksOptionalPropertiesThatRejectNull) {
  // A property is marked when it may be left out and its own schema rejects null, since a null
  // there can then be read as absence. Here a and d qualify; b accepts null, c is required, and f
  // refers to $defs at the root, which cannot be resolved once the property's schema stands alone.
  const Json schema = Json::parse(
      R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":["string","null"]},"c":{"type":"integer"},)"
      R"("d":{"type":"array","items":{"type":"object","properties":{"e":{"type":"number"}}}},)"
      R"("f":{"$ref":"#/$defs/g"}},"required":["c"],"$defs":{"g":{"type":"string"}}})");
  schema::RequestSchemaBudget budget;
  auto tree = build_optional_null_tree(schema, budget);
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->kind, OptionalNullTree::Kind::Object);
  ASSERT_EQ(tree->members.size(), 5u);
  // member() gives a null pointer for an unknown name, as checked below for zz, so this helper may
  // be used just for names the schema has.
  const auto drop = [&](std::string_view name) { return tree->member(name)->drop_null; };
  EXPECT_TRUE(drop("a"));
  EXPECT_FALSE(drop("b"));
  EXPECT_FALSE(drop("c"));  // required
  EXPECT_TRUE(drop("d"));
  EXPECT_FALSE(drop("f"));  // does not compile on its own
  EXPECT_EQ(tree->member("zz"), nullptr);
  const OptionalNullTree& items = tree->member("d")->tree;
  ASSERT_EQ(items.kind, OptionalNullTree::Kind::Array);
  ASSERT_EQ(items.item.size(), 1u);
  ASSERT_EQ(items.item[0].kind, OptionalNullTree::Kind::Object);
  EXPECT_TRUE(items.item[0].member("e")->drop_null);
  EXPECT_EQ(tree->member("a")->tree.kind, OptionalNullTree::Kind::Leaf);
  // One validator is charged for each optional property tried, nested ones included: a, b, d, e
  // inside d's items, and f even though it fails to compile.
  EXPECT_EQ(budget.validators, 5u);  // every property but the required c

  schema::RequestSchemaBudget spent;
  // With no validators left the tree is refused with an error, not returned half built.
  spent.validators = spent.max_validators;
  EXPECT_EQ(build_optional_null_tree(schema, spent).error().text, "request schema budget exceeded");

  // The contract's tree comes from the neutrally normalised schema.
  const Json example = Json::parse(
      R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":["string","null"]}},"required":[]})");
  const OutputContract contract = built(schema_request(example));
  ASSERT_TRUE(contract.response);
  ASSERT_EQ(contract.response->null_tree.kind, OptionalNullTree::Kind::Object);
  EXPECT_TRUE(contract.response->null_tree.member("a")->drop_null);
  EXPECT_FALSE(contract.response->null_tree.member("b")->drop_null);
}

// Counts sit on both sides of each limit. Emulated tools run out at 129, far below the 342 that
// native ones need, so what stops them is the charge for emulation and not the triple count of the
// request's schemas, which would be just 387.
TEST(ContractBuild, SchemasAreChargedToTheContractsBudget) {
  const auto tools = [](std::size_t count) {
    Json list = Json::array();
    // Names must differ, because under emulation a repeated name would be refused for that reason
    // and the budget would not be what is tested.
    for (std::size_t i = 0; i < count; ++i) list.push_back(function_tool("t" + std::to_string(i), kObjectSchema));
    return list;
  };
  const Json prompt = Json{{"x-shim", Json{{"tool_calling", "prompt"}}}};
  EXPECT_EQ(refusal(chat_request(Json{{"tools", tools(128)}, {"x-shim", prompt["x-shim"]}})), "built");
  EXPECT_EQ(refusal(chat_request(Json{{"tools", tools(129)}, {"x-shim", prompt["x-shim"]}})),
            "request schema budget exceeded");
  // The request's own schemas count three times even when nothing is emulated: 341 fit in 1024, 342 do not.
  EXPECT_EQ(refusal(chat_request(Json{{"tools", tools(341)}})), "built");
  EXPECT_EQ(refusal(chat_request(Json{{"tools", tools(342)}})), "request schema budget exceeded");
}

// A default validator accepts every value, so a record built by hand without a schema does not
// reject answers by accident.
TEST(ContractBuild, HandMadeRecordsAcceptEveryValueUntilGivenAValidator) {
  const ResponseContract response;
  const ToolContract tool;
  for (const Json& value : {Json(nullptr), Json(1), Json::parse(R"({"a":[true]})")}) {
    EXPECT_TRUE(response.validator.is_valid(value));
    EXPECT_TRUE(tool.validator.is_valid(value));
  }
}

TEST(ContractBuild, SchemaCacheSwitchesChangeNothingVisible) {
  const Json request = schema_request(Json::parse(R"({"type":"array","items":{"type":"string"}})"));
  const OutputContract cached = built(request);
  // The switch is set after the first contract is built, so the two builds run on either side of
  // it. The array schema makes the comparison worth having, as its target is wrapped and differs
  // from what the client sent.
  test_support::ScopedEnv off(schema::kNoSchemaCacheEnv, "1");
  const OutputContract uncached = built(request);
  EXPECT_EQ(shown(uncached.response->target_schema), shown(cached.response->target_schema));
  EXPECT_EQ(uncached.response->wrapped, cached.response->wrapped);
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::reasoning
