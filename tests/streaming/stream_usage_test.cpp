/*
 * Follows usage and finish reasons through a stream. Chunks are merged into a tracker, which gives
 * them back with their finish reasons blanked and keeps finishes and usage on a shared budget; one
 * closing chunk is then built from what was kept. The order of arrival decides how the provider's
 * cost is treated: once the seen choices have finished it counts as final, before that only as a
 * floor. A separate path merges the usage of Anthropic events into the event itself, and clearing
 * the tracker gives back what it charged.
 */
#include "streaming/stream_usage.hpp"

#include <string>

#include <gtest/gtest.h>

#include "usage/cost.hpp"

namespace corvane::streaming {
namespace CORVANE_UNITY_ID {

using gateway::GatewayError;
using nlohmann::json;

// The three samples differ in their created value, 1 to 3, so the closing chunk shows which of
// them it took its envelope from.
constexpr std::string_view kContent =
    R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{"content":"Hi"},"finish_reason":null}]})";
constexpr std::string_view kFinish =
    R"({"id":"c1","object":"chat.completion.chunk","created":2,"model":"m","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})";
constexpr std::string_view kUsage =
    R"({"id":"c1","object":"chat.completion.chunk","created":3,"model":"m","choices":[],"usage":{"prompt_tokens":10,"completion_tokens":3,"cost":0.0002}})";

struct Fixture : ::testing::Test {
  std::shared_ptr<RetentionBudget> budget = std::make_shared<RetentionBudget>(16777216, 4096);
  UsageTracker tracker{budget};

  std::string merge(std::string_view chunk) {
    auto out = merge_chunk_usage(tracker, chunk);
    EXPECT_TRUE(out) << chunk;
    return out ? *out : std::string();
  }
};

using StreamUsage = Fixture;

TEST_F(StreamUsage, FinishReasonsAreHeldBackForOneClosingChunkWithTheProviderCost) {
  // The chunk is written anew from the parsed value, which sorts the members by name; hence the
  // changed order.
  EXPECT_EQ(merge(kContent),
            R"({"choices":[{"delta":{"content":"Hi"},"finish_reason":null,"index":0}],"created":1,"id":"c1","model":"m","object":"chat.completion.chunk"})");
  // The stop is blanked to null here and comes out again in the closing chunk below.
  EXPECT_EQ(merge(kFinish),
            R"({"choices":[{"delta":{},"finish_reason":null,"index":0}],"created":2,"id":"c1","model":"m","object":"chat.completion.chunk"})");
  EXPECT_EQ(merge(kUsage),
            R"({"choices":[],"created":3,"id":"c1","model":"m","object":"chat.completion.chunk","usage":{"completion_tokens":3,"cost":0.0002,"prompt_tokens":10}})");
  EXPECT_GT(budget->used().items, 0u);

  const auto closing = final_usage_chunk(tracker);
  ASSERT_TRUE(closing);
  // The envelope comes from the finishing chunk, as created is 2 and not 3. The usage arrived
  // after the finish, so cost stays in it as the provider's final figure.
  EXPECT_EQ(*closing,
            R"({"choices":[{"delta":{},"finish_reason":"stop","index":0}],"created":2,"id":"c1","model":"m","object":"chat.completion.chunk","usage":{"completion_tokens":3,"cost":0.0002,"prompt_tokens":10}})");
  // Building the closing chunk uses up the record: its charges are returned and a second call
  // gives nothing.
  EXPECT_EQ(budget->used(), RetainedSize{});
  EXPECT_FALSE(final_usage_chunk(tracker));

  // The relay prices it from the provider's own figure.
  const json priced = json::parse(usage::add_cost_to_sse_data("openai", "m", *closing));
  EXPECT_EQ(priced["usage"]["cost_usd"], 0.0002);
  EXPECT_EQ(priced["usage"]["cost_source"], "provider");
}

