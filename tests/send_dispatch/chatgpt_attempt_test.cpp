// The non-streaming attempt against a provider named "chatgpt": its answer is the fold of the backend's event
// stream, read under the stream idle timeout and the attempt deadline, with the usage of the terminal event reported
// before the result is looked at.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch/unary_completion.hpp"
#include "send_dispatch/fake_policy.hpp"
#include "send_dispatch/send_fixture.hpp"
#include "send_dispatch/sse_upstream.hpp"

namespace corvane::client::testing {
namespace CORVANE_UNITY_ID {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using gateway::GatewayError;

// Stands in for the ChatGPT provider: named "chatgpt", aimed at the test server, on the wire the test picks. Its
// own parse_response serves only the other-wire case.
class ChatgptStandIn final : public providers::Provider {
 public:
  ChatgptStandIn(std::string url, model::WireFormat wire) : url_(std::move(url)), wire_(wire) {}

  std::string_view name() const override { return "chatgpt"; }
  // The wire is part of the scope, so switching it in a test changes what the attempt sees even
  // though the provider name stays "chatgpt".
  gateway::ReplayScope scope_for_model(std::string_view model) const override {
    return gateway::replay_scope("chatgpt", model, wire_);
  }
  gateway::ReplayScope scope_for_request(std::string_view model, const gateway::UpstreamRequest&) const override {
    return scope_for_model(model);
  }
  // The caller's JSON is ignored: the body holds just the bare model name and the stream flag. The
  // scripted servers answer without looking at it, so a test of the request's translation would
  // need more than this.
  providers::GatewayResult<gateway::UpstreamRequest> build_request(std::string_view model,
                                                                   const Json&) const override {
    gateway::UpstreamRequest request;
    request.url = url_;
    request.body = {{"model", model}, {"stream", true}};
    return request;
  }
  // Both embeddings methods answer with an error, so a test that strays onto that road fails
  // instead of passing on an empty value.
  providers::GatewayResult<gateway::UpstreamRequest> embeddings_request(std::string_view, const Json&) const override {
    return std::unexpected(GatewayError::provider_error(400, "no embeddings"));
  }
  providers::GatewayResult<Json> embeddings_response(std::string_view, Json) const override {
    return std::unexpected(GatewayError::provider_error(502, "no embeddings"));
  }
  // The "text" member of the upstream body becomes the assistant's message. An answer that reads
  // "plain" in the other-wire test can therefore have come through here and not through the fold
  // of events.
  providers::GatewayResult<Json> parse_response(std::string_view, Json answer) const override {
    return Json{{"choices", Json::array({{{"index", 0},
                                          {"message", {{"role", "assistant"}, {"content", answer["text"]}}},
                                          {"finish_reason", "stop"}}})}};
  }
  providers::StreamStateSeed new_stream_state(std::string_view model) const override {
    return {scope_for_model(model), gateway::RetentionLimits{}};
  }
  // Success with an empty optional means the event yields no chunk. A unary attempt that wrongly
  // went through this parser would end up with no text at all.
  providers::GatewayResult<std::optional<std::string>> parse_stream_event(std::string_view,
                                                                          std::string_view) const override {
    return std::optional<std::string>();
  }

