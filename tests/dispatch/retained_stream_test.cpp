/*
 * Feeds stream payloads of four wire formats into a RetainedStreamState and checks which usage is
 * reported, which one becomes final and what is charged to the retention budget. A payload can
 * come in as text, as an already read JSON value or, for chat, as typed events, and the tests hold
 * these paths to the same rules. A usage is returned to the caller as soon as it is seen, but
 * becomes `final_usage` only once the stream's finish rules allow it, and is then taken out once.
 * Later tests run two states in step and compare them after every payload, since the decisions
 * depend on all that came before.
 */
#include "dispatch/retained_stream.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/bounded.hpp"
#include "json/write.hpp"
#include "usage/usage.hpp"

namespace corvane::dispatch {
namespace CORVANE_UNITY_ID {

using gateway::GatewayError;
using gateway::RetentionLimits;
using model::WireFormat;
using nlohmann::json;
using streaming::RetainedSize;

// The wire in the scope selects the rules by which payloads are read, so a state is good for one
// wire format. The limits can be lowered to reach the over-limit path with a small payload.
RetainedStreamState state_for(WireFormat wire, RetentionLimits limits = gateway::DEFAULT_RETENTION_LIMITS) {
  return retained_stream_state_new(gateway::ReplayScope{"p", "m", wire, std::nullopt, std::nullopt}, limits);
}

// Folds two layers into one: a read error is recorded as a test failure and then looks like "no
// usage". Tests that expect an error must therefore call retained_stream_observe themselves.
// EXPECT is used because GoogleTest's ASSERT cannot stand in a function that returns a value.
std::optional<usage::CanonicalUsage> observe(RetainedStreamState& state, std::string_view data) {
  auto r = retained_stream_observe(state, data);
  EXPECT_TRUE(r) << data;
  return r ? *r : std::nullopt;
}

// Three chat payloads used as building blocks: choice 0 gets content, choice 0 finishes, and a
// usage arrives with an empty choices list. Their order decides whether the usage can be final.
constexpr std::string_view kContent = R"({"choices":[{"index":0,"delta":{"content":"Hi"},"finish_reason":null}]})";
constexpr std::string_view kFinish = R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})";
constexpr std::string_view kUsage = R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":3}})";

TEST(RetainedStream, ChatUsageAfterEveryFinishIsFinal) {
  auto state = state_for(WireFormat::openai_chat);
  EXPECT_FALSE(observe(state, kContent));
  EXPECT_FALSE(observe(state, kFinish));
  const auto seen = observe(state, kUsage);
  ASSERT_TRUE(seen);
  // While observed, the usage is not marked as coming from the answer; the mark appears on the
  // value that retained_stream_take_final hands out.
  EXPECT_FALSE(seen->from_answer);
  EXPECT_EQ(seen->usage["prompt_tokens"], 10);
  ASSERT_TRUE(state.final_usage);
  EXPECT_EQ(state.final_usage->usage, seen->usage);

  const RetainedSize before = state.budget->used();
  const auto taken = retained_stream_take_final(state);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->from_answer);
  EXPECT_TRUE(taken->counts_present);
  // The payload names no cached tokens, so all 10 prompt tokens count as uncached.
  EXPECT_EQ(taken->usage["uncached_input_tokens"], 10);
  EXPECT_EQ(state.budget->used(), (RetainedSize{128, 2}));  // the two indices stay
  EXPECT_LT(state.budget->used().bytes, before.bytes);
  // Taking moves the usage out and returns its charge to the budget, so a second take finds
  // nothing.
  EXPECT_FALSE(retained_stream_take_final(state));
}

// Each case breaks the finish rule in its own way. In the third, the usage had already become
// final after kFinish and is withdrawn when more content arrives; in the last, choice 1 has
// finished but choice 0 is still open.
TEST(RetainedStream, ChatUsageThatCannotBeFinal) {
  struct Case {
    const char* name;
    std::vector<std::string_view> payloads;
  };
  const std::vector<Case> cases = {
      {"usage while a choice is unfinished", {kContent, kUsage}},
      {"usage before any choice", {kUsage}},
      {"content after the finish", {kContent, kFinish, kUsage, kContent}},
      {"one of two choices finished",
       {R"({"choices":[{"index":0,"delta":{"content":"a"}},{"index":1,"delta":{"content":"b"}}]})",
        R"({"choices":[{"index":1,"delta":{},"finish_reason":"stop"}]})", kUsage}},
  };
  for (const auto& c : cases) {
    auto state = state_for(WireFormat::openai_chat);
    for (auto payload : c.payloads) observe(state, payload);
    EXPECT_FALSE(state.final_usage) << c.name;
  }
}

