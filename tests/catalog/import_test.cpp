/*
 * Checks the reading of a catalog document into model records, from the whole text down to single
 * members. import_catalog_json covers the document rules (provider and id spelling, refusals, the
 * identity budget), and read_model goes straight to catalog_model_from_json for the member rules.
 * A refused document gives an error and no records, whereas an unusable member mostly leaves just
 * its own field empty or unknown. The last tests insert into a snapshot and import the carried
 * catalog.
 */
#include "catalog/carried.hpp"
#include "catalog/import.hpp"

#include <gtest/gtest.h>

#include "catalog/cost_util.hpp"

namespace corvane::catalog {
namespace CORVANE_UNITY_ID {

using nlohmann::json;

// Bypasses the document walk and its budget. The text must be valid JSON, since json::parse throws
// otherwise.
CatalogModel read_model(const char* object_text, std::string_view provider = "p", std::string_view id = "m") {
  return catalog_model_from_json(provider, id, json::parse(object_text), ModelSource::public_catalog, std::nullopt);
}

TEST(Import, GoogleBecomesGemini) {
  auto records = import_catalog_json(R"({"google": {"models": {"gemini-2.5-flash-lite": {}}}})", std::nullopt);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].id, "gemini/gemini-2.5-flash-lite");
  EXPECT_EQ((*records)[0].provider, "gemini");
  EXPECT_EQ((*records)[0].source, ModelSource::public_catalog);
}

// Under "anthropic" two members end up with the same id, and both records are returned, not
// merged. Without a "name" the label is the key as it was written, dots included. Other providers
// keep their dotted ids.
TEST(Import, ClaudeIdsUseDashes) {
  auto records = import_catalog_json(
      R"({"anthropic": {"models": {"claude-opus-4.5": {}, "claude-opus-4-5": {"name": "Opus"}}},
          "other": {"models": {"claude-opus-4.5": {}}}})",
      std::nullopt);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 3u);
  // Member order: "claude-opus-4-5" sorts before "claude-opus-4.5".
  EXPECT_EQ((*records)[0].id, "anthropic/claude-opus-4-5");
  EXPECT_EQ((*records)[0].label, "Opus");
  EXPECT_EQ((*records)[1].id, "anthropic/claude-opus-4-5");
  EXPECT_EQ((*records)[1].name, "claude-opus-4-5");
  EXPECT_EQ((*records)[1].label, "claude-opus-4.5");
  EXPECT_EQ((*records)[2].id, "other/claude-opus-4.5");
}

// Entries of the wrong shape are skipped, so a document made up of them ends as "no models". Text
// after the document, empty text and a number too large for a double (1e999) are parse failures
// with their own message.
TEST(Import, DocumentErrors) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"[]", "catalog must be an object"},
      {"{}", "catalog contains no models"},
      {R"({"a": {"models": {}}, "b": {"models": []}, "c": 5, "d": {}})", "catalog contains no models"},
      {R"({"a": {"models": {"": {}, "x": 1}}})", "catalog contains no models"},
      {R"({"a": {"models": {"m": {}}}} x)", "catalog JSON is invalid or too complex"},
      {"", "catalog JSON is invalid or too complex"},
      {R"({"a": {"models": {"m": {"cost": {"input": 1e999}}}}})", "catalog JSON is invalid or too complex"},
  };
  for (const auto& c : cases) {
    auto result = import_catalog_json(c.text, std::nullopt);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error(), CatalogError::invalid(c.message)) << c.text;
  }
}

