/*
 * Checks the step that edits a finished response in place so that it matches what the client asked
 * for. It reads the `x-responses-tools` and `x-responses-controls` members of the converted
 * request, and from them limits parallel calls, empties reasoning summaries and gives calls back
 * their client tool names and kinds. It also replaces the metadata and, depending on a flag,
 * removes encrypted content. The tests build responses from JSON, apply the step and compare the
 * response as written back to JSON; the last one starts from a chat answer instead.
 */
#include "proxy/wire/responses/output_controls.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "json/write.hpp"
#include "proxy/wire/responses/response_body.hpp"

namespace corvane::proxy::wire::responses {
namespace {

using nlohmann::json;

// The single name under which calls to `lookup` in namespace `docs` arrive. Raw JSON strings
// further down spell it out again, so all of them have to change together.
const std::string kLookupInDocs = "rt_e4500fb714d04636eff77f4c8a9774d44084581b3de6382de7064f4011a0";

model::Response response_of(const char* output) {
  return model::response_from_json(json{{"id", "resp_x"}, {"output", json::parse(output)}}).value();
}

// Builds the part of a converted request that the step reads. Tests that need a member missing
// build their own object instead.
json carrier(const char* tools, const char* controls) {
  return json{{"x-responses-tools", json::parse(tools)}, {"x-responses-controls", json::parse(controls)}};
}

// Goes through the writer, so comparisons see the items as they are sent out. The array is
// returned as a copy because the written object is a temporary.
json output_of(const model::Response& response) { return model::response_to_json(response)["output"]; }

// Only a boolean false limits the calls; the string "false" has no effect. Items of type
// `function_call` count, while messages and items that already are `custom_tool_call` do not. The
// second of the two calls is for the custom tool `shell` and still counts, so counting has to
// happen before that call is turned into a custom one.
TEST(ResponsesOutputControls, ParallelCalls) {
  const char* const two_calls =
      R"([{"id":"1","type":"function_call","name":"f","arguments":"{}"},
          {"id":"2","type":"function_call","name":"shell","arguments":"{\"input\":\"ls\"}"}])";
  const char* const one_call = R"([{"id":"1","type":"function_call","name":"f"},{"id":"2","type":"message"}])";
  const char* const custom_items =
      R"([{"id":"1","type":"custom_tool_call","input":"a"},{"id":"2","type":"custom_tool_call","input":"b"}])";
  struct Case {
    const char* output;
    const char* controls;
    bool refused;
  };
  const Case cases[] = {
      {two_calls, R"({"parallel_tool_calls":false})", true},
      {two_calls, R"({"parallel_tool_calls":true})", false},
      {two_calls, R"({})", false},
      {two_calls, R"({"parallel_tool_calls":"false"})", false},
      {one_call, R"({"parallel_tool_calls":false})", false},
      {custom_items, R"({"parallel_tool_calls":false})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.output) + " " + c.controls);
    auto response = response_of(c.output);
    const auto result =
        apply_responses_controls(response, carrier(R"([{"type":"custom","name":"shell"}])", c.controls), true);
    if (c.refused) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "parallel_tool_calls is false but the provider returned multiple calls");
    } else {
      EXPECT_TRUE(result);
    }
  }
}

// With `none`, a reasoning item that had no summary gains an empty one, and a message keeps its
// own `summary` member. The other three values change nothing.
TEST(ResponsesOutputControls, SummaryNoneEmptiesEverySummary) {
  const char* const output = R"([{"id":"r1","type":"reasoning","summary":[{"text":"a"},{"text":"b"}]},
                                  {"id":"r2","type":"reasoning"},
                                  {"id":"m","type":"message","summary":["kept"]}])";
  for (const char* summary : {"none", "auto", "concise", "detailed"}) {
    SCOPED_TRACE(summary);
    auto response = response_of(output);
    const json controls = {{"reasoning", {{"summary", summary}}}};
    // The carrier has no tool list here, which must not be an error.
    ASSERT_TRUE(apply_responses_controls(response, json{{"x-responses-controls", controls}}, true));
    // Starts from the input, so the branch below states only what `none` changes.
    json expected = json::parse(output);
    // The string_view makes this compare characters; two plain `const char*` would compare
    // addresses.
    if (std::string_view(summary) == "none") {
      expected[0]["summary"] = json::array();
      expected[1]["summary"] = json::array();
    }
    EXPECT_EQ(output_of(response), expected);
  }
}

