// The streaming send against a chat-wire test upstream: the relay handed over as it is, the body sent upstream,
// failures before and during the send, and which relays hear the stream state's records.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch/attempt_relay.hpp"
#include "dispatch/contract_stream.hpp"
#include "dispatch/relay/stream_relay.hpp"
#include "dispatch/stream_send.hpp"
#include "providers/openai_family.hpp"
#include "reasoning/output_contract.hpp"
#include "send_dispatch/fake_policy.hpp"
#include "send_dispatch/send_fixture.hpp"
#include "send_dispatch/sse_upstream.hpp"

namespace corvane::client::testing {
namespace CORVANE_UNITY_ID {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using gateway::GatewayError;
using dispatch::StreamSendResult;

// Opens streamed completions through the dispatch entry points and checks three things: what the
// caller gets, what the upstream received and what the policy was told. send_stream() starts from
// a plain request, while send_scripted() installs a check on the contract and so makes it active.
// The request says "stream": false, so a true value upstream must come from the send itself. The
// last test needs no server: it shapes contracts by hand and asks which of them get an admission
// hook.
const char* const kStreamRequest = R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi"}],"stream":false})";

class StreamSend : public SendFixture {
 protected:
  // Shared with the FakePolicy made in send_stream(), so a test can still read the events after
  // the policy and its stream are gone.
  std::shared_ptr<PolicyScript> script = std::make_shared<PolicyScript>();

  static std::shared_ptr<const providers::Provider> vllm(const TestServer& server) {
    return std::make_shared<providers::OpenAiCompatProvider>("vllm", server.url("/v1"), std::string("k1"),
                                                             model::WireFormat::openai_chat);
  }

  StreamSendResult send_stream(const TestServer& server, const Json& request, bool with_policy = false,
                               UpstreamClient c = {}) {
    // A default-constructed client has no valid http_client and is replaced by the fixture's. A
    // test that needs other retry settings passes a complete client, which is kept as it is.
    if (!c.http_client.valid()) c = upstream();
    std::shared_ptr<AttemptPolicyContext> policy;
    if (with_policy) policy = std::make_shared<FakePolicy>(script);
    return run(dispatch::send_stream_request(vllm(server), "m1", std::move(policy), c, request));
  }

