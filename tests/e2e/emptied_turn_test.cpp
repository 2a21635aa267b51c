// A model's turn of reasoning alone (its answer cut by the token limit while it thought), handed back unchanged by
// a Chat, a Messages and a Gemini client, through the built binary in front of one mock upstream. To a target that
// cannot take that reasoning, the turn has nothing left once it is filtered out, and it must not go upstream as an
// empty or null turn (the services refuse one, so the conversation could not go on). To the model that thought
// it, the turn goes with its reasoning. The same for a turn a client hands back with nothing in it (null, an empty
// text or list, no calls, an empty refusal, another service's records alone), whole and streamed: it reaches no
// upstream, and a Chat-wire engine gets the questions around it as one turn; the native answer of a refused turn
// goes back with its refusal.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/scripted_upstream.hpp"

namespace CORVANE_UNITY_ID {

using corvane::test_support::http_json_answer;
using Json = nlohmann::json;

constexpr const char* kQuestion = "Explain the proof.";
constexpr const char* kThinking = "First the base case, then the step; the step needs the lemma.";
constexpr const char* kOrigin = "vllm/m";

// ---- the upstreams' answers -----------------------------------------------------------------------------------

// The first turn: reasoning alone, cut at the token limit before any text.
std::string chat_cut_while_thinking() {
  const Json message = {{"role", "assistant"}, {"content", nullptr}, {"reasoning_content", kThinking}};
  return http_json_answer(Json{{"id", "chat_1"}, {"object", "chat.completion"}, {"created", 1}, {"model", "m"},
                               {"choices", {{{"index", 0}, {"message", message}, {"finish_reason", "length"}}}},
                               {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 3}, {"total_tokens", 8}}}}
                              .dump());
}

using Wire = corvane::test_support::AnswerWire;

struct Target {
  std::string model;
  std::string path;  // where the mock must get the second turn
  Wire wire;
};

const std::vector<Target> kTargets = {
    {"vllm/other", "/vllm/v1/chat/completions", Wire::chat},
    {"openrouter/openai/gpt-6-sol", "/openrouter/v1/chat/completions", Wire::chat},
    {"openai/gpt-6-sol", "/openai/v1/responses", Wire::responses},
    {"anthropic/claude-sonnet-5-5", "/anthropic/v1/messages", Wire::anthropic},
    {"gemini/gemini-3.5-flash", "/gemini/v1beta/models/gemini-3.5-flash:generateContent", Wire::gemini},
};


// ---- the clients ----------------------------------------------------------------------------------------------

const std::vector<std::string> kClients = {"chat", "messages", "gemini"};

std::string client_path(const std::string& client, const std::string& model) {
  if (client == "chat") return "/v1/chat/completions";
  if (client == "messages") return "/v1/messages";
  return "/v1beta/models/" + model + ":generateContent";
}

// The client's request for `model`: the question, then, when `model_turn` is given, that turn as the client got
// it and one more question.
Json client_request(const std::string& client, const std::string& model, const Json& model_turn) {
  if (client == "gemini") {
    Json request = {{"contents", {{{"role", "user"}, {"parts", {{{"text", kQuestion}}}}}}},
                    {"generationConfig", {{"thinkingConfig", {{"thinkingLevel", "high"}, {"includeThoughts", true}}}}}};
    if (!model_turn.is_null()) {
      request["contents"].push_back({{"role", "model"}, {"parts", model_turn}});
      request["contents"].push_back({{"role", "user"}, {"parts", {{{"text", "Go on."}}}}});
    }
    return request;
  }
  Json request = {{"model", model}, {"messages", {{{"role", "user"}, {"content", kQuestion}}}}};
  if (client == "messages") {
    request["max_tokens"] = 2048;
    request["thinking"] = {{"type", "adaptive"}};
  }
  if (!model_turn.is_null()) {
    request["messages"].push_back(client == "chat" ? model_turn : Json{{"role", "assistant"}, {"content", model_turn}});
    request["messages"].push_back({{"role", "user"}, {"content", "Go on."}});
  }
  return request;
}

