// What a Responses agent client hands back as it keeps it, through the built binary in front of mock upstreams on
// 127.0.0.1: reasoning items written with null members the gateway never rendered still go back to the upstream
// (an OpenAI model and the ChatGPT backend, whole and streamed), and a session moved to another model that
// declares its tools both in `tools` and in its old additional_tools item is served with each tool once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/responses_upstream.hpp"
#include "e2e/scripted_upstream.hpp"

namespace CORVANE_UNITY_ID {

using corvane::test_support::event_data_of;
using corvane::test_support::http_json_answer;
using corvane::test_support::responses_upstream_answer;
using corvane::test_support::responses_upstream_body;
using Json = nlohmann::json;

const Json kWeatherTool = Json::parse(R"({"type":"function","name":"get_weather","description":"Weather of a city",
    "parameters":{"type":"object","properties":{"city":{"type":"string"}},"required":["city"]}})");

// One round of the upstream's tool loop: its reasoning (encrypted as "enc-<round>"), then a call.
Json upstream_round(int round) {
  const std::string n = std::to_string(round);
  return Json::array(
      {{{"id", "rs_up" + n}, {"type", "reasoning"},
        {"summary", {{{"type", "summary_text"}, {"text", "I need the weather, round " + n + "."}}}},
        {"encrypted_content", "enc-" + n}},
       {{"id", "fc_up" + n}, {"type", "function_call"}, {"status", "completed"}, {"call_id", "call_" + n},
        {"name", "get_weather"}, {"arguments", R"({"city":"Paris"})"}}});
}

// The response the client got, whole or from the stream's last event.
Json client_response(const std::string& body, bool streamed) {
  if (!streamed) return Json::parse(body, nullptr, false);
  const std::vector<Json> events = event_data_of(body);
  if (events.empty() || events.back().value("type", "") != "response.completed") return nullptr;
  return events.back()["response"];
}

struct Route {
  std::string model;
  std::string path;  // where the mock must get the request
  bool always_streamed;  // the backend answers only as a stream
};

const std::vector<Route> kReasoningRoutes = {
    {"openai/gpt-6-sol", "/openai/v1/responses", false},
    {"chatgpt/gpt-6-sol", "/chatgpt/responses", true},
};

class ResponsesHandbackBinary : public corvane::test_support::ScriptedUpstreamProxy {
 protected:
  void SetUp() override {
    const auto folder = home.path() / ".corvane" / "chatgpt";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "auth.json") << Json{{"tokens",
                                                 {{"access_token", "at-e2e"},
                                                  {"account_id", "acct-e2e"},
                                                  {"refresh_token", "rt-e2e"},
                                                  {"expires_at", 4102444800}}}}
                                               .dump();
    start({"CORVANE_MAX_RETRIES=0", "OPENAI_API_KEY=o-test", "CORVANE_OPENAI_BASE_URL=" + upstream_url("/openai/v1"),
           "ANTHROPIC_API_KEY=a-test", "CORVANE_ANTHROPIC_BASE_URL=" + upstream_url("/anthropic/v1"),
           "GEMINI_API_KEY=g-test", "CORVANE_GEMINI_BASE_URL=" + upstream_url("/gemini/v1beta"),
           "CHATGPT_API_BASE=" + upstream_url("/chatgpt")});
  }

  // Posts a turn after scripting the upstream's answer `output`; gives the client's response (null on a failure,
  // recorded) and the body the upstream got in `sent`.
  Json turn(const Route& route, const Json& input, bool streamed, const Json& output, Json& sent) {
    const Json request = {{"model", route.model}, {"input", input}, {"tools", {kWeatherTool}},
                          {"include", {"reasoning.encrypted_content"}}, {"stream", streamed}};
    auto done = exchange("/v1/responses", request, responses_upstream_answer(output, streamed || route.always_streamed));
    if (!done) return nullptr;
    const std::string line = upstream.requests().back().request_line;
    EXPECT_NE(line.find(" " + route.path + " "), std::string::npos) << line;
    sent = std::move(done->sent);
    return client_response(done->reply, streamed);
  }
};

// The reasoning items of the input an upstream got, and whether each stands right before a call.
std::vector<Json> sent_reasoning(const Json& body) {
  std::vector<Json> found;
  const Json input = body.value("input", Json::array());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i].value("type", "") != "reasoning") continue;
    EXPECT_TRUE(i + 1 < input.size() && input[i + 1].value("type", "") == "function_call") << input;
    found.push_back(input[i]);
  }
  return found;
}

