// Tool loops on the Anthropic wire: the results of one assistant turn go in one user message, and thinking goes on
// inside an open loop only when the turn's own thinking block goes with it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "providers/anthropic_messages.hpp"
#include "providers/anthropic_request.hpp"

namespace corvane::providers {
namespace CORVANE_UNITY_ID {

using Json = nlohmann::json;

// Takes the text of a JSON array and returns its elements as the vector that the converter
// expects. Malformed text makes the parser throw, so a typing error in a case fails the test
// instead of giving an empty list.
std::vector<Json> list_of(const std::string& text) {
  std::vector<Json> out;
  for (const Json& message : Json::parse(text)) out.push_back(message);
  return out;
}

TEST(AnthropicConvertConversation, ResultsOfOneTurnGoInOneUserMessage) {
  struct Case {
    std::string name;
    std::string conversation;
    std::string expected;
  };
  // One assistant turn with two calls, written without the brackets of the list around it so that
  // a case can use it at the start or in the middle of a conversation.
  const char* calls = R"({"role":"assistant","content":null,"tool_calls":[
      {"id":"t1","function":{"name":"f","arguments":"{}"}},{"id":"t2","function":{"name":"f","arguments":"{}"}}]})";
  // The converted form of the turn above. The null content leaves no block, so the two tool_use
  // blocks are all it holds.
  const char* called = R"({"content":[{"id":"t1","input":{},"name":"f","type":"tool_use"},)"
                       R"({"id":"t2","input":{},"name":"f","type":"tool_use"}],"role":"assistant"})";
  // Both prefixes open a JSON array and leave it open; each case adds its own messages and the
  // closing bracket.
  const std::string open = std::string("[") + calls;
  const std::string out = std::string("[") + called;
  // Results that follow one assistant turn are gathered into one user message, in order, each with
  // its own cache hint and error mark. The first user message after them joins too, with its text
  // turned into a block, unless it has a message-level cache hint, which would have no place after
  // a merge. A second user message stays separate, and another assistant turn starts a new group.
  // Without tool results, neighbours of the same role are not merged.
  const std::vector<Case> cases = {
      {"two results, then a user text",
       (open + R"(,{"role":"tool","tool_call_id":"t1","content":"a","cache_control":{"type":"ephemeral"}},
                 {"role":"tool","tool_call_id":"t2","content":"b","is_error":true},{"role":"user","content":"and?"}])"),
       (out + R"(,{"content":[{"cache_control":{"type":"ephemeral"},"content":"a","tool_use_id":"t1","type":"tool_result"},)"
              R"({"content":"b","is_error":true,"tool_use_id":"t2","type":"tool_result"},{"text":"and?","type":"text"}],"role":"user"}])")},
      {"a single result stays as it was",
       (open + R"(,{"role":"tool","tool_call_id":"t1","content":"a"}])"),
       (out + R"(,{"content":[{"content":"a","tool_use_id":"t1","type":"tool_result"}],"role":"user"}])")},
      {"only the first user message joins; its blocks follow the results",
       (open + R"(,{"role":"tool","tool_call_id":"t1","content":"a"},
                 {"role":"user","content":[{"type":"text","text":"x"},{"type":"text","text":"y"}]},{"role":"user","content":"z"}])"),
       (out + R"(,{"content":[{"content":"a","tool_use_id":"t1","type":"tool_result"},{"text":"x","type":"text"},)"
              R"({"text":"y","type":"text"}],"role":"user"},{"content":"z","role":"user"}])")},
      {"an empty user text adds nothing",
       (open + R"(,{"role":"tool","tool_call_id":"t1","content":"a"},{"role":"user","content":""}])"),
       (out + R"(,{"content":[{"content":"a","tool_use_id":"t1","type":"tool_result"}],"role":"user"}])")},
      {"a user message with a cache hint of its own stays apart",
       (open + R"(,{"role":"tool","tool_call_id":"t1","content":"a"},
                 {"role":"user","content":"q","cache_control":{"type":"ephemeral"}}])"),
       (out + R"(,{"content":[{"content":"a","tool_use_id":"t1","type":"tool_result"}],"role":"user"},)"
              R"({"cache_control":{"type":"ephemeral"},"content":"q","role":"user"}])")},
      {"results of two turns stay with their turns",
       (open + R"(,{"role":"tool","tool_call_id":"t1","content":"a"},)" + calls +
        R"(,{"role":"tool","tool_call_id":"t1","content":"b"}])"),
       (out + R"(,{"content":[{"content":"a","tool_use_id":"t1","type":"tool_result"}],"role":"user"},)" + called +
        R"(,{"content":[{"content":"b","tool_use_id":"t1","type":"tool_result"}],"role":"user"}])")},
      {"other neighbours of one role stay apart",
       R"([{"role":"user","content":"a"},{"role":"user","content":"b"},{"role":"assistant","content":"c"},{"role":"assistant","content":"d"}])",
       R"([{"content":"a","role":"user"},{"content":"b","role":"user"},{"content":"c","role":"assistant"},{"content":"d","role":"assistant"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are JSON values here, so the order of the keys in the expected text does not
    // matter.
    EXPECT_EQ(anthropic_convert_conversation(list_of(c.conversation)), Json::parse(c.expected));
  }
}

