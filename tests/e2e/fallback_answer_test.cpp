// Fallback runs and upstream answers through the built binary: one mock on 127.0.0.1 plays a chat-wire engine,
// OpenRouter, OpenAI and Gemini, each answering by the model it is asked for.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/test_server.hpp"
#include "e2e/proxy_process.hpp"
#include "proxy_server/test_client.hpp"
#include "test_support/temp_dir.hpp"

namespace CORVANE_UNITY_ID {

using namespace std::chrono_literals;
using corvane::client::testing::RecordedRequest;
using corvane::client::testing::send_all;
using corvane::client::testing::TestServer;
using corvane::proxy::server::testing::Client;
using corvane::proxy::server::testing::Reply;
using corvane::test_support::ProxyProcess;
using Json = nlohmann::json;

// Builds a raw HTTP/1.1 response. The content-length comes from the body's byte count, so a test
// body can change freely. The headers argument is spliced in between two fixed headers, so each
// extra header must end in its own \r\n; without it, the next header would run into its value.
std::string http_answer(int status, const std::string& body, const std::string& headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\ncontent-type: application/json\r\n" + headers +
         "content-length: " + std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body;
}

// Echoes the served model and puts the given text in the single choice, so a test can tell from
// the answer alone which branch of the mock produced it. The usage adds up: 3 prompt + 1
// completion = 4 total.
std::string chat_completion(const std::string& served_model, const std::string& text) {
  const Json body = {{"id", "up_1"},
                     {"object", "chat.completion"},
                     {"created", 1},
                     {"model", served_model},
                     {"choices", Json::array({{{"index", 0},
                                               {"message", {{"role", "assistant"}, {"content", text}}},
                                               {"finish_reason", "stop"}}})},
                     {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 1}, {"total_tokens", 4}}}};
  return http_answer(200, body.dump());
}

// What the mock engine answers for a model: a few names stand for a failure, every other name answers.
std::string engine_answer(const std::string& model) {
  // Names are compared exactly and without a provider prefix: a client asks for vllm/s504, and the
  // engine is asked for s504.
  if (model == "s504") return http_answer(504, R"({"error":{"message":"gateway timeout"}})");
  // The trailing \r\n belongs to the header, because http_answer adds none after the extra
  // headers.
  if (model == "r429") return http_answer(429, R"({"error":{"message":"slow down"}})", "retry-after: 7\r\n");
  // The same failure as r429 but without retry-after, so the two names together show whether the
  // proxy passes the header on or makes one up.
  if (model == "q429") return http_answer(429, R"({"error":{"message":"slow down"}})");
  // The next three names answer with status 200, so only a look at the body can tell that they
  // failed: an empty array, no member at all, and an object where the array belongs.
  if (model == "empty-choices") return http_answer(200, R"({"id":"x","choices":[]})");
  if (model == "no-choices") return http_answer(200, R"({"id":"x"})");
  if (model == "object-choices") return http_answer(200, R"({"id":"x","choices":{"0":1}})");
  if (model == "reasoner") {
    // The fixed created time differs from the 1 that chat_completion sends, so a test can
    // recognise it as this engine's own. The 2 reasoning tokens are part of the 5 completion
    // tokens, not extra: 3 + 5 = 8.
    return http_answer(200, R"({"id":"up_r","object":"chat.completion","created":1700000000,"model":"reasoner",)"
                            R"("choices":[{"index":0,"message":{"role":"assistant","content":"ok"},)"
                            R"("finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":5,)"
                            R"("total_tokens":8,"completion_tokens_details":{"reasoning_tokens":2}}})");
  }
  // The text names the model, so "from m" in a reply proves that candidate m answered.
  return chat_completion(model, "from " + model);
}

