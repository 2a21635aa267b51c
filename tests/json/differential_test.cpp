// Our reader against nlohmann's own on many small mutations of valid documents: both must agree on what is JSON,
// and where both accept, on the value.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "json/bounded.hpp"
#include "json/tokenizer.hpp"
#include "json/write.hpp"

namespace corvane::json {
namespace CORVANE_UNITY_ID {

// The limits lie far above anything these short texts can reach in a few edits, so a refusal comes
// from the syntax and not from the budget.
constexpr JsonBudget kLooseBudget{128, 1'000'000, 1'000'000'000};

TEST(JsonDifferential, MutatedDocumentsAgreeWithNlohmann) {
  const std::string seeds[] = {
      R"({"model":"m","messages":[{"role":"user","content":"hi \u00e9 \ud83d\ude00"}],"stream":false})",
      R"([1,-2,3.25,-0.5e-3,true,false,null,{"a":{"b":[[],{}]}},"x\"y\\z\n"])",
      R"({"config":{"temperature":0.7,"stop":["\n\n"],"max_tokens":4096},"tools":[{"type":"function"}]})",
      "[\"caf\xC3\xA9\",\"\xE2\x82\xAC\",\"\xF0\x9F\x98\x80\"]",
  };
  // Edits draw on the marks, letters and digits JSON is made of, so many results are nearly valid;
  // the high bytes make whole and broken UTF-8.
  const std::string alphabet = "{}[],:\" \\ntrufalse0123456789.-+eEu\xC3\xA9\x80\xFF\t\n";
  // A fixed seed and plain remainders give the same mutations on each run, so a failure can be
  // repeated.
  std::mt19937 rng(1234);
  int both_valid = 0;
  for (int round = 0; round < 40'000; ++round) {
    std::string text = seeds[rng() % std::size(seeds)];
    const int edits = 1 + static_cast<int>(rng() % 3);
    // The emptiness test keeps the remainder below from dividing by zero after erasures.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = rng() % text.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: text[at] = c; break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default: text.erase(at, 1); break;
      }
    }
    const bool theirs = nlohmann::json::accept(text);
    const auto ours = json_from_slice_bounded(text, kLooseBudget);
    Tokenizer skipper(text);
    // The skip builds no value, yet must accept and refuse the same texts as the reader that does;
    // finish() refuses anything left over.
    const bool skipped = skipper.skip_value() && skipper.finish();
    ASSERT_EQ(ours.has_value(), theirs) << text;
    ASSERT_EQ(skipped, theirs) << text;
    if (ours) {
      ++both_valid;
      ASSERT_EQ(*ours, nlohmann::json::parse(text)) << text;
      ASSERT_EQ(*json_from_str_bounded(to_json_string(*ours), kLooseBudget), *ours) << text;
    }
  }
  // Without enough accepted texts the value comparisons above would hardly run and the test would
  // prove little.
  EXPECT_GT(both_valid, 1000);
}

}  // namespace
}  // namespace corvane::json
