// An Anthropic Messages client and a Gemini client in a tool loop, through the built binary in front of mock
// Chat Completions and Responses upstreams: the model's turn holds only the call (or thinking and the call), and the
// client's next turn hands it back as it was given. The Chat wire gets that turn with a null content beside its
// calls, the Responses wire gets no message item for it (the reasoning item stands right before its call).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/client_formats.hpp"
#include "e2e/responses_upstream.hpp"
#include "e2e/scripted_upstream.hpp"

namespace CORVANE_UNITY_ID {

using corvane::test_support::event_data_of;
using corvane::test_support::http_event_stream;
using corvane::test_support::http_json_answer;
using Json = nlohmann::json;

constexpr const char* kQuestion = "Weather in Paris?";
constexpr const char* kThinking = "The user wants the weather; I will call the tool.";
constexpr const char* kArguments = R"({"city":"Paris"})";
const Json kSchema = Json::parse(R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"]})");

// ---- the upstream's first answer: the call, after reasoning when `thinking` -------------------------------------

Json chat_call() {
  return {{"index", 0}, {"id", "call_1"}, {"type", "function"},
          {"function", {{"name", "get_weather"}, {"arguments", kArguments}}}};
}

std::string chat_first(bool thinking, bool streamed) {
  const Json usage = {{"prompt_tokens", 5}, {"completion_tokens", 3}, {"total_tokens", 8}};
  if (!streamed) {
    Json message = {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", Json::array({chat_call()})}};
    message["tool_calls"][0].erase("index");
    if (thinking) message["reasoning_content"] = kThinking;
    return http_json_answer(Json{{"id", "chat_1"}, {"object", "chat.completion"}, {"created", 1}, {"model", "m"},
                                 {"choices", {{{"index", 0}, {"message", message}, {"finish_reason", "tool_calls"}}}},
                                 {"usage", usage}}
                                .dump());
  }
  const auto chunk = [](const Json& delta, const Json& finish) {
    return Json{{"id", "chat_1"}, {"object", "chat.completion.chunk"}, {"created", 1}, {"model", "m"},
                {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}}
        .dump();
  };
  std::vector<std::string> events = {chunk({{"role", "assistant"}, {"content", ""}}, nullptr)};
  if (thinking) events.push_back(chunk({{"reasoning_content", kThinking}}, nullptr));
  Json open_call = chat_call();
  open_call["function"]["arguments"] = "";
  events.push_back(chunk({{"tool_calls", {open_call}}}, nullptr));
  events.push_back(chunk({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", kArguments}}}}}}}, nullptr));
  events.push_back(chunk(Json::object(), "tool_calls"));
  events.push_back(Json{{"id", "chat_1"}, {"object", "chat.completion.chunk"}, {"created", 1}, {"model", "m"},
                        {"choices", Json::array()}, {"usage", usage}}
                       .dump());
  events.push_back("[DONE]");
  return http_event_stream(events);
}

const Json kReasoningItem = Json::parse(R"({"id":"rs_1","type":"reasoning",
    "summary":[{"type":"summary_text","text":"The user wants the weather; I will call the tool."}],"encrypted_content":"enc-1"})");
const Json kCallItem = Json::parse(R"({"id":"fc_1","type":"function_call","status":"completed","call_id":"call_1",
    "name":"get_weather","arguments":"{\"city\":\"Paris\"}"})");

std::string responses_first(bool thinking, bool streamed) {
  const Json output = thinking ? Json::array({kReasoningItem, kCallItem}) : Json::array({kCallItem});
  return corvane::test_support::responses_upstream_answer(output, streamed);
}

// The upstream's answer to the second turn: plain text.
std::string chat_text() {
  return http_json_answer(R"({"id":"chat_2","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,)"
                          R"("message":{"role":"assistant","content":"Clear."},"finish_reason":"stop"}],)"
                          R"("usage":{"prompt_tokens":9,"completion_tokens":2,"total_tokens":11}})");
}

std::string responses_text() {
  const Json message = Json::parse(R"({"id":"msg_2","type":"message","role":"assistant","status":"completed",
      "content":[{"type":"output_text","text":"Clear.","annotations":[]}]})");
  return http_json_answer(corvane::test_support::responses_upstream_body("completed", Json::array({message})).dump());
}

// ---- the clients ------------------------------------------------------------------------------------------------

// The first turn in the client's format, thinking on when asked.
Json messages_first(const std::string& model, bool thinking, bool streamed) {
  Json request = {{"model", model},
                  {"max_tokens", 2048},
                  {"stream", streamed},
                  {"messages", {{{"role", "user"}, {"content", kQuestion}}}},
                  {"tools", {{{"name", "get_weather"}, {"description", "Weather of a city"}, {"input_schema", kSchema}}}}};
  if (thinking) request["thinking"] = {{"type", "enabled"}, {"budget_tokens", 1024}};
  return request;
}

Json gemini_first(bool thinking) {
  Json request = {{"contents", {{{"role", "user"}, {"parts", {{{"text", kQuestion}}}}}}},
                  {"tools", {{{"functionDeclarations", {{{"name", "get_weather"}, {"description", "Weather of a city"},
                                                          {"parametersJsonSchema", kSchema}}}}}}}};
  if (thinking) request["generationConfig"] = {{"thinkingConfig", {{"thinkingLevel", "high"}, {"includeThoughts", true}}}};
  return request;
}

// The model's content blocks as the Anthropic library gathers them from a whole answer or a stream.
Json messages_blocks(const std::string& body, bool streamed) {
  if (!streamed) return Json::parse(body, nullptr, false).value("content", Json::array());
  return corvane::test_support::messages_stream_blocks(event_data_of(body));
}

// The model's parts from a whole answer or every chunk of a stream, in order.
Json gemini_parts(const std::string& body, bool streamed) {
  std::vector<Json> chunks;
  if (streamed) {
    chunks = event_data_of(body);
  } else {
    chunks.push_back(Json::parse(body, nullptr, false));
  }
  Json parts = Json::array();
  for (const Json& chunk : chunks) {
    const Json found = chunk.value("/candidates/0/content/parts"_json_pointer, Json::array());
    for (const Json& part : found) parts.push_back(part);
  }
  return parts;
}

// ---- the table --------------------------------------------------------------------------------------------------

struct Upstream {
  std::string model;
  std::string path;  // where the mock must get the request
  bool chat_wire;
};

const std::vector<Upstream> kUpstreams = {
    {"vllm/m", "/vllm/v1/chat/completions", true},
    {"openrouter/openai/gpt-6-sol", "/openrouter/v1/chat/completions", true},
    {"openai/gpt-6-sol", "/openai/v1/responses", false},
    {"xai/grok-4.7", "/xai/v1/responses", false},
};

// The second turn's messages (Chat wire) or input items (Responses wire) as the upstream must get them: what it got
// before, without the empty content list (Chat) or the message item that held it (Responses).
Json expected_list(const std::string& client, bool chat_wire, bool thinking) {
  const bool gemini = client == "gemini";
  const Json question = gemini ? Json{{"content", {{{"text", kQuestion}, {"type", chat_wire ? "text" : "input_text"}}}},
                                      {"role", "user"}}
                               : Json{{"content", kQuestion}, {"role", "user"}};
  const std::string result = gemini ? R"({"result":"sunny"})" : "sunny";
  if (chat_wire) {
    Json assistant = Json::parse(R"({"content":null,"role":"assistant","tool_calls":[{"id":"call_1","type":"function",
        "function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}}]})");
    if (thinking) assistant["reasoning_content"] = kThinking;
    return {question, assistant, {{"content", result}, {"role", "tool"}, {"tool_call_id", "call_1"}}};
  }
  Json items = {question};
  if (thinking) {
    items.push_back(Json::parse(R"({"type":"reasoning","id":"rs_1","encrypted_content":"enc-1",
        "summary":[{"type":"summary_text","text":"The user wants the weather; I will call the tool."}]})"));
  }
  items.push_back(Json::parse(R"({"type":"function_call","id":"fc_1","call_id":"call_1","name":"get_weather",
      "arguments":"{\"city\":\"Paris\"}"})"));
  items.push_back({{"type", "function_call_output"}, {"call_id", "call_1"}, {"output", result}});
  return items;
}

class ToolOnlyTurnBinary : public corvane::test_support::ScriptedUpstreamProxy {
 protected:
  void SetUp() override {
    start({"VLLM_BASE_URL=" + upstream_url("/vllm/v1"), "OPENROUTER_API_KEY=r-test",
           "CORVANE_OPENROUTER_BASE_URL=" + upstream_url("/openrouter/v1"), "OPENAI_API_KEY=o-test",
           "CORVANE_OPENAI_BASE_URL=" + upstream_url("/openai/v1"), "XAI_API_KEY=x-test",
           "CORVANE_XAI_BASE_URL=" + upstream_url("/xai/v1")});
  }

