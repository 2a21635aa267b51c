// The non-streaming completion against a test upstream on the chat wire: one attempt, the repair attempt of an
// output contract, the body failures and how each attempt is settled with the policy.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch/unary_completion.hpp"
#include "providers/openai_family.hpp"
#include "reasoning/output_contract.hpp"
#include "send_dispatch/fake_policy.hpp"
#include "send_dispatch/send_fixture.hpp"

namespace corvane::client::testing {
namespace CORVANE_UNITY_ID {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using gateway::GatewayError;
using Completion = std::expected<Json, AttemptError>;

// Runs non-streaming completions against scripted chat-wire replies and checks the answer, the
// number of upstream calls and the settlements the policy logged. complete() sends the plain
// request, whose contract stays inactive; complete_scripted() replaces the contract's check with
// listed verdicts to steer the repair step without real schemas. Both pass the fixture's policy,
// which writes to a shared script that the tests read afterwards. The request says "stream": true,
// so a false value upstream must come from the completion itself.
const std::string kRequest = R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi"}],"stream":true})";

// The usage argument is pasted in as raw JSON, so a caller can pass "null" or an integer at the
// edge of 64 bits and have it sent exactly as written.
std::string answer(std::string_view finish, std::string_view usage) {
  return R"({"id":"c1","object":"chat.completion","model":"m1","choices":[{"index":0,"message":{"role":"assistant",)"
         R"("content":"x"},"finish_reason":")" +
         std::string(finish) + R"("}],"usage":)" + std::string(usage) + "}";
}

std::string ok(std::string_view body, std::string_view headers = "") { return simple_response(200, body, headers); }

class UnaryCompletion : public SendFixture {
 protected:
  // Declared before the policy because members are initialized in this order and the policy is
  // built from it.
  std::shared_ptr<PolicyScript> script = std::make_shared<PolicyScript>();
  FakePolicy policy{script};

  static providers::OpenAiCompatProvider vllm(const TestServer& server) {
    return providers::OpenAiCompatProvider("vllm", server.url("/v1"), std::string("k1"), model::WireFormat::openai_chat);
  }

  Completion complete(const TestServer& server) { return complete(server, upstream()); }
  Completion complete(const TestServer& server, UpstreamClient c) {
    const auto provider = vllm(server);
    const Json request = Json::parse(kRequest);
    // The policy goes in as a plain pointer to a fixture member, which outlives the call since
    // run() returns only with the result.
    return run(dispatch::unary_completion(provider, "m1", request, std::move(c), &policy));
  }

  // A contract whose check answers with the next scripted list of texts (the last one repeats).
  Completion complete_scripted(const TestServer& server, std::vector<std::vector<std::string>> verdicts) {
    return complete_scripted(server, std::move(verdicts), upstream());
  }
  Completion complete_scripted(const TestServer& server, std::vector<std::vector<std::string>> verdicts,
                               UpstreamClient c) {
    const auto provider = vllm(server);
    auto contract = reasoning::build_output_contract("vllm", "m1", model::WireFormat::openai_chat, Json::parse(kRequest));
    EXPECT_TRUE(contract);
    // The count lives behind a shared pointer so that copies of the check keep advancing the same
    // one.
    auto calls = std::make_shared<std::size_t>(0);
    contract->check = [verdicts, calls](Json&, const gateway::ReplayScope&) {
      // For verdicts {"a"}, {"b"} the calls get "a", "b", "b" and so on. An empty inner list
      // accepts the answer. The outer list must not be empty, since size() - 1 would wrap around
      // and the lookup would run out of bounds.
      return verdicts[std::min(verdicts.size() - 1, (*calls)++)];
    };
    return run(dispatch::contract_completion(provider, "m1", std::move(*contract), std::move(c), &policy));
  }

  // Keeps just the settlement lines in the order they were logged, so tests can count attempts
  // without fixing the other events.
  std::vector<std::string> settlements() const {
    std::vector<std::string> out;
    for (const auto& line : script->events())
      if (line.starts_with("settle")) out.push_back(line);
    return out;
  }
};