TEST_F(StreamUsage, UsageBeforeTheFinishOnlySetsAFloor) {
  merge(kContent);
  // Sent while no choice has finished, so the amount is not taken as final. The closing usage
  // drops cost, cost_usd and cost_source and gives 0.0002 as provider_cost_floor_usd instead.
  merge(R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":3,"cost":0.0002,"cost_usd":1.0,"cost_source":"x"}})");
  merge(kFinish);
  EXPECT_FALSE(tracker.provider_cost);
  EXPECT_EQ(tracker.cost_floor, 0.0002);
  EXPECT_EQ(final_usage_chunk(tracker),
            R"({"choices":[{"delta":{},"finish_reason":"stop","index":0}],"created":2,"id":"c1","model":"m","object":"chat.completion.chunk","usage":{"completion_tokens":3,"prompt_tokens":10,"provider_cost_floor_usd":0.0002}})");
}

TEST_F(StreamUsage, OnlyFinishedChoicesCloseAndAnUnfinishedOneWithholdsTheProviderCost) {
  merge(R"({"choices":[{"index":0,"delta":{"content":"a"}},{"index":1,"delta":{"content":"b"}}]})");
  merge(R"({"choices":[{"index":1,"delta":{},"finish_reason":"length"}]})");
  merge(R"({"choices":[],"usage":{"prompt_tokens":1,"cost":0.5}})");
  EXPECT_FALSE(tracker.provider_cost);
  // Choice 0 was seen but never finished, so it is absent here, and one open choice is enough to
  // turn 0.5 into a floor. There is no id or model, since no merged chunk had any.
  EXPECT_EQ(final_usage_chunk(tracker),
            R"({"choices":[{"delta":{},"finish_reason":"length","index":1}],"usage":{"prompt_tokens":1,"provider_cost_floor_usd":0.5}})");
}

TEST_F(StreamUsage, ContentAfterAFinishUnfinishesTheChoiceButKeepsItsRecord) {
  merge(kFinish);
  const RetainedSize finished = budget->used();
  merge(kContent);
  EXPECT_FALSE(tracker.finished_choices.contains(0));
  EXPECT_TRUE(tracker.final_choices.contains(0));
  // Of the items charged for the finish, just the finished mark is given back; the kept choice is
  // still held for the closing chunk.
  EXPECT_EQ(budget->used().items, finished.items - 1);
  // The position stands in for a missing index.
  merge(R"({"choices":[{"delta":{"content":"x"}},{"delta":{},"finish_reason":"stop"}]})");
  EXPECT_TRUE(tracker.finished_choices.contains(1));
}

TEST_F(StreamUsage, NoFinishMeansNoClosingChunk) {
  merge(kContent);
  merge(kUsage);
  EXPECT_FALSE(final_usage_chunk(tracker));
}

TEST_F(StreamUsage, UnreadableChunksFailAndChangeNothing) {
  std::string wide = R"({"usage":{},"x":[)";
  // With the outer object, usage and the array itself, these 16382 zeros make 16385 values. The
  // text is well formed, so the refusal is about its size alone.
  for (int i = 0; i < 16382; ++i) wide += i == 0 ? "0" : ",0";
  wide += "]}";
  const auto over = merge_chunk_usage(tracker, wide);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), GatewayError::stream("stream JSON exceeds complexity limit"));

  const auto bad = merge_chunk_usage(tracker, "{");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(GatewayError::Kind::Json));
  EXPECT_EQ(budget->used(), RetainedSize{});
  EXPECT_FALSE(tracker.latest_usage);
}

TEST_F(StreamUsage, AFullBudgetFailsTheMerge) {
  auto small = std::make_shared<RetentionBudget>(16777216, 2);
  UsageTracker t{small};
  const auto r = merge_chunk_usage(t, kFinish);  // seen, finished, then the kept choice
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), retained_state_limit_error());
  // A failed merge does not take back what it had charged: the first two items stay until the
  // tracker is cleared.
  EXPECT_EQ(small->used().items, 2u);
  stream_usage_clear(t);
  EXPECT_EQ(small->used(), RetainedSize{});
}

