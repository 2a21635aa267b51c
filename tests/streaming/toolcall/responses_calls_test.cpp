/*
 * Tests the translation between Responses-style tool calls and the canonical chat form, in both
 * directions. Upstream calls become canonical calls, with a namespaced tool folded into one flat
 * name; on the way to a Responses upstream, responses_request_extras uses the client's kept tools
 * and controls to turn flat names and wrapped inputs back. For each wire, check_responses_controls
 * decides whether the request can be served at all and strips what that upstream can't read. Both
 * directions depend on namespaced_tool_name giving the same result for the same pair, so the tests
 * pin its output.
 */
#include "streaming/toolcall/responses_calls.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hosted_items.hpp"

namespace corvane::streaming::toolcall {
namespace CORVANE_UNITY_ID {

using nlohmann::json;

// No family and no account, so what the checks decide here depends on the wire format alone.
gateway::ReplayScope scope(model::WireFormat wire) {
  return gateway::ReplayScope{"p", "m", wire, std::nullopt, std::nullopt};
}

std::string body_of(const gateway::GatewayError& error) { return error.display(); }

// The request checked for `wire`, its hosted-tool items by that wire's row.
std::expected<json, gateway::GatewayError> checked_for(const json& request, model::WireFormat wire) {
  return check_responses_controls(request, scope(wire), test_support::hosted_items_of(wire));
}

// The expected names are fixed texts because a flat name sent in one request has to be recognised
// in a later one; a change in how it is derived would break calls already held in a client's
// history.
TEST(ResponsesCalls, NamespacedToolNames) {
  EXPECT_EQ(namespaced_tool_name("lookup", std::string("docs")),
            "rt_e4500fb714d04636eff77f4c8a9774d44084581b3de6382de7064f4011a0");
  // The namespace is one non-ASCII letter given as its two UTF-8 bytes, so the result must not
  // depend on a character set.
  EXPECT_EQ(namespaced_tool_name("b", std::string("\xC3\xA4")),
            "rt_5de5623380cb827a11dfd732fc5c79d3312d159954c3d307e4e7b85498c7");
  EXPECT_EQ(namespaced_tool_name("search", std::nullopt), "search");
  // "rt_" and 60 hex digits make 63 characters whatever the lengths of the name and the namespace.
  // A tool without a namespace keeps its plain name.
  EXPECT_EQ(namespaced_tool_name("lookup", std::string("docs")).size(), 63u);
}

// Flattening lifts the tools out of their namespace entries and writes the namespace into each of
// them. The five results are one plain function, three children of "docs" and one child of a
// namespace without a name.
TEST(ResponsesCalls, Flattening) {
  // A value that is not a list gives an empty result instead of an error.
  EXPECT_TRUE(flatten_responses_tools(json::object()).empty());
  const json tools = json::parse(R"([{"type":"function","name":"a"},
      {"type":"namespace","name":"docs","tools":[{"type":"function","name":"x","namespace":"old"},
                                                 {"type":"custom","name":"y"}, null]},
      {"type":"namespace","tools":[{"type":"function","name":"z"}]}])");
  const auto flat = flatten_responses_tools(tools);
  ASSERT_EQ(flat.size(), 5u);
  // A tool outside any namespace is passed on as it is, without a namespace member.
  EXPECT_EQ(flat[0], tools[0]);
  // The child came with the namespace "old"; the enclosing entry's name replaces it.
  EXPECT_EQ(flat[1], json::parse(R"({"type":"function","name":"x","namespace":"docs"})"));
  EXPECT_EQ(flat[2], json::parse(R"({"type":"custom","name":"y","namespace":"docs"})"));
  // The null child is not skipped. It becomes an object holding only the namespace, so the
  // position of each tool after it is kept.
  EXPECT_EQ(flat[3], json::parse(R"({"namespace":"docs"})"));
  // An unnamed namespace entry leaves an explicit null in its child, which tells it apart from a
  // tool that never had a namespace.
  EXPECT_EQ(flat[4], json::parse(R"({"type":"function","name":"z","namespace":null})"));
}

TEST(ResponsesCalls, UpstreamCallsToCanonical) {
  struct Case {
    const char* item;
    const char* expected;  // canonical call, or the error display
  };
  // A custom call's free text is wrapped as the JSON text {"input": ...}, since canonical
  // arguments are always JSON text. Missing arguments read as {} but an empty text stays empty,
  // and a missing call_id becomes a null id instead of a refusal.
  const Case cases[] = {
      {R"({"type":"custom_tool_call","call_id":"c1","name":"shell","input":"ls -la"})",
       R"({"function":{"arguments":"{\"input\":\"ls -la\"}","name":"shell"},"id":"c1","type":"function"})"},
      {R"({"type":"function_call","call_id":"c2","name":"f"})",
       R"({"function":{"arguments":"{}","name":"f"},"id":"c2","type":"function"})"},
      {R"({"type":"function_call","name":"f","arguments":""})",
       R"({"function":{"arguments":"","name":"f"},"id":null,"type":"function"})"},
      {R"({"type":"function_call","call_id":"c3","name":"lookup","namespace":"docs","arguments":"{}"})",
       R"({"function":{"arguments":"{}","name":"rt_e4500fb714d04636eff77f4c8a9774d44084581b3de6382de7064f4011a0"},)"
       R"("id":"c3","type":"function"})"},
      {R"({"type":"custom_tool_call","name":"shell","input":5})", "invalid upstream tool call: custom tool input must be text"},
      {R"({"type":"function_call","name":"f","namespace":""})",
       "invalid upstream tool call: call namespace must be a nonempty string"},
      {R"({"type":"function_call","name":""})", "invalid upstream tool call: tool name must be a nonempty string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    const auto call = responses_call_to_canonical(json::parse(c.item));
    // One column serves both outcomes. A row meant to fail that converts anyway is still caught,
    // because its dump can't equal the error text.
    if (call) {
      // dump() writes object members in sorted order, so the expected texts must list function,
      // id, type, and arguments before name.
      EXPECT_EQ(call->dump(), c.expected);
    } else {
      // A malformed call is the upstream's fault here, hence 502; the same kind of mistake in a
      // client's history gives 400 further down.
      EXPECT_EQ(call.error().status, 502);
      EXPECT_NE(body_of(call.error()).find(c.expected), std::string::npos) << body_of(call.error());
    }
  }
}

// Messages and function calls have a canonical form, so an answer made of them returns nothing.
// One hosted item is enough to return the whole output list, the message included, in its order.
TEST(ResponsesCalls, HostedToolOutput) {
  const json plain = json::parse(R"({"output":[{"type":"message"},{"type":"function_call"}]})");
  EXPECT_TRUE(hosted_tool_output(plain).empty());
  const json hosted = json::parse(R"({"output":[{"type":"message"},{"type":"web_search_call","id":"ws"}]})");
  const auto output = hosted_tool_output(hosted);
  EXPECT_EQ(json(output), hosted["output"]);
}

// The request still holds the tools as the client declared them, while the body holds the
// flattened form. The body is edited in place until it speaks the client's terms again.
TEST(ResponsesCalls, RequestExtrasRestoreTheClientsToolsAndCalls) {
  const json request = json::parse(R"({
    "x-responses-controls":{"parallel_tool_calls":false,"reasoning":{"effort":"high","summary":"concise"}},
    "x-responses-tools":[{"type":"namespace","name":"docs","tools":[{"type":"function","name":"lookup"}]},
                         {"type":"custom","name":"shell"}]})");
  // The input is read in order, and outputs are matched to custom calls already seen by call_id.
  // The output for "c1" follows its call and is converted; the one for "c9" stands before its call
  // and is not.
  json body = json::parse(R"({"reasoning":{"effort":"low"},"tools":[],
    "tool_choice":{"type":"function","name":"rt_e4500fb714d04636eff77f4c8a9774d44084581b3de6382de7064f4011a0"},
    "input":[{"type":"function_call_output","call_id":"c9","output":"x"},
             {"type":"function_call","call_id":"c1","name":"shell","arguments":"{\"input\":\"ls\"}"},
             {"type":"function_call_output","call_id":"c1","output":"y"},
             {"type":"function_call","call_id":"c9","name":"shell","arguments":"{\"input\":\"pwd\"}"}]})");
  ASSERT_TRUE(responses_request_extras(body, request));
  // The client's reasoning object replaces the body's as a whole, so "low" gives way to "high" and
  // the summary comes along.
  EXPECT_EQ(body["reasoning"], request["x-responses-controls"]["reasoning"]);
  EXPECT_EQ(body["parallel_tool_calls"], false);
  EXPECT_EQ(body["tools"], request["x-responses-tools"]);
  // The flat name is looked up among the declared tools and split again into name and namespace.
  EXPECT_EQ(body["tool_choice"], json::parse(R"({"name":"lookup","namespace":"docs","type":"function"})"));
  EXPECT_EQ(body["input"][0]["type"], "function_call_output");  // before its call: unchanged
  // "shell" was declared as a custom tool, so the arguments {"input":"ls"} are unwrapped to the
  // plain text ls.
  EXPECT_EQ(body["input"][1], json::parse(R"({"type":"custom_tool_call","call_id":"c1","name":"shell","input":"ls"})"));
  EXPECT_EQ(body["input"][2]["type"], "custom_tool_call_output");
  EXPECT_EQ(body["input"][3]["input"], "pwd");
}