  // The model's turn as the client got it in its first turn: content blocks (Messages) or parts (Gemini).
  Json first_turn(const std::string& client, const Upstream& upstream, bool thinking, bool streamed) {
    const bool messages = client == "messages";
    const std::string path = messages ? "/v1/messages"
                                      : "/v1beta/models/" + upstream.model +
                                            (streamed ? ":streamGenerateContent?alt=sse" : ":generateContent");
    const Json request = messages ? messages_first(upstream.model, thinking, streamed) : gemini_first(thinking);
    const auto reply = post(path, request.dump());
    if (!reply || reply->status != 200) {
      ADD_FAILURE() << "first turn: " << (reply ? reply->body : "no reply");
      return Json::array();
    }
    return messages ? messages_blocks(reply->body, streamed) : gemini_parts(reply->body, streamed);
  }

  // The client's next turn: the model's turn unchanged, then the call's result.
  static Json second_turn(const std::string& client, const Upstream& upstream, bool thinking, const Json& model_turn) {
    if (client == "messages") {
      Json request = messages_first(upstream.model, thinking, false);
      request["messages"].push_back({{"role", "assistant"}, {"content", model_turn}});
      const Json result = {{"type", "tool_result"}, {"tool_use_id", model_turn.back().value("id", "")}, {"content", "sunny"}};
      request["messages"].push_back({{"role", "user"}, {"content", {result}}});
      return request;
    }
    Json request = gemini_first(thinking);
    request["contents"].push_back({{"role", "model"}, {"parts", model_turn}});
    const Json result = {{"functionResponse", {{"name", "get_weather"}, {"response", {{"result", "sunny"}}}}}};
    request["contents"].push_back({{"role", "user"}, {"parts", {result}}});
    return request;
  }
};

// The model's turn holds the call alone, or thinking then the call: nothing the client could send as text.
void expect_call_only_turn(const std::string& client, const Json& turn, bool thinking) {
  ASSERT_TRUE(turn.is_array() && !turn.empty()) << turn;
  for (std::size_t i = 0; i < turn.size(); ++i) {
    const bool last = i + 1 == turn.size();
    if (client == "messages") {
      const std::string type = turn[i].value("type", "");
      EXPECT_TRUE(last ? type == "tool_use" : type == "thinking" || type == "redacted_thinking") << turn;
    } else {
      EXPECT_EQ(turn[i].contains("functionCall"), last) << turn;
      if (!last) {
        EXPECT_EQ(turn[i].value("thought", false), true) << turn;
      }
    }
  }
  EXPECT_EQ(turn.size() > 1, thinking) << turn;
}

TEST_F(ToolOnlyTurnBinary, TheTurnGoesBackWithoutAnEmptyContentList) {
  for (const std::string client : {"messages", "gemini"}) {
    for (const Upstream& upstream : kUpstreams) {
      for (const bool thinking : {false, true}) {
        for (const bool streamed : {false, true}) {
          SCOPED_TRACE(client + " to " + upstream.model + (thinking ? ", thinking" : "") +
                       (streamed ? ", streamed first turn" : ", whole first turn"));
          script({upstream.chat_wire ? chat_first(thinking, streamed) : responses_first(thinking, streamed),
                  upstream.chat_wire ? chat_text() : responses_text()});
          const std::size_t before = this->upstream.requests().size();
          const Json turn = first_turn(client, upstream, thinking, streamed);
          expect_call_only_turn(client, turn, thinking);

          const Json request = second_turn(client, upstream, thinking, turn);
          const std::string path = client == "messages" ? "/v1/messages"
                                                        : "/v1beta/models/" + upstream.model + ":generateContent";
          const auto reply = post(path, request.dump());
          ASSERT_TRUE(reply);
          EXPECT_EQ(reply->status, 200) << reply->body;
          EXPECT_NE(reply->body.find("Clear."), std::string::npos) << reply->body;

          const auto requests = this->upstream.requests();
          ASSERT_EQ(requests.size(), before + 2);
          EXPECT_NE(requests.back().request_line.find(" " + upstream.path + " "), std::string::npos)
              << requests.back().request_line;
          const Json body = Json::parse(requests.back().body, nullptr, false);
          EXPECT_EQ(body.value(upstream.chat_wire ? "messages" : "input", Json()),
                    expected_list(client, upstream.chat_wire, thinking))
              << body;
        }
      }
    }
  }
}

// A Chat-wire answer of reasoning alone, cut at its token limit.
std::string chat_thinking_only() {
  const Json message = {{"role", "assistant"}, {"content", nullptr}, {"reasoning_content", kThinking}};
  return http_json_answer(Json{{"id", "chat_1"}, {"object", "chat.completion"}, {"created", 1}, {"model", "m"},
                               {"choices", {{{"index", 0}, {"message", message}, {"finish_reason", "length"}}}},
                               {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 3}, {"total_tokens", 8}}}}
                              .dump());
}

