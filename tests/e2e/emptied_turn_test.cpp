// A model's turn of reasoning alone (its answer cut by the token limit while it thought), handed back unchanged by
// a Chat, a Messages and a Gemini client, through the built binary in front of one mock upstream. To a target that
// cannot take that reasoning, the turn has nothing left once it is filtered out, and it must not go upstream as an
// empty or null turn (the services refuse one, so the conversation could not go on). To the model that thought
// it, the turn goes with its reasoning.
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

std::string chat_text() {
  return http_json_answer(R"({"id":"chat_2","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,)"
                          R"("message":{"role":"assistant","content":"Done."},"finish_reason":"stop"}],)"
                          R"("usage":{"prompt_tokens":9,"completion_tokens":2,"total_tokens":11}})");
}

std::string responses_text() {
  return http_json_answer(R"({"id":"resp_2","object":"response","created_at":1,"model":"m","status":"completed",)"
                          R"("output":[{"id":"msg_2","type":"message","role":"assistant","status":"completed",)"
                          R"("content":[{"type":"output_text","text":"Done.","annotations":[]}]}],)"
                          R"("usage":{"input_tokens":9,"output_tokens":2,"total_tokens":11}})");
}

std::string anthropic_text() {
  return http_json_answer(R"({"id":"msg_2","type":"message","role":"assistant","model":"claude-sonnet-5-5",)"
                          R"("content":[{"type":"text","text":"Done."}],"stop_reason":"end_turn",)"
                          R"("stop_sequence":null,"usage":{"input_tokens":9,"output_tokens":2}})");
}

std::string gemini_text() {
  return http_json_answer(R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Done."}]},)"
                          R"("finishReason":"STOP","index":0}],"modelVersion":"gemini-3.5-flash",)"
                          R"("usageMetadata":{"promptTokenCount":9,"candidatesTokenCount":2,"totalTokenCount":11}})");
}

enum class Wire { chat, responses, anthropic, gemini };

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

std::string answer_on(Wire wire) {
  switch (wire) {
    case Wire::chat: return chat_text();
    case Wire::responses: return responses_text();
    case Wire::anthropic: return anthropic_text();
    case Wire::gemini: return gemini_text();
  }
  return {};
}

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
    {
      // An answer a failed case left unread must not stand for the next case's.
      std::lock_guard lock(mutex);
      answers_.clear();
    }
    script({answer_on(target.wire)});
    const std::size_t before = upstream.requests().size();
    const auto reply =
        post(client_path(client, target.model), client_request(client, target.model, model_turn).dump());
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
    EXPECT_NE(requests.back().request_line.find(" " + target.path), std::string::npos) << requests.back().request_line;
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

// What every upstream refuses: an empty content list or parts, or a null content with no calls beside it.
void expect_no_empty_turn(const Json& turns) {
  for (const Json& turn : turns) {
    const Json content = turn.value("content", Json::array({"absent"}));
    EXPECT_FALSE(content.is_array() && content.empty()) << turns;
    EXPECT_FALSE(content.is_null() && !turn.contains("tool_calls")) << turns;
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
      // Nothing of the model's turn is left: the two questions alone (in one user turn on the Gemini wire).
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

}  // namespace CORVANE_UNITY_ID