TEST(AnthropicConvertConversation, MessagesKeepOnlyRoleAndContent) {
  // The unknown member "x-vendor" goes the same way as the known ones. This shows that role and
  // content are picked out, not that a list of unwanted names is removed.
  const Json converted = anthropic_convert_conversation(list_of(R"([
      {"role":"user","content":"hi","name":"alice"},
      {"role":"assistant","content":"Hello","name":"bot","parsed":null,"function_call":null,"x-vendor":1},
      {"role":"tool","tool_call_id":"t","content":"r","name":"f"}])"));
  EXPECT_EQ(converted, Json::parse(R"([{"content":"hi","role":"user"},{"content":"Hello","role":"assistant"},
      {"content":[{"content":"r","tool_use_id":"t","type":"tool_result"}],"role":"user"}])"));
}

// ---- thinking inside an open tool loop --------------------------------------------------------------------------

const AnthropicProvider& loop_provider() {
  // One provider serves the whole file, so the account that own_reasoning() writes into a block is
  // the account of the provider that builds the request. The tests only build requests and send
  // nothing.
  static const AnthropicProvider provider("ka", "http://127.0.0.1:9/v1");
  return provider;
}

// An assistant turn's reasoning block as the filter keeps it for this upstream (same model, wire and account).
Json own_reasoning(const std::string& model) {
  // The account is asked from the provider rather than written out, because the block is kept only
  // if its origin matches the scope of the upstream.
  const auto scope = loop_provider().scope_for_model(model);
  const Json origin{{"provider", "anthropic"}, {"model", model}, {"family", "claude"}, {"wire", "anthropic-messages"},
                    {"received_at", "2026-03-01T12:00:00.125Z"}, {"account", scope.account.value_or("")}};
  return Json::array({Json{{"kind", "redacted"}, {"data", "opaque"}, {"origin", origin}}});
}

// The same block from a Chat-wire model: the filter drops it before an Anthropic upstream.
Json foreign_reasoning() {
  // Provider, model and wire all differ from the target here, and there is neither an account nor
  // a signature.
  const Json origin{{"provider", "vllm"}, {"model", "m"}, {"family", nullptr}, {"wire", "openai-chat"},
                    {"received_at", "2026-03-01T12:00:00.125Z"}};
  return Json::array({Json{{"kind", "text"}, {"text", "thought"}, {"origin", origin}}});
}

Json call_turn(const std::string& id, const Json& reasoning) {
  Json turn{{"role", "assistant"},
            {"content", nullptr},
            {"tool_calls", Json::array({Json{{"id", id}, {"type", "function"},
                                              {"function", {{"name", "get"}, {"arguments", "{}"}}}}})}};
  // Null means that the turn has no "reasoning" member at all, which is not the same as sending
  // one with the value null.
  if (!reasoning.is_null()) turn["reasoning"] = reasoning;
  return turn;
}

Json result(const std::string& id) { return Json{{"role", "tool"}, {"tool_call_id", id}, {"content", "ok"}}; }