// What the mock answers as Gemini, by the path's model and action.
std::string gemini_answer(const std::string& request_line) {
  // Gemini carries the model and the action in the path rather than in the body, which is why this
  // function works from the request line.
  const bool streaming = request_line.find(":streamGenerateContent") != std::string::npos;
  // The colon after the name ends the match at the full model name. The first event delivers text
  // and the second only a finish reason, so the failure shows after output has already been
  // produced. There is no content-length: the closing connection ends the stream.
  if (request_line.find("/models/malformed:") != std::string::npos && streaming) {
    return "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nconnection: close\r\n\r\n"
           R"(data: {"candidates":[{"content":{"parts":[{"text":"partial"}],"role":"model"}}]})" "\n\n"
           R"(data: {"candidates":[{"finishReason":"MALFORMED_FUNCTION_CALL"}]})" "\n\n";
  }
  // Thoughts are counted beside the candidates here, not inside them: 3 + 1 + 2 = 6. In the chat
  // engine's answer the reasoning tokens are inside the completion count, and the usage test
  // depends on that difference.
  return http_answer(200, R"({"candidates":[{"content":{"parts":[{"text":"ok"}],"role":"model"},)"
                          R"("finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":3,)"
                          R"("candidatesTokenCount":1,"thoughtsTokenCount":2,"totalTokenCount":6}})");
}

// Each test gets its own mock, home directory and proxy process, so recorded calls and the request
// log start empty. Tests talk to the proxy through post and read what reached the mock through
// upstream_calls.
class FallbackBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home.path() / ".corvane");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the proxy starts below.
    std::ofstream(home.path() / ".corvane" / "config.toml")
        << "[routes.fast]\nmodel = \"vllm/s504\"\ntemperature = 0.9\nseed = 99\n";
    // The proxy is started only now because its environment needs the mock's address and the home
    // path. No Anthropic key is set, and several tests use that to get a first candidate that
    // cannot be resolved.
    proxy.emplace(std::vector<std::string>{"proxy"},
                  std::vector<std::string>{"HOME=" + home.path().string(), "CORVANE_CATALOG_OFFLINE=1",
                                           "CORVANE_PORT=0", "CORVANE_MAX_RETRIES=0",
                                           // Failing models share their provider with working ones.
                                           "CORVANE_BREAKER_TRIP_THRESHOLD=1000",
                                           "CORVANE_LOG=" + log_path().string(),
                                           "VLLM_BASE_URL=" + mock.url("/vllm/v1"),
                                           "OPENROUTER_API_KEY=or-key",
                                           "CORVANE_OPENROUTER_BASE_URL=" + mock.url("/openrouter/v1"),
                                           "OPENAI_API_KEY=oa-key", "CORVANE_OPENAI_BASE_URL=" + mock.url("/openai/v1"),
                                           "GEMINI_API_KEY=g-key", "CORVANE_GEMINI_BASE_URL=" + mock.url("/gemini/v1beta"),
                                           "CORVANE_REPLAY_RECEIPTS_DIR=" + (home.path() / "receipts").string()});
    // The port is set to 0 in the environment, so the real one has to be read back from the
    // running process before a client can connect.
    port = proxy->wait_for_port();
    ASSERT_NE(port, 0) << proxy->err();
  }
  // Every test also checks a clean shutdown: the proxy must exit with status 0 after SIGINT.
  // GoogleTest runs this even after a fatal failure in SetUp, and proxy already has a value by
  // then because it is filled before the assertion.
  void TearDown() override {
    proxy->send_signal(SIGINT);
    EXPECT_EQ(proxy->wait().status, 0) << proxy->err();
  }

  // Shared by the environment given to the proxy and the test that reads the log, so both use the
  // same file.
  std::filesystem::path log_path() const { return home.path() / "requests.jsonl"; }

  // Opens a new connection for each request. The result is empty when sending fails, and otherwise
  // whatever read_response gives within the timeout, so callers assert on it before using it.
  std::optional<Reply> post(const std::string& path, const Json& body, std::chrono::milliseconds timeout = 20s) {
    // Serialized once, so the announced length and the bytes sent come from the same text.
    const std::string text = body.dump();
    Client client(port);
    if (!client.send("POST " + path + " HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\n"
                     "content-length: " + std::to_string(text.size()) + "\r\n\r\n" + text)) {
      return std::nullopt;
    }
    return client.read_response(timeout);
  }

  // The bodies the mock received, with the path each went to.
  std::vector<std::pair<std::string, Json>> upstream_calls() const {
    std::vector<std::pair<std::string, Json>> out;
    for (const RecordedRequest& request : mock.requests()) {
      // The path is what lies between the first two spaces. For "POST /a HTTP/1.1" the spaces are
      // at 4 and 7, so the substring starts at 5 and takes 2 characters: "/a".
      const auto first = request.request_line.find(' ');
      const auto second = request.request_line.find(' ', first + 1);
      // Parsing without exceptions turns a body that is not JSON into a discarded value. The entry
      // is still added, so the size of the result equals the number of requests.
      out.emplace_back(request.request_line.substr(first + 1, second - first - 1),
                       Json::parse(request.body, nullptr, false));
    }
    return out;
  }

  // Picks the upstream to play by the path prefix given in the base URLs. The space before the
  // slash ties the match to the start of the path, so a later segment of the same name does not
  // count.
  TestServer mock{[](const RecordedRequest& request, int fd) {
    const Json body = Json::parse(request.body, nullptr, false);
    // A body that is not a JSON object gives an empty model name rather than an exception inside
    // the mock.
    const std::string model = body.is_object() ? body.value("model", "") : "";
    if (request.request_line.find(" /openrouter/") != std::string::npos) {
      // This branch has no failing names and sends a fixed text, while the model is echoed as
      // received.
      send_all(fd, chat_completion(model, "routed by openrouter"));
    } else if (request.request_line.find(" /gemini/") != std::string::npos) {
      send_all(fd, gemini_answer(request.request_line));
    } else {
      // Takes both the vllm and the openai paths, so the failure names work under either provider.
      send_all(fd, engine_answer(model));
    }
    return false;
  }};
  corvane::test_support::TempDir home;
  // Declared after the mock and the home directory, so it is destroyed before them. It is optional
  // because the process can start only once SetUp has written the config.
  std::optional<ProxyProcess> proxy;
  std::uint16_t port = 0;
};

