/*
 * Pins the exact text that write_models_json produces for catalog entries. One test compares a
 * whole default entry, while the others set chosen fields and search the output for fragments, so
 * layout, member order, number spelling and timestamp form are all part of the contract. Input
 * goes through write_one, which wraps a single model into the list the writer expects.
 */
#include "catalog/member_readers.hpp"
#include "catalog/models_json.hpp"

#include <gtest/gtest.h>

#include "catalog/cost_util.hpp"

namespace corvane::catalog {
namespace CORVANE_UNITY_ID {

// The writer takes a list of pointers to models, so even one model comes out inside a JSON array.
std::string write_one(const CatalogModel& model) {
  const CatalogModel* list[] = {&model};
  return write_models_json(list);
}

// Compares the complete text, so indentation, the order of members and the lack of a final newline
// all matter. Unset values are still written, as null, "unknown" or an empty container, and the
// label falls back to the name.
TEST(ModelsJson, NewEntryIsWrittenWithEveryMemberInDeclaredOrder) {
  const char* expected = R"([
  {
    "id": "openai/gpt-image-1",
    "provider": "openai",
    "name": "gpt-image-1",
    "label": "gpt-image-1",
    "context_window_tokens": null,
    "max_output_tokens": null,
    "capabilities": {
      "tools": "unknown",
      "streaming": "unknown",
      "images": "unknown",
      "prompt_cache": "unknown",
      "structured_output": "unknown",
      "parallel_tool_calls": "unknown",
      "reasoning": "unknown",
      "forced_tool_choice": "unknown"
    },
    "embeds": "unknown",
    "embedding_dimensions": null,
    "family": null,
    "cost": null,
    "context_cost_tiers": null,
    "reasoning_options": [],
    "modalities": {
      "input": [],
      "output": []
    },
    "knowledge_cutoff": null,
    "release_date": null,
    "open_weights": null,
    "source": "builtin",
    "fetched_at": null,
    "field_sources": {}
  }
])";
  EXPECT_EQ(write_one(new_catalog_model("openai", "gpt-image-1")), expected);
}

TEST(ModelsJson, EmptyListIsEmptyArray) { EXPECT_EQ(write_models_json({}), "[]"); }

TEST(ModelsJson, FullEntryLayout) {
  CatalogModel m = new_catalog_model("anthropic", "claude-x");
  m.label = "Claude \"X\"\n";
  m.context_window_tokens = 200000;
  m.family = ModelFamily::claude;
  // The price is parsed from the integer 2, yet must be written as 2.0 below: prices keep a
  // fractional part whatever form they were read from.
  auto cost = cost_record_from_json(nlohmann::json::parse(R"({"input": 2})"));
  ASSERT_TRUE(cost);
  m.cost = *cost;
  m.context_cost_tiers = std::vector<ContextCostTier>{{200000, make_cost(6.0, 22.5, std::nullopt, 0.15)}};
  m.reasoning_options = {ReasoningOption{ReasoningOption::BudgetTokens{std::nullopt, 32000}},
                         ReasoningOption{ReasoningOption::Effort{{EffortLevel::low, EffortLevel::xhigh}}}};
  m.modalities.input = {"text", "image"};
  m.knowledge_cutoff = std::chrono::year{2025} / 4 / 30;
  m.open_weights = false;
  m.source = ModelSource::public_catalog;
  // Three hours and 120 milliseconds past midnight on 2 January 2026, which must print as
  // 03:00:00.120Z.
  m.fetched_at = UtcTime{std::chrono::sys_days{std::chrono::year{2026} / 1 / 2}} + std::chrono::hours(3) +
                 std::chrono::milliseconds(120);
  // Given with "label" first, but expected with "cost.input" first: the output is sorted by path,
  // not by insertion.
  m.field_sources = {{"label", ModelSource::local}, {"cost.input", ModelSource::public_catalog}};
  std::string text = write_one(m);

  // Inside the raw string the backslashes are literal, so this looks for the escaped quotes and
  // the escaped newline as they stand in the JSON text.
  EXPECT_NE(text.find(R"("label": "Claude \"X\"\n",)"), std::string::npos) << text;
  // Runs from the cost to the end of the array in one fragment, so a member added or moved
  // anywhere in between fails here.
  EXPECT_NE(text.find(R"(    "cost": {
      "input": 2.0,
      "output": null,
      "cache_read": null,
      "cache_write": null
    },
    "context_cost_tiers": [
      {
        "above_input_tokens": 200000,
        "cost": {
          "input": 6.0,
          "output": 22.5,
          "cache_read": null,
          "cache_write": 0.15
        }
      }
    ],
    "reasoning_options": [
      {
        "type": "budget_tokens",
        "min": null,
        "max": 32000
      },
      {
        "type": "effort",
        "values": [
          "low",
          "xhigh"
        ]
      }
    ],
    "modalities": {
      "input": [
        "text",
        "image"
      ],
      "output": []
    },
    "knowledge_cutoff": "2025-04-30",
    "release_date": null,
    "open_weights": false,
    "source": "public_catalog",
    "fetched_at": "2026-01-02T03:00:00.120Z",
    "field_sources": {
      "cost.input": "public_catalog",
      "label": "local"
    }
  }
])"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("family": "claude",)"), std::string::npos);
  // The listing is itself valid JSON.
  EXPECT_TRUE(nlohmann::json::accept(text));
}