TEST(ResponsesCalls, RequestExtrasRefusals) {
  struct Case {
    const char* request;
    const char* body;
    const char* expected;
  };
  // A namespace needs a name even if it holds no tools. Custom arguments with a second member are
  // refused, since unwrapping would keep only the input and lose "x" without a word.
  const Case cases[] = {
      {R"({"x-responses-tools":[{"type":"namespace","name":"","tools":[]}]})", R"({})",
       "invalid tool history: tool name must be a nonempty string"},
      {R"({"x-responses-tools":[{"type":"custom","name":"sh"}]})",
       R"({"input":[{"type":"function_call","call_id":"c","name":"sh","arguments":"{\"input\":\"a\",\"x\":1}"}]})",
       "invalid tool history: custom tool arguments must contain only input"},
      {R"({"x-responses-tools":[{"type":"function"}]})", R"({})",
       "invalid tool history: tool name must be a nonempty string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    json body = json::parse(c.body);
    const auto result = responses_request_extras(body, json::parse(c.request));
    ASSERT_FALSE(result);
    // These mistakes come from the client's own request, so the status is 400 and not 502.
    EXPECT_EQ(result.error().status, 400);
    EXPECT_NE(body_of(result.error()).find(c.expected), std::string::npos) << body_of(result.error());
  }
  // Controls can't be written into a body that is a list; this fails with an error kind of its own
  // and not as bad tool history.
  json not_object = json::array();
  const auto missing = responses_request_extras(not_object, json::parse(R"({"x-responses-controls":{}})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, gateway::GatewayError::Kind::MissingModel);
}

TEST(ResponsesCalls, ControlsRefusedWithoutANativeUpstream) {
  using W = model::WireFormat;
  struct Case {
    const char* request;
    W wire;
    const char* expected;  // nullptr: passes
  };
  constexpr const char* kNative = "requested Responses controls or hosted tools require a native provider";
  // On the Gemini wire only true is accepted for parallel_tool_calls; null is refused just like
  // false, in either place it can stand. A reasoning summary passes as "auto" but not as a
  // specific style, and an effort must be text. The last row sends hosted tools and
  // access_programs to a Responses upstream, which takes both.
  const Case cases[] = {
      {R"({"parallel_tool_calls":true})", W::google_generate_content, nullptr},
      {R"({"x-responses-controls":{"parallel_tool_calls":true}})", W::google_generate_content, nullptr},
      {R"({"parallel_tool_calls":false})", W::google_generate_content,
       "parallel_tool_calls is unsupported by this provider"},
      {R"({"parallel_tool_calls":null})", W::google_generate_content,
       "parallel_tool_calls is unsupported by this provider"},
      {R"({"x-responses-controls":{"parallel_tool_calls":false}})", W::google_generate_content,
       "parallel_tool_calls is unsupported by this provider"},
      {R"({"parallel_tool_calls":true})", W::openai_chat, nullptr},
      {R"({"messages":[{"role":"user","x-responses-item":{}}]})", W::anthropic_messages, kNative},
      {R"({"x-responses-controls":{"access_programs":{}}})", W::openai_chat, kNative},
      {R"({"x-responses-controls":{"reasoning":{"effort":3}}})", W::google_generate_content, kNative},
      {R"({"x-responses-controls":{"reasoning":{"effort":"high"}}})", W::openai_chat, nullptr},
      {R"({"x-responses-controls":{"reasoning":{"summary":"concise"}}})", W::openai_chat, kNative},
      {R"({"x-responses-controls":{"reasoning":{"summary":"detailed"}}})", W::anthropic_messages, kNative},
      {R"({"x-responses-controls":{"reasoning":{"summary":"auto"}}})", W::anthropic_messages, nullptr},
      {R"({"x-responses-tools":[{"type":"web_search"}]})", W::openai_chat, kNative},
      {R"({"x-responses-tools":[{"type":"tool_search"}]})", W::google_generate_content, kNative},
      {R"({"x-responses-tools":[{"type":"web_search"}],"x-responses-controls":{"access_programs":{}}})",
       W::openai_responses, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const json request = json::parse(c.request);
    // The hosted-tool items are looked up for the same wire as the scope, so the two can't
    // disagree within a row.
    const auto checked = checked_for(request, c.wire);
    if (c.expected == nullptr) {
      EXPECT_TRUE(checked) << body_of(checked.error());
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().status, 400);
      EXPECT_NE(body_of(checked.error()).find(c.expected), std::string::npos) << body_of(checked.error());
    }
  }
  const json native = json::parse(R"({"x-responses-controls":{"text":{"verbosity":"low"}},
      "messages":[{"role":"tool","x-responses-output":[{"type":"input_audio"}]}]})");
  // For a Responses upstream the request comes back equal to what was sent, even with the audio
  // output and the verbosity that other wires refuse or lose.
  EXPECT_EQ(checked_for(native, W::openai_responses).value(), native);
}

