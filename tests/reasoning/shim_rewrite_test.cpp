/*
 * Checks how a chat request is rewritten before it goes upstream, when structured output, tool
 * calls or reasoning must be asked for through a prompt or a forced tool. A typical test builds a
 * JSON request, lets its x-shim member and a set of model capabilities decide the contract, and
 * compares the rewritten request with the expected one. Successful rewrites and refusals each have
 * a helper that reports the unexpected outcome. Prompt texts are spelled out word for word, so a
 * change of wording in the rewriting code has to be repeated here.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "reasoning/output_contract.hpp"
#include "reasoning/shim_rewrite.hpp"
#include "streaming/toolcall/history_validation.hpp"

namespace corvane::reasoning {
namespace CORVANE_UNITY_ID {

using Json = nlohmann::json;
using catalog::ModelCapabilities;
using catalog::Support;
using gateway::GatewayError;

constexpr Support kYes = Support::supported;
constexpr Support kNo = Support::unsupported;

// All four parameters share one type, so swapped arguments would still compile. Keep the order
// tools, structured output, forced tool choice, reasoning when reading or adding calls.
ModelCapabilities capabilities(Support tools, Support structured, Support forced, Support reasoning = Support::unknown) {
  ModelCapabilities c;
  c.tools = tools;
  c.structured_output = structured;
  c.forced_tool_choice = forced;
  c.reasoning = reasoning;
  return c;
}

// The wire is fixed to the chat format; the Gemini test builds its contracts itself because there
// the wire matters. When no contract can be built, the error text is reported and a default
// contract lets the test run on.
OutputContract contract_for(const Json& request, const ModelCapabilities& caps) {
  auto contract = contract_from_capabilities(model::WireFormat::openai_chat, request, caps);
  EXPECT_TRUE(contract) << (contract ? "" : contract.error().text);
  return contract ? std::move(*contract) : OutputContract{};
}

// Every rewrite is checked against the taking form too: same bytes, and an active contract keeps its request for
// a repair.
Json rewritten(const OutputContract& contract) {
  auto request = rewrite_request_for_shim(contract);
  EXPECT_TRUE(request) << (request ? "" : request.error().text);
  // The taking form gets a copy, since it may move the request out of the contract it is given,
  // and the original is still needed for the comparison below.
  OutputContract owned = contract;
  auto taken = take_request_for_shim(owned);
  EXPECT_EQ(taken.has_value(), request.has_value());
  if (request && taken) {
    // Comparing the dumped text is stricter than comparing the values: nlohmann::json treats 1 and
    // 1.0 as equal, but they are written differently.
    EXPECT_EQ(taken->dump(), request->dump());
  }
  if (contract_is_active(contract)) {
    EXPECT_EQ(owned.request, contract.request);
  }
  // A failed rewrite returns null, so the caller's own comparisons fail as well instead of
  // stopping the run here.
  return request ? std::move(*request) : Json();
}

// If the rewrite succeeds against expectation, a default error is returned, which then also fails
// the caller's comparison with a specific one.
GatewayError refused(const OutputContract& contract) {
  auto request = rewrite_request_for_shim(contract);
  EXPECT_FALSE(request);
  return request ? GatewayError{} : request.error();
}

const Json kIntegerSchema =
    Json::parse(R"({"type":"object","properties":{"a":{"type":"integer"}},"required":["a"]})");
// The schema's keys stand in sorted order (properties, required, type) and not as written above,
// because nlohmann::json keeps object members sorted by key.
const std::string kStructuredPrompt =
    R"(Return only a JSON value matching this schema, without markdown fences: )"
    R"({"properties":{"a":{"type":"integer"}},"required":["a"],"type":"object"})";
const Json kGetParameters = Json::parse(R"({"type":"object","properties":{"q":{"type":"string"}}})");

// Also works on a bare set of members that a test merges into its request later, as the tool
// prompt table does.
Json with_schema(Json request, const Json& schema) {
  request["response_format"] = Json{{"type", "json_schema"}, {"json_schema", Json{{"name", "r"}, {"schema", schema}}}};
  return request;
}

Json get_tool() {
  return Json{{"type", "function"}, {"function", Json{{"name", "get"}, {"parameters", kGetParameters}}}};
}

// Builds the expected prompt for the get tool alone. keys fills the slot after the two fixed
// members, and tail is whatever follows the sentence about fences. The description is null because
// get declares none, and the selection reads "auto" because the request names no tool_choice.
std::string tool_prompt_text(std::string_view keys, std::string_view tail = "") {
  std::string text = "Return one JSON object with content (the final answer), tool_calls (an array of objects with name "
                     "and arguments), and ";
  text += keys;
  text += R"(. Tools available: [{"description":null,"name":"get","parameters":)"
          R"({"properties":{"q":{"type":"string"}},"type":"object"}}]. Tool selection: "auto". Do not execute tools. )"
          R"(Use an empty tool_calls array when answering. Do not include markdown fences.)";
  text += tail;
  return text;
}

// A request under prompted tool calling, with the given messages.
Json prompted_tools_request(Json messages) {
  return Json{{"model", "m"},
              {"messages", std::move(messages)},
              {"tools", Json::array({get_tool()})},
              {"x-shim", Json{{"tool_calling", "prompt"}}}};
}

TEST(ShimRewrite, InactiveContractOnlyDropsShimAndUnsupportedReasoning) {
  const Json request = Json::parse(R"({"model":"m","messages":[{"role":"user","content":"hi"}],
      "x-shim":{"tool_calling":"native"},"reasoning_effort":"high","tools":[{"type":"function","function":{"name":"f"}}],
      "x-anthropic":{"tools":[],"thinking":{"type":"enabled"}}})");
  const OutputContract contract = contract_for(request, capabilities(kYes, kYes, kYes, kNo));
  ASSERT_FALSE(contract_is_active(contract));
  // Reasoning is unsupported here, so both its top-level control and the one inside x-anthropic
  // go. The tools member of x-anthropic stays, whereas the native structured contract in the next
  // test has it removed.
  Json expected = request;
  expected.erase("x-shim");
  expected.erase("reasoning_effort");
  expected["x-anthropic"].erase("thinking");
  EXPECT_EQ(rewritten(contract), expected);

  // With reasoning supported nothing but x-shim goes.
  const OutputContract reasoning_ok = contract_for(request, capabilities(kYes, kYes, kYes, kYes));
  Json kept = request;
  kept.erase("x-shim");
  EXPECT_EQ(rewritten(reasoning_ok), kept);
}

TEST(ShimRewrite, NativeStructuredKeepsResponseFormatAndStripsExtensionShapes) {
  // The number 1 is no real shape for these members, so the test shows that they are removed by
  // name, whatever they hold. Only metadata is expected to survive in x-anthropic.
  Json request = with_schema(Json::parse(R"({"model":"m","messages":[{"role":"user","content":"hi"}],
      "x-anthropic":{"tools":1,"tool_choice":1,"toolConfig":1,"response_format":1,"responseSchema":1,
        "responseMimeType":1,"output_config":1,"output_format":1,"text":1,"messages":1,"input":1,"contents":1,
        "system":1,"systemInstruction":1,"instructions":1,"metadata":{"k":"v"}},
      "x-gemini":{"generationConfig":{"responseSchema":{},"responseMimeType":"application/json","temperature":0.5}},
      "x-cache":{"tools":1,"segments":[]},"x-plain":"text"})"),
                             kIntegerSchema);
  const OutputContract contract = contract_for(request, capabilities(kYes, kYes, kYes));
  ASSERT_EQ(contract.structured_mode, StructuredMode::native);
  const Json out = rewritten(contract);
  EXPECT_EQ(out["response_format"], request["response_format"]);
  EXPECT_EQ(out["x-anthropic"], Json::parse(R"({"metadata":{"k":"v"}})"));
  // The cleaning reaches into generationConfig: the two response members go, while temperature
  // stays.
  EXPECT_EQ(out["x-gemini"], Json::parse(R"({"generationConfig":{"temperature":0.5}})"));
  // x-cache keeps its tools member although the same name is stripped from x-anthropic, and
  // x-plain shows that a value that is no object passes through.
  EXPECT_EQ(out["x-cache"], request["x-cache"]);
  EXPECT_EQ(out["x-plain"], "text");
  EXPECT_EQ(out["messages"], request["messages"]);
}

TEST(ShimRewrite, StructuredPromptJoinsTheFirstSystemOrDeveloperMessage) {
  const Json prompt_block = Json{{"type", "text"}, {"text", kStructuredPrompt}};
  struct Case {
    const char* messages;
    Json first_after;
  };
  // In the first row the system message comes second, so the prompt joins it there and message 0
  // stays as it was. Text content is extended after a blank line, which is written even when the
  // content is empty; a list of blocks gets a new text block instead.
  const std::vector<Case> cases = {
      {R"([{"role":"user","content":"hi"},{"role":"system","content":"S"},{"role":"system","content":"T"}])",
       Json{{"role", "user"}, {"content", "hi"}}},
      {R"([{"role":"system","content":"S"},{"role":"system","content":"T"}])",
       Json{{"role", "system"}, {"content", "S\n\n" + kStructuredPrompt}}},
      {R"([{"role":"developer","content":""}])", Json{{"role", "developer"}, {"content", "\n\n" + kStructuredPrompt}}},
      {R"([{"role":"system","content":[{"type":"text","text":"S"}]}])",
       Json{{"role", "system"}, {"content", Json::array({Json{{"type", "text"}, {"text", "S"}}, prompt_block})}}},
  };
  for (const auto& c : cases) {
    Json request = with_schema(Json{{"model", "m"}, {"messages", Json::parse(c.messages)}}, kIntegerSchema);
    request["x-shim"] = Json{{"structured_output", "prompt"}};
    const Json out = rewritten(contract_for(request, capabilities(kYes, kYes, kYes)));
    EXPECT_EQ(out["messages"][0], c.first_after) << c.messages;
    // An equal count shows that no extra system message was inserted when one was there to extend.
    EXPECT_EQ(out["messages"].size(), request["messages"].size()) << c.messages;
    EXPECT_FALSE(out.contains("response_format"));
    EXPECT_FALSE(out.contains("x-shim"));
  }
}

TEST(ShimRewrite, StructuredPromptRefusesOddSystemContentAndMissingMessages) {
  // System content has to be a string or an array of blocks. A number, a null and a single block
  // outside an array are refused instead of being overwritten with the prompt.
  for (const char* content : {"5", "null", R"({"text":"S"})"}) {
    Json request = with_schema(Json{{"model", "m"}}, kIntegerSchema);
    request["messages"] = Json::array({Json{{"role", "system"}, {"content", Json::parse(content)}}});
    request["x-shim"] = Json{{"structured_output", "prompt"}};
    EXPECT_EQ(refused(contract_for(request, {})), GatewayError::provider_error(400, "system content must be text or blocks"))
        << content;
  }
  Json no_messages = with_schema(Json{{"model", "m"}, {"x-shim", Json{{"structured_output", "prompt"}}}}, kIntegerSchema);
  // The contract itself builds without messages; it is the rewrite that notices the missing array.
  EXPECT_EQ(refused(contract_for(no_messages, {})), GatewayError::provider_error(400, "messages must be an array"));
}

TEST(ShimRewrite, InsertedSystemMessageShiftsCacheSegments) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  Json request = with_schema(Json{{"model", "m"}, {"messages", Json::parse(R"([{"role":"user","content":"hi"}])")}},
                             kIntegerSchema);
  request["x-shim"] = Json{{"structured_output", "prompt"}};
  // The new system message goes in front, so a boundary of 2 has to become 3 to cover the same
  // messages. The other entries cannot be shifted and stay as they are: the largest value would
  // wrap around to 0, -1 and 1.5 are no unsigned integers, and the last has no boundary.
  request["x-cache"] = Json{{"segments", Json::array({Json{{"upto_message", 2}}, Json{{"upto_message", kMax}},
                                                      Json{{"upto_message", -1}}, Json{{"upto_message", 1.5}},
                                                      Json{{"ttl", "5m"}}})}};
  const OutputContract contract = contract_for(request, {});
  const Json out = rewritten(contract);
  // With no system message to join, the prompt stands alone, without the blank line that separates
  // it from earlier text.
  EXPECT_EQ(out["messages"][0], Json({{"role", "system"}, {"content", kStructuredPrompt}}));
  EXPECT_EQ(out["messages"][1], request["messages"][0]);
  const Json& segments = out["x-cache"]["segments"];
  EXPECT_EQ(segments[0]["upto_message"], 3);
  EXPECT_EQ(segments[1]["upto_message"], kMax);
  EXPECT_EQ(segments[2]["upto_message"], -1);
  EXPECT_EQ(segments[3]["upto_message"], 1.5);
  EXPECT_EQ(segments[4], Json({{"ttl", "5m"}}));
  // The contract's own request is never touched.
  EXPECT_EQ(contract.request["x-cache"], request["x-cache"]);
  EXPECT_EQ(contract.request["messages"].size(), 1u);
}

TEST(ShimRewrite, ToolPromptTexts) {
  struct Case {
    const char* name;
    Json extra;         // members merged into the request
    bool capture;
    std::string text;  // the expected system text
  };
  // A parallel_tool_calls of true gives the same text as leaving it out; only false adds the
  // closing sentence about one call. A schema also moves into the text, ahead of that sentence.
  const std::vector<Case> cases = {
      {"plain", Json::object(), false, tool_prompt_text("no other keys")},
      {"capture", Json::object(), true,
       tool_prompt_text("reasoning (a brief explanation of the answer; do not provide private deliberation)")},
      {"schema and single call",
       with_schema(Json{{"parallel_tool_calls", false}}, kIntegerSchema),
       false,
       tool_prompt_text("no other keys",
                        R"( When answering, content must be a JSON value satisfying this schema: )"
                        R"({"properties":{"a":{"type":"integer"}},"required":["a"],"type":"object"}.)"
                        R"( Return at most one tool call.)")},
      {"parallel allowed", Json{{"parallel_tool_calls", true}}, false, tool_prompt_text("no other keys")},
  };
  for (const auto& c : cases) {
    Json request = prompted_tools_request(Json::parse(R"([{"role":"user","content":"hi"}])"));
    for (const auto& [name, value] : c.extra.items()) request[name] = value;
    // Added beside tool_calling and not in its place, so both requests of x-shim apply to this
    // row.
    if (c.capture) request["x-shim"]["reasoning_capture"] = "forced_tool";
    // Without forced tool choice the captured reasoning is asked for in the prompt too.
    const OutputContract contract = contract_for(request, capabilities(kYes, kYes, kNo));
    ASSERT_FALSE(contract.think_tool) << c.name;
    const Json out = rewritten(contract);
    // One inserted system message and the user's own.
    ASSERT_EQ(out["messages"].size(), 2u) << c.name;
    EXPECT_EQ(out["messages"][0], Json({{"role", "system"}, {"content", c.text}})) << c.name;
    // The prompt now says what these members asked for, so none of them may go upstream as well.
    for (const char* gone : {"tools", "tool_choice", "parallel_tool_calls", "response_format"}) {
      EXPECT_FALSE(out.contains(gone)) << c.name << " " << gone;
    }
  }
}

TEST(ShimRewrite, ToolListingAndSelectionComeFromTheDeclaredTools) {
  Json request = prompted_tools_request(Json::parse(R"([{"role":"user","content":"hi"}])"));
  // The three tools are declared out of order and in different shapes: with and without a function
  // member, with parameters under inputSchema or absent, and with a description that is text, an
  // object or in the wrong place.
  request["tools"] = Json::parse(R"([{"type":"function","function":{"name":"zed","description":"last"}},
      {"name":"alpha","description":{"rich":true},"inputSchema":{"type":"object","required":["x"]}},
      {"type":"function","function":{"name":"mid"},"description":"ignored: the function has its own"}])");
  request["tool_choice"] = Json::parse(R"({"type":"function","function":{"name":"zed"}})");
  const OutputContract contract = contract_for(request, {});
  // The listing is sorted by name. Missing parameters become {"type":"object"}, an object
  // description is kept as it is, and mid gets null because a description beside its function does
  // not count.
  EXPECT_EQ(tool_listing(contract), Json::parse(R"([
      {"name":"alpha","parameters":{"type":"object","required":["x"]},"description":{"rich":true}},
      {"name":"mid","parameters":{"type":"object"},"description":null},
      {"name":"zed","parameters":{"type":"object"},"description":"last"}])"));
  const std::string text = rewritten(contract)["messages"][0]["content"].get<std::string>();
  // A named choice is copied into the text as compact JSON with sorted keys, so function comes
  // before type although the request had them the other way round.
  EXPECT_NE(text.find(R"(Tool selection: {"function":{"name":"zed"},"type":"function"}. )"), std::string::npos) << text;
}

TEST(ShimRewrite, ToolHistoryBecomesPlainMessages) {
  const Json messages = Json::parse(R"([
      {"role":"user","content":"hi","name":"u"},
      {"role":"assistant","content":null,"reasoning":[],"tool_calls":[
        {"id":"c1","type":"function","function":{"name":"get","arguments":"{\"q\":\"x\"}"}}]},
      {"role":"tool","tool_call_id":"c1","content":"42","name":"get"},
      {"role":"assistant","content":"done","tool_calls":[]},
      {"role":"assistant","content":"plain"}])");
  const OutputContract contract = contract_for(prompted_tools_request(messages), {});
  const Json out = rewritten(contract)["messages"];
  // Five messages become six because the tool prompt is inserted in front, so out[i + 1]
  // corresponds to messages[i].
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[1], messages[0]);
  // The call is retold in the same envelope the prompt asks for: the arguments string is parsed
  // into an object, the id is kept for matching with the result, and the reasoning member is
  // dropped.
  EXPECT_EQ(out[2], Json::parse(R"({"role":"assistant","content":)"
                                R"("{\"content\":null,\"tool_calls\":[{\"arguments\":{\"q\":\"x\"},\"id\":\"c1\",\"name\":\"get\"}]}"})"));
  // A tool result turns into a user message, since no native call is left for it to answer. The id
  // inside the text ties it to the call, and the tool's name is dropped.
  EXPECT_EQ(out[3], Json::parse(R"({"content":"{\"result\":\"42\",\"tool_call_id\":\"c1\"}","role":"user"})"));
  // The presence of tool_calls decides the form, not whether it holds anything: an empty list
  // still gives the envelope, while the last message has no such member and stays as it was.
  EXPECT_EQ(out[4], Json::parse(R"({"role":"assistant","content":"{\"content\":\"done\",\"tool_calls\":[]}"})"));
  EXPECT_EQ(out[5], messages[4]);
}

TEST(ShimRewrite, ToolHistoryIsCheckedFirst) {
  const Json orphan = Json::parse(R"([{"role":"user","content":"hi"},{"role":"tool","tool_call_id":"c1","content":"42"}])");
  // The expected error is taken from the validator itself, so the test shows that its error is
  // passed on unchanged and does not depend on the wording.
  const auto expected = streaming::toolcall::validate_chat_tool_history(orphan.get_ref<const Json::array_t&>());
  ASSERT_FALSE(expected);
  EXPECT_EQ(refused(contract_for(prompted_tools_request(orphan), {})), expected.error());

  Json no_messages = prompted_tools_request(Json::array());
  // The helper always writes a messages member, so it has to be erased to get a request without
  // one.
  no_messages.erase("messages");
  EXPECT_EQ(refused(contract_for(no_messages, {})), GatewayError::provider_error(400, "messages must be an array"));
}

TEST(ShimRewrite, ToolCallsForPrompt) {
  struct Case {
    const char* call;
    const char* prompt_form;
  };
  // Argument text that does not parse becomes null, while missing arguments or ones that are not a
  // string become {}. Parsed JSON of another type, such as [1,2], is kept. An id passes through
  // whatever its type, and even a call that is no object gives an entry, so the count stays the
  // same.
  const std::vector<Case> cases = {
      {R"({"id":"c1","function":{"name":"get","arguments":"{"}})", R"({"arguments":null,"id":"c1","name":"get"})"},
      {R"({"id":"c1","function":{"name":"get","arguments":" [1, 2] "}})", R"({"arguments":[1,2],"id":"c1","name":"get"})"},
      {R"({"id":"c1","function":{"name":"get"}})", R"({"arguments":{},"id":"c1","name":"get"})"},
      {R"({"function":{"name":"get","arguments":{"q":1}}})", R"({"arguments":{},"id":null,"name":"get"})"},
      {R"({"id":7})", R"({"arguments":{},"id":7,"name":null})"},
      {R"("not a call")", R"({"arguments":{},"id":null,"name":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tool_calls_for_prompt(Json::array({Json::parse(c.call)})), Json::array({Json::parse(c.prompt_form)}))
        << c.call;
  }
  // Calls that are not an array give an empty list, not an error.
  EXPECT_EQ(tool_calls_for_prompt(Json::object()), Json::array());
  // Over the request budget's depth: unreadable, so null rather than a value built without limits.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const Json deep_call = Json{{"id", "c"}, {"function", Json{{"name", "get"}, {"arguments", deep}}}};
  EXPECT_TRUE(tool_calls_for_prompt(Json::array({deep_call}))[0]["arguments"].is_null());
}

TEST(ShimRewrite, ForcedAnswerToolReplacesDeclaredToolsAndReasoningControls) {
  // Reasoning controls are planted in four places: at the top level, inside output_config and in
  // both provider extensions. Those in output_config and the extensions have a harmless neighbour
  // that must survive.
  Json request = with_schema(Json::parse(R"({"model":"m","messages":[{"role":"system","content":"S"}],
      "tools":[{"type":"function","function":{"name":"get"}}],"tool_choice":"auto","parallel_tool_calls":true,
      "reasoning_effort":"high","thinking":{"type":"enabled"},"output_config":{"effort":"high","keep":1},
      "x-anthropic":{"thinking":{"type":"enabled"},"metadata":1},
      "x-gemini":{"generationConfig":{"thinkingConfig":{},"temperature":1}}})"),
                             kIntegerSchema);
  // Without an x-shim member the capabilities decide: structured output is unsupported and forced
  // tool choice is supported, so the answer tool is used.
  const OutputContract contract = contract_for(request, capabilities(kYes, kNo, kYes, kYes));
  ASSERT_EQ(contract.structured_mode, StructuredMode::forced_tool);
  ASSERT_TRUE(contract.response);
  const Json out = rewritten(contract);
  // The declared get tool is gone and the answer tool is the only one left. Its parameters are the
  // contract's target_schema, not necessarily the schema the client sent.
  const Json expected_tools = Json::array({Json{
      {"type", "function"},
      {"function", Json{{"name", "final_output"},
                        {"description", "Return the completed answer in the specified format."},
                        {"parameters", contract.response->target_schema}}}}});
  EXPECT_EQ(out["tools"], expected_tools);
  EXPECT_EQ(out["tool_choice"], Json::parse(R"({"function":{"name":"final_output"},"type":"function"})"));
  // The request asked for true; a forced answer tool overrides it.
  EXPECT_EQ(out["parallel_tool_calls"], false);
  EXPECT_EQ(out["messages"], request["messages"]);  // no instruction
  // The model supports reasoning in this test, so the controls go because of the forced tool and
  // not for lack of support, unlike in the inactive contract above.
  for (const char* gone : {"reasoning_effort", "thinking", "response_format"}) EXPECT_FALSE(out.contains(gone)) << gone;
  EXPECT_EQ(out["output_config"], Json({{"keep", 1}}));
  EXPECT_EQ(out["x-anthropic"], Json({{"metadata", 1}}));
  EXPECT_EQ(out["x-gemini"], Json::parse(R"({"generationConfig":{"temperature":1}})"));
}

// Gemini refuses `parallel_tool_calls`; its builder forces the named function instead.
TEST(ShimRewrite, ForcedToolsWriteNoParallelToolCallsForGemini) {
  const Json think = Json::parse(R"({"model":"m","messages":[{"role":"user","content":"hi"}],
      "x-shim":{"reasoning_capture":"forced_tool"}})");
  const Json forced = with_schema(Json::parse(R"({"model":"m","messages":[{"role":"user","content":"hi"}],
      "x-shim":{"structured_output":"forced_tool"}})"), kIntegerSchema);
  for (const Json& request : {think, forced}) {
    for (const model::WireFormat wire : {model::WireFormat::google_generate_content, model::WireFormat::openai_chat}) {
      // Called directly because contract_for fixes the wire to the chat format.
      auto contract = contract_from_capabilities(wire, request, capabilities(kYes, kNo, kYes));
      ASSERT_TRUE(contract);
      const Json out = rewritten(*contract);
      ASSERT_TRUE(out["tool_choice"].is_object()) << out;
      // Both directions are checked at once: the member has to be absent for Gemini and present
      // for the chat format.
      EXPECT_EQ(out.contains("parallel_tool_calls"), wire != model::WireFormat::google_generate_content) << out;
    }
  }
}

TEST(ShimRewrite, ThinkToolCarriesTheToolPromptInItsDescription) {
  Json request = prompted_tools_request(Json::parse(R"([{"role":"system","content":"S"},{"role":"user","content":"hi"}])"));
  request["x-shim"] = Json{{"reasoning_capture", "forced_tool"}};  // tools native; capture still prompts them
  // Forced tool choice is supported here, so the prompt goes into the tool. The prompt text table
  // above sets it to kNo, and there the same text ends up in a system message.
  const OutputContract contract = contract_for(request, capabilities(kYes, kYes, kYes));
  ASSERT_TRUE(contract.think_tool);
  const Json out = rewritten(contract);
  const std::string prompt =
      tool_prompt_text("reasoning (a brief explanation of the answer; do not provide private deliberation)");
  // The whole prompt is the description of the single text member, so the model returns its
  // envelope as a string inside the arguments.
  const Json parameters = Json{{"additionalProperties", false},
                               {"properties", Json{{"text", Json{{"description", prompt}, {"type", "string"}}}}},
                               {"required", Json::array({"text"})},
                               {"type", "object"}};
  // get is no longer declared as a tool; it appears only in the listing within the prompt.
  ASSERT_EQ(out["tools"].size(), 1u);
  EXPECT_EQ(out["tools"][0]["function"]["name"], "think");
  EXPECT_EQ(out["tools"][0]["function"]["parameters"], parameters);
  EXPECT_EQ(out["tool_choice"], Json::parse(R"({"function":{"name":"think"},"type":"function"})"));
  EXPECT_EQ(out["messages"], request["messages"]);  // no system instruction
}

TEST(ShimRewrite, RepairAttemptAppendsTheErrors) {
  Json request = with_schema(Json{{"model", "m"}, {"messages", Json::parse(R"([{"role":"user","content":"hi"}])")}},
                             kIntegerSchema);
  request["x-shim"] = Json{{"structured_output", "prompt"}};
  const OutputContract contract = contract_for(request, {});
  auto repair = shim_request_for_attempt(contract, {"a", "b"});
  ASSERT_TRUE(repair);
  // The rewrite is applied again for the repair: the system prompt is inserted in front, the
  // client's message follows, and the errors come last as a user message, joined with "; ".
  ASSERT_EQ((*repair)["messages"].size(), 3u);
  EXPECT_EQ((*repair)["messages"][0]["role"], "system");
  EXPECT_EQ((*repair)["messages"].back(),
            Json::parse(R"({"content":"The previous attempt did not satisfy the output contract. Generate the )"
                        R"(complete answer again, correcting these validation errors: a; b","role":"user"})"));
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::reasoning