  // A contract whose check rejects every answer: active without any emulated feature.
  StreamSendResult send_scripted(const TestServer& server, UpstreamClient c) {
    // kStreamRequest asks for no structured output or tools, so the check installed below is all
    // that makes this contract active.
    auto contract = reasoning::build_output_contract("vllm", "m1", model::WireFormat::openai_chat,
                                                     Json::parse(kStreamRequest));
    EXPECT_TRUE(contract);
    // The verdict matters only once an answer arrives. The test that uses this helper gets a 503
    // instead, so there the check serves just to select the active-contract path.
    contract->check = [](Json&, const gateway::ReplayScope&) { return std::vector<std::string>{"rejected"}; };
    return run(dispatch::send_stream_under_contract(vllm(server), "m1", nullptr, c, std::move(*contract)));
  }
};

TEST_F(StreamSend, InactiveContractHandsOverTheRelayChunkByChunk) {
  auto gate = std::make_shared<Gate>();
  TestServer server([gate](const RecordedRequest&, int fd) {
    // Without this, Nagle's algorithm could hold the small first chunk back while the handler is
    // already waiting at the gate.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    send_all(fd, kSseOkHead);
    send_all(fd, sse_data(content_chunk("Hel")));
    // Between the two chunks the handler blocks until the test opens the gate. If that never
    // happens the wait ends after 20 s and the connection closes without the rest of the answer.
    if (!gate->wait()) return false;
    send_all(fd, sse_data(content_chunk("lo", "stop")) + sse_data("[DONE]"));
    return false;
  });
  Json request = Json::parse(kStreamRequest);
  // A member the send has no reason to touch; the comparison of the whole body at the end shows
  // that it survives.
  request["temperature"] = 0.5;
  auto got = send_stream(server, request);
  ASSERT_TRUE(got) << got.error().error.debug();
  // The concrete type is checked because an active contract would wrap or replace the relay, and
  // the chunks alone might not show the difference.
  ASSERT_NE(dynamic_cast<dispatch::relay::RelayStream*>(got->get()), nullptr);

  auto first = run((*got)->next());
  ASSERT_TRUE(first && *first);
  EXPECT_FALSE(gate->is_open());  // arrived before the upstream sent its second chunk
  EXPECT_EQ(Json::parse(**first)["choices"][0]["delta"]["content"], "Hel");
  // Must come before the drain: the drain reads to the end of the stream, which the handler cannot
  // send while the gate is shut.
  gate->open();
  auto rest = run(drain_stream(**got));
  // The translation holds the finish reason back for the closing chunk it sends at "[DONE]".
  ASSERT_EQ(rest.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<std::string>(rest[0]));
  const Json last_content = Json::parse(std::get<std::string>(rest[0]));
  EXPECT_EQ(last_content["choices"][0]["delta"]["content"], "lo");
  EXPECT_TRUE(last_content["choices"][0]["finish_reason"].is_null());
  ASSERT_TRUE(std::holds_alternative<std::string>(rest[1]));
  EXPECT_EQ(Json::parse(std::get<std::string>(rest[1]))["choices"][0]["finish_reason"], "stop");

  ASSERT_EQ(server.requests().size(), 1u);
  const Json sent = Json::parse(server.requests()[0].body);
  EXPECT_EQ(sent["stream"], true);
  // Built from the client's request plus the three members the send sets, so an extra or lost
  // member fails the comparison.
  Json expected = request;
  expected["model"] = "m1";
  expected["stream"] = true;
  expected["stream_options"] = Json{{"include_usage", true}};  // a chat-wire engine reports usage only when asked
  EXPECT_EQ(sent, expected);  // nothing else changed
}

TEST_F(StreamSend, StreamIsSetTrueWhenTheRequestOmitsIt) {
  TestServer server(sse_script({sse_answer({"ok"}, "stop", R"({"prompt_tokens":1})")}));
  Json request = Json::parse(kStreamRequest);
  // The other tests send "stream": false; here the member is missing, so it has to be added and
  // not just overwritten.
  request.erase("stream");
  auto got = send_stream(server, request);
  ASSERT_TRUE(got) << got.error().error.debug();
  run(drain_stream(**got));
  ASSERT_EQ(server.requests().size(), 1u);
  const Json sent = Json::parse(server.requests()[0].body);
  EXPECT_EQ(sent["stream"], true);
  EXPECT_EQ(sent["stream_options"], Json::parse(R"({"include_usage":true})"));
}

TEST_F(StreamSend, ErrorStatusStartsNoRelayAndIsWordedOnlyUnderAnActiveContract) {
  UpstreamClient c = upstream();
  // One retry gives two requests per send. The count of 2 in both halves also shows that an active
  // contract adds no repair call after an error status.
  c.max_retries = 1;
  const std::string busy = simple_response(503, R"({"error":{"message":"busy"}})", "retry-after: 7\r\n");
  {
    TestServer server(scripted({busy}));
    auto got = send_stream(server, Json::parse(kStreamRequest), false, c);
    ASSERT_FALSE(got);
    ASSERT_TRUE(got.error().is(AttemptError::Kind::Upstream));
    EXPECT_EQ(got.error().error.status, 503);
    // Without an active contract the error keeps its own wording, so the test only rules out the
    // contract's sentence.
    EXPECT_NE(got.error().error.text, "provider could not complete the requested output contract");
    EXPECT_EQ(server.requests().size(), 2u);  // the send's own retry, nothing more
  }
  {
    TestServer server(scripted({busy}));
    auto got = send_scripted(server, c);
    ASSERT_FALSE(got);
    ASSERT_TRUE(got.error().is(AttemptError::Kind::Upstream));
    EXPECT_EQ(got.error().error.kind, GatewayError::Kind::ProviderError);
    EXPECT_EQ(got.error().error.status, 503);
    // The upstream's "retry-after: 7" survives the rewording as 7 seconds; only the text changes,
    // not the status or the delay.
    EXPECT_EQ(got.error().error.retry_after, std::chrono::nanoseconds(7s));
    EXPECT_EQ(got.error().error.text, "provider could not complete the requested output contract");
    EXPECT_EQ(server.requests().size(), 2u);
  }
}

TEST_F(StreamSend, ReasoningBudgetIsCheckedBeforeAnythingIsSent) {
  TestServer server(sse_script({sse_answer({"ok"}, "stop", R"({"prompt_tokens":1})")}));
  Json request = Json::parse(kStreamRequest);
  request["messages"][0]["reasoning"] = Json::array();
  // The 16385 null entries carry no reasoning text at all, so their number is enough to go past
  // the limit.
  for (int i = 0; i < 16385; ++i) request["messages"][0]["reasoning"].push_back(nullptr);
  auto got = send_stream(server, request);
  ASSERT_FALSE(got);
  // Equality covers the kind, status and text together, and the empty request list below proves
  // that the refusal came before the network.
  EXPECT_EQ(got.error(), AttemptError::invalid(GatewayError::provider_error(
                             400, "request reasoning metadata exceeds derived size limit")));
  EXPECT_TRUE(server.requests().empty());

  // A body without "messages" passes the check; the provider is the one to refuse it.
  Json bare = Json::parse(kStreamRequest);
  bare.erase("messages");
  auto sent = send_stream(server, bare);
  ASSERT_FALSE(sent);
  // Still an invalid request, but with a different text, which tells the provider's refusal apart
  // from that of the size check.
  EXPECT_TRUE(sent.error().is(AttemptError::Kind::Invalid));
  EXPECT_NE(sent.error().error.text, "request reasoning metadata exceeds derived size limit")
      << sent.error().error.debug();
}

TEST_F(StreamSend, ABadRequestFailsAsInvalidWithoutSending) {
  TestServer server(sse_script({sse_answer({"ok"}, "stop", R"({"prompt_tokens":1})")}));
  // "x-shim" is a string and the message list is empty. The server is ready to answer "ok", so the
  // failure can only come from this side.
  auto got = send_stream(server, Json::parse(R"({"model":"m1","messages":[],"x-shim":"yes"})"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(AttemptError::Kind::Invalid)) << got.error().error.debug();
  EXPECT_EQ(got.error().error.status, 400);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(StreamSend, UnderAPolicyTheStreamedTryIsAdmittedAndSettled) {
  TestServer server(sse_script({sse_answer({"Hel", "lo"}, "stop", R"({"prompt_tokens":3,"completion_tokens":2})")}));
  auto got = send_stream(server, Json::parse(kStreamRequest), true);
  ASSERT_TRUE(got) << got.error().error.debug();
  auto items = run(drain_stream(**got));
  ASSERT_EQ(items.size(), 4u);  // two texts, the usage chunk, the closing chunk with the held-back finish
  // Destroying the stream before the events are read ensures that whatever is recorded on its
  // release is in the list as well.
  got->reset();
  const auto events = script->events();
  ASSERT_FALSE(events.empty());
  // Admission has to be the first event. The usage and settlement lines are searched for anywhere,
  // so their order is not fixed by this test.
  EXPECT_EQ(events.front(), "submit vllm/m1 true");
  EXPECT_NE(std::find(events.begin(), events.end(), "usage"), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), "settle 0/0/0"), events.end());
}

TEST(RelayAdmissionHook, OnlyContractsThatKeepTheStreamedShapeGetOne) {
  auto script = std::make_shared<PolicyScript>();
  const AdmissionRef admission = std::make_shared<FakeAdmission>(script);
  // Each case changes its contract, so every round starts from a newly built inactive one.
  const auto base = [] {
    auto contract = reasoning::build_output_contract("vllm", "m1", model::WireFormat::openai_chat,
                                                     Json::parse(kStreamRequest));
    EXPECT_TRUE(contract);
    return std::move(*contract);
  };
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*shape)(reasoning::OutputContract&);
    bool hook;
  };
  // The cases come in near pairs that isolate the deciding condition. A schema loses the hook
  // through a forced tool but keeps it when answered natively or by prompt. Emulated tools lose it
  // only when at least one tool is declared; the flag alone changes nothing.
  const std::vector<Case> cases = {
      {"inactive", [](reasoning::OutputContract&) {}, true},
      {"captures reasoning", [](reasoning::OutputContract& c) { c.reasoning_capture = true; }, false},
      {"schema through forced tool",
       [](reasoning::OutputContract& c) {
         c.response.emplace();
         c.structured_mode = reasoning::StructuredMode::forced_tool;
       },
       false},
      {"schema answered natively", [](reasoning::OutputContract& c) { c.response.emplace(); }, true},
      {"schema by prompt",
       [](reasoning::OutputContract& c) {
         c.response.emplace();
         c.structured_mode = reasoning::StructuredMode::prompt;
       },
       true},
      {"emulated tools declared",
       [](reasoning::OutputContract& c) {
         c.tools_emulated = true;
         c.tools["f"] = reasoning::ToolContract{};
       },
       false},
      {"emulated tools, none declared", [](reasoning::OutputContract& c) { c.tools_emulated = true; }, true},
  };
  for (const auto& c : cases) {
    auto contract = base();
    c.shape(contract);
    const auto hook = dispatch::relay_admission_hook(contract, admission);
    EXPECT_EQ(hook.has_value(), c.hook) << c.name;
    if (hook) {
      EXPECT_TRUE(hook->holds_admission()) << c.name;
    }
    // A null admission gives no hook whatever the shape, so this also holds for the cases that got
    // one above.
    EXPECT_FALSE(dispatch::relay_admission_hook(contract, nullptr).has_value()) << c.name << " without a policy";
  }
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::client::testing