TEST_F(UnaryCompletion, InactiveContractMakesOneNonStreamingCall) {
  TestServer server(scripted({ok(answer("stop", R"({"prompt_tokens":10,"completion_tokens":2,"total_tokens":12})"))}));
  auto got = complete(server);
  ASSERT_TRUE(got) << got.error().error.debug();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(Json::parse(server.requests()[0].body)["stream"], false);
  const Json& usage = (*got)["usage"];
  EXPECT_EQ(usage["prompt_tokens"], 10);
  // The reply gives tokens but no cost, so the amount stays null although its source is already
  // named.
  EXPECT_TRUE(usage["cost_usd"].is_null());
  EXPECT_EQ(usage["cost_source"], "catalog");
  EXPECT_EQ((*got)["choices"][0]["message"]["content"], "x");
  EXPECT_EQ(settlements(), (std::vector<std::string>{"settle 0/0/0"}));
}

// The chat entry's completion takes a plain answer typed when the admission reads no usage, and tells the policy
// what the canonical answer tells it; anything else comes as the canonical answer.
TEST_F(UnaryCompletion, WholeCompletionTakesPlainAnswersTyped) {
  struct Case {
    const char* name;
    std::string body;
    bool reads_usage;
    bool typed;
  };
  // A null content with one function call; a message like this cannot be given as plain text, so
  // it has to come back as the canonical answer.
  const std::string calls = R"({"id":"c1","choices":[{"message":{"content":null,"tool_calls":[{"id":"t1",)"
                            R"("type":"function","function":{"name":"f","arguments":"{}"}}]},"finish_reason":"tool_calls"}],)"
                            R"("usage":{"prompt_tokens":3}})";
  // Usage-reading and answer shape are varied separately: the third body is as plain as the first,
  // and only the policy's wish to read usage keeps it from being typed.
  const std::vector<Case> cases = {
      {"usage", answer("stop", R"({"prompt_tokens":10,"completion_tokens":2,"total_tokens":12})"), false, true},
      {"no usage object", answer("length", "null"), false, true},
      {"usage read by the policy", answer("stop", R"({"prompt_tokens":10})"), true, false},
      {"tool call", calls, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script->reads_usage = c.reads_usage;
    // The script is shared by all rounds and by both sends within a round. Clearing it before each
    // send keeps the two event lists comparable.
    script->log.clear();
    TestServer canonical_server(scripted({ok(c.body)}));
    const auto canonical = complete(canonical_server);
    ASSERT_TRUE(canonical) << canonical.error().error.debug();
    const auto canonical_events = script->events();

    script->log.clear();
    TestServer server(scripted({ok(c.body)}));
    const auto provider = vllm(server);
    auto whole = run(dispatch::whole_completion(provider, "m1", model::WireFormat::openai_chat, Json::parse(kRequest),
                                                upstream(), &policy));
    ASSERT_TRUE(whole) << whole.error().error.debug();
    // Both routes must look the same to the policy, whichever form the answer takes.
    EXPECT_EQ(script->events(), canonical_events);
    // Fatal on purpose: the checks below dereference the plain answer when a typed one is
    // expected.
    ASSERT_EQ(whole->plain != nullptr, c.typed);
    if (!c.typed) {
      // Calls get new identities on each read: the rest is the same.
      EXPECT_EQ(whole->answer["usage"], (*canonical)["usage"]);
      EXPECT_EQ(whole->answer["choices"][0]["finish_reason"], (*canonical)["choices"][0]["finish_reason"]);
      // Only the number of message members is compared, because the call identities inside them
      // differ between the two reads.
      EXPECT_EQ(whole->answer["choices"][0]["message"].size(), (*canonical)["choices"][0]["message"].size());
      continue;
    }
    // A typed answer leaves the canonical one null, so a caller has to look at the plain pointer
    // first.
    EXPECT_TRUE(whole->answer.is_null());
    const model::Usage& usage = whole->plain->usage;
    // An answer without usage carries none either way, and is priced neither way.
    const bool given = canonical->contains("usage");
    EXPECT_EQ(whole->plain->has_usage, given);
    // An empty object stands in for missing usage, so the defaults below turn into the expected
    // zeros and empty source.
    const Json canonical_usage = given ? (*canonical)["usage"] : Json::object();
    EXPECT_EQ(usage.input_tokens, canonical_usage.value("prompt_tokens", 0u));
    EXPECT_EQ(usage.cache_read_tokens, canonical_usage.value("cache_read_tokens", 0u));
    EXPECT_EQ(usage.cost_source.value_or(""), canonical_usage.value("cost_source", ""));
    EXPECT_EQ(whole->plain->finish_reason.value_or(""), (*canonical)["choices"][0]["finish_reason"].get<std::string>());
    EXPECT_EQ(whole->plain->content, (*canonical)["choices"][0]["message"]["content"]);
  }
}

TEST_F(UnaryCompletion, RejectedAnswerGetsOneRepairAndTheSummedUsage) {
  TestServer server(scripted({
      ok(answer("stop", R"({"prompt_tokens":10,"completion_tokens":18446744073709551615,"cost":0.1,"is_byok":true})")),
      ok(answer("stop", R"({"prompt_tokens":20,"completion_tokens":1,"cost":0.2,"is_byok":false})")),
  }));
  // The first verdict rejects with two errors and the empty second one accepts the repair.
  auto got = complete_scripted(server, {{"a", "b"}, {}});
  ASSERT_TRUE(got) << got.error().error.debug();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const Json repair = Json::parse(requests[1].body);
  EXPECT_EQ(repair["stream"], false);
  // The correction is appended as a user message, with the check's errors joined by "; " in the
  // order the check gave them.
  EXPECT_EQ(repair["messages"].back(),
            Json::parse(R"({"content":"The previous attempt did not satisfy the output contract. Generate the )"
                        R"(complete answer again, correcting these validation errors: a; b","role":"user"})"));
  const Json& usage = (*got)["usage"];
  EXPECT_EQ(usage["prompt_tokens"], 30);
  EXPECT_EQ(usage["completion_tokens"].get<std::uint64_t>(), 18446744073709551615ull);
  // This is what 0.1 + 0.2 gives in doubles, so the costs are expected to be added without
  // rounding.
  EXPECT_EQ(usage["cost"].get<double>(), 0.30000000000000004);
  EXPECT_EQ(usage["cost_usd"].get<double>(), 0.30000000000000004);
  EXPECT_EQ(usage["cost_source"], "provider");
  // The first answer says true and the second false, so a single true among the attempts does not
  // carry over to the merged usage.
  EXPECT_EQ(usage["is_byok"], false);
  // Each attempt is settled on its own, the rejected one as well, and both with the same figures
  // as a plain success.
  EXPECT_EQ(settlements(), (std::vector<std::string>{"settle 0/0/0", "settle 0/0/0"}));
}

