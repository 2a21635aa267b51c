// A prompted structured answer against an Anthropic test upstream: the real contract check, the one repair call,
// the answers that end without one, and the single chunk a streaming client gets.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch/contract_stream.hpp"
#include "dispatch/stream_send.hpp"
#include "dispatch/unary_completion.hpp"
#include "json/write.hpp"
#include "providers/anthropic.hpp"
#include "reasoning/output_contract.hpp"
#include "send_dispatch/send_fixture.hpp"
#include "send_dispatch/sse_upstream.hpp"

namespace corvane::client::testing {
namespace CORVANE_UNITY_ID {

using Json = nlohmann::json;
using gateway::GatewayError;

// Runs a prompted structured answer through the real dispatch code over a local socket. The
// request asks for an object with a required integer "a", and the helpers build Messages-wire
// replies to it, whole or streamed. Replies are scripted in request order, so the first entry
// answers the original call and the second the repair call. The tests then compare the answer
// handed back with the requests the server recorded. The unary tests go through complete(), while
// the streaming test builds its own contract and drains the stream it gets.
const char* const kStructuredRequest =
    R"({"model":"claude-x","max_tokens":100,"messages":[{"role":"user","content":"hi"}],)"
    R"("response_format":{"type":"json_schema","json_schema":{"name":"r","schema":)"
    R"({"type":"object","properties":{"a":{"type":"integer"}},"required":["a"]}}},)"
    R"("x-shim":{"structured_output":"prompt"}})";
// Compared as part of a whole GatewayError, so it has to match the gateway's wording to the
// letter.
const std::string kUnsatisfiedText = "response did not satisfy the requested output contract";

std::string messages_answer(std::string_view text, std::string_view stop, int input, int output) {
  const Json body = {{"id", "msg_1"},
                     {"type", "message"},
                     {"role", "assistant"},
                     {"content", Json::array({Json{{"type", "text"}, {"text", text}}})},
                     {"stop_reason", stop},
                     {"usage", {{"input_tokens", input}, {"output_tokens", output}}}};
  return simple_response(200, corvane::json::to_json_string(body), "content-type: application/json\r\n");
}

// The event name is read from the payload's own "type", so the two cannot disagree. An event
// without a string "type" throws here.
std::string messages_event(const Json& event) {
  return "event: " + event["type"].get<std::string>() + "\n" + sse_data(corvane::json::to_json_string(event));
}

// One streamed Messages answer carrying `text` in one delta.
std::string messages_stream(std::string_view text, std::string_view stop, int input, int output) {
  std::string out;
  // The input count appears here and again in message_delta. The streaming test expects 30 for
  // answers of 10 and 20, so the repeat must not be added twice within one stream.
  out += messages_event({{"type", "message_start"},
                         {"message", {{"id", "msg_1"}, {"usage", {{"input_tokens", input}, {"output_tokens", 0}}}}}});
  out += messages_event({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
  out += messages_event({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}});
  out += messages_event({{"type", "content_block_stop"}, {"index", 0}});
  out += messages_event({{"type", "message_delta"},
                         {"delta", {{"stop_reason", stop}}},
                         {"usage", {{"input_tokens", input}, {"output_tokens", output}}}});
  out += messages_event({{"type", "message_stop"}});
  return out;
}

// The text of the last message of a Messages request body.
std::string last_message_text(const Json& body) {
  // Both lookups are on a const Json, where operator[] needs the key to exist, and back() needs at
  // least one message.
  const Json& content = body["messages"].back()["content"];
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  // With several text blocks the last one wins; with none the result is the empty string.
  for (const Json& block : content) {
    if (block.value("type", "") == "text") text = block.value("text", "");
  }
  return text;
}

// A flat array of 65536 zeros, 131073 characters long. It is well-formed and only one level deep,
// so neither syntax nor nesting explains its refusal.
std::string too_complex_answer() {
  std::string big = "[";
  for (int i = 0; i < 65536; ++i) big += i == 0 ? "0" : ",0";
  return big + "]";
}

class ShimAnthropic : public SendFixture {
 protected:
  static std::shared_ptr<providers::AnthropicProvider> anthropic(const TestServer& server) {
    return std::make_shared<providers::AnthropicProvider>("k1", server.url("/v1"));
  }

  // run() hands back the finished result, so the local provider and request outlive the coroutine
  // that was given them.
  std::expected<Json, AttemptError> complete(const TestServer& server) {
    UpstreamClient c = upstream();
    // Without transport retries each recorded request is one attempt, which lets the request count
    // stand for the number of repairs.
    c.max_retries = 0;
    const auto provider = anthropic(server);
    const Json request = Json::parse(kStructuredRequest);
    return run(dispatch::unary_completion(*provider, "claude-x", request, std::move(c), nullptr));
  }
};

TEST_F(ShimAnthropic, FencedAnswerIsRepairedOnceWithSummedUsage) {
  // The fenced text holds a fitting object, yet the fence alone makes it fail as JSON and costs a
  // repair call.
  TestServer server(scripted({messages_answer("```json\n{\"a\":1}\n```", "end_turn", 10, 5),
                              messages_answer(R"({"a": 1})", "end_turn", 20, 7)}));
  auto got = complete(server);
  ASSERT_TRUE(got) << got.error().error.debug();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string first = last_message_text(Json::parse(requests[0].body));
  const std::string repair = last_message_text(Json::parse(requests[1].body));
  EXPECT_EQ(first, "hi");
  EXPECT_TRUE(repair.ends_with("correcting these validation errors: answer is not valid JSON")) << repair;

  const Json& choice = (*got)["choices"][0];
  // The upstream wrote a space after the colon; the compact form here shows that the answer is
  // serialized again after parsing, not passed through.
  EXPECT_EQ(choice["message"]["content"], R"({"a":1})");
  EXPECT_EQ(choice["finish_reason"], "stop");
  // Usage covers the rejected answer too: 10 + 20 = 30 prompt tokens, 5 + 7 = 12 completion
  // tokens, 42 in total.
  EXPECT_EQ((*got)["usage"]["prompt_tokens"], 30);
  EXPECT_EQ((*got)["usage"]["completion_tokens"], 12);
  EXPECT_EQ((*got)["usage"]["total_tokens"], 42);
}

TEST_F(ShimAnthropic, AnswersThatEndWithoutASecondChance) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    std::size_t calls;
    std::string text;
  };
  // "{}" parses but lacks the required "a", so it fails the schema and not the parser. The text of
  // the cut-short case would satisfy the schema; its max_tokens stop is what rules it out, and
  // without a repair.
  const std::vector<Case> cases = {
      {"two bad answers",
       {messages_answer("not json", "end_turn", 1, 1), messages_answer("{}", "end_turn", 1, 1)},
       2,
       kUnsatisfiedText},
      {"cut short", {messages_answer(R"({"a":1})", "max_tokens", 1, 1)}, 1, kUnsatisfiedText},
      {"too complex", {messages_answer(too_complex_answer(), "end_turn", 1, 1)}, 1,
       "upstream JSON exceeds complexity limit"},
  };
  for (const auto& c : cases) {
    // A new server per case starts the script and the recorded requests from zero. The last reply
    // repeats, so an unwanted extra call would be answered and show up in the count.
    TestServer server(scripted(c.answers));
    auto got = complete(server);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().error, GatewayError::provider_error(502, c.text)) << c.name << " " << got.error().error.debug();
    EXPECT_EQ(server.requests().size(), c.calls) << c.name;
  }
}