// The fallback member is left out when the list is empty, so the same helper also builds a request
// that never mentions fallback.
Json ask(const std::string& model, std::vector<std::string> fallback = {}) {
  Json body = {{"model", model}, {"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})}};
  if (!fallback.empty()) body["fallback"] = std::move(fallback);
  return body;
}

// Gives an empty string for a body that is not JSON or has no error member, so a comparison with
// the expected text fails with a message rather than an exception.
std::string message_of(const Reply& reply) {
  const Json body = Json::parse(reply.body, nullptr, false);
  return body.is_object() && body.contains("error") ? body["error"].value("message", "") : "";
}

TEST_F(FallbackBinary, EveryCandidateIsRoutedAndResolvedOnItsOwn) {
  // No Anthropic key: the first model resolves to no provider; no such route; a route whose target fails.
  for (const std::string first : {"claude-x", "route/nope", "route/fast"}) {
    const auto reply = post("/v1/chat/completions", ask(first, {"vllm/m"}));
    ASSERT_TRUE(reply) << first;
    EXPECT_EQ(reply->status, 200) << first << ": " << reply->body;
    const Json body = Json::parse(reply->body, nullptr, false);
    EXPECT_EQ(body["choices"][0]["message"]["content"], "from m") << first << ": " << reply->body;
  }
  // The route's members went to its own model alone.
  const auto calls = upstream_calls();
  // The first two rounds send one call each, to m, because their first candidates fail before
  // anything is sent. The route adds two, s504 and then m: 1 + 1 + 2 = 4. That puts the route's
  // pair at indexes 2 and 3.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2].second["model"], "s504");
  EXPECT_EQ(calls[2].second["temperature"], 0.9);
  EXPECT_EQ(calls[2].second["seed"], 99);
  EXPECT_EQ(calls[3].second["model"], "m");
  // The route's temperature and seed must not leak from the failed candidate into the next one's
  // request.
  EXPECT_FALSE(calls[3].second.contains("temperature")) << calls[3].second;
  EXPECT_FALSE(calls[3].second.contains("seed")) << calls[3].second;

  // When no candidate resolves, the first one's error is the answer, and nothing is sent.
  const auto none = post("/v1/chat/completions", ask("claude-x", {"nope/x"}));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 400) << none->body;
  EXPECT_EQ(message_of(*none), "Unknown provider or model: anthropic") << none->body;
  // Still the 4 calls from above.
  EXPECT_EQ(upstream_calls().size(), 4u);
}

TEST_F(FallbackBinary, TheAnswerNamesTheProviderThatServedIt) {
  // Only the first segment names the provider. The rest, openai/gpt-6-sol, is the model and keeps
  // its slash, even though openai is itself a configured provider here.
  const auto reply = post("/v1/chat", ask("openrouter/openai/gpt-6-sol"));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200) << reply->body;
  const Json body = Json::parse(reply->body);
  EXPECT_EQ(body["provider"], "openrouter") << reply->body;
  EXPECT_EQ(body["model"], "openai/gpt-6-sol") << reply->body;
  const auto calls = upstream_calls();
  ASSERT_EQ(calls.size(), 1u);
  // The path shows which upstream was really called, whatever the answer claims.
  EXPECT_TRUE(calls[0].first.starts_with("/openrouter/")) << calls[0].first;

  // The provider reported must be that of the candidate that answered, not that of the first model
  // in the request.
  const auto fallen_back = post("/v1/chat", ask("claude-x", {"openrouter/openai/gpt-6-sol"}));
  ASSERT_TRUE(fallen_back);
  ASSERT_EQ(fallen_back->status, 200) << fallen_back->body;
  EXPECT_EQ(Json::parse(fallen_back->body)["provider"], "openrouter") << fallen_back->body;
}