// The model's turn as the client got it: the Chat message, the Messages content blocks, the Gemini parts.
Json model_turn_of(const std::string& client, const Json& reply) {
  if (client == "chat") return reply.value("/choices/0/message"_json_pointer, Json());
  if (client == "messages") return reply.value("content", Json());
  return reply.value("/candidates/0/content/parts"_json_pointer, Json());
}

class EmptiedTurnBinary : public corvane::test_support::ScriptedUpstreamProxy {
 protected:
  void SetUp() override {
    start({"VLLM_BASE_URL=" + upstream_url("/vllm/v1"), "OPENROUTER_API_KEY=r-test",
           "CORVANE_OPENROUTER_BASE_URL=" + upstream_url("/openrouter/v1"), "OPENAI_API_KEY=o-test",
           "CORVANE_OPENAI_BASE_URL=" + upstream_url("/openai/v1"), "ANTHROPIC_API_KEY=a-test",
           "CORVANE_ANTHROPIC_BASE_URL=" + upstream_url("/anthropic/v1"), "GEMINI_API_KEY=g-test",
           "CORVANE_GEMINI_BASE_URL=" + upstream_url("/gemini/v1beta")});
  }

  // The first turn on the model that thinks: the model's turn as the client got it.
  Json cut_turn(const std::string& client) {
    script({chat_cut_while_thinking()});
    const auto reply = post(client_path(client, kOrigin), client_request(client, kOrigin, Json()).dump());
    if (!reply || reply->status != 200) {
      ADD_FAILURE() << "first turn: " << (reply ? reply->body : "no reply");
      return Json();
    }
    return model_turn_of(client, Json::parse(reply->body, nullptr, false));
  }

  // The second turn to `target`: the body the upstream got.
  Json next_turn(const std::string& client, const Target& target, const Json& model_turn) {
    return relayed(client_path(client, target.model), client_request(client, target.model, model_turn), target);
  }

  // `request` posted to `path` for `target`, its answer whole or streamed as the request asks: the body the upstream
  // got, once the client got an answer of 200.
  Json relayed(const std::string& path, const Json& request, const Target& target) {
    {
      // An answer a failed case left unread must not stand for the next case's.
      std::lock_guard lock(mutex);
      answers_.clear();
    }
    const bool streamed = request.value("stream", false) || path.find("streamGenerateContent") != std::string::npos;
    script({streamed ? corvane::test_support::streamed_text_answer(target.wire, "Done.")
                     : corvane::test_support::text_answer(target.wire, "Done.")});
    const std::size_t before = upstream.requests().size();
    const auto reply = post(path, request.dump());
    if (!reply) {
      ADD_FAILURE() << "no reply";
      return Json();
    }
    EXPECT_EQ(reply->status, 200) << reply->body;
    EXPECT_NE(reply->body.find("Done."), std::string::npos) << reply->body;
    const auto requests = upstream.requests();
    if (requests.size() != before + 1) {
      ADD_FAILURE() << "the upstream got " << requests.size() - before << " requests";
      return Json();
    }
    // A Gemini upstream is asked for its stream by another action.
    const std::string at = target.path.substr(0, target.path.find(':'));
    EXPECT_NE(requests.back().request_line.find(" " + at), std::string::npos) << requests.back().request_line;
    return Json::parse(requests.back().body, nullptr, false);
  }
};

// The turns of an upstream body in its wire's list: Chat and Anthropic messages, Responses input items, Gemini
// contents.
Json turns_of(Wire wire, const Json& body) {
  switch (wire) {
    case Wire::chat:
    case Wire::anthropic: return body.value("messages", Json());
    case Wire::responses: return body.value("input", Json());
    case Wire::gemini: return body.value("contents", Json());
  }
  return Json();
}

// What every upstream refuses: an empty content list or parts, a null content with no calls beside it, or an
// assistant turn of an empty text alone.
void expect_no_empty_turn(const Json& turns) {
  for (const Json& turn : turns) {
    const Json content = turn.value("content", Json::array({"absent"}));
    EXPECT_FALSE(content.is_array() && content.empty()) << turns;
    EXPECT_FALSE(content.is_null() && !turn.contains("tool_calls")) << turns;
    EXPECT_FALSE(turn.value("role", "") == "assistant" && content == "" && !turn.contains("tool_calls")) << turns;
    const Json parts = turn.value("parts", Json::array({"absent"}));
    EXPECT_FALSE(parts.is_array() && parts.empty()) << turns;
  }
}

