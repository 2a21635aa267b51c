// Tool loops through the built binary to a mock Anthropic upstream: the results of two calls made at once reach it
// in one user message right after the calls, whatever the client's format; and thinking goes on inside an open loop
// only when the turn's own thinking block goes with it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/scripted_upstream.hpp"

namespace CORVANE_UNITY_ID {

using corvane::test_support::http_json_answer;
using Json = nlohmann::json;

// All four client histories below open with this question, so the translated requests differ only
// in how each format writes the calls and results.
constexpr const char* kQuestion = "Weather in Paris and Oslo?";
// One schema serves every client format. The Chat and Responses tools carry it as `parameters`,
// Messages as `input_schema` and Gemini as `parametersJsonSchema`.
const Json kSchema = Json::parse(R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"]})");

// Wraps content blocks in a complete, unstreamed Messages answer. Only the content varies, and it
// must already be an array of blocks, as in a Messages reply.
std::string anthropic_answer(const Json& content) {
  return http_json_answer(Json{{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"model", "claude"},
                               {"content", content}, {"stop_reason", "end_turn"}, {"stop_sequence", nullptr},
                               {"usage", {{"input_tokens", 5}, {"output_tokens", 2}}}}
                              .dump());
}

// Asks for the array outright, so that the single text block is sent as a list of one and brace
// deduction has no say in it.
std::string anthropic_text(const std::string& text) {
  return anthropic_answer(Json::array({{{"type", "text"}, {"text", text}}}));
}

// GoogleTest builds a fresh fixture for each test and runs SetUp first, so each test begins with
// its own started proxy and its own script of answers.
class AnthropicToolLoopBinary : public corvane::test_support::ScriptedUpstreamProxy {
 protected:
  // Both providers are pointed at the same scripted upstream under different path prefixes. The
  // prefix in a recorded request line therefore shows which provider the proxy chose. Retries are
  // set to zero because the tests script one answer for each request they expect.
  void SetUp() override {
    start({"ANTHROPIC_API_KEY=a-test", "CORVANE_ANTHROPIC_BASE_URL=" + upstream_url("/anthropic/v1"),
           "VLLM_BASE_URL=" + upstream_url("/vllm/v1"), "CORVANE_MAX_RETRIES=0"});
  }

};

// ---- the results of two calls made at once ---------------------------------------------------------------------

struct ClientTurn {
  // Names the client format in the failure trace, since one test body runs through all of them.
  std::string name;
  // Kept per turn because the Gemini format puts the model in the URL, while the others name it in
  // the body.
  std::string path;
  Json request;
  bool user_text;  // the client sent a text after the results
};

// Each client format's turn after two parallel calls, both answered, to `model`.
std::vector<ClientTurn> parallel_turns(const std::string& model) {
  // nlohmann turns a brace list into an object when each element is a pair that starts with a
  // string. That is how these nested braces become objects rather than arrays.
  const Json tool_chat = {{"type", "function"},
                          {"function", {{"name", "get_weather"}, {"description", "Weather"}, {"parameters", kSchema}}}};
  // The Chat format carries arguments as a string of JSON, hence the dump: "Paris" gives the text
  // {"city":"Paris"}. Messages and Gemini below hold the same arguments as real objects.
  const auto call = [](const char* id, const char* city) {
    return Json{{"id", id}, {"type", "function"},
                {"function", {{"name", "get_weather"}, {"arguments", Json{{"city", city}}.dump()}}}};
  };
  // Here each result is a message of its own with role `tool`. These four messages must become
  // three upstream, which happens only if the two results are joined.
  const Json chat = {
      {"model", model},
      {"tools", {tool_chat}},
      {"messages", {{{"role", "user"}, {"content", kQuestion}},
                    {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {call("toolu_1", "Paris"), call("toolu_2", "Oslo")}}},
                    {{"role", "tool"}, {"tool_call_id", "toolu_1"}, {"content", "18 C"}},
                    {{"role", "tool"}, {"tool_call_id", "toolu_2"}, {"content", "12 C"}}}}};

