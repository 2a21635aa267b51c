// The buffered stream of an active output contract: the fold of the first attempt, the one streamed repair, the
// errors that end it and the single chunk it yields, against a chat-wire test upstream and scripted chunk streams.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch/contract_stream.hpp"
#include "dispatch/stream_send.hpp"
#include "providers/openai_family.hpp"
#include "reasoning/output_contract.hpp"
#include "send_dispatch/fake_policy.hpp"
#include "send_dispatch/send_fixture.hpp"
#include "send_dispatch/sse_upstream.hpp"
#include "test_support/chunk_streams.hpp"

namespace corvane::client::testing {
namespace CORVANE_UNITY_ID {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using gateway::GatewayError;

// Holds exactly one message, so the repair request can be checked by its count: two messages mean
// the original and the correction.
const char* const kContractRequest = R"({"model":"m1","messages":[{"role":"user","content":"hi"}],"stream":true})";
// Used when the answer could not be had: a stream that failed, a repair that was not accepted
// upstream, or too much buffered text. The upstream's own words are replaced by this text.
const std::string kContractFailed = "provider could not complete the requested output contract";
// Used when a finished answer was checked and turned down with no repair left to try.
const std::string kUnsatisfied = "response did not satisfy the requested output contract";

// Each check answers with the next scripted list of texts (the last one repeats); an empty list accepts.
reasoning::OutputContract scripted_contract(std::vector<std::vector<std::string>> verdicts) {
  // Starts from a real contract for the vllm provider and replaces just its check, so the rest of
  // the contract behaves as built.
  auto contract =
      reasoning::build_output_contract("vllm", "m1", model::WireFormat::openai_chat, Json::parse(kContractRequest));
  EXPECT_TRUE(contract);
  // The counter lives behind a shared pointer so that copies of the check continue one count. A
  // counter held by value would start over in each copy and hand out the first verdict again.
  auto calls = std::make_shared<std::size_t>(0);
  contract->check = [verdicts = std::move(verdicts), calls](Json&, const gateway::ReplayScope&) {
    // With {{"a"}, {"b"}} the calls answer "a", "b", "b" and so on: the index is the smaller of 1
    // and the number of earlier calls. The script needs at least one list, because size() - 1
    // wraps around on an empty one.
    return verdicts[std::min(verdicts.size() - 1, (*calls)++)];
  };
  return std::move(*contract);
}

class ContractStream : public SendFixture {
 protected:
  static std::shared_ptr<const providers::Provider> vllm(std::string base) {
    return std::make_shared<providers::OpenAiCompatProvider>("vllm", std::move(base), std::string("k1"),
                                                             model::WireFormat::openai_chat);
  }

  // The whole road: the first attempt sent by the streaming send, then the buffered stream drained.
  std::vector<StreamItem> stream_through(const TestServer& server, std::vector<std::vector<std::string>> verdicts) {
    UpstreamClient c = upstream();
    // Without retries the server's request count is the first attempt plus the repair, if there
    // was one. A retried 503 would otherwise be mistaken for a second repair.
    c.max_retries = 0;
    auto sent = run(dispatch::send_stream_under_contract(vllm(server.url("/v1")), "m1", nullptr, c,
                                                         scripted_contract(std::move(verdicts))));
    EXPECT_TRUE(sent) << sent.error().error.debug();
    if (!sent) return {};
    // The send must return the buffered stream itself. The cast gives access to remaining_hint(),
    // which has to be 1 before the drain and 0 after it, whether the one item is a chunk or an
    // error.
    auto* buffered = dynamic_cast<dispatch::ContractBufferedStream*>(sent->get());
    EXPECT_NE(buffered, nullptr);
    if (buffered != nullptr) {
      EXPECT_EQ(buffered->remaining_hint(), 1u);
    }
    auto items = run(drain_stream(**sent));
    if (buffered != nullptr) {
      EXPECT_EQ(buffered->remaining_hint(), 0u);
    }
    // Asking again after the end must give nothing, not a second error and not a second repair.
    auto after = run((*sent)->next());
    EXPECT_FALSE(after.has_value());
    return items;
  }

