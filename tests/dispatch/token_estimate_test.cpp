/*
 * Checks how a request body, provider, model and wire number become one token estimate: an output
 * maximum, times the number of choices, plus a quarter of the body's compact size. The helper
 * builds the attempt and passes it to the estimator with a small fixed catalogue, so a row decides
 * by its model name whether a catalogue maximum applies. Values that are no usable count, products
 * that grow too large and bodies that cannot be written must all end at the ceiling. The last test
 * covers a caller that already knows the written size.
 */
#include "dispatch/token_estimate.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>

namespace corvane::dispatch {
namespace CORVANE_UNITY_ID {

using Json = nlohmann::json;

// A catalogue of a few known models, so that the tests do not depend on the built-in one.
MaxOutputLookup fake_catalogue() {
  return [](std::string_view model) -> std::optional<std::uint64_t> {
    // The transparent comparison lets a string_view be looked up without first building a
    // std::string. One key has a provider prefix and one is bare, so that both ways of finding a
    // model get a row.
    static const std::map<std::string, std::uint64_t, std::less<>> known = {
        {"anthropic/known-model", 64000}, {"bare-known", 3000}, {"vendor/big", 2000000}};
    auto it = known.find(model);
    if (it == known.end()) return std::nullopt;
    return it->second;
  };
}

std::uint32_t estimate(const Json& body, std::string provider, std::string model, std::uint8_t wire) {
  AttemptDescriptor d;
  d.provider = std::move(provider);
  d.model = std::move(model);
  d.wire = wire;
  return estimate_request_tokens(AttemptRequest{d, "POST", body}, fake_catalogue());
}

// A body padded so that its compact form is exactly `bytes` long.
Json padded(Json body, std::size_t bytes) {
  // The empty member goes in first so that its name, quotes and comma are already counted; after
  // that each 'x' adds exactly one byte, as it needs no escape. With 400 asked for, the body of
  // the first test takes 62 bytes here and gets 338 letters. `bytes` must be no less than the size
  // measured here.
  body["pad"] = "";
  const std::size_t size = body.dump().size();
  EXPECT_LE(size, bytes);
  body["pad"] = std::string(bytes - size, 'x');
  EXPECT_EQ(body.dump().size(), bytes);
  return body;
}

TEST(TokenEstimate, ChatBodyUsesFirstMaximumTimesChoicesPlusQuarterOfItsSize) {
  Json body = padded(Json{{"max_completion_tokens", 100}, {"max_tokens", 5000}, {"n", 3}}, 400);
  // 100 * 3 choices + 400 / 4 = 400; the 5000 in max_tokens is not used.
  EXPECT_EQ(estimate(body, "openai", "unknown-model", 2), 400u);
}

TEST(TokenEstimate, Table) {
  struct Case {
    const char* name;
    Json body;
    std::string provider;
    std::string model;
    std::uint8_t wire;
    std::uint32_t output;  // the ceiling, or the output part to which the prompt part (size / 4) is added
  };
  const Json thinking = {{"max_tokens", 1024}, {"thinking", {{"type", "enabled"}, {"budget_tokens", 4096}}}};
  // Bad values go to the ceiling, while null counts as absent for a maximum but not for n. The
  // larger of maximum and thinking budget is taken, not their sum: the Gemini row gives max(10,
  // 50) * 2 = 100. In the models list, the number and the unknown name are passed over. The
  // saturating row multiplies 2^31 by 4, which 32 bits cannot hold.
  const Case cases[] = {
      {"anthropic thinking budget above max_tokens", thinking, "anthropic", "x", 0, 4096},
      {"max_tokens written as text", Json{{"max_tokens", "100"}}, "openai", "x", 2, kEstimateCeiling},
      {"negative max_tokens", Json{{"max_tokens", -1}}, "anthropic", "x", 0, kEstimateCeiling},
      {"fractional maximum", Json{{"max_output_tokens", 10.5}}, "openai", "x", 1, kEstimateCeiling},
      {"n of zero", Json{{"n", 0}}, "openai", "x", 2, kEstimateCeiling},
      {"n of null", Json{{"n", nullptr}}, "openai", "x", 2, kEstimateCeiling},
      {"null maximum falls back to the default", Json{{"max_tokens", nullptr}}, "anthropic", "x", 0, 8192},
      {"responses at xai without a maximum", Json::object(), "xai", "grok-unknown", 1, 128000},
      {"empty body, provider outside the list", Json::object(), "vllm", "unknown", 2, 1024},
      {"catalogue maximum by provider/model", Json::object(), "anthropic", "known-model", 0, 64000},
      {"catalogue maximum by bare model", Json::object(), "openai", "bare-known", 2, 3000},
      {"openrouter raised by the models list", Json{{"models", {"vendor/big", 7, "nobody/knows"}}}, "openrouter",
       "unknown", 2, 2000000},
      {"gemini largest of the maximum paths", Json{{"generationConfig", {{"maxOutputTokens", 10}}},
                                                   {"generation_config", {{"max_output_tokens", 20}}}},
       "gemini", "x", 3, 20},
      {"gemini thinking and candidates", Json{{"generationConfig",
                                               {{"maxOutputTokens", 10},
                                                {"candidateCount", 2},
                                                {"thinking_config", {{"thinkingBudget", 50}}}}}},
       "gemini", "x", 3, 100},
      {"gemini candidate count of zero", Json{{"generationConfig", {{"candidate_count", 0}}}}, "gemini", "x", 3,
       kEstimateCeiling},
      {"multiplier saturates to the ceiling", Json{{"max_tokens", 1u << 31}, {"best_of", 4}}, "openai", "x", 2,
       kEstimateCeiling},
  };
  for (const Case& c : cases) {
    // A ceiling row is compared as it stands, since no prompt part is added on top of the ceiling.
    const std::uint32_t want = c.output == kEstimateCeiling
                                   ? kEstimateCeiling
                                   : c.output + static_cast<std::uint32_t>(c.body.dump().size() / 4);
    EXPECT_EQ(estimate(c.body, c.provider, c.model, c.wire), want) << c.name;
  }
}

TEST(TokenEstimate, BodyThatCannotBeWrittenCostsTheCeiling) {
  Json body = {{"messages", std::string("\xff\xfe")}};  // not UTF-8
  // The library's dump() throws on bytes that are not UTF-8, so the estimator has to turn that
  // failure into the ceiling instead of letting it out.
  EXPECT_EQ(estimate(body, "openai", "x", 2), kEstimateCeiling);
}

TEST(TokenEstimate, NeverBelowOne) {
  EXPECT_EQ(estimate(Json{{"max_tokens", 0}}, "anthropic", "x", 0), 4u);  // 16 bytes / 4
  // A null body is written as the four bytes "null". Only the lower bound matters here, not which
  // default applies.
  EXPECT_GE(estimate(Json(nullptr), "vllm", "x", 0), 1u);
}

}  // namespace
}  // namespace corvane::dispatch

namespace corvane::dispatch {
namespace CORVANE_UNITY_ID {

TEST(TokenEstimate, WrittenBodySizeStandsForItsDump) {
  AttemptDescriptor d;
  d.provider = "vllm";
  d.model = "unknown-model";
  d.wire = 2;
  const nlohmann::json body = {{"model", "m"}, {"messages", {{{"role", "user"}, {"content", "h\u00e9llo \"x\""}}}}};
  const std::size_t written = body.dump().size();
  // The fourth member carries a size already measured. The accent and the escaped quotes make the
  // dump longer than the plain text, so a count of characters would not do in its place.
  EXPECT_EQ(estimate_request_tokens(AttemptRequest{d, "POST", body, written}, fake_catalogue()),
            estimate_request_tokens(AttemptRequest{d, "POST", body}, fake_catalogue()));
  // The size given is what counts, not a second writing of the body.
  EXPECT_EQ(estimate_request_tokens(AttemptRequest{d, "POST", body, 4000}, fake_catalogue()), 1024u + 1000u);
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::dispatch