TEST_F(FallbackBinary, AnAnswerWithoutChoicesIsABadGatewayAndTheNextCandidateAnswers) {
  for (const std::string model : {"empty-choices", "no-choices", "object-choices"}) {
    const auto reply = post("/v1/chat/completions", ask("vllm/" + model));
    ASSERT_TRUE(reply) << model;
    EXPECT_EQ(reply->status, 502) << model << ": " << reply->body;
    EXPECT_EQ(message_of(*reply), "upstream response has no choices") << model << ": " << reply->body;
  }
  // The loop above has already reached the mock, so the calls of this run are counted from here.
  const std::size_t before = upstream_calls().size();
  const auto fallen_back = post("/v1/chat/completions", ask("vllm/empty-choices", {"vllm/m"}));
  ASSERT_TRUE(fallen_back);
  EXPECT_EQ(fallen_back->status, 200) << fallen_back->body;
  EXPECT_EQ(Json::parse(fallen_back->body)["choices"][0]["message"]["content"], "from m") << fallen_back->body;
  // Retried like any 502 before the run moved on.
  EXPECT_EQ(upstream_calls().size(), before + 4);
}

TEST_F(FallbackBinary, ARunThatEndsOnARateLimitIsARateLimit) {
  // The same request without fallback, for comparison.
  const auto single = post("/v1/chat/completions", ask("vllm/r429"));
  ASSERT_TRUE(single);
  EXPECT_EQ(single->status, 429) << single->body;
  EXPECT_EQ(single->header("retry-after"), "7");

  // Order matters: the 504 comes first and the 429 last, so the last failure decides both the
  // status and the retry-after.
  const auto limited = post("/v1/chat/completions", ask("vllm/s504", {"vllm/r429"}));
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429) << limited->body;
  EXPECT_EQ(limited->header("retry-after"), "7");
  const Json body = Json::parse(limited->body, nullptr, false);
  EXPECT_EQ(body["error"]["type"], Json::parse(single->body)["error"]["type"]) << limited->body;
  // The prefix shows that the answer comes from the fallback run and is not the upstream's error
  // passed through.
  EXPECT_TRUE(message_of(*limited).starts_with("All providers failed: ")) << limited->body;

  // Without a retry-after, still the single path's 429.
  const auto plain_single = post("/v1/chat/completions", ask("vllm/q429"));
  const auto plain = post("/v1/chat/completions", ask("vllm/s504", {"vllm/q429"}));
  ASSERT_TRUE(plain_single && plain);
  EXPECT_EQ(plain->status, 429) << plain->body;
  // An absent header reads as an empty string, so this fails if the proxy invents a waiting time.
  EXPECT_EQ(plain->header("retry-after"), "");
  EXPECT_EQ(Json::parse(plain->body)["error"]["type"], Json::parse(plain_single->body)["error"]["type"])
      << plain->body << " / " << plain_single->body;

  // A rate limit that was not the last failure leaves the answer a 502.
  const auto mixed = post("/v1/chat/completions", ask("vllm/r429", {"vllm/s504"}));
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->status, 502) << mixed->body;
  EXPECT_EQ(mixed->header("retry-after"), "");
}

