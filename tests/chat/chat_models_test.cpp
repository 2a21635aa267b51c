#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "chat/chat_harness.hpp"
#include "cli/chat_models.hpp"

namespace corvane::cli {
namespace CORVANE_UNITY_ID {

struct PickCase {
  std::string input;  // what is typed, line feed included (or not, for end of input)
  std::optional<std::string> expected;
};

void PrintTo(const PickCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.input); }

class PickModelTest : public ::testing::TestWithParam<PickCase> {};

TEST_P(PickModelTest, AnswerSelectsModel) {
  std::istringstream in(GetParam().input);
  std::ostringstream out, err;
  Console console{in, out, err};
  const auto chosen = pick_model(console, "");
  EXPECT_EQ(chosen, GetParam().expected) << "input: " << GetParam().input;
  const bool invalid = out.str().ends_with("  Select model [1-14]:   Invalid selection.\n");
  EXPECT_EQ(invalid, !GetParam().expected.has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, PickModelTest,
    ::testing::Values(PickCase{"\n", "openai/gpt-6-astra"},  // the empty text is in every id
                      PickCase{"", "openai/gpt-6-astra"},    // end of input is an empty answer
                      PickCase{"6\n", "anthropic/claude-sonnet-5-5"}, PickCase{"06\n", "anthropic/claude-sonnet-5-5"},
                      PickCase{"+6\n", "anthropic/claude-sonnet-5-5"}, PickCase{"  6 \r\n", "anthropic/claude-sonnet-5-5"},
                      PickCase{"-6\n", "openai/gpt-6-astra"},  // not a number: text
                      PickCase{"0\n", "anthropic/claude-haiku-4-5-20251001"},  // the first id holding a 0
                      PickCase{"14\n", "chatgpt/gpt-6.1-sol"}, PickCase{"15\n", std::nullopt},
                      PickCase{"18446744073709551617\n", std::nullopt},  // overflow: text, matches nothing
                      PickCase{"+\n", std::nullopt},
                      PickCase{"sonnet\n", "anthropic/claude-sonnet-5-5"},
                      PickCase{"CHATGPT\n", "chatgpt/gpt-6-astra"},
                      PickCase{"GPT-6 Sol\n", "openai/gpt-6-sol"},  // through the display name
                      PickCase{"gpt-6-sol\n", "openai/gpt-6-sol"},  // through the id
                      PickCase{"(chatgpt)\n", "chatgpt/gpt-6-astra"},
                      PickCase{"chatgpt/gpt-6-sol\n", "chatgpt/gpt-6-sol"},
                      PickCase{"anthropic/claude-sonnet-4-6\n", "anthropic/claude-sonnet-4-6"},  // known, not listed
                      PickCase{"claude-sonnet-4-6\n", std::nullopt},  // bare name is no exact id
                      PickCase{"OPENAI/GPT-6-ASTRA\n", "openai/gpt-6-astra"},
                      PickCase{"\xE2\x84\xAA" "ite\n", std::nullopt},  // Kelvin sign lower-cases to k: "kite"
                      PickCase{"FLASH LITE\n", "gemini/gemini-3.5-flash-lite"}));

TEST(PickModel, KelvinSignLowerCasesToAsciiK) {
  // "Claude Haiku" holds "haiku"; with the Kelvin sign for the k it still matches after Unicode lower-casing.
  const auto choice = match_model("HAI\xE2\x84\xAAU");
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->id, "anthropic/claude-haiku-4-5-20251001");
}

TEST(PickModel, FailedReadGivesNothingSilently) {
  std::istringstream in("6\n");
  in.setstate(std::ios::badbit);
  std::ostringstream out, err;
  Console console{in, out, err};
  EXPECT_EQ(pick_model(console, ""), std::nullopt);
  EXPECT_FALSE(out.str().contains("Invalid selection"));
}

TEST(PickModel, AnswerThatIsNotUtf8IsAFailedRead) {
  std::istringstream in("gpt\xFF\n");
  std::ostringstream out, err;
  Console console{in, out, err};
  EXPECT_EQ(pick_model(console, ""), std::nullopt);
  EXPECT_FALSE(out.str().contains("Invalid selection"));
}

TEST(PrintAvailableModels, ExactList) {
  std::ostringstream out;
  print_available_models(out, "");
  EXPECT_EQ(out.str(), test::kModelList);
}

TEST(PrintAvailableModels, ArrowOnlyOnTheExactCurrentId) {
  struct Case {
    std::string current;
    std::string marked;  // the one line expected to carry the arrow, or "" for none
  };
  for (const Case& c : {Case{"chatgpt/gpt-6-sol", "    12. GPT-6 Sol (ChatGPT) (chatgpt/gpt-6-sol) \u2190\n"},
                        Case{"CHATGPT/gpt-6-sol", ""}, Case{"anthropic/claude-sonnet-4-6", ""}, Case{"", ""}}) {
    std::ostringstream out;
    print_available_models(out, c.current);
    const std::string text = out.str();
    std::size_t arrows = 0;
    for (std::size_t at = text.find("\u2190"); at != std::string::npos; at = text.find("\u2190", at + 1)) ++arrows;
    EXPECT_EQ(arrows, c.marked.empty() ? 0u : 1u) << c.current;
    if (!c.marked.empty()) {
      EXPECT_TRUE(text.contains(c.marked)) << text;
    }
  }
}

TEST(ModelDisplayName, BuiltinLabelElseTheText) {
  EXPECT_EQ(model_display_name("anthropic/claude-sonnet-4-6"), "Claude Sonnet 4.6");
  EXPECT_EQ(model_display_name("gpt-6.1-sol"), "GPT-6.1 Sol (ChatGPT)");
  EXPECT_EQ(model_display_name("route/fast"), "route/fast");
}

}  // namespace
}  // namespace corvane::cli