// Follows one request to a chat upstream and checks each member that upstream wouldn't understand:
// it is dropped, or folded into plain content.
TEST(ResponsesCalls, ControlsCleanedForOtherUpstreams) {
  const json request = json::parse(R"({
    "x-responses-controls":{"text":{"verbosity":"low","format":{"type":"text"}},"reasoning":{"context":"current_turn"}},
    "messages":[
      {"role":"user","content":"a","reasoning_content":"r0"},
      {"role":"assistant","content":"b","reasoning_content":"r1",
       "tool_calls":[{"id":"c","x-responses-call":{"type":"custom_tool_call"}}]},
      {"role":"user","content":"c","reasoning_content":"r2"},
      {"role":"assistant","content":"d","reasoning_content":"r3"},
      {"role":"tool","content":"x","x-responses-output":[{"type":"input_text","text":"a"},{"type":"input_text","text":"b"}]},
      {"role":"tool","content":"y","x-responses-output":[]}]})");
  const json before = request;
  const auto cleaned = checked_for(request, model::WireFormat::openai_chat);
  ASSERT_TRUE(cleaned);
  EXPECT_EQ(request, before);  // the caller's request never changes
  const json& messages = (*cleaned)["messages"];
  // Only the verbosity goes; the format beside it is kept.
  EXPECT_EQ((*cleaned)["x-responses-controls"]["text"], json::parse(R"({"format":{"type":"text"}})"));
  // The context "current_turn" keeps reasoning from the last user message on. That is message 2,
  // so r0 and r1 are dropped while r2 and r3 stay.
  EXPECT_FALSE(messages[0].contains("reasoning_content"));
  EXPECT_FALSE(messages[1].contains("reasoning_content"));
  EXPECT_EQ(messages[2]["reasoning_content"], "r2");
  EXPECT_EQ(messages[3]["reasoning_content"], "r3");
  EXPECT_EQ(messages[1]["tool_calls"][0], json::parse(R"({"id":"c"})"));
  // The text parts are joined with a newline and replace the old content "x".
  EXPECT_EQ(messages[4]["content"], "a\nb");
  EXPECT_FALSE(messages[4].contains("x-responses-output"));
  // An empty output list is still an output, so it replaces "y" with an empty text instead of
  // leaving it.
  EXPECT_EQ(messages[5]["content"], "");

  const json with_image = json::parse(R"({"messages":[{"role":"tool","content":"keep",
      "x-responses-output":[{"type":"input_text","text":"a"},{"type":"input_image","image_url":"u"}]}]})");
  // An image in a tool output is refused for Gemini, while the two wires below accept it.
  EXPECT_FALSE(checked_for(with_image, model::WireFormat::google_generate_content));
  for (const auto wire : {model::WireFormat::anthropic_messages, model::WireFormat::openai_chat}) {
    const auto kept = checked_for(with_image, wire);
    ASSERT_TRUE(kept);
    // With an image among the parts the texts are not joined, and the message's content stays as
    // the client sent it.
    EXPECT_EQ((*kept)["messages"][0]["content"], "keep");
  }
  for (const char* type : {"encrypted_content", "input_audio"}) {
    // Copied in each round, so that every type is tried on the untouched request.
    json audio = with_image;
    audio["messages"][0]["x-responses-output"][1]["type"] = type;
    const auto refused = checked_for(audio, model::WireFormat::openai_chat);
    ASSERT_FALSE(refused);
    EXPECT_NE(body_of(refused.error()).find("tool output content requires a native Responses provider"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace corvane::streaming::toolcall