TEST_F(FallbackBinary, WhatTheNativeRequestCannotHoldIsTheClientsFault) {
  struct Case {
    std::string path;
    Json body;
    int status;
    std::string message;
  };
  Json chat_tool = ask("vllm/m");
  // The id is a number where a string is required. The messages case below makes the same mistake
  // in the other wire format.
  chat_tool["messages"].push_back({{"role", "tool"}, {"tool_call_id", 5}, {"content", "x"}});
  Json messages_tool = {{"model", "vllm/m"},
                        {"max_tokens", 10},
                        {"messages",
                         {{{"role", "user"},
                           {"content", {{{"type", "tool_result"}, {"tool_use_id", 5}, {"content", "x"}}}}}}}};
  Json deep = Json::array();
  // The empty array is already one level and the loop runs 125 times, which makes 126. The request
  // object around it brings the total to 127.
  for (int level = 1; level < 126; ++level) deep = Json::array({std::move(deep)});
  Json nested = ask("vllm/m");
  nested["extra_member"] = std::move(deep);  // 127 levels as sent, one more once wrapped
  const std::vector<Case> cases = {
      {"/v1/chat/completions", [] { Json b = ask("vllm/m"); b["fallback"] = Json::array({1}); return b; }(), 400,
       "fallback must be a list of model strings"},
      {"/v1/chat/completions", [] { Json b = ask("vllm/m"); b["fallback"] = "vllm/m"; return b; }(), 400,
       "fallback must be a list of model strings"},
      {"/v1/chat/completions", chat_tool, 400, "tool message tool_call_id must be a string"},
      {"/v1/messages", messages_tool, 400, "tool_result tool_use_id must be a string"},
      {"/v1/chat/completions", nested, 413, "request JSON exceeds complexity limit"},
  };
  for (const Case& c : cases) {
    const auto reply = post(c.path, c.body);
    ASSERT_TRUE(reply) << c.message;
    EXPECT_EQ(reply->status, c.status) << c.message << ": " << reply->body;
    EXPECT_EQ(message_of(*reply), c.message) << reply->body;
  }
  // Each of these requests must be refused before any upstream call.
  EXPECT_TRUE(upstream_calls().empty());
}

TEST_F(FallbackBinary, AGeminiStreamWithAnUnsupportedEndIsAnError) {
  Json body = ask("gemini/malformed");
  body["stream"] = true;
  const auto reply = post("/v1/chat/completions", body);
  ASSERT_TRUE(reply);
  // The status stays 200 and the failure arrives inside the stream, so the checks below search the
  // body text.
  EXPECT_EQ(reply->status, 200) << reply->body;
  EXPECT_NE(reply->body.find("partial"), std::string::npos) << reply->body;
  EXPECT_NE(reply->body.find("Gemini response has no supported terminal finish reason"), std::string::npos)
      << reply->body;
  // A client that saw a normal stop would take the partial text for a complete answer.
  EXPECT_EQ(reply->body.find(R"("finish_reason":"stop")"), std::string::npos) << reply->body;
}