 private:
  std::string url_;
  model::WireFormat wire_;
};

// The request names the model with its provider prefix, while attempt() passes the bare
// "gpt-6-sol" to unary_attempt. The answer is expected to carry the prefixed form again.
const Json kRequest = Json::parse(R"({"model":"chatgpt/gpt-6-sol","messages":[{"role":"user","content":"hi"}]})");

// Builds one event that carries the full text of a content part. The text is pasted in without
// JSON escaping, so callers must pass text without quotes, backslashes or control characters.
// done_text(0, 1, "llo") gives output_index 0, content_index 1 and text "llo".
std::string done_text(std::uint64_t output_index, std::uint64_t content_index, std::string_view text) {
  return sse_data(R"({"type":"response.output_text.done","output_index":)" + std::to_string(output_index) +
                  R"(,"content_index":)" + std::to_string(content_index) + R"(,"text":")" + std::string(text) +
                  "\"}");
}

// The terminal event has no output list, so a test that ends with it must get its text from the
// events before it. Its usage adds up: 5 input and 2 output tokens make 7.
constexpr std::string_view kCompleted =
    R"({"type":"response.completed","response":{"id":"r1","status":"completed","usage":{"input_tokens":5,"output_tokens":2,"total_tokens":7}}})";

// One event stream per request: the pieces in order, `pause` after each, then the connection closes.
TestServer::Handler paced(std::vector<std::string> pieces, std::chrono::milliseconds pause) {
  // The pieces are moved into the handler because it runs after paced() has returned. The pause
  // also follows the last piece, so the connection stays open and silent for that long before it
  // closes; a single piece with a pause of 1500 ms is one event followed by 1.5 s of nothing.
  return [pieces = std::move(pieces), pause](const RecordedRequest&, int fd) {
    if (!send_all(fd, kSseOkHead)) return false;
    for (const auto& piece : pieces) {
      // A failed write ends the script early, so once a client has hung up and writes fail, the
      // handler stops working through the remaining pieces and pauses.
      if (!send_all(fd, piece)) return false;
      std::this_thread::sleep_for(pause);
    }
    return false;
  };
}

class ChatgptAttempt : public SendFixture {
 protected:
  // Must be declared before the policy, which copies this pointer when it is built. Assigning a
  // new script later does not reach that policy; a test that swaps the script also has to pass a
  // policy made from the new one.
  std::shared_ptr<PolicyScript> script = std::make_shared<PolicyScript>();
  FakePolicy policy{script};

  // Runs one attempt to its end on the test's context. The provider is a local that unary_attempt
  // takes by reference, which works because run() returns only when the result is there. A null
  // `with` selects the fixture's own policy.
  dispatch::UnaryResult attempt(const TestServer& server, UpstreamClient c,
                                model::WireFormat wire = model::WireFormat::openai_responses,
                                FakePolicy* with = nullptr) {
    const ChatgptStandIn provider(server.url("/responses"), wire);
    return run(dispatch::unary_attempt(provider, "gpt-6-sol", std::move(c), with != nullptr ? with : &policy,
                                       kRequest));
  }
  dispatch::UnaryResult attempt(const TestServer& server) { return attempt(server, upstream()); }