  // The buffered stream over a scripted first attempt; a repair would go to an address nothing listens on.
  client::ChunkStreamPtr over(client::ChunkStreamPtr first, client::PolicyFailureSlot cell,
                              std::vector<std::vector<std::string>> verdicts = {{}}) {
    // No send has taken place here to work out the scope, so it is filled in by hand to match the
    // provider and the model given below.
    gateway::ReplayScope scope;
    scope.provider = "vllm";
    scope.model = "m1";
    scope.wire = model::WireFormat::openai_chat;
    return dispatch::contract_buffered_stream(dispatch::ContractStreamInputs{
        .contract = scripted_contract(std::move(verdicts)),
        .scope = scope,
        .model = "m1",
        .client = upstream(),
        .provider = vllm("http://127.0.0.1:9/v1"),
        .policy = nullptr,
        .first = std::move(first),
        .failure_cell = std::move(cell),
    });
  }

  // Returns a reference into `items`, so the list must outlive its use; a temporary is fine within
  // one EXPECT statement. If there is not exactly one error item, the static placeholder is
  // returned, which makes a comparison fail with a readable text instead of reading a missing
  // element.
  static const GatewayError& error_of(const std::vector<StreamItem>& items) {
    static const GatewayError none = GatewayError::stream("no error item");
    if (items.size() != 1 || !std::holds_alternative<GatewayError>(items[0])) return none;
    return std::get<GatewayError>(items[0]);
  }
  // Gives a null JSON value unless there is exactly one text item, which is why the tests check
  // is_object() before they look inside.
  static Json chunk_of(const std::vector<StreamItem>& items) {
    if (items.size() != 1 || !std::holds_alternative<std::string>(items[0])) return Json();
    return Json::parse(std::get<std::string>(items[0]));
  }
};

// The pieces "Hel" and "lo" must come out as a single delta "Hello". The upstream sent no cost, so
// the price is worked out from the catalog and marked as such.
TEST_F(ContractStream, AcceptedAnswerIsOneChunkWithItsPricedUsage) {
  TestServer server(sse_script({sse_answer({"Hel", "lo"}, "stop", R"({"prompt_tokens":10,"completion_tokens":2})")}));
  const auto items = stream_through(server, {{}});
  const Json chunk = chunk_of(items);
  ASSERT_TRUE(chunk.is_object()) << items.size();
  EXPECT_EQ(chunk["object"], "chat.completion.chunk");
  const Json& choice = chunk["choices"][0];
  // The folded answer is a complete message, and clients of a stream expect a delta. The message
  // must have been turned into one, not sent next to it.
  EXPECT_FALSE(choice.contains("message"));
  EXPECT_EQ(choice["delta"]["content"], "Hello");
  EXPECT_EQ(choice["finish_reason"], "stop");
  EXPECT_EQ(chunk["usage"]["prompt_tokens"], 10);
  EXPECT_TRUE(chunk["usage"].contains("cost_usd"));
  EXPECT_EQ(chunk["usage"]["cost_source"], "catalog");
  ASSERT_EQ(server.requests().size(), 1u);
  // Even though the answer is buffered, the upstream is asked for a stream.
  EXPECT_EQ(Json::parse(server.requests()[0].body)["stream"], true);
}

// The first verdict lists two errors and the second is empty, so the repair is accepted. The
// client sees just the second text, but pays for both answers: 10 + 20 prompt tokens and 1 + 2
// completion tokens.
TEST_F(ContractStream, RejectedCompleteAnswerGetsOneStreamedRepairWithSummedUsage) {
  TestServer server(sse_script({
      sse_answer({"first"}, "stop", R"({"prompt_tokens":10,"completion_tokens":1,"cost":0.1})"),
      sse_answer({"second"}, "stop", R"({"prompt_tokens":20,"completion_tokens":2,"cost":0.2})"),
  }));
  const auto items = stream_through(server, {{"a", "b"}, {}});
  const Json chunk = chunk_of(items);
  ASSERT_TRUE(chunk.is_object()) << error_of(items).debug();
  EXPECT_EQ(chunk["choices"][0]["delta"]["content"], "second");
  EXPECT_EQ(chunk["usage"]["prompt_tokens"], 30);
  EXPECT_EQ(chunk["usage"]["completion_tokens"], 3);
  // This is what 0.1 + 0.2 gives in double arithmetic. Rounding the sum, or adding in another
  // type, would break the exact comparison.
  EXPECT_EQ(chunk["usage"]["cost_usd"].get<double>(), 0.30000000000000004);
  EXPECT_EQ(chunk["usage"]["cost_source"], "provider");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const Json repair = Json::parse(requests[1].body);
  EXPECT_EQ(repair["stream"], true);
  // One original message plus one correction. The rejected answer "first" is not sent back to the
  // model.
  EXPECT_EQ(repair["messages"].size(), 2u);
  // The verdict's errors are joined with "; " in the order the check returned them.
  EXPECT_EQ(repair["messages"].back()["content"],
            "The previous attempt did not satisfy the output contract. Generate the complete answer again, "
            "correcting these validation errors: a; b");
}

// An answer cut short by its length is not worth a repair, so one request is made. A first answer
// that is too complex also ends at once, with a text of its own. After a repair, both kinds of
// rejection give the same general text.
TEST_F(ContractStream, UnrepairableAnswersEndWithOneError) {
  struct Case {
    const char* name;
    std::string first_finish;
    std::vector<std::vector<std::string>> verdicts;
    std::size_t calls;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"cut short", "length", {{"incomplete"}}, 1, kUnsatisfied},
      {"first too complex", "stop", {{"x", "answer exceeds JSON complexity limit"}}, 1,
       "upstream JSON exceeds complexity limit"},
      {"repair rejected", "stop", {{"a"}, {"b"}}, 2, kUnsatisfied},
      {"repair too complex", "stop", {{"a"}, {"answer exceeds JSON complexity limit"}}, 2, kUnsatisfied},
  };
  for (const auto& c : cases) {
    // The single scripted answer also has to serve the repair. The cases differ by the finish
    // reason and the verdicts, not by what the upstream says.
    TestServer server(sse_script({sse_answer({"x"}, c.first_finish, R"({"prompt_tokens":1})")}));
    const auto items = stream_through(server, c.verdicts);
    EXPECT_EQ(error_of(items), GatewayError::provider_error(502, c.text)) << c.name << " " << error_of(items).debug();
    EXPECT_EQ(server.requests().size(), c.calls) << c.name;
  }
}

// The status 503 and the delay of 7 s survive so that the client can still react to them, while
// the upstream's "busy" is replaced. The delay is compared in nanoseconds because that is how it
// is stored.
TEST_F(ContractStream, FailedRepairSendIsWordedForTheContract) {
  TestServer server(sse_script({
      sse_answer({"x"}, "stop", R"({"prompt_tokens":1})"),
      simple_response(503, R"({"error":{"message":"busy"}})", "retry-after: 7\r\n"),
  }));
  const auto items = stream_through(server, {{"a"}});
  const GatewayError& error = error_of(items);
  EXPECT_EQ(error.kind, GatewayError::Kind::ProviderError) << error.debug();
  EXPECT_EQ(error.status, 503);
  EXPECT_EQ(error.retry_after, std::chrono::nanoseconds(7s));
  EXPECT_EQ(error.text, kContractFailed);
}

// The error event follows a chunk that was already read. A broken stream is not an answer that
// failed its check, so no repair is sent and the server sees one request.
TEST_F(ContractStream, UpstreamStreamFailureIsWordedForTheContract) {
  TestServer server(sse_script({sse_data(content_chunk("x")) + sse_data(R"({"error":{"message":"overloaded"}})")}));
  const auto items = stream_through(server, {{}});
  EXPECT_EQ(error_of(items), GatewayError::stream(kContractFailed)) << error_of(items).debug();
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ContractStream, RecordedPolicyFailureWinsOverTheFoldError) {
  // Both halves of the test use the same stream, one chunk and then an error. The content of the
  // failure cell is the only difference, so it alone explains the different results.
  const auto failing = [] {
    return std::vector<client::ChunkItem>{content_chunk("x"), std::unexpected(GatewayError::stream("upstream stream failed"))};
  };
  auto cell = client::policy_failure_cell_new();
  // The failure is put in the cell before the stream is drained, as the relay would do when its
  // policy fails. It then names the true cause, and the stream error is just its consequence.
  cell->set(client::PolicyFailure::CoordinatorUnavailable);
  auto with_failure = over(std::make_unique<test_support::ScriptedChunkStream>(failing()), cell);
  EXPECT_EQ(error_of(run(drain_stream(*with_failure))),
            GatewayError::provider_error(503, "attempt policy coordinator unavailable"));
  EXPECT_FALSE(cell->peek().has_value());  // the fold emptied it

  auto plain = over(std::make_unique<test_support::ScriptedChunkStream>(failing()), client::policy_failure_cell_new());
  EXPECT_EQ(error_of(run(drain_stream(*plain))), GatewayError::stream(kContractFailed));
}

// 32 MiB is 32 * 1024 * 1024 = 33'554'432 bytes. The count covers the JSON text of the chunks and
// not just their content, so the frame around the content has to be measured first.
TEST_F(ContractStream, BufferedTextIsLimitedTo32MiBInclusive) {
  const std::size_t overhead = content_chunk("").size();
  const std::size_t last_overhead = content_chunk("", "stop").size();
  const auto chunks = [&](std::size_t total) {
    const std::size_t part = 11'000'000;
    // Chooses the last content so that the three chunks add up to exactly `total`: two frames, the
    // frame with the finish reason and 22'000'000 bytes of x and y are taken off. The letters need
    // no JSON escapes, so one character is one byte. No chunk comes near the limit alone; their
    // sum must be counted.
    const std::size_t last = total - 2 * overhead - last_overhead - 2 * part;
    return std::vector<std::string>{content_chunk(std::string(part, 'x')), content_chunk(std::string(part, 'y')),
                                    content_chunk(std::string(last, 'z'), "stop")};
  };
  auto at_limit = over(test_support::chunk_stream_of(chunks(33'554'432)), client::policy_failure_cell_new());
  const auto accepted = run(drain_stream(*at_limit));
  ASSERT_EQ(accepted.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<std::string>(accepted[0])) << error_of(accepted).debug();

  // One byte more than the accepted case, which pins the limit as inclusive.
  auto over_limit = over(test_support::chunk_stream_of(chunks(33'554'433)), client::policy_failure_cell_new());
  EXPECT_EQ(error_of(run(drain_stream(*over_limit))), GatewayError::stream(kContractFailed));
}

TEST_F(ContractStream, NothingRunsBeforeTheFirstRequestAndDroppingDropsTheRelay) {
  auto destroyed = std::make_shared<bool>(false);
  auto first = std::make_unique<test_support::ScriptedChunkStream>(
      std::vector<client::ChunkItem>{content_chunk("x", "stop")}, destroyed);
  // The pointer to the counters is taken before the stream is moved away, since `first` is empty
  // afterwards.
  const auto reads = first->counts;
  auto stream = over(std::move(first), client::policy_failure_cell_new());
  // Building the buffered stream must not read from the upstream. Dropping it unread must still
  // destroy the first attempt's stream, which the flag shows.
  EXPECT_EQ(reads->reads, 0u);
  stream.reset();
  EXPECT_TRUE(*destroyed);
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::client::testing