TEST_F(FallbackBinary, GeminiThoughtsAreOutputInEveryFormat) {
  const auto chat = post("/v1/chat/completions", ask("gemini/thinker"));
  ASSERT_TRUE(chat);
  ASSERT_EQ(chat->status, 200) << chat->body;
  const Json usage = Json::parse(chat->body)["usage"];
  // The upstream's 1 candidate token plus its 2 thought tokens. The 2 then appear again as a
  // detail of the 3, not on top of it.
  EXPECT_EQ(usage["completion_tokens"], 3) << chat->body;
  EXPECT_EQ(usage["completion_tokens_details"]["reasoning_tokens"], 2) << chat->body;

  const auto native = post("/v1/chat", ask("gemini/thinker"));
  ASSERT_TRUE(native);
  ASSERT_EQ(native->status, 200) << native->body;
  // The native format follows the same rule under its own names: 3 output tokens, of which 2 are
  // reasoning.
  EXPECT_EQ(Json::parse(native->body)["usage"]["output_tokens"], 3) << native->body;
  EXPECT_EQ(Json::parse(native->body)["usage"]["reasoning_tokens"], 2) << native->body;

  // The model part of the path holds a slash, gemini/thinker, and ends at the colon before the
  // action.
  const auto gemini = post("/v1beta/models/gemini/thinker:generateContent",
                           Json{{"contents", Json::array({{{"role", "user"}, {"parts", {{{"text", "hi"}}}}}})}});
  ASSERT_TRUE(gemini);
  ASSERT_EQ(gemini->status, 200) << gemini->body;
  EXPECT_EQ(Json::parse(gemini->body)["usageMetadata"]["thoughtsTokenCount"], 2) << gemini->body;
  // The candidates count is the upstream's own again: the thoughts are not counted twice.
  EXPECT_EQ(Json::parse(gemini->body)["usageMetadata"]["candidatesTokenCount"], 1) << gemini->body;
}

// A Chat Completions engine's own answer time reaches a Chat Completions client, and the reasoning tokens it
// reports among the completion details reach the request log as they reach the client.
TEST_F(FallbackBinary, AChatAnswerKeepsTheEnginesTimeAndLogsItsReasoningTokens) {
  const auto reply = post("/v1/chat/completions", ask("vllm/reasoner"));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200) << reply->body;
  const Json body = Json::parse(reply->body);
  // The value comes from the mock's fixed answer, so a time taken from the proxy's own clock would
  // not match.
  EXPECT_EQ(body["created"], 1700000000) << reply->body;
  EXPECT_EQ(body["usage"]["completion_tokens_details"]["reasoning_tokens"], 2) << reply->body;

  std::optional<Json> line;
  // The log line may appear after the reply does, so this polls up to 200 times with 10 ms pauses,
  // about 2 seconds in all. The file is reopened each round, and a missing, empty or half-written
  // first line is not an object and leads to another try.
  for (int i = 0; i < 200 && !line; ++i) {
    std::ifstream in(log_path());
    std::string text;
    Json read = std::getline(in, text) ? Json::parse(text, nullptr, false) : Json();
    if (read.is_object()) {
      line = std::move(read);
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_TRUE(line) << "no request log line";
  EXPECT_EQ((*line)["status"], "ok") << line->dump();
  // The engine's full completion count of 5, which already includes the 2 reasoning tokens.
  EXPECT_EQ((*line)["output_tokens"], 5) << line->dump();
  EXPECT_EQ((*line)["reasoning_tokens"], 2) << line->dump();
}

}  // namespace CORVANE_UNITY_ID
