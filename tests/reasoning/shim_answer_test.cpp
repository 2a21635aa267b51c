// Answers checked against the output contract: structured content, the forced answer tool, prompted tool calls,
// captured reasoning and the choices that are passed over or refused.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/write.hpp"
#include "model/reasoning.hpp"
#include "reasoning/output_contract.hpp"
#include "reasoning/shim_answer.hpp"

namespace corvane::reasoning {
namespace CORVANE_UNITY_ID {

using Json = nlohmann::json;
using Texts = std::vector<std::string>;

// One required integer gives the tests two separate ways to fail: a value of the wrong type at /a,
// and an object that lacks the member.
const Json kIntegerA = Json::parse(R"({"type":"object","properties":{"a":{"type":"integer"}},"required":["a"]})");
const Json kGetParameters =
    Json::parse(R"({"type":"object","properties":{"q":{"type":"string"}},"required":["q"]})");

// Extra members are assigned last, so one named model, messages or x-shim would replace the value
// set before it.
Json request_with(const Json& shim, Json extra = Json::object()) {
  Json request = Json{{"model", "m"}, {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}};
  request["x-shim"] = shim;
  for (auto& [name, value] : extra.items()) request[name] = value;
  return request;
}

Json schema_format(const Json& schema) {
  return Json{{"type", "json_schema"}, {"json_schema", Json{{"name", "r"}, {"schema", schema}}}};
}

Json get_tool() {
  return Json{{"type", "function"}, {"function", Json{{"name", "get"}, {"parameters", kGetParameters}}}};
}

// Capabilities stay at their defaults, so the tests choose a mode through x-shim. A contract that
// cannot be built is recorded as a nonfatal failure and replaced by a default one, so the calling
// test runs on; read the first failure, because later ones may only follow from it.
OutputContract contract_for(const Json& request) {
  auto contract = contract_from_capabilities(model::WireFormat::anthropic_messages, request, catalog::ModelCapabilities{});
  EXPECT_TRUE(contract) << (contract ? "" : contract.error().text);
  return contract ? std::move(*contract) : OutputContract{};
}

OutputContract structured(std::string_view mode, const Json& schema) {
  return contract_for(request_with(Json{{"structured_output", mode}}, Json{{"response_format", schema_format(schema)}}));
}

// The tool list is written after extra arrives, so a case can add tool_choice or
// parallel_tool_calls but cannot replace the tools.
OutputContract prompted_tools(Json extra = Json::object()) {
  extra["tools"] = Json::array({get_tool()});
  return contract_for(request_with(Json{{"tool_calling", "prompt"}}, std::move(extra)));
}

// These values come back in the rewritten answers: provider and wire in the wire_ids of issued
// calls, and all three in the origin of a captured reasoning block. The expectations below repeat
// them as literals, so change both together.
gateway::ReplayScope anthropic_scope() {
  gateway::ReplayScope scope;
  scope.provider = "anthropic";
  scope.model = "claude-x";
  scope.wire = model::WireFormat::anthropic_messages;
  return scope;
}

// The role is added here, which is why comparisons of a whole message below expect it beside the
// members the test passed in.
Json completion_with(Json message, std::string_view finish = "stop") {
  message["role"] = "assistant";
  return Json{{"id", "c1"},
              {"object", "chat.completion"},
              {"choices", Json::array({Json{{"index", 0}, {"message", std::move(message)}, {"finish_reason", finish}}})}};
}

Json text_answer(std::string_view content, std::string_view finish = "stop") {
  return completion_with(Json{{"content", content}}, finish);
}

// Arguments stay a string, as chat completions carry them, so a test can also pass text that does
// not parse, such as a lone brace.
Json call_answer(std::string_view name, std::string_view arguments) {
  Json call = {{"id", "toolu_1"}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
  return completion_with(Json{{"content", nullptr}, {"tool_calls", Json::array({std::move(call)})}}, "tool_calls");
}

// The texts of a rejected answer, or ["accepted"].
Texts verdict(const OutputContract& contract, Json& completion) {
  // A result that holds a value means rejection, so the empty result is the one that maps to
  // "accepted". The completion is rewritten in place through the reference.
  auto errors = apply_output_contract(contract, completion, anthropic_scope());
  return errors ? *errors : Texts{"accepted"};
}

// Works on its own copy, so a temporary can be passed in. The rewritten answer is lost with it;
// tests that inspect the rewrite call verdict.
Texts verdict_of(const OutputContract& contract, Json completion) { return verdict(contract, completion); }

const Texts kAccepted{"accepted"};

TEST(ShimAnswer, PromptedStructuredAnswerIsCheckedAgainstTheClientSchema) {
  const OutputContract contract = structured("prompt", kIntegerA);
  ASSERT_EQ(contract.structured_mode, StructuredMode::prompt);

  // The answer comes in with a space after the colon and the finish reason "tool_calls".
  // Acceptance has to settle both: the content becomes compact JSON and the reason becomes "stop".
  Json good = text_answer(R"({"a": 1})", "tool_calls");
  ASSERT_EQ(verdict(contract, good), kAccepted);
  EXPECT_EQ(good["choices"][0]["message"]["content"], R"({"a":1})");
  EXPECT_EQ(good["choices"][0]["finish_reason"], "stop");

  // Markdown fences are not stripped. The text is parsed as it stands, so valid JSON inside a
  // fence is still refused.
  EXPECT_EQ(verdict_of(contract, text_answer("```json\n{\"a\":1}\n```")), Texts{"answer is not valid JSON"});
  EXPECT_EQ(verdict_of(contract, text_answer(R"({"a":"x"})")), Texts{"/a: failed schema constraint /properties/a/type"});
  // The part before the colon is a JSON pointer to the failing value. For the root that pointer is
  // the empty string, so the text starts with the colon.
  EXPECT_EQ(verdict_of(contract, text_answer("{}")), Texts{": failed schema constraint /required"});
  // Null content counts as no answer at all and gets a different text from content that fails to
  // parse.
  EXPECT_EQ(verdict_of(contract, completion_with(Json{{"content", nullptr}})), Texts{"missing JSON answer"});
}

TEST(ShimAnswer, AtMostEightSchemaErrorsAreReported) {
  // Ten wrong values could give ten errors, of which p0 to p7 come back. The names have one digit
  // each, so sorted key order equals loop order; an added p10 would sort right after p1 and make
  // p6 the eighth entry.
  Json schema = Json{{"type", "object"}, {"properties", Json::object()}};
  Json value = Json::object();
  for (int i = 0; i < 10; ++i) {
    const std::string name = "p" + std::to_string(i);
    schema["properties"][name] = Json{{"type", "integer"}};
    value[name] = "x";
  }
  const OutputContract contract = structured("prompt", schema);
  const Texts texts = verdict_of(contract, text_answer(corvane::json::to_json_string(value)));
  ASSERT_EQ(texts.size(), 8u);
  EXPECT_EQ(texts[0], "/p0: failed schema constraint /properties/p0/type");
  EXPECT_EQ(texts[7], "/p7: failed schema constraint /properties/p7/type");
  // Calling the helper directly gives the same eight texts, so the limit already holds there and
  // not just on the path through apply_output_contract.
  EXPECT_EQ(validation_error_texts(contract.response->validator, value), texts);
}

TEST(ShimAnswer, NativeAnswerIsUnwrappedAndLosesOptionalNulls) {
  // A schema whose root is an array is wrapped for native mode: the model answers
  // {"response":[1,2]} and the client receives [1,2]. An answer without the response member is
  // refused with a text of its own.
  const OutputContract wrapped =
      structured("native", Json::parse(R"({"type":"array","items":{"type":"number"}})"));
  ASSERT_TRUE(wrapped.response && wrapped.response->wrapped);
  Json answer = text_answer(R"({"response":[1,2]})");
  ASSERT_EQ(verdict(wrapped, answer), kAccepted);
  EXPECT_EQ(answer["choices"][0]["message"]["content"], "[1,2]");
  EXPECT_EQ(verdict_of(wrapped, text_answer("{}")), Texts{"missing response value"});

  // b is not required by the client's schema, yet a strict native answer may carry it as null.
  // That null is removed, so {"a":"x","b":null} reaches the client as {"a":"x"}.
  const OutputContract strict = structured(
      "native", Json::parse(R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":"string"}},)"
                            R"("required":["a"],"additionalProperties":false})"));
  ASSERT_TRUE(strict.response && strict.response->strict && !strict.response->wrapped);
  Json nulls = text_answer(R"({"a":"x","b":null})");
  ASSERT_EQ(verdict(strict, nulls), kAccepted);
  EXPECT_EQ(nulls["choices"][0]["message"]["content"], R"({"a":"x"})");

  // Prompted structure keeps the null, and the client's schema refuses it.
  const OutputContract prompted = structured(
      "prompt", Json::parse(R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":"string"}},)"
                            R"("required":["a"],"additionalProperties":false})"));
  EXPECT_EQ(verdict_of(prompted, text_answer(R"({"a":"x","b":null})")),
            Texts{"/b: failed schema constraint /properties/b/type"});
}

TEST(ShimAnswer, ForcedAnswerToolBecomesContent) {
  const OutputContract contract = structured("forced_tool", kIntegerA);
  ASSERT_EQ(contract.structured_mode, StructuredMode::forced_tool);
  // The tool is only a carrier. Its arguments become the content, the call goes away and the
  // finish reason turns from "tool_calls" to "stop", so the client sees an ordinary structured
  // answer.
  Json answer = call_answer("final_output", R"({"a":1})");
  // Even an empty reasoning list has to be gone after the rewrite, hence a member with nothing in
  // it.
  answer["choices"][0]["message"]["reasoning"] = Json::array();
  ASSERT_EQ(verdict(contract, answer), kAccepted);
  const Json& message = answer["choices"][0]["message"];
  EXPECT_EQ(message["content"], R"({"a":1})");
  EXPECT_FALSE(message.contains("tool_calls"));
  EXPECT_FALSE(message.contains("reasoning"));
  EXPECT_EQ(answer["choices"][0]["finish_reason"], "stop");

  // This text would satisfy the schema, but it did not come through the forced tool, so it is
  // refused. A call to another tool is told apart by a different text.
  EXPECT_EQ(verdict_of(contract, text_answer(R"({"a":1})")), Texts{"return exactly one completed answer"});
  EXPECT_EQ(verdict_of(contract, call_answer("other", R"({"a":1})")), Texts{"return the requested answer format"});
  EXPECT_EQ(verdict_of(contract, call_answer("final_output", "{")), Texts{"answer is not valid JSON"});
  EXPECT_EQ(verdict_of(contract, call_answer("final_output", R"({"a":true})")),
            Texts{"/a: failed schema constraint /properties/a/type"});
}

TEST(ShimAnswer, PromptedToolCallIsIssuedWithItsWireIdentity) {
  const OutputContract contract = prompted_tools();
  Json answer = text_answer(R"({"content":null,"tool_calls":[{"name":"get","arguments":{"q":"x"}}]})");
  ASSERT_EQ(verdict(contract, answer), kAccepted);
  const Json& choice = answer["choices"][0];
  EXPECT_EQ(choice["finish_reason"], "tool_calls");
  EXPECT_TRUE(choice["message"]["content"].is_null());
  ASSERT_EQ(choice["message"]["tool_calls"].size(), 1u);
  Json call = choice["message"]["tool_calls"][0];
  // Generated values can only be checked by shape. The id ends in 32 hex digits; the scope is a
  // version 4 UUID, whose third group starts with 4 and whose fourth starts with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(call["id"].get<std::string>(), std::regex("call_cv_[0-9a-f]{32}")));
  const std::string scope = call["wire_ids"][0]["scope"].get<std::string>();
  EXPECT_TRUE(std::regex_match(scope, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // Fixed text replaces both generated values in this copy of the call, so everything else can be
  // compared whole and a stray or missing member fails too.
  call["id"] = "ID";
  call["wire_ids"][0]["scope"] = "SCOPE";
  // The arguments object from the prompted answer is issued as a string of compact JSON. The wire
  // id is null, and the part id is a string that counts from "0".
  EXPECT_EQ(call, Json::parse(R"({"function":{"arguments":"{\"q\":\"x\"}","name":"get"},"id":"ID","type":"function",)"
                              R"("wire_ids":[{"id":null,"part_id":"0","provider":"anthropic","scope":"SCOPE",)"
                              R"("wire":"anthropic-messages"}]})"));

  // Two calls of one choice share the scope and count their parts; another choice gets a scope of its own.
  Json two = text_answer(R"({"content":"see","tool_calls":[{"name":"get","arguments":{"q":"1"}},)"
                         R"({"name":"get","arguments":{"q":"2"}}]})");
  // The second choice is an exact copy, index included, so a scope that differs cannot stem from
  // different content.
  two["choices"].push_back(two["choices"][0]);
  ASSERT_EQ(verdict(contract, two), kAccepted);
  const Json& first = two["choices"][0]["message"]["tool_calls"];
  const Json& second = two["choices"][1]["message"]["tool_calls"];
  EXPECT_EQ(two["choices"][0]["message"]["content"], "see");
  EXPECT_EQ(first[0]["wire_ids"][0]["scope"], first[1]["wire_ids"][0]["scope"]);
  EXPECT_EQ(first[1]["wire_ids"][0]["part_id"], "1");
  EXPECT_NE(first[0]["id"], first[1]["id"]);
  EXPECT_NE(first[0]["wire_ids"][0]["scope"], second[0]["wire_ids"][0]["scope"]);
}

TEST(ShimAnswer, PromptedToolAnswersBreakingTheContract) {
  struct Case {
    // Empty braces leave this null, which prompted_tools turns into an object when it assigns the
    // tools. The doubled braces in other rows build an object with one member.
    Json extra;  // request members
    const char* content;
    Texts want;
  };
  // Each row expects a single text. Content that is neither text nor null is worded in two ways:
  // an object with an empty call list gets the general text, while the number 1 beside a call gets
  // the one for tool calls.
  const std::vector<Case> cases = {
      {{}, R"({"content":null,"tool_calls":[{"name":"put","arguments":{}}]})", {"unknown tool name"}},
      {{}, R"({"content":null,"tool_calls":[{"arguments":{}}]})", {"tool name is required"}},
      {{}, R"({"content":null,"tool_calls":[{"name":"get"}]})", {"tool arguments are required"}},
      {{}, R"({"content":null,"tool_calls":[{"name":"get","arguments":{"q":1}}]})",
       {"/q: failed schema constraint /properties/q/type"}},
      {{{"parallel_tool_calls", false}},
       R"({"content":null,"tool_calls":[{"name":"get","arguments":{"q":"1"}},{"name":"get","arguments":{"q":"2"}}]})",
       {"too many tool calls"}},
      {{{"tool_choice", "required"}}, R"({"content":"hi","tool_calls":[]})", {"tool selection does not match the request"}},
      {{{"tool_choice", "none"}}, R"({"content":null,"tool_calls":[{"name":"get","arguments":{"q":"x"}}]})",
       {"tool selection does not match the request"}},
      {{{"tool_choice", {{"type", "function"}, {"function", {{"name", "get"}}}}}}, R"({"content":"hi","tool_calls":[]})",
       {"tool selection does not match the request"}},
      {{}, R"({"content":"hi","tool_calls":[],"extra":1})", {"unexpected answer field"}},
      {{}, R"({"tool_calls":[]})", {"missing content"}},
      {{}, R"({"content":"hi"})", {"tool_calls must be an array"}},
      {{}, R"(["hi"])", {"expected an answer object"}},
      {{}, R"({"content":{"x":1},"tool_calls":[]})", {"content must be text or null"}},
      {{}, R"({"content":1,"tool_calls":[{"name":"get","arguments":{"q":"x"}}]})",
       {"tool-call content must be text or null"}},
  };
  for (const auto& c : cases) {
    // The contract is built anew for each row, because tool_choice and parallel_tool_calls are
    // read from the request and not from the answer.
    EXPECT_EQ(verdict_of(prompted_tools(c.extra), text_answer(c.content)), c.want) << c.content;
  }

  Json many = Json{{"content", nullptr}, {"tool_calls", Json::array()}};
  // The 129 calls are valid one by one and parallel calls are not forbidden here, so their number
  // is the only ground for refusal.
  for (int i = 0; i < 129; ++i) many["tool_calls"].push_back(Json{{"name", "get"}, {"arguments", {{"q", "x"}}}});
  EXPECT_EQ(verdict_of(prompted_tools(), text_answer(corvane::json::to_json_string(many))), Texts{"too many tool calls"});

  // A plain answer under "auto" keeps its text and finishes "stop".
  Json plain = text_answer(R"({"content":"hi","tool_calls":[]})", "tool_calls");
  ASSERT_EQ(verdict(prompted_tools(), plain), kAccepted);
  EXPECT_EQ(plain["choices"][0]["message"]["content"], "hi");
  EXPECT_EQ(plain["choices"][0]["finish_reason"], "stop");
  // The empty list belongs to the envelope asked for in the prompt and must not reach the client's
  // message.
  EXPECT_FALSE(plain["choices"][0]["message"].contains("tool_calls"));
}

TEST(ShimAnswer, CapturedReasoningBecomesATextBlockOfTheScope) {
  const OutputContract contract = contract_for(request_with(Json{{"reasoning_capture", "forced_tool"}}));
  ASSERT_TRUE(contract.think_tool);
  ASSERT_EQ(contract.forced_tool_name, "think");
  // The inner answer is encoded twice: as a string in the tool's text member, and again when the
  // arguments object is written out as a string.
  const auto think = [](std::string_view inner) {
    return call_answer("think", corvane::json::to_json_string(Json{{"text", inner}}));
  };
  Json answer = think(R"({"content":"ok","reasoning":"because","tool_calls":[]})");
  // Reasoning sent by the upstream is replaced by the captured text, not kept beside it; the list
  // must end up with exactly one block.
  answer["choices"][0]["message"]["reasoning"] = "upstream's own";
  ASSERT_EQ(verdict(contract, answer), kAccepted);
  const Json& message = answer["choices"][0]["message"];
  EXPECT_EQ(message["content"], "ok");
  EXPECT_FALSE(message.contains("tool_calls"));
  EXPECT_EQ(answer["choices"][0]["finish_reason"], "stop");
  ASSERT_TRUE(message["reasoning"].is_array());
  ASSERT_EQ(message["reasoning"].size(), 1u);
  auto block = model::reasoning_block_from_json(message["reasoning"][0]);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->kind, model::ReasoningKind::text);
  EXPECT_EQ(block->text, "because");
  EXPECT_EQ(block->origin.provider, "anthropic");
  EXPECT_EQ(block->origin.model, "claude-x");
  EXPECT_EQ(block->origin.wire, model::WireFormat::anthropic_messages);
  // The block is built from tool arguments, so it has no signature, data or item id to carry.
  EXPECT_FALSE(block->signature || block->data || block->item_id);

  // An explanation made of spaces counts as missing.
  EXPECT_EQ(verdict_of(contract, think(R"({"content":"ok","reasoning":"  ","tool_calls":[]})")),
            Texts{"missing brief explanation"});
  // Arguments that parse but lack the text member are treated like an absent answer.
  EXPECT_EQ(verdict_of(contract, call_answer("think", R"({"note":"x"})")), Texts{"missing JSON answer"});
  EXPECT_EQ(verdict_of(contract, text_answer("ok")), Texts{"return exactly one completed answer"});
}

TEST(ShimAnswer, ChoicesThatAreRefusedPassedOverOrCutShort) {
  const OutputContract contract = structured("prompt", kIntegerA);
  EXPECT_EQ(verdict_of(contract, Json{{"choices", Json::array()}}), Texts{"missing choices"});
  EXPECT_EQ(verdict_of(contract, Json::object()), Texts{"missing choices"});
  EXPECT_EQ(verdict_of(contract, text_answer(R"({"a":1})", "length")), Texts{"incomplete output"});
  // A choice without a finish reason is handled like one cut off by length, even though its
  // content would pass the schema.
  EXPECT_EQ(verdict_of(contract, Json::parse(R"({"choices":[{"message":{"content":"{\"a\":1}"}}]})")),
            Texts{"incomplete output"});

