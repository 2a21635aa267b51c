/*
 * Checks how a reasoning request is fitted to an Anthropic model. anthropic_model_options turns a
 * model name and an optional catalogue into a control: a token budget with bounds, a list of
 * effort levels, or no support. That control then goes to anthropic_thinking_budget, which works
 * out a token count from an effort word and max_tokens, or to anthropic_effort_level, which picks
 * one of the listed levels. anthropic_requested_effort stands before these and reduces the
 * client's word to a known one.
 */
#include "providers/anthropic_reasoning.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace corvane::providers {
namespace CORVANE_UNITY_ID {

using catalog::EffortLevel;
using Control = AnthropicReasoningControl;

constexpr const char* kNoRoom = "max_tokens cannot accommodate the configured reasoning budget";

// Leaving out max means that the control sets no upper bound; max_tokens still limits the result.
Control budget(std::uint64_t min, std::optional<std::uint64_t> max = std::nullopt) {
  return Control{Control::ThinkingBudget{min, max}};
}
Control adaptive(std::vector<EffortLevel> levels) { return Control{Control::AdaptiveEffort{std::move(levels)}}; }
const Control kUnsupported{Control::Unsupported{}};

// Support is unknown unless a case says otherwise, and unknown does not stop the listed options
// from being used.
catalog::CatalogModel entry(const std::string& name, std::vector<catalog::ReasoningOption> options,
                            catalog::Support reasoning = catalog::Support::unknown) {
  catalog::CatalogModel model = catalog::new_catalog_model("anthropic", name);
  model.reasoning_options = std::move(options);
  model.capabilities.reasoning = reasoning;
  return model;
}

catalog::ReasoningOption effort(std::vector<EffortLevel> values) {
  return {catalog::ReasoningOption::Effort{std::move(values)}};
}
catalog::ReasoningOption budget_option(std::optional<std::uint32_t> min, std::optional<std::uint32_t> max) {
  return {catalog::ReasoningOption::BudgetTokens{min, max}};
}

TEST(AnthropicThinkingBudget, TargetsByWordWithinBounds) {
  struct Case {
    Control control;
    const char* word;
    std::uint64_t max_tokens;
    std::uint64_t expected;
  };
  // The largest 64-bit value shows that the shares are worked out without overflow and without a
  // detour through double, which would lose the last digits.
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  // At 8192 the shares are 25% (2048), 50% (4096), 75% (6144) and 90% (7372.8, cut to 7372). "max"
  // and unknown words take max_tokens less one. The result is then held within the bounds: low at
  // 2000 gives 500 and rises to 1024, and high at 64000 gives 48000 and drops to 4000. With
  // max_tokens 0 the subtraction must not wrap around, so the answer is 0.
  const std::vector<Case> cases = {
      {budget(1024), "low", 8192, 2048},
      {budget(1024), "medium", 8192, 4096},
      {budget(1024), "high", 8192, 6144},
      {budget(1024), "xhigh", 8192, 7372},
      {budget(1024), "max", 8192, 8191},
      {budget(1024), "other", 8192, 8191},
      {budget(1024), "max", 1025, 1024},
      {budget(1024), "low", 2000, 1024},
      {budget(1024, 4000), "high", 64000, 4000},
      {budget(1024, 4000), "max", 64000, 4000},
      {budget(1024), "xhigh", top, 16602069666338596453ull},
      {budget(1024), "high", top, 13835058055282163711ull},
      {budget(1024), "max", top, top - 1},
      {budget(0), "max", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.word) + " at " + std::to_string(c.max_tokens));
    const auto got = anthropic_thinking_budget(c.control, c.word, c.max_tokens);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, c.expected);
  }
}

TEST(AnthropicThinkingBudget, RefusesWhenNoBudgetFits) {
  struct Case {
    const char* name;
    Control control;
    std::uint64_t max_tokens;
  };
  // The budget must stay below max_tokens: with a minimum of 1024, a max_tokens of 1024 is refused
  // while 1025 is enough. The three cases at 64000 have plenty of room and fail because of the
  // control itself, with the same error.
  const std::vector<Case> cases = {
      {"min equals max_tokens", budget(1024), 1024},
      {"zero max_tokens", budget(1024), 0},
      {"max below min", budget(1024, 1000), 64000},
      {"adaptive", adaptive({EffortLevel::low}), 64000},
      {"unsupported", kUnsupported, 64000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = anthropic_thinking_budget(c.control, "high", c.max_tokens);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), gateway::GatewayError::provider_error(400, kNoRoom));
  }
}