  // This client already puts both results in one user message, and it is the one history with a
  // text after them. That text must survive as a third block, so its turn is marked with `true`
  // below.
  const Json messages = {
      {"model", model},
      {"max_tokens", 256},
      {"tools", {{{"name", "get_weather"}, {"description", "Weather"}, {"input_schema", kSchema}}}},
      {"messages",
       {{{"role", "user"}, {"content", kQuestion}},
        {{"role", "assistant"},
         {"content", {{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "get_weather"}, {"input", {{"city", "Paris"}}}},
                      {{"type", "tool_use"}, {"id", "toolu_2"}, {"name", "get_weather"}, {"input", {{"city", "Oslo"}}}}}}},
        {{"role", "user"},
         {"content", {{{"type", "tool_result"}, {"tool_use_id", "toolu_1"}, {"content", "18 C"}},
                      {{"type", "tool_result"}, {"tool_use_id", "toolu_2"}, {"content", "12 C"}},
                      {{"type", "text"}, {"text", "and tomorrow?"}}}}}}}};

  // Calls and outputs are flat items with no message around them. Five input items must become
  // three messages: the question, one assistant message with both calls, and one user message with
  // both results.
  const Json responses = {
      {"model", model},
      {"tools", {{{"type", "function"}, {"name", "get_weather"}, {"description", "Weather"}, {"parameters", kSchema}}}},
      {"input",
       {{{"role", "user"}, {"content", kQuestion}},
        {{"type", "function_call"}, {"call_id", "toolu_1"}, {"name", "get_weather"}, {"arguments", R"({"city":"Paris"})"}},
        {{"type", "function_call"}, {"call_id", "toolu_2"}, {"name", "get_weather"}, {"arguments", R"({"city":"Oslo"})"}},
        {{"type", "function_call_output"}, {"call_id", "toolu_1"}, {"output", "18 C"}},
        {{"type", "function_call_output"}, {"call_id", "toolu_2"}, {"output", "12 C"}}}}};

  // Calls and responses carry no ids here, and both share the name get_weather, so only their
  // order tells Paris from Oslo. This is why the test compares each result's id with the id of the
  // upstream call rather than with a fixed "toolu_1".
  const Json gemini = {
      {"tools", {{{"functionDeclarations", {{{"name", "get_weather"}, {"description", "Weather"},
                                              {"parametersJsonSchema", kSchema}}}}}}},
      {"contents",
       {{{"role", "user"}, {"parts", {{{"text", kQuestion}}}}},
        {{"role", "model"},
         {"parts", {{{"functionCall", {{"name", "get_weather"}, {"args", {{"city", "Paris"}}}}}},
                    {{"functionCall", {{"name", "get_weather"}, {"args", {{"city", "Oslo"}}}}}}}}},
        {{"role", "user"},
         {"parts", {{{"functionResponse", {{"name", "get_weather"}, {"response", {{"result", "18 C"}}}}}},
                    {{"functionResponse", {{"name", "get_weather"}, {"response", {{"result", "12 C"}}}}}}}}}}}};

  // The flag must agree with the history beside it, because it decides whether the test expects
  // two or three blocks in the last message.
  return {{"chat completions", "/v1/chat/completions", chat, false},
          {"messages", "/v1/messages", messages, true},
          {"responses", "/v1/responses", responses, false},
          {"gemini", "/v1beta/models/" + model + ":generateContent", gemini, false}};
}

// Runs two models by four client formats, eight round trips in all. A failed ASSERT leaves the
// whole test body, so the combinations after it do not run, whereas a failed EXPECT lets the loop
// go on.
TEST_F(AnthropicToolLoopBinary, ParallelResultsGoInOneUserMessage) {
  for (const std::string model : {"anthropic/claude-sonnet-4-6", "anthropic/claude-opus-4-8"}) {
    for (const ClientTurn& turn : parallel_turns(model)) {
      SCOPED_TRACE(turn.name + " to " + model);
      const Json body = upstream_body_for(turn.path, turn.request, anthropic_text("Warm, then cool."));
      // Looks at the latest recorded request, so it has to follow the exchange above. The spaces
      // on both sides are the separators of an HTTP request line and make the whole path match,
      // not just a prefix of a longer one.
      EXPECT_NE(upstream.requests().back().request_line.find(" /anthropic/v1/messages "), std::string::npos);
      // A missing member falls back to an empty array, so the size check reports it along with the
      // body instead of an exception ending the test.
      const Json messages = body.value("messages", Json::array());
      ASSERT_EQ(messages.size(), 3u) << body;
      EXPECT_EQ(messages[1].value("role", ""), "assistant");
      const Json calls = messages[1].value("content", Json::array());
      // Both calls must share one assistant message. The size is asserted because calls[0] and
      // calls[1] are indexed below.
      ASSERT_EQ(calls.size(), 2u) << messages[1];

      const Json& answers = messages[2];
      EXPECT_EQ(answers.value("role", ""), "user");
      const Json blocks = answers.value("content", Json::array());
      // Two results, plus the client's own text where it sent one: 3 blocks for the Messages
      // client and 2 for the others.
      ASSERT_EQ(blocks.size(), turn.user_text ? 3u : 2u) << answers;
      for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(blocks[i].value("type", ""), "tool_result") << answers;
        // The two defaults differ on purpose. If both ids were missing, "" against "?" would still
        // fail, where equal defaults would pass.
        EXPECT_EQ(blocks[i].value("tool_use_id", ""), calls[i].value("id", "?")) << body;
        // Searches the serialized block, so the content may be a plain string or a list of text
        // blocks. Index 0 must hold the Paris result and index 1 the Oslo one, which catches
        // swapped results even when the ids line up.
        EXPECT_NE(blocks[i].dump().find(i == 0 ? "18 C" : "12 C"), std::string::npos) << answers;
      }
      if (turn.user_text) {
        // The text has to come after the results, as the client sent it, and equal the original
        // block exactly.
        EXPECT_EQ(blocks[2], Json::parse(R"({"type":"text","text":"and tomorrow?"})"));
      }
    }
  }
}

