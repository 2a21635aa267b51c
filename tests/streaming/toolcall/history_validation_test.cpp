/*
 * Checks the rules for tool calls and results at three levels: a list of chat messages, the text
 * of one call's arguments, and a whole request together with its target wire. Tables pair an input
 * with the exact reason expected, and complete errors are compared, so status and wording count as
 * well as the verdict. The message rules follow calls from the assistant turn that opens them to
 * the result that answers them. The request check applies the same rules, but first merges
 * neighbouring assistant turns when a Responses client talks to a Responses target.
 */
#include "streaming/toolcall/history_validation.hpp"
#include "streaming/toolcall/tool_errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::streaming::toolcall {
namespace CORVANE_UNITY_ID {

using gateway::GatewayError;

using model::WireFormat;
using Json = nlohmann::json;

// The arguments are taken as raw text, so a case can pass one that is empty, cut short or nested
// too deep.
Json call(const std::string& id, const std::string& name = "f", const std::string& arguments = "{}") {
  return Json{{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
}

// A braced list at the call site turns into a JSON array, so assistant({call("c1")}) carries one
// call. Empty braces give null, not an empty array.
Json assistant(Json calls) {
  return Json{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", std::move(calls)}};
}
Json result(const std::string& id) { return Json{{"role", "tool"}, {"tool_call_id", id}, {"content", "ok"}}; }
Json user(const std::string& text = "hi") { return Json{{"role", "user"}, {"content", text}}; }

// The count of values is n plus one for the array itself: zeros_array(3) is [0,0,0], four values.
std::string zeros_array(int n) {
  std::string text = "[";
  for (int i = 0; i < n; ++i) text += i == 0 ? "0" : ",0";
  return text + "]";
}

TEST(ValidateChatToolHistory, EachRuleItsReason) {
  const Json owned_with_ids = [] {
    Json c = call("call_cv_0123456789abcdef0123456789abcdef");
    c["wire_ids"] = Json::array();
    return c;
  }();
  // Three calls that each lack or distort one part, so that a bad name and bad arguments can be
  // told apart by their reasons.
  Json no_function = call("c1");
  no_function.erase("function");
  Json object_arguments = call("c1");
  object_arguments["function"]["arguments"] = Json::object();
  Json no_arguments = call("c1");
  no_arguments["function"].erase("arguments");

  struct Case {
    const char* name;
    std::vector<Json> messages;
    std::string reason;  // empty: passes
  };
  // An id is open from its call to its result. A plain id such as c1 may be used again once
  // answered, while an owned one such as call_cv_1 is a duplicate even then. Results may come in
  // any order and with other messages in between, but each open id needs exactly one, before the
  // next assistant turn and before the list ends.
  const std::vector<Case> cases = {
      {"calls as an object, even on a user message",
       {Json{{"role", "user"}, {"tool_calls", Json::object()}}},
       "tool_calls must be an array or null"},
      {"calls as a text", {Json{{"role", "tool"}, {"tool_calls", "x"}}}, "tool_calls must be an array or null"},
      {"null and absent calls open nothing",
       {user(), Json{{"role", "assistant"}, {"tool_calls", nullptr}}, user(), Json{{"role", "assistant"}}},
       ""},
      {"second assistant turn before the result",
       {assistant({call("c1")}), Json{{"role", "assistant"}}, result("c1")},
       "an assistant turn follows unanswered tool calls"},
      {"call without id", {assistant({Json{{"function", {{"name", "f"}, {"arguments", "{}"}}}}})}, "call has no id"},
      {"call with an empty id", {assistant({call("")})}, "call has no id"},
      {"call that is not an object", {assistant({42})}, "call has no id"},
      {"id open twice", {assistant({call("c1"), call("c1")}), result("c1"), result("c1")}, "duplicate call id"},
      {"plain id reused after its answer",
       {assistant({call("c1")}), result("c1"), assistant({call("c1")}), result("c1")},
       ""},
      {"owned id reused after its answer",
       {assistant({call("call_cv_1")}), result("call_cv_1"), assistant({call("call_cv_1")}), result("call_cv_1")},
       "duplicate call id"},
      {"owned id open twice in one turn", {assistant({owned_with_ids, owned_with_ids})}, "duplicate call id"},
      {"plain id with wire_ids on its second use",
       {assistant({call("c1")}), result("c1"), assistant({[] {
          Json c = call("c1");
          // Having the member is what counts, even with a null value: the same reuse of c1 without
          // it passes above.
          c["wire_ids"] = nullptr;
          return c;
        }()})},
       "duplicate call id"},
      {"call without function", {assistant({no_function})}, "call has no function name"},
      {"call with an empty name", {assistant({call("c1", "")})}, "call has no function name"},
      {"arguments not a text", {assistant({object_arguments})}, "arguments are not complete JSON"},
      {"arguments missing", {assistant({no_arguments})}, "arguments are not complete JSON"},
      {"arguments empty", {assistant({call("c1", "f", "")})}, "arguments are not complete JSON"},
      {"arguments cut short", {assistant({call("c1", "f", "{\"a\":")})}, "arguments are not complete JSON"},
      {"arguments with more after them",
       {assistant({call("c1", "f", "{\"a\":1} x")})},
       "arguments are not complete JSON"},
      {"arguments too deep",
       {assistant({call("c1", "f", std::string(300, '[') + std::string(300, ']'))})},
       "tool arguments exceed JSON complexity limit"},
      {"result without call id",
       {assistant({call("c1")}), Json{{"role", "tool"}, {"content", "x"}}},
       "result has no call id"},
      {"result with a numeric call id",
       {assistant({call("c1")}), Json{{"role", "tool"}, {"tool_call_id", 1}}},
       "result has no call id"},
      {"result for an unknown call", {user(), result("c9")}, "tool result has no unanswered matching call"},
      {"second result for one call",
       {assistant({call("c1")}), result("c1"), result("c1")},
       "tool result has no unanswered matching call"},
      {"call left unanswered",
       {user(), assistant({call("c1"), call("c2")}), result("c2")},
       "tool calls must be answered before requesting another assistant turn"},
      {"user message between call and result",
       {user(), assistant({call("c1"), call("c2")}), user("wait"), result("c2"), Json{{"role", "system"}}, result("c1"),
        Json{{"content", "no role"}}, assistant({})},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = validate_chat_tool_history(c.messages);
    if (c.reason.empty()) {
      EXPECT_TRUE(got) << got.error().display();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), tool_history_error(c.reason));
    }
  }
}

TEST(ValidateChatToolHistory, FirstBrokenRuleWinsAndNothingChanges) {
  // The first message breaks both the id rule and the name rule, and the second breaks the
  // tool_calls rule. The id is checked first, so its reason is the one reported.
  const std::vector<Json> messages = {assistant({call("", "")}), Json{{"role", "user"}, {"tool_calls", 1}}};
  const auto before = messages;
  const auto got = validate_chat_tool_history(messages);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), tool_history_error("call has no id"));
  EXPECT_EQ(messages, before);
}

TEST(CheckToolArgumentsJson, SidesAndTheirBudgets) {
  struct Case {
    std::string text;
    // Two reasons for each text, because the sides have different node budgets: a text can pass as
    // a request and fail as an upstream answer.
    const char* request_reason;   // nullptr: passes
    const char* upstream_reason;  // nullptr: passes
  };
  // Whitespace around one complete value is fine, and the value need not be an object. Anything
  // after it, even a second complete value, makes the text fail, and so does whitespace alone.
  const std::vector<Case> cases = {
      {" {\"a\":1}\n", nullptr, nullptr},
      {"\t[1, 2]\r\n ", nullptr, nullptr},
      {"\"text\"", nullptr, nullptr},
      {"{\"a\":1} x", "arguments are not complete JSON", "arguments are not complete JSON"},
      {"{\"a\":1}{}", "arguments are not complete JSON", "arguments are not complete JSON"},
      {"", "arguments are not complete JSON", "arguments are not complete JSON"},
      {"   ", "arguments are not complete JSON", "arguments are not complete JSON"},
      {"{\"a\":", "arguments are not complete JSON", "arguments are not complete JSON"},
      // The reader holds at most 127 open arrays; deeper is the complexity error, also when cut short.
      {std::string(127, '[') + std::string(127, ']'), nullptr, nullptr},
      {std::string(128, '[') + std::string(128, ']'), "tool arguments exceed JSON complexity limit",
       "tool arguments exceed JSON complexity limit"},
      {std::string(5000, '['), "tool arguments exceed JSON complexity limit",
       "tool arguments exceed JSON complexity limit"},
      // 20001 values: within the request's 32768 nodes, past the upstream's 16384.
      {zeros_array(20000), nullptr, "tool arguments exceed JSON complexity limit"},
  };
  for (const auto& c : cases) {
    // The longest text has 40001 characters (20000 zeros, 19999 commas and two brackets), far too
    // many for a failure message.
    SCOPED_TRACE(c.text.substr(0, 40));
    // False selects the request side, with the larger node budget and the tool history error.
    const auto request = check_tool_arguments_json(c.text, false);
    if (c.request_reason == nullptr) {
      EXPECT_TRUE(request);
    } else {
      ASSERT_FALSE(request);
      EXPECT_EQ(request.error(), tool_history_error(c.request_reason));
    }
    // True selects the upstream side. The same defect becomes a 502 with a prefix of its own,
    // since here the provider and not the client sent the text.
    const auto upstream = check_tool_arguments_json(c.text, true);
    if (c.upstream_reason == nullptr) {
      EXPECT_TRUE(upstream);
    } else {
      ASSERT_FALSE(upstream);
      EXPECT_EQ(upstream.error(),
                GatewayError::provider_error(502, std::string("invalid upstream tool call: ") + c.upstream_reason));
    }
  }
}

TEST(ValidateRequestToolHistory, ResponsesClientTurnsMergeOnlyForAResponsesTarget) {
  // Two assistant turns in a row, answered only afterwards. Read one by one, the second turn
  // follows the unanswered c1; merged into one turn, c1 and c2 open together and are then both
  // answered.
  Json request = {{"model", "m"},
                  {"messages", {user(), assistant({call("c1")}), assistant({call("c2")}), result("c1"), result("c2")}},
                  {"x-responses-controls", Json::object()}};
  const Json before = request;
  EXPECT_TRUE(validate_request_tool_history(request, WireFormat::openai_responses));
  EXPECT_EQ(request, before) << "the merged copy is private";

  for (const auto wire :
       {WireFormat::openai_chat, WireFormat::anthropic_messages, WireFormat::google_generate_content}) {
    const auto got = validate_request_tool_history(request, wire);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), tool_history_error("an assistant turn follows unanswered tool calls"));
  }
  // The reverse of the loop above: the target is right but the controls member is gone. Both
  // conditions are needed for merging.
  Json plain = request;
  plain.erase("x-responses-controls");
  const auto without_controls = validate_request_tool_history(plain, WireFormat::openai_responses);
  ASSERT_FALSE(without_controls);
  EXPECT_EQ(without_controls.error(), tool_history_error("an assistant turn follows unanswered tool calls"));

  // Merging spans calls-less assistant messages too, and the merged turn still follows every rule.
  Json dup = request;
  // Merged, the three assistant messages form one turn that holds c1 twice, so the duplicate is
  // reported and not an unanswered call.
  dup["messages"] = {user(), Json{{"role", "assistant"}, {"content", "thinking"}}, assistant({call("c1")}),
                     assistant({call("c1")}), result("c1")};
  const auto duplicate = validate_request_tool_history(dup, WireFormat::openai_responses);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error(), tool_history_error("duplicate call id"));

  // An assistant message whose calls are malformed is not merged, so it is reported as such.
  Json malformed = request;
  // The call c1 is still open at the second message, yet the reason names the malformed list: its
  // type is checked before unanswered calls are.
  malformed["messages"] = {assistant({call("c1")}), Json{{"role", "assistant"}, {"tool_calls", "x"}}};
  const auto bad = validate_request_tool_history(malformed, WireFormat::openai_responses);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), tool_history_error("tool_calls must be an array or null"));

  // Without an array of messages there is no history to check, so a text in its place and an empty
  // request both pass.
  EXPECT_TRUE(validate_request_tool_history(Json{{"messages", "not a list"}}, WireFormat::openai_chat));
  EXPECT_TRUE(validate_request_tool_history(Json::object(), WireFormat::openai_chat));
}

}  // namespace
}  // namespace corvane::streaming::toolcall