  // The policy's log without the admission line.
  std::vector<std::string> policy_log() const {
    // The status line is dropped along with the submit line. What remains is the order of usage
    // reports, settlements and releases, which is what these tests compare.
    std::vector<std::string> out;
    for (const auto& line : script->events())
      if (!line.starts_with("submit") && !line.starts_with("status")) out.push_back(line);
    return out;
  }
};

// The delta carries "He" and the done event for part 0 carries it again, while part 1 arrives
// before part 0. "Hello" comes out only if the done texts replace the delta and are joined by
// content_index: "He" from 0, then "llo" from 1.
TEST_F(ChatgptAttempt, TheFoldedAnswerIsTranslated) {
  TestServer server(sse_script({sse_data(R"({"type":"response.output_text.delta","output_index":0,"delta":"He"})") +
                                done_text(0, 1, "llo") + done_text(0, 0, "He") + sse_data(kCompleted)}));
  const auto got = attempt(server);
  ASSERT_TRUE(got) << got.error().error.display();
  EXPECT_EQ(got->scope.provider, "chatgpt");
  EXPECT_EQ(got->answer["model"], "chatgpt/gpt-6-sol");
  EXPECT_EQ(got->answer["choices"][0]["message"]["content"], "Hello");
  EXPECT_EQ(got->answer["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(got->answer["usage"]["total_tokens"], 7);
  ASSERT_EQ(script->usage_reports.size(), 1u);
  // Usage comes before the settlement, and the middle 0 of the settlement says that a usage report
  // was taken. The fake policy would hand out 1 for a completed try without one.
  EXPECT_EQ(policy_log(), (std::vector<std::string>{"usage", "settle 0/0/0"}));
}

// Three ways for the stream to end badly. The "error" event's code 429 does not become the status:
// it ends as 502 like a failed response. A completed event whose own status says "incomplete"
// contradicts itself and is a stream error, yet its usage still counts.
TEST_F(ChatgptAttempt, FailedAnswersReportTheirUsageFirst) {
  struct Case {
    std::string body;
    GatewayError error;
    bool usage;
  };
  const std::vector<Case> cases = {
      {sse_data(R"({"type":"response.failed","response":{"status":"failed","usage":{"input_tokens":5,"output_tokens":1}}})"),
       GatewayError::provider_error(502, "ChatGPT: upstream response failed"), true},
      {sse_data(R"({"type":"error","message":"overloaded","code":429})"),
       GatewayError::provider_error(502, "ChatGPT: upstream response failed"), false},
      {sse_data(R"({"type":"response.completed","response":{"status":"incomplete","usage":{"input_tokens":5}}})"),
       GatewayError::stream("ChatGPT: invalid terminal response"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    script = std::make_shared<PolicyScript>();
    // The fixture's policy still writes to the script it was built with, so a new script needs a
    // new policy. Without both, the log of one case would run into the next.
    FakePolicy fresh{script};
    TestServer server(sse_script({c.body}));
    const auto got = attempt(server, upstream(), model::WireFormat::openai_responses, &fresh);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, AttemptError::Kind::Upstream);
    EXPECT_EQ(got.error().error, c.error) << got.error().error.display();
    // The 429 inside the error event must not bring a retry delay with it either.
    EXPECT_FALSE(got.error().error.retry_after);
    const std::vector<std::string> expected =
        c.usage ? std::vector<std::string>{"usage", "settle 3/0/0"} : std::vector<std::string>{"settle 3/2/0"};
    EXPECT_EQ(policy_log(), expected);
  }
}

// Two limits, one error: the first block leaves the stream silent, the second keeps it busy past
// the deadline of the whole attempt. Both must end as TimedOut with the same 504.
TEST_F(ChatgptAttempt, SilenceOrTheDeadlineTimesTheAnswerOut) {
  const GatewayError timed_out = GatewayError::provider_error(504, "upstream response body timed out");
  {
    TestServer server(paced({sse_data(R"({"type":"response.in_progress"})")}, 1500ms));
    UpstreamClient c = upstream();
    // The server stays quiet for 1500 ms after its one event, so a limit of 300 ms has to fire
    // long before the connection closes. The bound of 1400 ms below tells the two endings apart.
    c.stream_idle_timeout = 300ms;
    const auto started = std::chrono::steady_clock::now();
    const auto got = attempt(server, c);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, AttemptError::Kind::TimedOut);
    EXPECT_EQ(got.error().error, timed_out) << got.error().error.display();
    EXPECT_FALSE(got.error().error.retry_after);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1400ms) << "the idle timer, not the body's end";
  }
  {
    // 25 events spaced 100 ms apart keep the stream going for about 2.5 s. With the attempt limit
    // at 1000 ms it is the deadline that must end it, since data keeps arriving and no gap is much
    // longer than 100 ms.
    std::vector<std::string> pieces(25, sse_data(R"({"type":"response.output_text.delta","delta":"x"})"));
    TestServer server(paced(std::move(pieces), 100ms));
    UpstreamClient c = upstream();
    c.unary_attempt_timeout = 1000ms;
    const auto got = attempt(server, c);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, AttemptError::Kind::TimedOut);
    EXPECT_EQ(got.error().error, timed_out) << got.error().error.display();
  }
}

// The provider name alone does not select the fold of events. With the chat wire the same
// "chatgpt" provider gets a plain JSON body, which goes to its parse_response.
TEST_F(ChatgptAttempt, AnotherWireIsReadAsAJsonBody) {
  TestServer server(scripted({simple_response(200, R"({"text":"plain","usage":{"prompt_tokens":1}})")}));
  const auto got = attempt(server, upstream(), model::WireFormat::openai_chat);
  ASSERT_TRUE(got) << got.error().error.display();
  EXPECT_EQ(got->answer["choices"][0]["message"]["content"], "plain");
}

TEST_F(ChatgptAttempt, ReasoningPastTheMetadataBudgetFails) {
  // Small enough for the stream's JSON budget and the fold's retention, too much derived metadata.
  std::string output;
  // Each item is 44 bytes, so 1300 of them with their commas come to about 58 KB. The count of
  // reasoning items is what matters here, not the length of any one.
  for (int i = 0; i < 1300; ++i) {
    if (i > 0) output += ",";
    output += R"({"type":"reasoning","encrypted_content":"e"})";
  }
  TestServer server(sse_script({sse_data(R"({"type":"response.completed","response":{"status":"completed","output":[)" +
                                         output + "]}}")}));
  const auto got = attempt(server);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, AttemptError::Kind::Upstream);
  EXPECT_EQ(got.error().error, GatewayError::provider_error(502, "upstream derived response metadata exceeds limit"))
      << got.error().error.display();
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::client::testing