// A single result, and a conversation without tools, go as they went before results were gathered.
TEST_F(AnthropicToolLoopBinary, ASingleResultAndAPlainConversationAreUnchanged) {
  const Json single = Json::parse(R"({"model":"anthropic/claude-sonnet-4-6","messages":[
      {"role":"user","content":"Weather in Paris?"},
      {"role":"assistant","content":null,"tool_calls":[{"id":"toolu_1","type":"function",
        "function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}}]},
      {"role":"tool","tool_call_id":"toolu_1","content":"18 C"}],
      "tools":[{"type":"function","function":{"name":"get_weather","parameters":{"type":"object"}}}]})");
  // Comparing the whole dump works because nlohmann's default object type keeps its keys sorted.
  // It also pins what the translation fills in: 8192 for the absent max_tokens, an empty
  // description and empty `properties`. The argument string has become an object and the model has
  // lost its provider prefix.
  EXPECT_EQ(upstream_body_for("/v1/chat/completions", single, anthropic_text("Warm.")).dump(),
            R"({"max_tokens":8192,"messages":[{"content":"Weather in Paris?","role":"user"},)"
            R"({"content":[{"id":"toolu_1","input":{"city":"Paris"},"name":"get_weather","type":"tool_use"}],"role":"assistant"},)"
            R"({"content":[{"content":"18 C","tool_use_id":"toolu_1","type":"tool_result"}],"role":"user"}],)"
            R"("model":"claude-sonnet-4-6","stream":false,)"
            R"("tools":[{"description":"","input_schema":{"properties":{},"type":"object"},"name":"get_weather"}]})");

  // The two user messages at the end must stay separate, which shows that gathering applies to
  // tool results and not to neighbouring user messages in general. The system message moves out of
  // the list into the top-level `system` member.
  const Json plain = Json::parse(R"({"model":"anthropic/claude-sonnet-4-6","messages":[
      {"role":"system","content":"Be brief."},{"role":"user","content":"hi"},
      {"role":"assistant","content":"Hello"},{"role":"user","content":"more"},{"role":"user","content":"please"}]})");
  EXPECT_EQ(upstream_body_for("/v1/chat/completions", plain, anthropic_text("Sure.")).dump(),
            R"({"max_tokens":8192,"messages":[{"content":"hi","role":"user"},{"content":"Hello","role":"assistant"},)"
            R"({"content":"more","role":"user"},{"content":"please","role":"user"}],"model":"claude-sonnet-4-6",)"
            R"("stream":false,"system":"Be brief."})");
}

// ---- thinking inside an open tool loop -------------------------------------------------------------------------

// A Chat-wire answer of reasoning, then a call.
std::string chat_reasoning_and_call() {
  const Json message = Json::parse(R"({"role":"assistant","content":null,"reasoning_content":"I should look it up.",
      "tool_calls":[{"id":"call_1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}}]})");
  return http_json_answer(Json{{"id", "chat_1"}, {"object", "chat.completion"}, {"created", 1}, {"model", "m"},
                               {"choices", {{{"index", 0}, {"message", message}, {"finish_reason", "tool_calls"}}}},
                               {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 3}, {"total_tokens", 8}}}}
                              .dump());
}

// Used both in the request and in the expectations, so the tests check that the setting arrives
// whole, budget included. The Messages API wants the budget below max_tokens, and 1024 is under
// the 4096 that messages_request sends.
const Json kThinkingOn = Json::parse(R"({"type":"enabled","budget_tokens":1024})");

// Thinking is requested every time, so when it is absent upstream, the proxy has taken it out.
Json messages_request(const std::string& model, const Json& messages) {
  return {{"model", model},
          {"max_tokens", 4096},
          {"thinking", kThinkingOn},
          {"tools", {{{"name", "get_weather"}, {"description", "Weather"}, {"input_schema", kSchema}}}},
          {"messages", messages}};
}