TEST_F(EmptiedTurnBinary, ATurnOfForeignReasoningAloneIsLeftOut) {
  for (const std::string& client : kClients) {
    const Json turn = cut_turn(client);
    ASSERT_FALSE(turn.is_null()) << client;
    for (const Target& target : kTargets) {
      SCOPED_TRACE(client + " client to " + target.model);
      const Json turns = turns_of(target.wire, next_turn(client, target, turn));
      ASSERT_TRUE(turns.is_array() && !turns.empty()) << turns;
      expect_no_empty_turn(turns);
      // Nothing of the model's turn is left: the two questions alone (in one user turn on the Chat and Gemini wires).
      for (const Json& sent : turns) {
        EXPECT_EQ(sent.value("role", ""), "user") << turns;
      }
      EXPECT_NE(turns.dump().find("Go on."), std::string::npos) << turns;
      EXPECT_EQ(turns.dump().find(kThinking), std::string::npos) << turns;
    }
  }
}

TEST_F(EmptiedTurnBinary, TheModelThatThoughtGetsTheTurnWithItsReasoning) {
  const Target origin = {kOrigin, "/vllm/v1/chat/completions", Wire::chat};
  for (const std::string& client : kClients) {
    SCOPED_TRACE(client + " client");
    const Json turn = cut_turn(client);
    ASSERT_FALSE(turn.is_null());
    const Json turns = turns_of(Wire::chat, next_turn(client, origin, turn));
    ASSERT_EQ(turns.size(), 3u) << turns;
    EXPECT_EQ(turns[1], (Json{{"content", nullptr}, {"reasoning_content", kThinking}, {"role", "assistant"}})) << turns;
  }
}

// A Chat client that keeps only some member of the reasoning it was shown (clients built for engines that stream
// `reasoning_content` keep that one) hands back a turn no receipt vouches for: its reasoning goes nowhere, the
// model that thought it included, and the turn it leaves empty goes nowhere either.
TEST_F(EmptiedTurnBinary, ATurnOfBareReasoningMembersIsLeftOut) {
  const Json details = Json::array({{{"type", "reasoning.text"}, {"text", kThinking}}});
  const Json thinking_part = Json::array({{{"type", "thinking"}, {"thinking", kThinking}}});
  const std::vector<Json> bare_turns = {
      {{"role", "assistant"}, {"content", nullptr}, {"reasoning_content", kThinking}},
      {{"role", "assistant"}, {"reasoning_content", kThinking}},
      {{"role", "assistant"}, {"content", nullptr}, {"reasoning", kThinking}},
      {{"role", "assistant"}, {"content", nullptr}, {"reasoning_details", details}},
      {{"role", "assistant"}, {"content", thinking_part}},
  };
  std::vector<Target> targets = kTargets;
  targets.push_back({kOrigin, "/vllm/v1/chat/completions", Wire::chat});
  for (const Json& bare : bare_turns) {
    for (const Target& target : targets) {
      SCOPED_TRACE(bare.dump() + " to " + target.model);
      const Json turns = turns_of(target.wire, next_turn("chat", target, bare));
      ASSERT_TRUE(turns.is_array() && !turns.empty()) << turns;
      expect_no_empty_turn(turns);
      for (const Json& sent : turns) {
        EXPECT_EQ(sent.value("role", ""), "user") << turns;
      }
      EXPECT_EQ(turns.dump().find(kThinking), std::string::npos) << turns;
    }
  }
}