TEST_F(ResponsesHandbackBinary, ReasoningWithNullMembersGoesBackAndAChangedOneIsDropped) {
  for (const Route& route : kReasoningRoutes) {
    for (const bool streamed : {false, true}) {
      SCOPED_TRACE(route.model + (streamed ? ", streamed" : ", whole"));
      Json sent;
      Json input = Json::array({{{"role", "user"}, {"content", "Weather in Paris, twice?"}}});
      const Json first = turn(route, input, streamed, upstream_round(1), sent);
      ASSERT_TRUE(first.is_object());
      EXPECT_EQ(first["metadata"], Json::object()) << first;
      const Json output = first["output"];
      ASSERT_EQ(output.size(), 2u) << first;
      ASSERT_EQ(output[0]["type"], "reasoning") << first;
      ASSERT_EQ(output[0]["encrypted_content"], "enc-1") << first;

      // The agent hands each item back from its own record of it: members it knows but was not given are null.
      Json kept = output[0];
      kept["content"] = nullptr;
      kept["status"] = nullptr;
      input.push_back(kept);
      input.push_back(output[1]);
      input.push_back({{"type", "function_call_output"}, {"call_id", output[1]["call_id"]}, {"output", "sunny"}});
      const Json second = turn(route, input, streamed, upstream_round(2), sent);
      ASSERT_TRUE(second.is_object());
      EXPECT_EQ(second["metadata"], Json::object()) << second;
      const std::vector<Json> reasoning = sent_reasoning(sent);
      ASSERT_EQ(reasoning.size(), 1u) << sent;
      EXPECT_EQ(reasoning[0]["encrypted_content"], "enc-1") << sent;
      EXPECT_FALSE(reasoning[0].contains("content")) << sent;

      // A changed text is another item: it is dropped and reported, the turn still served.
      Json changed = input;
      changed[1]["summary"][0]["text"] = "I made this up.";
      const Json third = turn(route, changed, streamed, upstream_round(3), sent);
      ASSERT_TRUE(third.is_object());
      EXPECT_EQ(third["metadata"], Json::parse(R"({"reasoning_dropped":["unissued_or_expired"]})")) << third;
      EXPECT_TRUE(sent_reasoning(sent).empty()) << sent;
      EXPECT_NE(sent.dump().find("get_weather"), std::string::npos) << sent;
    }
  }
}

// ---- tools declared in both places ------------------------------------------------------------------------------

struct ToolRoute {
  std::string model;
  std::string wire;  // responses, anthropic or gemini
};

const std::vector<ToolRoute> kToolRoutes = {
    {"anthropic/claude-sonnet-4-6", "anthropic"},
    {"openai/gpt-6-sol", "responses"},
    {"gemini/gemini-2.5-flash", "gemini"},
};

std::string text_answer(const std::string& wire) {
  if (wire == "anthropic") {
    return http_json_answer(R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-6",)"
                            R"("content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn",)"
                            R"("usage":{"input_tokens":1,"output_tokens":1}})");
  }
  if (wire == "gemini") {
    return http_json_answer(R"({"candidates":[{"content":{"role":"model","parts":[{"text":"ok"}]},"finishReason":"STOP"}],)"
                            R"("usageMetadata":{"promptTokenCount":1,"candidatesTokenCount":1,"totalTokenCount":2}})");
  }
  const Json message = Json::parse(R"({"id":"msg_1","type":"message","role":"assistant","status":"completed",
      "content":[{"type":"output_text","text":"ok","annotations":[]}]})");
  return http_json_answer(responses_upstream_body("completed", Json::array({message})).dump());
}

// The names of the tools an upstream was given, a namespaced one as namespace.name.
std::vector<std::string> upstream_tool_names(const std::string& wire, const Json& body) {
  std::vector<std::string> names;
  for (const Json& tool : body.value("tools", Json::array())) {
    if (wire == "gemini") {
      for (const Json& declaration : tool.value("functionDeclarations", Json::array()))
        names.push_back(declaration.value("name", ""));
    } else if (tool.value("type", "") == "namespace") {
      for (const Json& member : tool.value("tools", Json::array()))
        names.push_back(tool.value("name", "") + "." + member.value("name", ""));
    } else {
      names.push_back(tool.value("name", ""));
    }
  }
  return names;
}

// A session begun on an OpenAI model (its tool declared in an additional_tools item) and moved to `model`, which
// declares it again in `tools`.
Json moved_session(const std::string& model, const Json& in_item, const Json& in_tools) {
  return {{"model", model},
          {"input", {{{"type", "additional_tools"}, {"role", "developer"}, {"tools", {in_item}}},
                     {{"role", "user"}, {"content", "hi"}}}},
          {"tools", {in_tools}}};
}

TEST_F(ResponsesHandbackBinary, AToolDeclaredAgainUnchangedIsSentOnceAndAChangedOneIsRefused) {
  const Json group = Json::parse(R"({"type":"namespace","name":"collaboration","description":"","tools":[
      {"type":"function","name":"list_agents","description":"l","parameters":{"type":"object","properties":{}}}]})");
  const Json plain = group["tools"][0];
  struct Declared {
    const char* name;
    Json tool;
    std::string named;  // as the refusal names it
  };
  const std::vector<Declared> declared = {{"namespaced", group, "collaboration.list_agents"},
                                          {"plain", plain, "list_agents"}};
  for (const ToolRoute& route : kToolRoutes) {
    for (const Declared& d : declared) {
      SCOPED_TRACE(route.model + ", " + d.name);
      const Json body = upstream_body_for("/v1/responses", moved_session(route.model, d.tool, d.tool),
                                          text_answer(route.wire));
      ASSERT_TRUE(body.is_object());
      const std::vector<std::string> names = upstream_tool_names(route.wire, body);
      ASSERT_EQ(names.size(), 1u) << body;
      // Only a Responses upstream takes a namespace; the others get the tool under its derived name.
      if (route.wire == "responses") {
        EXPECT_EQ(names[0], d.named) << body;
      }

      Json changed = d.tool;
      (d.tool.contains("tools") ? changed["tools"][0] : changed)["description"] = "lists the agents";
      const std::size_t before = upstream.requests().size();
      const auto reply = post("/v1/responses", moved_session(route.model, d.tool, changed).dump());
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 400) << reply->body;
      const Json error = Json::parse(reply->body, nullptr, false);
      EXPECT_EQ(error.value("/error/message"_json_pointer, ""), "duplicate tool name: " + d.named) << reply->body;
      EXPECT_EQ(upstream.requests().size(), before);
    }
  }
}

}  // namespace CORVANE_UNITY_ID