// A turn of thinking alone (an answer cut while it thought), handed back by a Messages client: the Chat wire gets
// its reasoning beside a null content, not an empty list.
TEST_F(ToolOnlyTurnBinary, AThinkingOnlyTurnGoesBackWithoutAnEmptyContentList) {
  for (const Upstream& upstream : kUpstreams) {
    if (!upstream.chat_wire) continue;
    SCOPED_TRACE(upstream.model);
    script({chat_thinking_only(), chat_text()});
    const std::size_t before = this->upstream.requests().size();
    const Json turn = first_turn("messages", upstream, true, false);
    ASSERT_EQ(turn.size(), 1u) << turn;
    ASSERT_EQ(turn[0].value("type", ""), "thinking") << turn;

    Json request = messages_first(upstream.model, true, false);
    request["messages"].push_back({{"role", "assistant"}, {"content", turn}});
    request["messages"].push_back({{"role", "user"}, {"content", "Go on."}});
    const auto reply = post("/v1/messages", request.dump());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->body;

    const auto requests = this->upstream.requests();
    ASSERT_EQ(requests.size(), before + 2);
    const Json body = Json::parse(requests.back().body, nullptr, false);
    const Json expected = {{{"content", kQuestion}, {"role", "user"}},
                           {{"content", nullptr}, {"reasoning_content", kThinking}, {"role", "assistant"}},
                           {{"content", "Go on."}, {"role", "user"}}};
    EXPECT_EQ(body.value("messages", Json()), expected) << body;
  }
}

}  // namespace CORVANE_UNITY_ID