  // A filtered choice keeps its text; emulation takes away calls and reasoning.
  Json filtered = completion_with(Json{{"content", "no"}, {"tool_calls", Json::array()}, {"reasoning", "r"}},
                                  "content_filter");
  // The text "no" is not the prompted envelope, so a filtered choice is evidently passed over
  // before its content is parsed.
  ASSERT_EQ(verdict(prompted_tools(), filtered), kAccepted);
  EXPECT_EQ(filtered["choices"][0]["message"], Json::parse(R"({"content":"no","role":"assistant"})"));
  EXPECT_EQ(filtered["choices"][0]["finish_reason"], "content_filter");
  Json refused = completion_with(Json{{"content", "no"}, {"refusal", "no"}, {"reasoning", "r"}, {"tool_calls", 1}});
  // Native mode keeps the reasoning, unlike the filtered choice under prompted tools above.
  // tool_calls still goes, even though it is a number and not a list.
  ASSERT_EQ(verdict(structured("native", kIntegerA), refused), kAccepted);
  EXPECT_EQ(refused["choices"][0]["message"], Json::parse(R"({"content":"no","reasoning":"r","refusal":"no","role":"assistant"})"));

  // Native structure with the upstream's own calls passes through as it came.
  Json native_calls = call_answer("get", R"({"q":"x"})");
  const Json before = native_calls;
  // The arguments {"q":"x"} would fail the integer schema, so this also shows that a native call
  // is not taken for the structured answer.
  ASSERT_EQ(verdict(structured("native", kIntegerA), native_calls), kAccepted);
  EXPECT_EQ(native_calls, before);