// A turn whose reasoning member sits beside text or calls keeps them; only the reasoning goes.
TEST_F(EmptiedTurnBinary, ATurnWithTextBesideBareReasoningGoesWithItsText) {
  const Json turn = {{"role", "assistant"}, {"content", "Half an answer."}, {"reasoning_content", kThinking}};
  const Target target = kTargets.front();
  const Json turns = turns_of(target.wire, next_turn("chat", target, turn));
  ASSERT_EQ(turns.size(), 3u) << turns;
  EXPECT_EQ(turns[1], (Json{{"content", "Half an answer."}, {"role", "assistant"}})) << turns;
}

// ---- turns handed back with nothing in them -------------------------------------------------------------------------

// A turn a client hands back as it got it, between a question and the next one: a Chat message, a Messages turn's
// content, a Responses input item.
struct HandedBack {
  std::string client;
  std::string label;
  Json turn;
};

const std::vector<HandedBack>& empty_turns() {
  static const std::vector<HandedBack> turns = {
      {"chat", "null", Json::parse(R"({"role":"assistant","content":null})")},
      {"chat", "an empty text", Json::parse(R"({"role":"assistant","content":""})")},
      {"chat", "an empty list", Json::parse(R"({"role":"assistant","content":[]})")},
      {"chat", "an empty text part", Json::parse(R"({"role":"assistant","content":[{"type":"text","text":""}]})")},
      {"chat", "an empty call list", Json::parse(R"({"role":"assistant","content":null,"tool_calls":[]})")},
      {"chat", "an empty refusal", Json::parse(R"({"role":"assistant","content":null,"refusal":""})")},
      {"chat", "an empty text beside its reasoning",
       Json::parse(R"({"role":"assistant","content":"","reasoning_content":"I thought."})")},
      {"messages", "an empty text", Json("")},
      // A turn paused while the service searched the web: its records alone, which only that service reads.
      {"messages", "a paused web search", Json::parse(R"([
          {"type":"server_tool_use","id":"srvtoolu_1","name":"web_search","input":{"query":"weather"}},
          {"type":"web_search_tool_result","tool_use_id":"srvtoolu_1","content":[]}])")},
      {"responses", "an empty text", Json::parse(R"({"type":"message","role":"assistant","content":""})")},
      {"responses", "an empty refusal",
       Json::parse(R"({"type":"message","role":"assistant","content":[{"type":"refusal","refusal":""}]})")},
  };
  return turns;
}

// The client's request to `model`: a question, the turn, another question.
std::pair<std::string, Json> handed_back_request(const HandedBack& back, const std::string& model) {
  if (back.client == "responses") {
    return {"/v1/responses",
            {{"model", model},
             {"input", {{{"type", "message"}, {"role", "user"}, {"content", "q"}}, back.turn,
                        {{"type", "message"}, {"role", "user"}, {"content", "again"}}}}}};
  }
  const Json turn = back.client == "chat" ? back.turn : Json{{"role", "assistant"}, {"content", back.turn}};
  Json request = {{"model", model},
                  {"messages", {{{"role", "user"}, {"content", "q"}}, turn, {{"role", "user"}, {"content", "again"}}}}};
  if (back.client == "messages") request["max_tokens"] = 64;
  return {back.client == "chat" ? "/v1/chat/completions" : "/v1/messages", request};
}

// Whether two user turns stand side by side.
bool users_side_by_side(const Json& turns) {
  for (std::size_t i = 1; i < turns.size(); ++i) {
    if (turns[i - 1].value("role", "") == "user" && turns[i].value("role", "") == "user") return true;
  }
  return false;
}

TEST_F(EmptiedTurnBinary, AnEmptyTurnHandedBackGoesToNoUpstream) {
  for (const HandedBack& back : empty_turns()) {
    for (const Target& target : kTargets) {
      for (const bool streamed : {false, true}) {
        SCOPED_TRACE(back.client + " client, " + back.label + ", to " + target.model + (streamed ? ", streamed" : ""));
        auto [path, request] = handed_back_request(back, target.model);
        request["stream"] = streamed;
        const Json turns = turns_of(target.wire, relayed(path, request, target));
        ASSERT_TRUE(turns.is_array() && !turns.empty()) << turns;
        expect_no_empty_turn(turns);
        const std::string sent = turns.dump();
        EXPECT_NE(sent.find("\"q\""), std::string::npos) << turns;
        EXPECT_NE(sent.find("again"), std::string::npos) << turns;
        EXPECT_EQ(sent.find("I thought."), std::string::npos) << turns;
        // The chat wire takes the two questions as one turn where the empty one was left out.
        if (target.wire == Wire::chat) {
          EXPECT_FALSE(users_side_by_side(turns)) << turns;
          EXPECT_EQ(turns.size(), 1u) << turns;
        }
      }
    }
  }
}