// Traces the replacement rule by prompt count. Plain then costed gives 1, as the later one wins;
// costed then plain stays at 1, as replacing would drop the cost; costed then plain with a choice
// in the same payload gives 2, so activity on a choice overrides the protection of the cost.
TEST(RetainedStream, OfTwoUsagesAfterTheFinishTheLaterWinsUnlessItLosesAProviderCost) {
  constexpr std::string_view kCosted = R"({"choices":[],"usage":{"prompt_tokens":1,"cost":0.25}})";
  constexpr std::string_view kPlain = R"({"choices":[],"usage":{"prompt_tokens":2}})";
  constexpr std::string_view kPlainActive =
      R"({"choices":[{"index":0,"delta":{"content":"x"},"finish_reason":"stop"}],"usage":{"prompt_tokens":2}})";
  struct Case {
    std::string_view first, second;
    std::uint64_t prompt;
  };
  for (const auto& c : std::vector<Case>{{kPlain, kCosted, 1}, {kCosted, kPlain, 1}, {kCosted, kPlainActive, 2},
                                         {kPlain, kPlain, 2}}) {
    auto state = state_for(WireFormat::openai_chat);
    // The finish comes first so that both usages qualify as final and only the choice between them
    // is tested.
    observe(state, kFinish);
    observe(state, c.first);
    observe(state, c.second);
    ASSERT_TRUE(state.final_usage) << c.first << " then " << c.second;
    EXPECT_EQ(state.final_usage->usage["prompt_tokens"], c.prompt) << c.first << " then " << c.second;
  }
}

// Here usage travels in the same payload as the candidate. The first has no finishReason, so its
// usage is not final; the second finishes the candidate and brings its usage at once, which is
// enough.
TEST(RetainedStream, GeminiCandidatesFollowTheSameRules) {
  auto state = state_for(WireFormat::google_generate_content);
  observe(state, R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}],"usageMetadata":{"promptTokenCount":4}})");
  EXPECT_FALSE(state.final_usage);
  observe(state,
          R"({"candidates":[{"content":{"parts":[]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":2}})");
  ASSERT_TRUE(state.final_usage);
  EXPECT_EQ(state.final_usage->usage["completion_tokens"], 2);
}

// The input count comes with message_start and the closing output count with message_delta, so
// neither event is enough alone. Fields of the later event replace those of the earlier: output 1
// becomes 40, input stays 25, and the total is 25 + 40 = 65.
TEST(RetainedStream, AnthropicMergesStartAndDelta) {
  auto state = state_for(WireFormat::anthropic_messages);
  observe(state, R"({"type":"message_start","message":{"usage":{"input_tokens":25,"output_tokens":1}}})");
  EXPECT_FALSE(state.final_usage);
  const auto last =
      observe(state, R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":40}})");
  ASSERT_TRUE(last);
  ASSERT_TRUE(state.final_usage);
  const json& u = state.final_usage->usage;
  EXPECT_EQ(u["prompt_tokens"], 25);
  EXPECT_EQ(u["completion_tokens"], 40);
  EXPECT_EQ(u["total_tokens"], 65);
  EXPECT_TRUE(state.final_usage->counts_present);
  // Comparing the dump is stable because nlohmann::json keeps object keys sorted, whatever order
  // they were merged in.
  EXPECT_EQ(state.raw_usage.dump(), R"({"input_tokens":25,"output_tokens":40})");

  auto no_output = state_for(WireFormat::anthropic_messages);
  observe(no_output, R"({"type":"message_start","message":{"usage":{"input_tokens":25,"output_tokens":1}}})");
  observe(no_output, R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"input_tokens":30}})");
  ASSERT_TRUE(no_output.final_usage);
  // The closing event brought no output_tokens. The 1 from message_start still shows as the
  // completion count, but counts_present is false, so a reader must check that flag before relying
  // on the numbers.
  EXPECT_FALSE(no_output.final_usage->counts_present);
  EXPECT_FALSE(no_output.final_usage->all_zero);
  EXPECT_EQ(no_output.final_usage->usage["completion_tokens"], 1);
}