// Undoes the renaming and wrapping applied to calls on the way in. A tool inside a namespace is
// known only by its `rt_` name, so a call to plain `lookup` matches nothing and is left alone.
TEST(ResponsesOutputControls, CallsAreRestoredToTheClientsTools) {
  const char* const tools = R"([{"type":"namespace","name":"docs","tools":[{"type":"function","name":"lookup"}]},
                                {"type":"custom","name":"shell"},
                                {"type":"function","name":"plain"}])";
  struct Case {
    const char* name;
    json call;      // the function_call item's members beside id and type
    json expected;  // the item afterwards, or the error text
    bool fails = false;
  };
  // For a custom tool the arguments `{"input":"ls -la"}` are unwrapped to the input `ls -la`, and
  // `arguments` disappears. The wrapper must be JSON text with one string member `input` and
  // nothing else; every other shape ends in an error, since dropping a member such as `b` would
  // lose what the model sent.
  const Case cases[] = {
      {"namespaced", {{"name", kLookupInDocs}, {"arguments", "{}"}},
       {{"id", "c"}, {"type", "function_call"}, {"name", "lookup"}, {"namespace", "docs"}, {"arguments", "{}"}}},
      {"custom", {{"name", "shell"}, {"arguments", R"({"input":"ls -la"})"}, {"call_id", "k"}},
       {{"id", "c"}, {"type", "custom_tool_call"}, {"name", "shell"}, {"input", "ls -la"}, {"call_id", "k"}}},
      {"plain function untouched", {{"name", "plain"}, {"arguments", "{}"}},
       {{"id", "c"}, {"type", "function_call"}, {"name", "plain"}, {"arguments", "{}"}}},
      {"unknown name untouched", {{"name", "lookup"}, {"arguments", "{}"}},
       {{"id", "c"}, {"type", "function_call"}, {"name", "lookup"}, {"arguments", "{}"}}},
      {"custom arguments not text", {{"name", "shell"}, {"arguments", 5}}, "custom tool arguments must be text", true},
      {"custom arguments absent", {{"name", "shell"}}, "custom tool arguments must be text", true},
      {"custom input not a string", {{"name", "shell"}, {"arguments", R"({"input":1})"}},
       "custom tool input must be a string", true},
      {"custom arguments not JSON", {{"name", "shell"}, {"arguments", "ls"}},
       "custom tool arguments must be valid JSON", true},
      {"custom arguments with more than input", {{"name", "shell"}, {"arguments", R"({"input":"a","b":1})"}},
       "custom tool arguments must contain only input", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json item = c.call;
    item["id"] = "c";
    item["type"] = "function_call";
    // One call per response, so the restored item can be read at index 0.
    auto response = model::response_from_json(json{{"id", "r"}, {"output", json::array({item})}}).value();
    const auto result = apply_responses_controls(response, carrier(tools, "{}"), true);
    if (c.fails) {
      ASSERT_FALSE(result);
      // `expected` holds a JSON string in the failing rows, and get takes out the bare text
      // without its quotes.
      EXPECT_EQ(result.error(), c.expected.get<std::string>());
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(output_of(response)[0], c.expected);
    }
  }
}

TEST(ResponsesOutputControls, ToolsLoadedBySearchAndNamelessTools) {
  // The search's own namespace tool names its calls; the first tool of a flat name wins; a nameless client tool
  // answers to the empty name, and its call goes out with a null name.
  auto response = response_of(R"([
      {"id":"s","type":"tool_search_output","tools":[{"type":"namespace","name":"docs",
                                                      "tools":[{"type":"custom","name":"lookup"}]}]},
      {"id":"a","type":"function_call","name":""},
      {"id":"b","type":"function_call","name":"rt_e4500fb714d04636eff77f4c8a9774d44084581b3de6382de7064f4011a0",
       "arguments":"{\"input\":\"q\"}"},
      {"id":"c","type":"function_call","arguments":"{}"}])");
  // Neither client tool here has a namespace, so the match for call b can come only from the
  // `tool_search_output` item in the response itself. Both client tools share the empty name; the
  // first, which has no name member, decides that calls a and c are written with null.
  ASSERT_TRUE(apply_responses_controls(response, carrier(R"([{"type":"function"},{"type":"function","name":""}])", "{}"),
                                       false));
  const json output = output_of(response);
  EXPECT_EQ(output[1], json::parse(R"({"id":"a","type":"function_call","name":null})"));
  EXPECT_EQ(output[2],
            json::parse(R"({"id":"b","type":"custom_tool_call","name":"lookup","namespace":"docs","input":"q"})"));
  EXPECT_EQ(output[3], json::parse(R"({"id":"c","type":"function_call","name":null,"arguments":"{}"})"));

  // Without the search item the same call is nobody's and stays as it came.
  auto alone = response_of(R"([{"id":"b","type":"function_call","name":"rt_e4500fb714d04636eff77f4c8a9774d44084581b3de6382de7064f4011a0"}])");
  ASSERT_TRUE(apply_responses_controls(alone, carrier("[]", "{}"), false));
  // Still the long name, which shows that the restoration above came from the search item.
  EXPECT_EQ(output_of(alone)[0]["name"], kLookupInDocs);
}