// An absent tier list and an empty one mean different things when entries are merged, so the
// writer must keep null and [] apart.
TEST(ModelsJson, EmptyTierListDiffersFromAbsent) {
  CatalogModel m = new_catalog_model("p", "m");
  EXPECT_NE(write_one(m).find(R"("context_cost_tiers": null,)"), std::string::npos);
  m.context_cost_tiers.emplace();
  EXPECT_NE(write_one(m).find(R"("context_cost_tiers": [],)"), std::string::npos);
}

// JSON has no spelling for infinity or NaN, so those prices become null, while extreme but finite
// values must keep their full precision.
TEST(ModelsJson, NonFinitePriceIsNull) {
  CatalogModel m = new_catalog_model("p", "m");
  m.cost = make_cost(std::numeric_limits<double>::infinity(), std::nan(""), 1e-7, 3.0);
  // 0.1 + 0.2 is not exactly 0.3 in binary floating point. It has to come out as
  // 0.30000000000000004, the shortest text that reads back as the same double, and negative zero
  // keeps its sign.
  m.context_cost_tiers = std::vector<ContextCostTier>{{1, make_cost(1000000.0, 0.1 + 0.2, 1e300, -0.0)}};
  std::string text = write_one(m);
  EXPECT_NE(text.find(R"("input": null,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("output": null,)"), std::string::npos);
  // Read back as a number instead of searched as text, so the spelling of the small exponent is
  // left open.
  EXPECT_EQ(nlohmann::json::parse(text)[0]["cost"]["cache_read"].get<double>(), 1e-7);
  // No comma follows in the pattern, because cache_write is the last member of a cost.
  EXPECT_NE(text.find(R"("cache_write": 3.0)"), std::string::npos);
  EXPECT_NE(text.find(R"("input": 1000000.0,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("output": 0.30000000000000004,)"), std::string::npos);
  EXPECT_NE(text.find(R"("cache_read": 1e300,)"), std::string::npos);
  EXPECT_NE(text.find(R"("cache_write": -0.0)"), std::string::npos);
}

// The fraction is written with 0, 3, 6 or 9 digits, the shortest of these that loses nothing: 120
// ms gives .120 with its trailing zero, 1 µs gives six digits and 1 ns gives nine.
TEST(ModelsJson, TimestampFractionDigits) {
  using namespace std::chrono;
  UtcTime base{sys_days{year{2025} / 12 / 31}};
  struct Case {
    UtcTime time;
    const char* text;
  } cases[] = {
      {base, "2025-12-31T00:00:00Z"},
      {base + milliseconds(120), "2025-12-31T00:00:00.120Z"},
      {base + microseconds(1), "2025-12-31T00:00:00.000001Z"},
      {base + nanoseconds(1), "2025-12-31T00:00:00.000000001Z"},
      {base + hours(23) + minutes(59) + seconds(59), "2025-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    CatalogModel m = new_catalog_model("p", "m");
    m.fetched_at = c.time;
    EXPECT_NE(write_one(m).find(fmt::format("\"fetched_at\": \"{}\",", c.text)), std::string::npos) << c.text;
  }
}

}  // namespace
}  // namespace corvane::catalog
