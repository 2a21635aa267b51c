/*
 * Checks how a chat-style JSON request is turned into the URL, headers and body sent to xAI. Most
 * tests are tables: each row holds JSON as text, and the loop parses it, runs one conversion and
 * compares the compact result with the expected text. Some go through the provider or body_for to
 * see a whole request, others call the converters for input items, tools and tool choice directly.
 * Json objects keep their keys sorted, so the expected strings list members alphabetically,
 * whatever order the input had. Requests are only built here, none is sent.
 */
#include "providers/xai.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/write.hpp"
#include "providers/provider_checks.hpp"

namespace corvane::providers {
namespace CORVANE_UNITY_ID {

using Json = nlohmann::json;

// Built on first use and then shared by the tests. It is const and handed out by reference, so no
// test can change what another one sees.
const XaiProvider& test_xai() {
  static const XaiProvider provider("xk", "http://127.0.0.1:9/v1");
  return provider;
}

using provider_tests::compact;

// Starts from one user message and lays the members of extra over it, so an extra member named
// model or messages would replace the one given here. The model in the request is not the one the
// tests expect back: the name passed separately to the build call ends up in the body.
Json with_user_hi(const Json& extra) {
  Json request{{"model", "xai/grok"}, {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}};
  for (const auto& [name, value] : extra.items()) request[name] = value;
  return request;
}

// A failed build is recorded with EXPECT, as ASSERT can't be used in a function that returns a
// value; the caller then gets a null Json instead of a read of a missing body.
Json body_for(const std::string& model, const Json& request) {
  auto built = xai_build_request(test_xai(), model, request);
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // successful build.
  EXPECT_TRUE(built) << built.error().display();
  return built ? built->body : Json();
}

TEST(XaiBuildRequest, DropsUncopiedMembersByteForByte) {
  const Json request = with_user_hi(Json::parse(
      R"({"reasoning_effort":"none","temperature":0.3,"top_p":0.5,"stop":["x"],"parallel_tool_calls":true,"top_k":4,"service_tier":"flex","include":["y"],"x-responses-controls":{"a":1}})"));
  const auto built = test_xai().build_request("grok-x-4.5", request);
  ASSERT_TRUE(built) << built.error().display();
  EXPECT_EQ(built->url, "http://127.0.0.1:9/v1/responses");
  const gateway::HeaderList expected = {{"Authorization", "Bearer xk"}, {"Content-Type", "application/json"}};
  EXPECT_EQ(built->headers, expected);
  // The body is compared whole, so any further member copied from the request would show up here.
  // The caller's include of "y" doesn't survive: the body has its own fixed list. The effort
  // "none" comes out as "low" for this model name, while the effort table shows plain grok-4
  // keeping it.
  EXPECT_EQ(compact(built->body),
            R"({"include":["reasoning.encrypted_content"],"input":[{"content":"hi","role":"user"}],"model":"grok-x-4.5","reasoning":{"effort":"low"},"store":false})");
}

TEST(XaiBuildRequest, BaseUsedAsStoredAndMissingMessagesRefused) {
  // The path is appended to the base as it stands. A base that ends in a slash therefore gives two
  // slashes in the URL.
  const XaiProvider slashed("xk", "http://127.0.0.1:9/v1/");
  const auto built = slashed.build_request("grok-4", with_user_hi(Json::object()));
  ASSERT_TRUE(built) << built.error().display();
  EXPECT_EQ(built->url, "http://127.0.0.1:9/v1//responses");

  // Three ways to have no message list: the member is absent, it is an object instead of an array,
  // or the request itself is an array. Each is refused with the same error kind, also the first,
  // which does name a model.
  for (const char* request : {R"({"model":"m"})", R"({"messages":{}})", "[]"}) {
    const auto refused = xai_build_request(test_xai(), "grok-4", Json::parse(request));
    ASSERT_FALSE(refused) << request;
    EXPECT_EQ(refused.error().kind, gateway::GatewayError::Kind::MissingModel) << request;
  }
}

TEST(XaiBuildRequest, EffortTable) {
  struct Case {
    const char* model;
    const char* extra;
    const char* reasoning;  // compact, or "" for none
  };
  // The rows together fix these rules. A name containing grok-4.20, in any case, gets no reasoning
  // at all. An effort that is no string, or a mode without an effort, gives none either. Unknown,
  // empty or wrongly cased efforts fall back to "low", and "max" becomes "xhigh". The mode "pro",
  // matched exactly, raises the effort one step: "minimal" counts as "low" and so ends as
  // "medium", "medium" as "high", "high" as "xhigh". "none" is not raised; grok-4 keeps it, while
  // the 4.6 and 4.7 names turn it into "low".
  const std::vector<Case> cases = {
      {"GROK-4.20-beta", R"({"reasoning_effort":"high"})", ""},
      {"grok-4", R"({"reasoning_effort":"high"})", R"({"effort":"high"})"},
      {"grok-4", R"({"reasoning_effort":"none"})", R"({"effort":"none"})"},
      {"grok-4.7-fast", R"({"reasoning_effort":"none"})", R"({"effort":"low"})"},
      {"Grok-4.6", R"({"reasoning_effort":"none","reasoning_mode":"pro"})", R"({"effort":"low"})"},
      {"grok-4", R"({"reasoning_effort":"medium","reasoning_mode":"pro"})", R"({"effort":"high"})"},
      {"grok-4", R"({"reasoning_effort":"medium","reasoning_mode":"Pro"})", R"({"effort":"medium"})"},
      {"grok-4", R"({"reasoning_effort":"none","reasoning_mode":"pro"})", R"({"effort":"none"})"},
      {"grok-4", R"({"reasoning_effort":"high","reasoning_mode":"pro"})", R"({"effort":"xhigh"})"},
      {"grok-4", R"({"reasoning_effort":"minimal","reasoning_mode":"pro"})", R"({"effort":"medium"})"},
      {"grok-4", R"({"reasoning_effort":"max"})", R"({"effort":"xhigh"})"},
      {"grok-4", R"({"reasoning_effort":"HIGH"})", R"({"effort":"low"})"},
      {"grok-4", R"({"reasoning_effort":"turbo"})", R"({"effort":"low"})"},
      {"grok-4", R"({"reasoning_effort":""})", R"({"effort":"low"})"},
      {"grok-4", R"({"reasoning_effort":"minimal"})", R"({"effort":"low"})"},
      {"grok-4", R"({"reasoning_mode":"pro"})", ""},
      {"grok-4", R"({"reasoning_effort":3})", ""},
      // Lower-casing only matters for letters; a non-ASCII id is searched all the same.
      {"GRÖK-4.20", R"({"reasoning_effort":"low"})", ""},
  };
  for (const Case& c : cases) {
    const Json body = body_for(c.model, with_user_hi(Json::parse(c.extra)));
    // Looked up with find because operator[] on a const Json must not be given a missing key, and
    // several rows expect no reasoning member.
    const auto reasoning = body.find("reasoning");
    EXPECT_EQ(reasoning == body.end() ? std::string() : compact(*reasoning), c.reasoning) << c.model << " " << c.extra;
  }
}

TEST(XaiBuildRequest, CopiedMembers) {
  struct Case {
    const char* extra;
    const char* expected;  // the members besides include, input, model and store
  };
  // max_tokens wins whenever it is present, even as null: the first row sends null and ignores the
  // 9. Only when it is absent does max_completion_tokens count. Values are copied without a type
  // check, so a stream of "yes" and an object for tools pass through unchanged.
  const std::vector<Case> cases = {
      {R"({"max_tokens":null,"max_completion_tokens":9})", R"({"max_output_tokens":null})"},
      {R"({"max_tokens":5,"max_completion_tokens":9})", R"({"max_output_tokens":5})"},
      {R"({"max_completion_tokens":9,"stream":"yes"})", R"({"max_output_tokens":9,"stream":"yes"})"},
      {R"({"tools":{"a":1},"tool_choice":"auto"})", R"({"tool_choice":"auto","tools":{"a":1}})"},
  };
  for (const Case& c : cases) {
    Json body = body_for("grok-4", with_user_hi(Json::parse(c.extra)));
    // The four members that don't depend on the row are taken out, and what remains is compared
    // whole, so an unexpected member fails the row.
    for (const char* fixed : {"include", "input", "model", "store"}) body.erase(fixed);
    EXPECT_EQ(compact(body), c.expected) << c.extra;
  }
}

TEST(XaiBuildRequest, SystemInstructions) {
  struct Case {
    const char* messages;
    const char* expected;  // instructions and input
  };
  // System and developer texts are gathered in order from the whole conversation, even from after
  // a user message, and joined with a blank line; text blocks within one message are joined the
  // same way. An empty system text still yields an instructions member, which is then empty.
  const std::vector<Case> cases = {
      {R"([{"role":"system","content":"A"},{"role":"user","content":"u"},{"role":"developer","content":"B"}])",
       R"({"input":[{"content":"u","role":"user"}],"instructions":"A\n\nB"})"},
      {R"([{"role":"system","content":[{"type":"text","text":"A"},{"type":"text","text":"B"}]},{"role":"user","content":"u"}])",
       R"({"input":[{"content":"u","role":"user"}],"instructions":"A\n\nB"})"},
      {R"([{"role":"system","content":""},{"role":"user","content":"u"}])",
       R"({"input":[{"content":"u","role":"user"}],"instructions":""})"},
  };
  for (const Case& c : cases) {
    // This request has no model member of its own; the argument alone is enough for the build.
    const Json body = body_for("grok-4", Json{{"messages", Json::parse(c.messages)}});
    Json picked = Json::object();
    picked["input"] = body["input"];
    // Copied only when present, so a body without instructions shows as a missing member in the
    // comparison.
    if (body.contains("instructions")) picked["instructions"] = body["instructions"];
    EXPECT_EQ(compact(picked), c.expected) << c.messages;
  }
}

TEST(XaiInputItems, ItemsByRole) {
  struct Case {
    const char* messages;
    const char* expected;
  };
  // Text blocks become input_text for a user and output_text for an assistant, and cache_control
  // stays on the message and on the block. A tool message turns into a function_call_output, with
  // an empty call_id when it has none. Call arguments go on only as a string: the object {"x":1}
  // becomes "{}", as do missing arguments, but an empty string stays empty. _corvane_item_id
  // becomes the call's id. Null or empty assistant content adds no message item, and refusal and
  // annotations are dropped. Elements that are no object, or have no role, pass unchanged.
  const std::vector<Case> cases = {
      {R"([{"role":"user","cache_control":{"type":"ephemeral"},"content":[{"type":"text","text":"T","cache_control":{"type":"ephemeral"}}]}])",
       R"([{"cache_control":{"type":"ephemeral"},"content":[{"cache_control":{"type":"ephemeral"},"text":"T","type":"input_text"}],"role":"user"}])"},
      {R"([{"role":"tool","content":[{"type":"text","text":"x"}]},{"role":"tool","tool_call_id":"c","content":"out"}])",
       R"([{"call_id":"","output":"x","type":"function_call_output"},{"call_id":"c","output":"out","type":"function_call_output"}])"},
      {R"([{"role":"assistant","content":null,"refusal":"r","tool_calls":[{"id":"a","function":{"name":"f","arguments":{"x":1}}},{"id":"b","_corvane_item_id":"fc_1","function":{"name":"g","arguments":""}}]}])",
       R"([{"arguments":"{}","call_id":"a","name":"f","type":"function_call"},{"arguments":"","call_id":"b","id":"fc_1","name":"g","type":"function_call"}])"},
      {R"([{"role":"assistant","content":[{"type":"text","text":"x"}],"annotations":[]}])",
       R"([{"content":[{"text":"x","type":"output_text"}],"role":"assistant"}])"},
      // An empty content list is no message item: the call follows its reasoning directly.
      {R"([{"role":"assistant","content":[],"annotations":[],"reasoning":[{"kind":"encrypted","data":"E","item_id":"rs_1","origin":{"provider":"xai","model":"grok-4","family":null,"wire":"openai-responses","received_at":"2025-01-01T00:00:00Z"}}],"tool_calls":[{"id":"a","function":{"name":"f","arguments":"{}"}}]}])",
       R"([{"encrypted_content":"E","id":"rs_1","summary":[],"type":"reasoning"},{"arguments":"{}","call_id":"a","name":"f","type":"function_call"}])"},
      {R"([{"role":"assistant","content":"","tool_calls":[{"function":{}}]}])",
       R"([{"arguments":"{}","call_id":"","name":"","type":"function_call"}])"},
      // A hosted-tool item the wire has no place for (refused before the input is built) adds nothing, and a tool
      // output's list as the client wrote it is not restored.
      {R"([{"role":"user","content":"u","x-responses-item":{"type":"message"}},{"role":"tool","tool_call_id":"c","content":"o","x-responses-output":[1]}])",
       R"([{"call_id":"c","output":"o","type":"function_call_output"}])"},
      {R"([{"role":"user","content":"u"},{"role":"developer","content":"","x-responses-item":{"type":"web_search_call","id":"ws_1"}}])",
       R"([{"content":"u","role":"user"}])"},
      {R"([5,{"content":"no role"}])", R"([5,{"content":"no role"}])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compact(xai_input_items(Json::parse(c.messages))), c.expected) << c.messages;
  }
}

TEST(XaiInputItems, ReasoningThenMessageThenCall) {
  const Json messages = Json::parse(
      R"([{"role":"assistant","content":"t","reasoning":[{"kind":"encrypted","data":"E","item_id":"rs_1","origin":{"provider":"xai","model":"grok-4","family":null,"wire":"openai-responses","received_at":"2025-01-01T00:00:00Z"}}],"reasoning_content":"why","tool_calls":[{"id":"c","function":{"name":"f","arguments":"{}"}}]}])");
  const Json items = xai_input_items(messages);
  // Fatal, because the lines below index up to 2 and an index past the end of a const array is
  // undefined. The exact count also shows that reasoning_content adds no item of its own.
  ASSERT_EQ(items.size(), 3u) << items.dump();
  EXPECT_EQ(compact(items[0]), R"({"encrypted_content":"E","id":"rs_1","summary":[],"type":"reasoning"})");
  EXPECT_EQ(compact(items[1]), R"({"content":"t","role":"assistant"})");
  EXPECT_EQ(items[2]["type"], "function_call");
}

TEST(XaiToolConversion, ToolsAndChoices) {
  struct Case {
    const char* given;
    const char* expected;
  };
  // An object of type any becomes the string "required", while auto and none shrink to their bare
  // names and lose other members. A named choice is flattened to type function; the name inside
  // function wins over the outer one and is copied even if it is a number. Without a name, or with
  // a type in another case, the choice passes unchanged.
  const std::vector<Case> choices = {
      {R"({"type":"any"})", R"("required")"},
      {R"({"type":"auto"})", R"("auto")"},
      {R"({"type":"none","x":1})", R"("none")"},
      {R"({"type":"function","function":{"name":"f"}})", R"({"name":"f","type":"function"})"},
      {R"({"type":"function","name":"g"})", R"({"name":"g","type":"function"})"},
      {R"({"type":"function","function":{"name":"f"},"name":"g"})", R"({"name":"f","type":"function"})"},
      {R"({"type":"tool","name":7})", R"({"name":7,"type":"function"})"},
      {R"({"type":"function"})", R"({"type":"function"})"},
      {R"({"type":"tool"})", R"({"type":"tool"})"},
      {R"({"type":"ANY"})", R"({"type":"ANY"})"},
      {R"("auto")", R"("auto")"},
  };
  for (const Case& c : choices) EXPECT_EQ(compact(xai_tool_choice(Json::parse(c.given))), c.expected) << c.given;

  // The members of function are lifted to the top level beside the tool's own. When both have a
  // member, the last row shows who wins: the type comes from inside ("custom" over "x"), the name
  // from outside ("g" over "f"). Entries without a function pass as they are, even a bare string.
  const std::vector<Case> tools = {
      {R"([{"type":"function","cache_control":{"type":"ephemeral"},"function":{"name":"f","description":"d","parameters":{},"strict":true}}])",
       R"([{"cache_control":{"type":"ephemeral"},"description":"d","name":"f","parameters":{},"strict":true,"type":"function"}])"},
      {R"([{"type":"web_search"},"x"])", R"([{"type":"web_search"},"x"])"},
      {R"([{"type":"x","function":{"type":"custom","name":"f"},"name":"g"}])", R"([{"name":"g","type":"custom"}])"},
  };
  for (const Case& c : tools) EXPECT_EQ(compact(xai_tools(Json::parse(c.given))), c.expected) << c.given;
}

TEST(XaiBuildRequest, ScopeForRequestFallsBackToGivenModel) {
  gateway::UpstreamRequest upstream;
  // The body's model is a number, not a string, so the scope takes the model name passed as the
  // argument.
  upstream.body = Json{{"model", 5}};
  const auto scope = test_xai().scope_for_request("grok-4", upstream);
  EXPECT_EQ(scope.provider, "xai");
  EXPECT_EQ(scope.model, "grok-4");
  EXPECT_EQ(scope.wire, model::WireFormat::openai_responses);
  EXPECT_TRUE(scope.account.has_value());
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::providers