TEST(AnthropicEffortWords, RequestedEffortTable) {
  struct Case {
    const char* asked;
    const char* plain;
    const char* pro;
  };
  // The pro column is one step above the plain one, except that "none" and "max" stay put.
  // "minimal" counts as low, and an empty, unknown or capitalised word counts as medium.
  const std::vector<Case> cases = {
      {"none", "none", "none"},    {"minimal", "low", "medium"}, {"low", "low", "medium"},
      {"medium", "medium", "high"}, {"high", "high", "xhigh"},   {"xhigh", "xhigh", "max"},
      {"max", "max", "max"},       {"", "medium", "high"},      {"weird", "medium", "high"},
      {"HIGH", "medium", "high"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    EXPECT_EQ(anthropic_requested_effort(c.asked, false), c.plain);
    EXPECT_EQ(anthropic_requested_effort(c.asked, true), c.pro);
  }
}

TEST(AnthropicEffortWords, NearestLevelAtOrAbove) {
  using L = EffortLevel;
  struct Case {
    const char* name;
    Control control;
    const char* word;
    const char* expected;
  };
  // Levels are compared by rank, not by their place in the list. The lowest level at or above the
  // word wins, and the highest one is used if none reaches it. An unknown word counts as high
  // here, not as medium as in anthropic_requested_effort. Controls without levels answer "high"
  // whatever the word.
  const std::vector<Case> cases = {
      {"skips a missing level", adaptive({L::low, L::medium, L::high, L::max}), "xhigh", "max"},
      {"exact level", adaptive({L::low, L::medium, L::high, L::max}), "medium", "medium"},
      {"none rises to the lowest", adaptive({L::low, L::medium, L::high, L::max}), "none", "low"},
      {"above every level falls to the highest", adaptive({L::low}), "high", "low"},
      {"levels out of order", adaptive({L::max, L::medium}), "low", "medium"},
      {"unknown word asks for high", adaptive({L::low, L::xhigh}), "weird", "xhigh"},
      {"thinking budget", budget(1024), "low", "high"},
      {"unsupported", kUnsupported, "low", "high"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(anthropic_effort_level(c.control, c.word), c.expected);
  }
}

TEST(AnthropicModelOptions, CatalogueEntryThenBuiltInOptions) {
  using L = EffortLevel;
  catalog::CatalogSnapshot snapshot;
  // This entry lists effort levels and is marked unsupported as well; the mark must win.
  catalog::insert_catalog_model(
      snapshot, entry("claude-off", {effort({L::low, L::high})}, catalog::Support::unsupported));
  // An entry without options does not mean no reasoning: the built-in options for the name are
  // used.
  catalog::insert_catalog_model(snapshot, entry("claude-sonnet-4-6", {}));
  // The empty effort list is passed over, the next one is taken, and the budget option after it is
  // not reached.
  catalog::insert_catalog_model(snapshot, entry("claude-levels", {effort({}), effort({L::medium}), budget_option(1, 2)}));
  // A missing minimum becomes 1024, while the maximum from the catalogue is kept.
  catalog::insert_catalog_model(snapshot, entry("claude-budget", {budget_option(std::nullopt, 9000)}));
  catalog::insert_catalog_model(snapshot, entry("claude-bounded", {budget_option(2048, 9000)}));
  catalog::insert_catalog_model(snapshot, entry("claude-opus-4-5", {effort({L::low})}));

  struct Case {
    const char* model;
    Control expected;
  };
  // The last three names are not in the snapshot, so the name alone decides, and a name outside
  // the Claude family gets no reasoning.
  const std::vector<Case> cases = {
      {"claude-off", kUnsupported},
      {"claude-sonnet-4-6", adaptive({L::low, L::medium, L::high, L::max})},
      {"claude-levels", adaptive({L::medium})},
      {"claude-budget", budget(1024, 9000)},
      {"claude-bounded", budget(2048, 9000)},
      {"claude-opus-4-5", adaptive({L::low})},
      {"claude-3-7-sonnet-20250219", budget(1024)},
      {"claude-sonnet-5-5", adaptive({L::low, L::medium, L::high, L::xhigh, L::max})},
      {"gpt-x", kUnsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(anthropic_model_options(&snapshot, c.model), c.expected);
  }
  // Without a catalogue the built-in options still apply.
  EXPECT_EQ(anthropic_model_options(nullptr, "claude-3-7-sonnet-20250219"), budget(1024));
  EXPECT_EQ(anthropic_model_options(nullptr, "gpt-x"), kUnsupported);
}

TEST(AnthropicModelOptions, ReadsTheProcessCatalogue) {
  // This overload takes no snapshot and reads the catalogue of the process. The result would
  // change if that catalogue listed other options for these names.
  EXPECT_EQ(anthropic_model_options("claude-3-7-sonnet-20250219"), budget(1024));
  EXPECT_EQ(anthropic_model_options("gpt-x"), kUnsupported);
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::providers