  // Over 65536 nodes is the complexity text the caller answers without a repair.
  std::string big = "[";
  // The zeros alone number exactly 65536; the enclosing array brings the count to 65537.
  for (int i = 0; i < 65536; ++i) big += i == 0 ? "0" : ",0";
  big += "]";
  EXPECT_EQ(verdict_of(contract, text_answer(big)), Texts{"answer exceeds JSON complexity limit"});
  // This text holds only 200 values, but nested 200 deep. Depth is therefore limited apart from
  // the node count, under the same text.
  EXPECT_EQ(verdict_of(contract, text_answer(std::string(200, '[') + std::string(200, ']'))),
            Texts{"answer exceeds JSON complexity limit"});

  // An earlier accepted choice stays rewritten when a later one fails.
  Json mixed = text_answer(R"({"a":1})");
  mixed["choices"].push_back(Json{{"index", 1}, {"message", {{"content", "{}"}}}, {"finish_reason", "stop"}});
  // Only the errors of the failing choice come back; the accepted first one adds nothing to the
  // list.
  EXPECT_EQ(verdict(contract, mixed), Texts{": failed schema constraint /required"});
  EXPECT_EQ(mixed["choices"][0]["message"]["content"], R"({"a":1})");
}

TEST(ShimAnswer, HelpersOnTheirOwn) {
  EXPECT_EQ(parse_json_answer(std::nullopt).error(), Texts{"missing JSON answer"});
  EXPECT_EQ(*parse_json_answer(" [1] "), Json::array({1}));
  EXPECT_EQ(parse_json_answer("[1,]").error(), Texts{"answer is not valid JSON"});

  ResponseContract response;
  // A default contract is not wrapped, so the value passes through as it is. Once wrapped is set,
  // only the response member comes out, and a value that is not an object gives an empty result.
  EXPECT_EQ(unwrap_answer_value(response, Json{{"a", 1}}), Json({{"a", 1}}));
  response.wrapped = true;
  EXPECT_EQ(unwrap_answer_value(response, Json{{"response", 2}}), Json(2));
  EXPECT_FALSE(unwrap_answer_value(response, Json::array()));

  OptionalNullTree leaf;
  OptionalNullTree inner;
  inner.kind = OptionalNullTree::Kind::Object;
  // The last field marks a member whose null may be removed. Here x and a carry it, while list
  // does not.
  inner.members.push_back({"x", leaf, true});
  OptionalNullTree items;
  items.kind = OptionalNullTree::Kind::Array;
  items.item.push_back(inner);
  OptionalNullTree root;
  root.kind = OptionalNullTree::Kind::Object;
  root.members.push_back({"a", leaf, true});
  root.members.push_back({"list", items, false});
  // Traced through the tree: a is marked and goes; b and y are not in the tree and keep their
  // nulls; x goes where it is null and stays where it is 1; the element 3 is no object and is left
  // alone.
  Json value = Json::parse(R"({"a":null,"b":null,"list":[{"x":null,"y":null},{"x":1},3]})");
  strip_optional_nulls(root, value);
  EXPECT_EQ(value, Json::parse(R"({"b":null,"list":[{"y":null},{"x":1},3]})"));
  // list is not marked, so its null stays, and the walk has to accept a null where the tree
  // describes an array.
  Json list_null = Json::parse(R"({"list":null})");
  strip_optional_nulls(root, list_null);
  EXPECT_EQ(list_null, Json::parse(R"({"list":null})"));
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::reasoning
