/*
 * Tests the life of an output contract: building it from a chat request, producing the upstream
 * request, judging the answer, wording a repair request or a failure, and summing usage over
 * attempts. Contracts come either from build_output_contract or from scripted_contract, whose
 * check is a stub, so repair and error wording can be tested without a real validator. Expected
 * values are mostly whole JSON documents, so an extra or missing member fails a test just as a
 * wrong value does.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/write.hpp"
#include "reasoning/output_contract.hpp"
#include "reasoning/shim_answer.hpp"
#include "reasoning/shim_rewrite.hpp"

namespace corvane::reasoning {
namespace CORVANE_UNITY_ID {

using Json = nlohmann::json;
using gateway::GatewayError;

// Filling in request and check by hand gives a contract that the error tests treat as active,
// while a default-constructed one counts as inactive. The check ignores its arguments and reports
// the single error "a" on every call, so no answer can satisfy it.
OutputContract scripted_contract() {
  OutputContract c;
  c.request = Json::parse(R"({"messages":[{"role":"user","content":"hi"}],"x-shim":{},"stream":true})");
  c.check = [](Json&, const gateway::ReplayScope&) { return std::vector<std::string>{"a"}; };
  return c;
}

TEST(OutputContract, InactiveBuildCopiesTheRequestAndAcceptsEveryAnswer) {
  // An x-shim object that switches capture off still has to be removed before the request goes
  // upstream, while the members around it survive unchanged.
  const Json request = Json::parse(R"({"messages":[],"x-shim":{"reasoning_capture":"off"},"model":"m"})");
  auto built = build_output_contract("vllm", "m1", model::WireFormat::openai_chat, request);
  ASSERT_TRUE(built);
  EXPECT_FALSE(contract_is_active(*built));
  auto rewritten = rewrite_request_for_shim(*built);
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(*rewritten, Json::parse(R"({"messages":[],"model":"m"})"));
  // A "length" finish marks a truncated answer, which all_choices_completed rejects. With an
  // inactive contract it still passes, and the empty result means there is nothing to report.
  Json answer = Json::parse(R"({"choices":[{"finish_reason":"length"}]})");
  EXPECT_FALSE(apply_output_contract(*built, answer, gateway::ReplayScope{}));

  // Build failures come back as an error value with a fixed text. A request that is not an object
  // is refused, and so is an unknown key inside x-shim.
  EXPECT_EQ(build_output_contract("p", "m", model::WireFormat::openai_chat, Json::array()).error().text,
            "request must be an object");
  EXPECT_EQ(build_output_contract("p", "m", model::WireFormat::openai_chat, Json::parse(R"({"x-shim":{"bogus":1}})"))
                .error()
                .text,
            "invalid x-shim configuration");
}

TEST(OutputContract, RepairRequestAppendsOneUserMessage) {
  OutputContract c = scripted_contract();
  // The errors passed in, not those from the contract's own check, end up in the message: {"a",
  // "b"} becomes "a; b". The original user message stays first and the new one follows it, giving
  // two in total.
  auto repair = shim_request_for_attempt(c, {"a", "b"});
  ASSERT_TRUE(repair);
  EXPECT_FALSE(repair->contains("x-shim"));
  ASSERT_EQ((*repair)["messages"].size(), 2u);
  EXPECT_EQ((*repair)["messages"][1],
            Json::parse(R"({"role":"user","content":"The previous attempt did not satisfy the output contract. )"
                        R"(Generate the complete answer again, correcting these validation errors: a; b"})"));
  // The repair message is appended to an existing array, so a request whose messages member is a
  // string yields a 400 error.
  c.request["messages"] = "text";
  auto refused = shim_request_for_attempt(c, {"a"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), GatewayError::provider_error(400, "messages must be an array"));
}

TEST(OutputContract, AllChoicesCompleted) {
  // An empty choices array passes because no choice is unfinished. One truncated choice fails the
  // whole answer, a missing finish_reason counts as unfinished, and choices must be present and an
  // array.
  const std::vector<std::pair<const char*, bool>> cases = {
      {R"({"choices":[]})", true},
      {R"({"choices":[{"finish_reason":"stop"},{"finish_reason":"tool_calls"}]})", true},
      {R"({"choices":[{"finish_reason":"stop"},{"finish_reason":"length"}]})", false},
      {R"({"choices":[{}]})", false},
      {R"({"choices":{}})", false},
      {R"({})", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(all_choices_completed(Json::parse(text)), want) << text;
}

// Rewording replaces only the text: status 429 and the three-second delay survive, and a stream
// error stays a stream error. A missing-model error passes through untouched even under an active
// contract.
TEST(OutputContract, FailureErrorRewordsOnlyUnderAnActiveContract) {
  const auto busy = GatewayError::provider_error(429, "busy", std::chrono::seconds(3));
  const OutputContract inactive;
  EXPECT_EQ(contract_failure_error(inactive, busy), busy);
  const OutputContract active = scripted_contract();
  EXPECT_EQ(contract_failure_error(active, busy),
            GatewayError::provider_error(429, "provider could not complete the requested output contract",
                                         std::chrono::seconds(3)));
  EXPECT_EQ(contract_failure_error(active, GatewayError::stream("cut")),
            GatewayError::stream("provider could not complete the requested output contract"));
  EXPECT_EQ(contract_failure_error(active, GatewayError::missing_model()), GatewayError::missing_model());
  EXPECT_EQ(contract_unsatisfied_error(),
            GatewayError::provider_error(502, "response did not satisfy the requested output contract"));
}

TEST(OutputContract, MergeUsageAddsSaturatingCountersCostAndLastByok) {
  // A null total is a valid start; the first merge turns it into an object.
  Json total = nullptr;
  merge_usage(total, Json::parse(
                         R"({"usage":{"prompt_tokens":10,"completion_tokens":18446744073709551615,"cost":0.1,"is_byok":true}})"));
  merge_usage(total, Json::parse(
                         R"({"usage":{"prompt_tokens":20,"completion_tokens":1,"cost":0.2,"is_byok":false,"reasoning_tokens":-1}})"));
  EXPECT_EQ(total["prompt_tokens"], 30u);
  // The first completion already holds the largest 64-bit value, so adding 1 must stay there
  // instead of wrapping to 0.
  EXPECT_EQ(total["completion_tokens"].get<std::uint64_t>(), 18446744073709551615ull);
  // The expected cost is written as a sum because 0.1 + 0.2 is not exactly the double 0.3, and the
  // comparison is exact.
  EXPECT_EQ(total["cost"].get<double>(), 0.1 + 0.2);
  EXPECT_EQ(total["is_byok"], false);
  // A negative count is dropped entirely: it does not create the member, not even as 0.
  EXPECT_FALSE(total.contains("reasoning_tokens"));

  // An unusable held value is replaced, not added to, so the string "5" plus 10 gives 10. A
  // negative cost is ignored and leaves the held 0.5 in place, to which the next merge adds 0.25.
  Json held = Json::parse(R"({"prompt_tokens":"5","cost":0.5})");
  merge_usage(held, Json::parse(R"({"usage":{"prompt_tokens":10,"cost":-1}})"));
  EXPECT_EQ(held["prompt_tokens"], 10);
  EXPECT_EQ(held["cost"].get<double>(), 0.5);
  merge_usage(held, Json::parse(R"({"usage":{"cost":0.25}})"));
  EXPECT_EQ(held["cost"].get<double>(), 0.75);
}

TEST(OutputContract, MergedUsageKeepsOnlyTheSummedMembers) {
  Json total = Json::object();
  // The last three members, two detail members and an unknown one, must not reach the total. The
  // zero cache_read_tokens must, since zero is a reported count and not an absent one.
  const Json completion = Json::parse(
      R"({"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"cache_read_tokens":0,)"
      R"("cache_write_tokens":4,"uncached_input_tokens":5,"reasoning_tokens":6,"cost":0.5,"is_byok":false,)"
      R"("prompt_tokens_details":{"cached_tokens":1},"cost_details":7,"extra_tokens":8}})");
  merge_usage(total, completion);
  EXPECT_EQ(corvane::json::to_json_string(total),
            R"({"cache_read_tokens":0,"cache_write_tokens":4,"completion_tokens":2,"cost":0.5,"is_byok":false,)"
            R"("prompt_tokens":1,"reasoning_tokens":6,"total_tokens":3,"uncached_input_tokens":5})");
  // Merging the same completion again doubles the counters and the cost, while is_byok is
  // overwritten. Comparing serialized text also pins the number format, such as 1.0 for the cost.
  merge_usage(total, completion);
  EXPECT_EQ(corvane::json::to_json_string(total),
            R"({"cache_read_tokens":0,"cache_write_tokens":8,"completion_tokens":4,"cost":1.0,"is_byok":false,)"
            R"("prompt_tokens":2,"reasoning_tokens":12,"total_tokens":6,"uncached_input_tokens":10})");

  // Not an object: the total starts over; a completion without a usage object adds nothing.
  Json replaced = "text";
  merge_usage(replaced, Json::parse(R"({"usage":[1]})"));
  EXPECT_EQ(replaced, Json::object());
  // Each member has an unusable type: a fractional count, a cost given as a string and a flag
  // given as a number. None is converted, so the total stays empty.
  merge_usage(replaced, Json::parse(R"({"usage":{"total_tokens":2.5,"cost":"1","is_byok":1}})"));
  EXPECT_EQ(replaced, Json::object());
}

TEST(OutputContract, CompletionBecomesOneChunk) {
  // The second choice has no message, so it must come out without a delta. Usage travels in the
  // same single chunk as the choices.
  auto items = completion_to_chunk(Json::parse(
      R"({"id":"c","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"hi"},)"
      R"("finish_reason":"stop"},{"index":1}],"usage":{"total_tokens":3}})"));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(Json::parse(items[0]),
            Json::parse(R"({"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"role":)"
                        R"("assistant","content":"hi"},"finish_reason":"stop"},{"index":1}],"usage":{"total_tokens":3}})"));
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::reasoning