TEST_F(StreamUsage, AnthropicDeltaCarriesTheMergedUsage) {
  ASSERT_TRUE(budget->charge({}, {100, 2}));  // another holder's share of the stream budget
  json start = json::parse(
      R"({"type":"message_start","message":{"usage":{"input_tokens":25,"cache_read_input_tokens":100,"output_tokens":1}}})");
  ASSERT_TRUE(anthropic_stream_usage(tracker, "anthropic", start));
  json delta = json::parse(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":40}})");
  ASSERT_TRUE(anthropic_stream_usage(tracker, "anthropic", delta));
  // Fields merge one by one: output_tokens 40 replaces the 1 from the start, while the two input
  // counts are carried over. The event is changed in place.
  EXPECT_EQ(delta["usage"].dump(), R"({"cache_read_input_tokens":100,"input_tokens":25,"output_tokens":40})");

  // A delta without usage still gets the merged one; other events and other wires change nothing.
  json bare = json::parse(R"({"type":"message_delta"})");
  ASSERT_TRUE(anthropic_stream_usage(tracker, "anthropic", bare));
  EXPECT_EQ(bare["usage"], delta["usage"]);
  json other = json::parse(R"({"type":"message_delta","usage":{"output_tokens":7}})");
  ASSERT_TRUE(anthropic_stream_usage(tracker, "openai", other));
  EXPECT_EQ(other["usage"]["output_tokens"], 7);

  stream_usage_clear(tracker);
  // Clearing returns just the tracker's own share; the 100 bytes and 2 items of the other holder
  // remain.
  EXPECT_EQ(budget->used(), (RetainedSize{100, 2}));
  // Cleared, nothing has come: a delta that brings no usage is given none, as nothing was counted.
  EXPECT_FALSE(tracker.anthropic_usage.is_object());
  for (const char* event : {R"({"type":"message_delta"})", R"({"type":"message_delta","usage":null})"}) {
    json alone = json::parse(event);
    ASSERT_TRUE(anthropic_stream_usage(tracker, "anthropic", alone));
    EXPECT_EQ(alone, json::parse(event));
  }
  json start_without = json::parse(R"({"type":"message_start","message":{"id":"m"}})");
  ASSERT_TRUE(anthropic_stream_usage(tracker, "anthropic", start_without));
  EXPECT_FALSE(tracker.anthropic_usage.is_object());
}

TEST_F(StreamUsage, AnthropicUsageThatCannotBeRetainedFails) {
  auto small = std::make_shared<RetentionBudget>(16777216, 3);
  UsageTracker t{small};
  json start = json::parse(R"({"type":"message_start","message":{"usage":{"a":1,"b":2,"c":3}}})");
  const auto r = anthropic_stream_usage(t, "anthropic", start);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), retained_state_limit_error());
  // The failing merge is not undone: one field of the three had been stored and stays.
  EXPECT_EQ(t.anthropic_usage.size(), 1u);
}

TEST(MergeChunkUsageValue, GivesWhatTheTextOfTheValueGives) {
  // Separate budgets, so that the charges of the two paths can be compared after each chunk.
  UsageTracker by_text{std::make_shared<RetentionBudget>(16777216, 4096)};
  UsageTracker by_value{std::make_shared<RetentionBudget>(16777216, 4096)};
  for (const std::string_view chunk : {kContent, kFinish, kUsage}) {
    const auto from_text = merge_chunk_usage(by_text, chunk);
    const auto from_value = merge_chunk_usage_value(by_value, json::parse(chunk));
    ASSERT_TRUE(from_text && from_value);
    EXPECT_EQ(*from_value, *from_text);
    EXPECT_EQ(by_value.budget->used(), by_text.budget->used());
  }
  EXPECT_EQ(final_usage_chunk(by_value), final_usage_chunk(by_text));

  json deep = json::array();
  // The innermost array and 127 wrappings make 128 levels, and the object around them a 129th. The
  // values are few, but nested too deep.
  for (int i = 0; i < 127; ++i) deep = json::array({std::move(deep)});
  const auto refused = merge_chunk_usage_value(by_value, json{{"choices", json::array()}, {"x", deep}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), GatewayError::stream("stream JSON exceeds complexity limit"));
}

}  // namespace
}  // namespace corvane::streaming