TEST(AnthropicBuildRequest, ThinkingInsideAnOpenToolLoop) {
  const std::string model = "claude-sonnet-4-6";
  const Json question{{"role", "user"}, {"content", "q"}};
  struct Case {
    const char* name;
    Json messages;
    bool thinking;
  };
  // The first assistant turn of the open loop decides. If it carries its own thinking, later steps
  // may lack it; if it does not, thinking in a later step does not help. User text right after the
  // results leaves the loop open. An assistant answer without calls closes it, so the next user
  // turn may think again.
  const std::vector<Case> cases = {
      {"open loop, turn without thinking", Json::array({question, call_turn("toolu_1", nullptr), result("toolu_1")}),
       false},
      {"open loop, the other model's thinking dropped",
       Json::array({question, call_turn("toolu_1", foreign_reasoning()), result("toolu_1")}), false},
      {"open loop, the turn's own thinking forwarded",
       Json::array({question, call_turn("toolu_1", own_reasoning(model)), result("toolu_1")}), true},
      {"second step of a loop whose first step thought",
       Json::array({question, call_turn("toolu_1", own_reasoning(model)), result("toolu_1"),
                    call_turn("toolu_2", nullptr), result("toolu_2")}),
       true},
      {"second step of a loop that began without thinking",
       Json::array({question, call_turn("toolu_1", nullptr), result("toolu_1"), call_turn("toolu_2", own_reasoning(model)),
                    result("toolu_2")}),
       false},
      {"results, then the user's text",
       Json::array({question, call_turn("toolu_1", nullptr), result("toolu_1"), Json{{"role", "user"}, {"content", "and?"}}}),
       false},
      {"closed loop, a new user turn",
       Json::array({question, call_turn("toolu_1", nullptr), result("toolu_1"),
                    Json{{"role", "assistant"}, {"content", "done"}}, Json{{"role", "user"}, {"content", "more"}}}),
       true},
      {"plain conversation", Json::array({question}), true},
  };
  // Four ways to ask for thinking: two native forms, the same member inside the vendor extension,
  // and the effort word. Each must obey the same rule, so every conversation is tried with every
  // form, 32 requests in all.
  const std::vector<Json> thinking_forms = {
      Json{{"thinking", {{"type", "enabled"}, {"budget_tokens", 1024}}}},
      Json{{"thinking", {{"type", "adaptive"}}}},
      Json{{"x-anthropic", {{"thinking", {{"type", "enabled"}, {"budget_tokens", 1024}}}}}},
      Json{{"reasoning_effort", "high"}},
  };
  for (const Case& c : cases) {
    for (const Json& form : thinking_forms) {
      SCOPED_TRACE(std::string(c.name) + ", " + form.dump());
      Json request = form;
      request["messages"] = c.messages;
      // Both sampling members are set on each request because their presence must be the opposite
      // of thinking: they are removed when thinking is sent.
      request["temperature"] = 0.5;
      request["top_k"] = 5;
      const auto built = anthropic_build_request(loop_provider(), model, request);
      // An open loop without usable thinking is not an error. The request must still build, with
      // thinking left out.
      ASSERT_TRUE(built) << built.error().display();
      const Json& body = built->body;
      EXPECT_EQ(body.contains("thinking"), c.thinking) << body;
      // Without thinking the sampling members stay as the client set them.
      EXPECT_EQ(body.contains("temperature"), !c.thinking) << body;
      EXPECT_EQ(body.contains("top_k"), !c.thinking) << body;
    }
  }
}

TEST(AnthropicBuildRequest, ThinkingOffInsideAnOpenLoopStaysAsSent) {
  Json request{{"thinking", {{"type", "disabled"}}},
               {"messages", Json::array({Json{{"role", "user"}, {"content", "q"}}, call_turn("toolu_1", nullptr),
                                         result("toolu_1")})}};
  const auto built = anthropic_build_request(loop_provider(), "claude-sonnet-4-6", request);
  ASSERT_TRUE(built) << built.error().display();
  // Only active thinking is taken out of an open loop. An explicit "disabled" is passed on
  // unchanged, although the first turn here has no thinking either.
  EXPECT_EQ(built->body["thinking"], Json::parse(R"({"type":"disabled"})"));
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::providers