TEST_F(ShimAnthropic, StreamingClientGetsTheRepairedAnswerAsOneChunk) {
  TestServer server(sse_script({messages_stream("Sure: {\"a\":1}", "end_turn", 10, 5),
                                messages_stream("{\"a\": 1}", "end_turn", 20, 7)}));
  Json request = Json::parse(kStructuredRequest);
  request["stream"] = true;
  auto contract =
      reasoning::build_output_contract("anthropic", "claude-x", model::WireFormat::anthropic_messages, request);
  ASSERT_TRUE(contract) << contract.error().debug();
  UpstreamClient c = upstream();
  c.max_retries = 0;
  auto sent = run(dispatch::send_stream_under_contract(anthropic(server), "claude-x", nullptr, c, std::move(*contract)));
  ASSERT_TRUE(sent) << sent.error().error.debug();
  const auto items = run(drain_stream(**sent));
  // Exactly one item means that nothing of the rejected first answer, "Sure: " included, reached
  // the client.
  ASSERT_EQ(items.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<std::string>(items[0])) << std::get<GatewayError>(items[0]).debug();
  const Json chunk = Json::parse(std::get<std::string>(items[0]));
  EXPECT_EQ(chunk["object"], "chat.completion.chunk");
  EXPECT_EQ(chunk["choices"][0]["delta"]["content"], R"({"a":1})");
  EXPECT_EQ(chunk["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(chunk["usage"]["prompt_tokens"], 30);
  EXPECT_EQ(chunk["usage"]["completion_tokens"], 12);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The repair call is streamed upstream like the first one, even though the client sees a single
  // chunk.
  EXPECT_EQ(Json::parse(requests[1].body)["stream"], true);
  EXPECT_TRUE(last_message_text(Json::parse(requests[1].body))
                  .ends_with("correcting these validation errors: answer is not valid JSON"));
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::client::testing