// A usage in a progress event is returned to the caller but not kept as final. A closing event
// without usage leaves none.
TEST(RetainedStream, ResponsesFinalUsageComesOnlyFromTheClosingEvent) {
  auto state = state_for(WireFormat::openai_responses);
  const auto seen =
      observe(state, R"({"type":"response.in_progress","response":{"usage":{"input_tokens":3,"output_tokens":1}}})");
  ASSERT_TRUE(seen);
  EXPECT_FALSE(state.final_usage);
  observe(state, R"({"type":"response.completed","response":{"usage":{"input_tokens":3,"output_tokens":2}}})");
  ASSERT_TRUE(state.final_usage);
  EXPECT_EQ(state.final_usage->usage["completion_tokens"], 2);

  auto without = state_for(WireFormat::openai_responses);
  EXPECT_FALSE(observe(without, R"({"type":"response.completed","response":{}})"));
  EXPECT_FALSE(without.final_usage);

  // An answer cut short by its token limit closes with its usage too.
  auto cut = state_for(WireFormat::openai_responses);
  observe(cut, R"({"type":"response.incomplete","response":{"status":"incomplete","usage":{"input_tokens":3,"output_tokens":2}}})");
  ASSERT_TRUE(cut.final_usage);
  EXPECT_EQ(cut.final_usage->usage["completion_tokens"], 2);
}

// Covers input that must leave the state as it was: blank text, the end marker with or without
// surrounding space, broken JSON, and JSON that is too complex.
TEST(RetainedStream, PayloadsThatChangeNothing) {
  auto state = state_for(WireFormat::openai_chat);
  observe(state, kContent);
  const RetainedSize used = state.budget->used();
  for (std::string_view blank : {"", "  ", "[DONE]", " [DONE]\n"}) EXPECT_FALSE(observe(state, blank));

  // Called directly, as the helper would count the error as a failure. The error belongs to this
  // one payload: state.error stays empty, so the stream can go on.
  const auto bad = retained_stream_observe(state, "{");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), GatewayError::stream("invalid upstream JSON"));

  // Builds well-formed JSON, so that the refusal comes from the complexity limit and not from a
  // syntax error. The root object, the usage object, the array and its 16382 numbers make 16385
  // values. The usage it carries is not reported either.
  std::string wide = R"({"usage":{},"x":[)";
  for (int i = 0; i < 16382; ++i) wide += i == 0 ? "0" : ",0";
  wide += "]}";
  const auto over = retained_stream_observe(state, wide);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), GatewayError::stream("upstream JSON exceeds complexity limit"));

  EXPECT_EQ(state.budget->used(), used);
  EXPECT_EQ(state.chat_seen.size(), 1u);
  EXPECT_FALSE(state.error);
}

// A choice that is seen takes one item and its finish another, as the {128, 2} of the first test
// shows. Three choices in one payload thus need three items where the limit is two.
TEST(RetainedStream, GoingOverTheItemLimitEmptiesTheStateButStillReturnsTheUsage) {
  RetentionLimits limits = gateway::DEFAULT_RETENTION_LIMITS;
  limits.metadata_items = 2;
  auto state = state_for(WireFormat::openai_chat, limits);
  const auto seen = observe(
      state,
      R"({"choices":[{"index":0,"delta":{"content":"a"}},{"index":1,"delta":{"content":"b"}},{"index":2,"delta":{"content":"c"}}],"usage":{"prompt_tokens":7}})");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->usage["prompt_tokens"], 7);
  ASSERT_TRUE(state.error);
  // The error is kept in the state and not returned: observe() would have failed the test on a
  // returned one. A caller that looks only at the result would miss that retention has ended.
  EXPECT_EQ(*state.error, GatewayError::stream("upstream stream retained state exceeds limit"));
  EXPECT_TRUE(state.chat_seen.empty());
  // Going over gives back all that was charged, including what the same payload had added before
  // the limit was hit.
  EXPECT_EQ(state.budget->used(), RetainedSize{});
  EXPECT_EQ(state.retained_items, 0u);

  // Sticky: later payloads are still read, nothing more is kept.
  observe(state, kFinish);
  EXPECT_TRUE(state.chat_seen.empty());
  EXPECT_TRUE(state.error);
}

}  // namespace
}  // namespace corvane::dispatch