TEST(Import, DeepDocumentIsRefusedNotCrashed) {
  // The brackets and braces balance, so the text is well-formed and only its nesting depth can
  // cause the refusal.
  std::string deep = R"({"a": {"models": {"m": {"x": )" + std::string(100'000, '[') + std::string(100'000, ']') + "}}}}";
  auto result = import_catalog_json(deep, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CatalogError::invalid("catalog JSON is invalid or too complex"));
}

TEST(Import, TooManyModelsExhaustTheIdentityBudget) {
  // Builds one provider "p" with the models m0, m1 and so on; the comma goes before each member
  // but the first.
  auto document = [](int models) {
    std::string text = R"({"p": {"models": {)";
    for (int i = 0; i < models; ++i) text += fmt::format(R"({}"m{}": {{}})", i == 0 ? "" : ",", i);
    return text + "}}}";
  };
  // Each pair here is charged 6,212 to 6,316 bytes, so the 128 MiB allowance ends between 20,000 and 22,000 pairs,
  // before the model count does.
  auto within = import_catalog_json(document(20'000), std::nullopt);
  // At most 20,000 * 6,316 = 126,320,000 bytes, below the 134,217,728 allowed.
  ASSERT_TRUE(within);
  EXPECT_EQ(within->size(), 20'000u);
  // At least 22,000 * 6,212 = 136,664,000 bytes, which is over the allowance, while 22,000 models
  // are still under the limit of 32,768. The whole import fails, not just the surplus.
  auto over = import_catalog_json(document(22'000), std::nullopt);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), CatalogError::invalid("catalog import exceeds derived identity limits"));
}

TEST(Import, FetchTimeIsCopied) {
  UtcTime when{std::chrono::seconds(1'700'000'000)};
  auto records = import_catalog_json(R"({"a": {"models": {"m": {}, "n": {}}}})", when);
  ASSERT_TRUE(records);
  for (const auto& r : *records) EXPECT_EQ(r.fetched_at, when);
}

TEST(Import, LimitRules) {
  // 1.5e6 parses as floating point and does not count as a limit, so the flat member supplies the
  // value.
  EXPECT_EQ(read_model(R"({"limit": {"context": 1.5e6}, "context_window_tokens": 200000})").context_window_tokens,
            200000u);
  // The limit must fit 32 bits: 4294967296 is one too many and is dropped rather than wrapped or
  // clamped.
  EXPECT_FALSE(read_model(R"({"limit": {"context": 4294967296}})").context_window_tokens);
  EXPECT_EQ(read_model(R"({"limit": {"context": 4294967295}})").context_window_tokens, 4294967295u);
  // Even a whole number is refused when it is written as floating point.
  EXPECT_FALSE(read_model(R"({"limit": {"output": 200000.0}})").max_output_tokens);
  EXPECT_FALSE(read_model(R"({"max_output_tokens": -5})").max_output_tokens);
  EXPECT_EQ(read_model(R"({"dimensions": 3072, "embedding": true})").embedding_dimensions, 3072u);
}

// Letter case and a vendor prefix up to the slash do not matter, but a name with nothing after the
// slash has no family. "o3" is in the gpt family and "o-mini" is not.
TEST(Import, FamilyRule) {
  struct Case {
    const char* value;
    std::optional<ModelFamily> family;
  } cases[] = {
      {"claude-opus", ModelFamily::claude}, {"qwen3.6", ModelFamily::qwen},
      {"deepseek-flash", ModelFamily::deepseek}, {"o-mini", std::nullopt},
      {"vendor/GPT-5", ModelFamily::gpt},  {"gpt/", std::nullopt},
      {"Magistral small", ModelFamily::mistral}, {"text-embedding", std::nullopt},
      {"o3", ModelFamily::gpt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_model_family(std::string_view(c.value)), c.family) << c.value;
  json number = 5;
  EXPECT_FALSE(parse_model_family(&number));
}

TEST(Import, DatesSupportAndOpenWeights) {
  auto m = read_model(R"({"knowledge": "2025-04", "release_date": "2025-04-30", "open_weights": true,
                          "tool_call": true, "reasoning": false, "streaming": "supported", "prompt_cache": "yes",
                          "structured_output": {"unsupported": null}})");
  // A date needs year, month and day; "2025-04" is not completed to the first of the month.
  EXPECT_FALSE(m.knowledge_cutoff);
  EXPECT_EQ(m.release_date, std::chrono::year{2025} / 4 / 30);
  EXPECT_EQ(m.open_weights, true);
  EXPECT_EQ(m.capabilities.tools, Support::supported);
  EXPECT_EQ(m.capabilities.reasoning, Support::unsupported);
  EXPECT_EQ(m.capabilities.streaming, Support::supported);
  // An unrecognised word reads as unknown and does not spoil the rest of the model.
  EXPECT_EQ(m.capabilities.prompt_cache, Support::unknown);
  EXPECT_EQ(m.capabilities.structured_output, Support::unsupported);
  // The shape is right but the day does not exist, so the calendar is checked too.
  EXPECT_FALSE(read_model(R"({"knowledge": "2025-02-30"})").knowledge_cutoff);
  EXPECT_FALSE(read_model(R"({"knowledge": "2025-04-30x"})").knowledge_cutoff);
  EXPECT_FALSE(read_model(R"({"knowledge": 20250430})").knowledge_cutoff);
  EXPECT_FALSE(read_model(R"({"open_weights": "true"})").open_weights);
}

TEST(Import, ModalitiesRule) {
  auto ok = read_model(R"({"modalities": {"input": ["text", "image"], "output": ["text"]}})");
  EXPECT_EQ(ok.capabilities.images, Support::supported);
  EXPECT_EQ(ok.modalities.output, std::vector<std::string>{"text"});

  // One element that is not a string empties both lists, even the good output list. Image support
  // is still unsupported, not unknown, because an input list was given and does not name "image".
  auto bad = read_model(R"({"modalities": {"input": ["text", 3], "output": ["text"]}})");
  EXPECT_TRUE(bad.modalities.input.empty());
  EXPECT_TRUE(bad.modalities.output.empty());
  EXPECT_EQ(bad.capabilities.images, Support::unsupported);

  EXPECT_EQ(read_model("{}").capabilities.images, Support::unknown);
  // Image support is about input, so an image output alone leaves it unknown.
  EXPECT_EQ(read_model(R"({"modalities": {"output": ["image"]}})").capabilities.images, Support::unknown);
}

TEST(Import, CostAndTierRules) {
  // A negative price is dropped on its own and the others stay. Negative zero is kept, and it
  // compares equal to 0.0.
  auto m = read_model(R"({"cost": {"input": -1, "output": 2, "cache_read": -0.0}})");
  ASSERT_TRUE(m.cost);
  EXPECT_EQ(*m.cost, (make_cost(std::nullopt, 2.0, 0.0, std::nullopt)));
  EXPECT_FALSE(read_model(R"({"cost": "cheap"})").cost);
  // An empty object still gives a Cost, one without prices; only a value of the wrong type gives
  // none.
  EXPECT_TRUE(read_model(R"({"cost": {}})").cost);

  // The member's presence decides, not its value: an explicit null keeps the usable tiers under
  // "cost" from being read.
  auto null_tiers = read_model(
      R"({"context_cost_tiers": null, "cost": {"tiers": [{"tier": {"type": "context", "size": 1}, "input": 1}]}})");
  EXPECT_FALSE(null_tiers.context_cost_tiers);

  // In this form one bad element, here without a threshold, discards the whole list.
  auto one_bad = read_model(R"({"context_cost_tiers": [{"above_input_tokens": 1, "cost": {}}, {"cost": {}}]})");
  EXPECT_FALSE(one_bad.context_cost_tiers);

  // In the public form bad entries are skipped one by one. Only the first remains: the others have
  // another type, a fractional size or no "tier".
  auto public_form = read_model(R"({"cost": {"input": 3, "tiers": [
      {"tier": {"type": "context", "size": 200000}, "input": 6, "output": 22.5},
      {"tier": {"type": "batch", "size": 1}, "input": 1},
      {"tier": {"type": "context", "size": 1.5}, "input": 1},
      {"input": 9}]}})");
  ASSERT_TRUE(public_form.context_cost_tiers);
  ASSERT_EQ(public_form.context_cost_tiers->size(), 1u);
  EXPECT_EQ((*public_form.context_cost_tiers)[0], (ContextCostTier{200000, make_cost(6.0, 22.5)}));

  // A list without a usable entry gives an empty vector, which is distinct from having no tiers.
  auto none_context = read_model(R"({"cost": {"tiers": [{"tier": {"type": "batch", "size": 1}}]}})");
  ASSERT_TRUE(none_context.context_cost_tiers);
  EXPECT_TRUE(none_context.context_cost_tiers->empty());
}

TEST(Import, NonObjectValueGivesIdentityOnly) {
  auto m = catalog_model_from_json("openai", "x", json(5), ModelSource::local, std::nullopt);
  CatalogModel expected = new_catalog_model("openai", "x");
  expected.source = ModelSource::local;
  EXPECT_EQ(m, expected);
}

TEST(Import, ImportIntoInsertsAllOrNothing) {
  CatalogSnapshot catalog;
  auto count = import_catalog_into(catalog, R"({"a": {"models": {"m": {}, "n": {}}}})", std::nullopt);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2u);
  // The failed import must leave the two models inserted above untouched.
  EXPECT_FALSE(import_catalog_into(catalog, "[]", std::nullopt));
  EXPECT_EQ(catalog.models.size(), 2u);
}

TEST(Import, CarriedSnapshotImports) {
  auto text = carried_catalog_json();
  ASSERT_FALSE(text.empty());
  auto records = import_catalog_json(text, std::nullopt);
  ASSERT_TRUE(records) << catalog_error_display(records.error());
  EXPECT_GT(records->size(), 20u);
}

}  // namespace
}  // namespace corvane::catalog