TEST_F(UnaryCompletion, UnrepairableAnswersFailWithoutAThirdCall) {
  struct Case {
    const char* name;
    std::string first_finish;
    std::vector<std::vector<std::string>> verdicts;
    std::size_t calls;
    std::string text;
  };
  // The second case uses up its one repair; the other two stop after the first call. The
  // complexity case finishes with "stop", so the check's message alone both prevents the repair
  // and changes the error text.
  const std::vector<Case> cases = {
      {"length", "length", {{"incomplete output"}}, 1, "response did not satisfy the requested output contract"},
      {"repair rejected", "stop", {{"a"}, {"b"}}, 2, "response did not satisfy the requested output contract"},
      {"too complex", "stop", {{"x", "answer exceeds JSON complexity limit"}}, 1, "upstream JSON exceeds complexity limit"},
  };
  for (const auto& c : cases) {
    // The single reply repeats for every request, so a forbidden further call would succeed and be
    // caught by the count.
    TestServer server(scripted({ok(answer(c.first_finish, R"({"prompt_tokens":1})"))}));
    auto got = complete_scripted(server, c.verdicts);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), AttemptError::invalid(GatewayError::provider_error(502, c.text))) << c.name;
    EXPECT_EQ(server.requests().size(), c.calls) << c.name;
  }
}

TEST_F(UnaryCompletion, UpstreamFailureIsRewordedOnlyUnderAnActiveContract) {
  UpstreamClient c = upstream();
  // Rules out transport retries, so each of the two completions below sends a single request.
  c.max_retries = 0;
  TestServer server(scripted({simple_response(503, R"({"error":{"message":"busy"}})", "retry-after: 7\r\n")}));
  // The same server and the same 503 serve both halves, which leaves the contract as the only
  // difference. The "a" verdict is never reached, because no answer body gets that far.
  auto active = complete_scripted(server, {{"a"}}, c);
  ASSERT_FALSE(active);
  ASSERT_TRUE(active.error().is(AttemptError::Kind::Upstream));
  EXPECT_EQ(active.error().error.status, 503);
  EXPECT_EQ(active.error().error.retry_after, std::chrono::nanoseconds(7s));
  EXPECT_EQ(active.error().error.text, "provider could not complete the requested output contract");

  auto inactive = complete(server, c);
  ASSERT_FALSE(inactive);
  ASSERT_TRUE(inactive.error().is(AttemptError::Kind::Upstream));
  EXPECT_EQ(inactive.error().error.status, 503);
  EXPECT_NE(inactive.error().error.text, "provider could not complete the requested output contract");
}