namespace corvane::dispatch {
namespace CORVANE_UNITY_ID {

// The relay reads a payload once and shows the value to the retained state: on the wires that take it, the value
// must leave the same usage and the same state as the payload's text.
TEST(RetainedStream, AReadPayloadObservesAsItsText) {
  struct Run {
    WireFormat wire;
    std::vector<std::string> payloads;
  };
  // Odd shapes are mixed in on purpose: the chat run ends with a finish_reason of 7, no index and
  // a null usage, and the Anthropic run with an output_tokens of "x". Both paths must treat these
  // alike, not just the regular payloads.
  const std::vector<Run> runs{
      {WireFormat::openai_chat,
       {std::string(kContent), R"({"choices":[{"index":1,"delta":{"content":"x","role":"assistant"}}]})",
        std::string(kFinish), R"({"choices":[{"index":1,"delta":{},"finish_reason":"length"}]})",
        std::string(kUsage), R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":3,"cost":0.25}})",
        R"({"choices":[{"delta":{},"finish_reason":7}],"usage":null})"}},
      {WireFormat::anthropic_messages,
       {R"({"type":"message_start","message":{"id":"m","usage":{"input_tokens":10,"output_tokens":1,"cache_read_input_tokens":4}}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})",
        R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":9}})",
        R"({"type":"message_delta","delta":{"stop_reason":null},"usage":{"output_tokens":"x"}})"}},
      {WireFormat::openai_responses,
       {R"({"type":"response.output_text.delta","delta":"Hi"})",
        R"({"type":"response.in_progress","response":{"usage":{"input_tokens":1,"output_tokens":0}}})",
        R"({"type":"response.completed","response":{"usage":{"input_tokens":5,"output_tokens":2,"total_tokens":7}}})"}},
  };
  for (const Run& run : runs) {
    // Tells whether a wire may be fed by retained_stream_observe_read. Gemini's may not, as the
    // last line of the test checks, so its payloads have to go in as text.
    ASSERT_TRUE(retained_stream_reads_whole(run.wire));
    auto by_text = state_for(run.wire);
    auto by_value = state_for(run.wire);
    for (const std::string& payload : run.payloads) {
      const auto from_text = observe(by_text, payload);
      // The value path does no parsing of its own, so the bounded read and its error are the
      // caller's part. Its result has one layer, an optional usage, where the text path has an
      // error around it.
      auto read = corvane::json::json_from_str_bounded(payload, corvane::json::STREAM_JSON_BUDGET);
      ASSERT_TRUE(read) << payload;
      const auto from_value = retained_stream_observe_read(by_value, *read);
      ASSERT_EQ(from_text.has_value(), from_value.has_value()) << payload;
      if (from_text) {
        EXPECT_EQ(from_text->usage, from_value->usage) << payload;
        EXPECT_EQ(from_text->counts_present, from_value->counts_present) << payload;
        EXPECT_EQ(from_text->all_zero, from_value->all_zero) << payload;
      }
      EXPECT_EQ(by_text.final_usage.has_value(), by_value.final_usage.has_value()) << payload;
      if (by_text.final_usage) {
        EXPECT_EQ(by_text.final_usage->usage, by_value.final_usage->usage) << payload;
      }
      // Checked after each payload and not just at the end, so a failure names the payload at
      // which the two states part.
      EXPECT_EQ(by_text.budget->used(), by_value.budget->used()) << payload;
      EXPECT_EQ(by_text.merged_usage, by_value.merged_usage) << payload;
    }
  }
  EXPECT_FALSE(retained_stream_reads_whole(WireFormat::google_generate_content));
}

// A Responses event's usage is kept as the general conversion makes it, whatever its shape.
TEST(RetainedStream, ResponsesUsageKeptAsTheGeneralConversionMakesIt) {
  // Regular shapes stand next to ones that step outside them: a provider cost, a total given as a
  // string, and an unknown key inside the details. A shortcut written for the regular shape must
  // not change the result for the others.
  const std::vector<std::string> usages{
      R"({"input_tokens":240,"input_tokens_details":{"cached_tokens":7},"output_tokens":20,"output_tokens_details":{"reasoning_tokens":2},"total_tokens":260})",
      R"({"input_tokens":3,"output_tokens":0,"total_tokens":3})",
      R"({"input_tokens":0,"output_tokens":0,"total_tokens":0})",
      R"({"input_tokens":3,"output_tokens":1,"total_tokens":4,"cost":0.25})",
      R"({"input_tokens":3,"output_tokens":1,"total_tokens":"4"})",
      R"({"input_tokens":3,"input_tokens_details":{"cached_tokens":1,"x":1},"output_tokens":1,"total_tokens":4})",
  };
  for (const std::string& usage : usages) {
    // Both event types must convert the usage in the same way; they differ only in whether it
    // becomes final, which the last check of the loop covers.
    for (const char* type : {"response.in_progress", "response.completed"}) {
      const std::string payload =
          std::string(R"({"type":")") + type + R"(","response":{"usage":)" + usage + "}}";
      auto state = state_for(WireFormat::openai_responses);
      const auto seen = observe(state, payload);
      const auto general =
          usage::canonical_usage(WireFormat::openai_responses, usage::convert_usage(json::parse(usage)), false);
      ASSERT_TRUE(seen && general) << payload;
      // Compares written text because nlohmann's == takes 3 and 3.0 as equal, a difference that
      // text can reveal.
      EXPECT_EQ(corvane::json::to_json_string(seen->usage), corvane::json::to_json_string(general->usage)) << payload;
      EXPECT_EQ(seen->counts_present, general->counts_present) << payload;
      EXPECT_EQ(seen->all_zero, general->all_zero) << payload;
      EXPECT_EQ(seen->from_answer, general->from_answer) << payload;
      EXPECT_EQ(state.final_usage.has_value(), std::string_view(type) == "response.completed") << payload;
    }
  }
}

// A stream whose policy reads no usage keeps none: every decision, charge and flag stays as it would be.
TEST(RetainedStream, AStateThatKeepsNoUsageDecidesAndChargesAlike) {
  struct Run {
    WireFormat wire;
    std::vector<std::string> payloads;
  };
  // The chat run passes through each replacement decision: a costed usage, a plain one that must
  // not displace it, a plain one with an active choice that does, and then content that withdraws
  // the final usage. In the third run, neighbouring literals with no comma between them join into
  // one payload.
  const std::vector<Run> runs{
      {WireFormat::openai_chat,
       {std::string(kContent), std::string(kFinish), std::string(kUsage),
        R"({"choices":[],"usage":{"prompt_tokens":1,"cost":0.25}})", R"({"choices":[],"usage":{"prompt_tokens":2}})",
        R"({"choices":[{"index":0,"delta":{"content":"x"},"finish_reason":"stop"}],"usage":{"prompt_tokens":3}})",
        std::string(kContent)}},
      {WireFormat::anthropic_messages,
       {R"({"type":"message_start","message":{"id":"m","usage":{"input_tokens":10,"output_tokens":1}}})",
        R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":9}})"}},
      {WireFormat::anthropic_messages,
       {R"({"type":"message_start","message":{"id":"m","usage":{"input_tokens":10,"output_tokens":1,)"
        R"("cache_read_input_tokens":4,"cache_creation_input_tokens":2,"service_tier":"standard"}}})",
        R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":9,"cost":0.5,)"
        R"("prompt_tokens":3,"total_tokens":"x","cache_read_tokens":1,"input_tokens_details":{"cached_tokens":2}}})",
        R"({"type":"message_delta","delta":{"stop_reason":null},"usage":{"output_tokens":11}})",
        R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"},"usage":{"output_tokens":0,)"
        R"("uncached_input_tokens":5,"prompt_tokens_details":{"cache_write_tokens":1}}})",
        R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{}})"}},
      {WireFormat::openai_responses,
       {R"({"type":"response.in_progress","response":{"usage":{"input_tokens":1,"output_tokens":0}}})",
        R"({"type":"response.completed","response":{"usage":{"input_tokens":5,"output_tokens":2,"total_tokens":7}}})"}},
      {WireFormat::google_generate_content,
       {R"({"candidates":[{"content":{"parts":[]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":5}})"}},
  };
  for (const Run& run : runs) {
    auto keeping = state_for(run.wire);
    auto bare = state_for(run.wire);
    // Set before the first payload, so the state never holds a usage from an earlier time when it
    // still kept them.
    bare.keeps_usage = false;
    for (const std::string& payload : run.payloads) {
      const auto kept = observe(keeping, payload);
      const auto told = observe(bare, payload);
      ASSERT_EQ(kept.has_value(), told.has_value()) << payload;
      if (kept) {
        EXPECT_EQ(kept->counts_present, told->counts_present) << payload;
        EXPECT_EQ(kept->all_zero, told->all_zero) << payload;
      }
      ASSERT_EQ(keeping.final_usage.has_value(), bare.final_usage.has_value()) << payload;
      if (keeping.final_usage) {
        // The final usage is still present as an object with its flags, but its JSON is null. Code
        // that reads counts from it has to know that the state keeps none.
        EXPECT_TRUE(bare.final_usage->usage.is_null()) << payload;
        EXPECT_EQ(keeping.final_usage->counts_present, bare.final_usage->counts_present) << payload;
        EXPECT_EQ(keeping.final_usage->all_zero, bare.final_usage->all_zero) << payload;
      }
      // Charges must match although the bare state stores less; otherwise the same stream could go
      // over its limit in one mode and not in the other.
      EXPECT_EQ(keeping.budget->used(), bare.budget->used()) << payload;
      EXPECT_EQ(keeping.retained_bytes, bare.retained_bytes) << payload;
      EXPECT_EQ(keeping.retained_items, bare.retained_items) << payload;
    }
    // For the chat run both results are empty, since its last payload reopened the choice. For the
    // others, the equal budgets afterwards show that taking a null usage gives back the same
    // amount as taking a full one.
    const auto final_kept = retained_stream_take_final(keeping);
    const auto final_told = retained_stream_take_final(bare);
    ASSERT_EQ(final_kept.has_value(), final_told.has_value());
    if (final_kept) {
      EXPECT_TRUE(final_told->from_answer);
    }
    EXPECT_EQ(keeping.budget->used(), bare.budget->used());
  }
}

// The same for the chunks a Chat Completions stream is read by as typed events: a usage chunk's usage keeps its
// flags alone and is charged as its canonical form would be.
TEST(RetainedStream, TypedChatUsageKeptForNoReaderDecidesAndChargesAlike) {
  // Used as ordered pairs, 25 in all, so that a usage with a cost comes both before and after one
  // without. Literals with no comma between them form one entry.
  const char* usages[] = {
      R"({"prompt_tokens":10,"completion_tokens":3})",
      R"({"prompt_tokens":0,"completion_tokens":0,"total_tokens":0})",
      R"({"prompt_tokens":4,"completion_tokens":1,"cache_read_tokens":1,"uncached_input_tokens":"x",)"
      R"("prompt_tokens_details":{"cached_tokens":2,"audio_tokens":0},"cost":0.25})",
      R"({"prompt_tokens":5,"cache_write_tokens":2,"cache_read_tokens":0,"uncached_input_tokens":5,"note":"n"})",
      R"({})",
  };
  for (const char* first : usages) {
    for (const char* second : usages) {
      auto keeping = state_for(WireFormat::openai_chat);
      auto bare = state_for(WireFormat::openai_chat);
      bare.keeps_usage = false;
      // Brings both states to the same point: choices 0 and 1 have content and only choice 0 has
      // finished.
      for (RetainedStreamState* state : {&keeping, &bare}) {
        retained_stream_observe_text_delta(*state, 0);
        retained_stream_observe_text_delta(*state, 1);
        (void)retained_stream_observe_chat_finish(*state, 0);
      }
      // An ASSERT inside the lambda leaves just this step, not the test, so later steps still run
      // after a failure. Each state gets its own freshly parsed value.
      const auto step = [&](const char* usage) {
        const auto kept = retained_stream_observe_chat_usage(keeping, json::parse(usage));
        const auto told = retained_stream_observe_chat_usage(bare, json::parse(usage));
        ASSERT_EQ(kept.has_value(), told.has_value()) << usage;
        if (kept) {
          EXPECT_TRUE(told->usage.is_null()) << usage;
          EXPECT_EQ(kept->counts_present, told->counts_present) << usage;
          EXPECT_EQ(kept->all_zero, told->all_zero) << usage;
        }
        ASSERT_EQ(keeping.final_usage.has_value(), bare.final_usage.has_value()) << usage;
        if (keeping.final_usage) {
          EXPECT_EQ(keeping.final_usage->counts_present, bare.final_usage->counts_present) << usage;
          EXPECT_EQ(keeping.final_usage->all_zero, bare.final_usage->all_zero) << usage;
        }
        // With the usage itself gone, this flag is what remains to tell that the held usage had a
        // cost, which the replacement rule needs when the next one arrives.
        EXPECT_EQ(keeping.final_has_provider_cost, bare.final_has_provider_cost) << usage;
        EXPECT_EQ(keeping.budget->used(), bare.budget->used()) << usage;
        EXPECT_EQ(keeping.retained_bytes, bare.retained_bytes) << usage;
        EXPECT_EQ(keeping.retained_items, bare.retained_items) << usage;
      };
      step(first);  // one choice still open: no final usage yet
      // Closes the last open choice, so the same usage that could not be final a moment ago now
      // can be.
      for (RetainedStreamState* state : {&keeping, &bare}) (void)retained_stream_observe_chat_finish(*state, 1);
      step(first);
      // Arrives when a final usage may already be held, so this step exercises replacing or
      // keeping it, and the change in charge that goes with it.
      step(second);
    }
  }
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::dispatch