// The model's content blocks of a whole Messages answer.
Json answer_blocks(const std::string& body) { return Json::parse(body, nullptr, false).value("content", Json::array()); }

TEST_F(AnthropicToolLoopBinary, ThinkingStaysOffInsideALoopBegunWithoutIt) {
  const Json question = {{"role", "user"}, {"content", "Weather in Paris?"}};
  for (const std::string model : {"anthropic/claude-sonnet-4-6", "anthropic/claude-sonnet-4-5"}) {
    SCOPED_TRACE(model);
    // Turn 1 on a Chat-wire model: its reasoning, then a call.
    script({chat_reasoning_and_call()});
    // The `vllm/` prefix sends this turn to the Chat-wire upstream, while the client still speaks
    // Messages. The proxy has to turn `reasoning_content` into a thinking block and the tool call
    // into a tool_use block.
    const auto first = post("/v1/messages", messages_request("vllm/m", Json::array({question})).dump());
    ASSERT_TRUE(first && first->status == 200) << (first ? first->body : "no reply");
    const Json turn = answer_blocks(first->body);
    // These checks are assertions because the blocks are replayed as history and turn[1]["id"]
    // ties the result to its call.
    ASSERT_EQ(turn.size(), 2u) << turn;
    ASSERT_EQ(turn[0].value("type", ""), "thinking") << turn;
    ASSERT_EQ(turn[1].value("type", ""), "tool_use") << turn;

    // The result to an Anthropic model: the other model's reasoning stays behind, so the turn starts with its call.
    Json history = {question, {{"role", "assistant"}, {"content", turn}},
                    {{"role", "user"},
                     {"content", {{{"type", "tool_result"}, {"tool_use_id", turn[1]["id"]}, {"content", "18 C"}}}}}};
    // The client still sends the thinking block and still asks for thinking. The proxy must drop
    // both, as the next two checks show.
    const Json open = upstream_body_for("/v1/messages", messages_request(model, history), anthropic_text("Warm."));
    EXPECT_FALSE(open.contains("thinking")) << open;
    EXPECT_EQ(open["/messages/1/content/0/type"_json_pointer], "tool_use") << open;

    // The loop closed: the next turn thinks again.
    history.push_back({{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", "Warm."}}}}});
    // A user message without a tool_result, coming after the assistant's text, starts a new turn.
    // The foreign thinking block is still in the history at index 1, yet it must not keep thinking
    // off any longer.
    history.push_back({{"role", "user"}, {"content", "And tomorrow?"}});
    const Json closed = upstream_body_for("/v1/messages", messages_request(model, history), anthropic_text("Cool."));
    // An absent member reads as null, which differs from kThinkingOn and so fails with the body
    // printed.
    EXPECT_EQ(closed.value("thinking", Json()), kThinkingOn) << closed;
  }
}

// The counterpart of the test above: the loop is open in the same way, but its thinking came from
// the Anthropic upstream, with a signature, so thinking must stay on.
TEST_F(AnthropicToolLoopBinary, ALoopWhoseThinkingGoesBackKeepsThinking) {
  const std::string model = "anthropic/claude-sonnet-4-6";
  const Json question = {{"role", "user"}, {"content", "Weather in Paris?"}};
  const Json thinking = {{"type", "thinking"}, {"thinking", "I should look it up."}, {"signature", "sig-1"}};
  const Json call = {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "get_weather"}, {"input", {{"city", "Paris"}}}};
  script({anthropic_answer(Json::array({thinking, call}))});
  const auto first = post("/v1/messages", messages_request(model, Json::array({question})).dump());
  ASSERT_TRUE(first && first->status == 200) << (first ? first->body : "no reply");
  const Json turn = answer_blocks(first->body);
  ASSERT_EQ(turn.size(), 2u) << turn;

  const Json history = {question, {{"role", "assistant"}, {"content", turn}},
                        {{"role", "user"},
                         {"content", {{{"type", "tool_result"}, {"tool_use_id", turn[1]["id"]}, {"content", "18 C"}}}}}};
  const Json body = upstream_body_for("/v1/messages", messages_request(model, history), anthropic_text("Warm."));
  EXPECT_EQ(body.value("thinking", Json()), kThinkingOn) << body;
  // The block has gone from upstream to client and back again. Comparing it with the scripted
  // original covers the text and the signature together, and index 0 shows that it still precedes
  // the call.
  EXPECT_EQ(body["/messages/1/content/0"_json_pointer], thinking) << body;
}

}  // namespace CORVANE_UNITY_ID