// Holds the connection after sending the head and part of the body.
TestServer::Handler stalled() {
  return [](const RecordedRequest& r, int fd) {
    // Ten bytes are announced and one is sent, so the client waits for nine that never come. The
    // handler then blocks until the client gives up and closes.
    if (!send_all(fd, "HTTP/1.1 200 X\r\ncontent-length: 10\r\n\r\n{")) return false;
    return never_answer(r, fd);
  };
}

TEST_F(UnaryCompletion, BodyAndAnswerFailuresSettleAsUnaryErrors) {
  std::string reasoning_blocks = "[";
  // Each block is small and the nesting is shallow, so it is the 5000 entries together that exceed
  // the metadata limit and not the JSON limits tested above.
  for (int i = 0; i < 5000; ++i) {
    reasoning_blocks += std::string(i ? "," : "") + R"({"type":"reasoning.text","text":"t"})";
  }
  reasoning_blocks += "]";
  struct Case {
    const char* name;
    TestServer::Handler handler;
    AttemptError::Kind kind;
    GatewayError::Kind error_kind;
    std::uint16_t status;
    std::string text;
  };
  using K = AttemptError::Kind;
  using G = GatewayError::Kind;
  // The oversized case sends only a header announcing 33554433 bytes, one more than 32 MiB, so it
  // must be refused on the announced length. The nested case is 129 arrays deep. The "error
  // member" case arrives with HTTP status 200, and its 503 is taken from the code inside the body.
  // A status of 0 or an empty text means that this part is not checked.
  const std::vector<Case> cases = {
      {"too large", scripted({"HTTP/1.1 200 X\r\ncontent-length: 33554433\r\n\r\n"}), K::Invalid, G::ProviderError,
       502, "upstream response body exceeds size limit"},
      {"too deep", scripted({ok(std::string(129, '[') + std::string(129, ']'))}), K::Invalid, G::ProviderError, 502,
       "upstream JSON exceeds complexity limit"},
      {"stalled", stalled(), K::TimedOut, G::ProviderError, 504, "upstream response body timed out"},
      {"not json", scripted({ok("{")}), K::Upstream, G::Http, 0, ""},
      {"error member", scripted({ok(R"({"error":{"code":503,"message":"busy"}})")}), K::Upstream, G::ProviderError,
       503, ""},
      {"metadata", scripted({ok(R"({"id":"c","object":"chat.completion","choices":[{"index":0,"message":{"role":)"
                                R"("assistant","content":"x","reasoning_details":)" +
                                reasoning_blocks + R"(},"finish_reason":"stop"}]})")}),
       K::Upstream, G::ProviderError, 502, "upstream derived response metadata exceeds limit"},
  };
  for (const auto& c : cases) {
    script->log.clear();
    UpstreamClient client = upstream();
    // Short enough for the stalled case to end quickly; the other cases fail on what they receive
    // and do not wait for it.
    client.unary_idle_timeout = 300ms;  // CORVANE_UPSTREAM_UNARY_IDLE_TIMEOUT_MS=300
    TestServer server(c.handler);
    auto got = complete(server, client);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().is(c.kind)) << c.name << " " << got.error().error.debug();
    EXPECT_EQ(got.error().error.kind, c.error_kind) << c.name << " " << got.error().error.debug();
    if (c.status != 0) {
      EXPECT_EQ(got.error().error.status, c.status) << c.name;
    }
    if (!c.text.empty()) {
      EXPECT_EQ(got.error().error.text, c.text) << c.name;
    }
    const auto settled = settlements();
    // One settlement per failed attempt: none is left open and none is settled twice.
    ASSERT_EQ(settled.size(), 1u) << c.name;
    // Failures settle with a leading 3 where successes have 0. The figures after the slash are
    // left unchecked.
    EXPECT_TRUE(settled[0].starts_with("settle 3/")) << c.name << " " << settled[0];
  }
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::client::testing