// An empty text beside a call says something: the call goes, with its result.
TEST_F(EmptiedTurnBinary, AnEmptyTurnWithACallKeepsItsCall) {
  const Json call = {{"id", "call_1"}, {"type", "function"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}};
  const Json history = {{{"role", "user"}, {"content", "q"}},
                        {{"role", "assistant"}, {"content", ""}, {"tool_calls", {call}}, {"refusal", ""}},
                        {{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "sunny"}}};
  const Json tools = {{{"type", "function"}, {"function", {{"name", "f"}, {"parameters", {{"type", "object"}}}}}}};
  // A Gemini model of this generation takes no call without the signature it issued with it.
  for (const Target& target : std::vector<Target>(kTargets.begin(), kTargets.end() - 1)) {
    for (const bool streamed : {false, true}) {
      SCOPED_TRACE(target.model + (streamed ? ", streamed" : ""));
      const Json body = relayed(
          "/v1/chat/completions",
          {{"model", target.model}, {"messages", history}, {"tools", tools}, {"stream", streamed}}, target);
      expect_no_empty_turn(turns_of(target.wire, body));
      const std::string sent = body.dump();
      EXPECT_NE(sent.find("call_1"), std::string::npos) << body;
      EXPECT_NE(sent.find("sunny"), std::string::npos) << body;
    }
  }
}

// The gateway's own answer to a turn the model refused, handed back on the native route as it was returned.
TEST_F(EmptiedTurnBinary, TheNativeAnswerOfARefusedTurnGoesBackWithItsRefusal) {
  constexpr const char* kWords = "I can't help with that.";
  script({http_json_answer(
      Json{{"id", "c_1"}, {"object", "chat.completion"}, {"created", 1}, {"model", "m"},
           {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", nullptr}, {"refusal", kWords}}},
                         {"finish_reason", "stop"}}}},
           {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}}}
          .dump())});
  const Json question = {{"model", kOrigin}, {"messages", {{{"role", "user"}, {"content", "q"}}}}};
  const auto first = post("/v1/chat", question.dump());
  ASSERT_TRUE(first && first->status == 200) << (first ? first->body : "no reply");
  const Json answer = Json::parse(first->body, nullptr, false).value("message", Json());
  ASSERT_EQ(answer, (Json{{"content", nullptr}, {"refusal", kWords}, {"role", "assistant"}})) << first->body;

  // A Chat-wire engine, OpenAI, Anthropic and Gemini.
  const std::vector<Target> targets = {kTargets[0], kTargets[2], kTargets[3], kTargets[4]};
  for (const Target& target : targets) {
    for (const bool streamed : {false, true}) {
      SCOPED_TRACE(target.model + (streamed ? ", streamed" : ""));
      const Json request = {
          {"model", target.model},
          {"messages", {{{"role", "user"}, {"content", "q"}}, answer, {{"role", "user"}, {"content", "again"}}}},
          {"stream", streamed}};
      const Json turns = turns_of(target.wire, relayed(streamed ? "/v1/chat/stream" : "/v1/chat", request, target));
      ASSERT_EQ(turns.size(), 3u) << turns;
      expect_no_empty_turn(turns);
      const Json& turn = turns[1];
      if (target.wire == Wire::responses) {
        EXPECT_EQ(turn.value("content", Json()), (Json{{{"type", "refusal"}, {"refusal", kWords}}})) << turns;
      } else {
        EXPECT_NE(turn.dump().find(kWords), std::string::npos) << turns;
        EXPECT_EQ(turn.dump().find("\"refusal\""), std::string::npos) << turns;
      }
    }
  }
}

}  // namespace CORVANE_UNITY_ID