// Metadata is rebuilt on each run: it holds `controls_dropped` if the carrier has it, and is an
// empty object otherwise, even for an empty carrier.
TEST(ResponsesOutputControls, MetadataAndEncryptedContent) {
  const char* const output = R"([{"id":"r","type":"reasoning","summary":[],"encrypted_content":"E"},
                                  {"id":"m","type":"message","encrypted_content":"F"}])";
  struct Case {
    json carrier;
    bool include;
    json metadata;
  };
  const Case cases[] = {
      {json::parse(R"({"x-responses-tools":[],"x-responses-controls":{},"controls_dropped":["service_tier"]})"), false,
       json::parse(R"({"controls_dropped":["service_tier"]})")},
      {json::parse(R"({"x-responses-tools":[],"x-responses-controls":{}})"), true, json::object()},
      {json::object(), false, json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.carrier.dump());
    auto response = response_of(output);
    // Put there so that a step which kept or merged older metadata would fail the comparison.
    response.extra["metadata"] = "earlier";
    ASSERT_TRUE(apply_responses_controls(response, c.carrier, c.include));
    const json written = model::response_to_json(response);
    EXPECT_EQ(written["metadata"], c.metadata);
    // The flag acts on every output item whatever its type, so the message loses or keeps its
    // member together with the reasoning item.
    for (const json& item : written["output"]) EXPECT_EQ(item.contains("encrypted_content"), c.include);
  }
}

// Joins the two steps in the order they have to run: the body builder turns the chat answer into
// output items, and only then is there something for the controls to edit.
TEST(ResponsesOutputControls, WholeAnswerThroughBodyAndControls) {
  const json answer = json::parse(R"({"id":"msg_1","created_at":5,"model":"m","message":{
      "reasoning":[{"kind":"encrypted","data":"D","payload":{"summary":[{"type":"summary_text","text":"s"}]},
                    "origin":{"provider":"openai","model":"m","wire":"openai-responses","received_at":1}}],
      "tool_calls":[{"id":"call_1","type":"function","function":{"name":"rt_e4500fb714d04636eff77f4c8a9774d44084581b3de6382de7064f4011a0","arguments":"{}"}}]}})");
  auto response = responses_response_body(answer, json::object(), "tool_calls");
  // One call passes the ban on parallel calls, and summary `none` empties the summary that held
  // `s`.
  const json request_carrier = json::parse(R"({
      "x-responses-tools":[{"type":"namespace","name":"docs","tools":[{"type":"function","name":"lookup"}]}],
      "x-responses-controls":{"parallel_tool_calls":false,"reasoning":{"summary":"none"}}})");
  ASSERT_TRUE(apply_responses_controls(response, request_carrier, false));
  const json written = model::response_to_json(response);
  // The part shared by both item ids. What sets them apart is the prefix and the final number,
  // which is the item's position in the output: 0 for the reasoning, 1 for the call.
  const std::string d = "1ce8153c91a968ab26dafc219ac6b21c606289d1316c2bc58fc0a13b110e75e3";
  // Compared as text, which also fixes the sorted member order and the absence of
  // `encrypted_content`, as the flag passed above is false.
  EXPECT_EQ(corvane::json::to_json_string(written["output"]),
            R"([{"id":"rs_)" + d + R"(_0","summary":[],"type":"reasoning"},)"
            R"({"arguments":"{}","call_id":"call_1","id":"fc_)" + d +
                R"(_1","name":"lookup","namespace":"docs","status":"completed","type":"function_call"}])");
  EXPECT_EQ(written["metadata"], json::object());
}

}  // namespace
}  // namespace corvane::proxy::wire::responses
