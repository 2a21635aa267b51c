/*
 * Drives aggregate_stream_chunks over scripted chunk texts and compares the single answer, or the
 * error, that comes out. The helpers run the awaitable to its end and turn the result into JSON
 * text or a GatewayError, so a test can state just its chunks and the outcome. The cases go from
 * merging rules to reasoning, then to the size and complexity limits, and last to how stream
 * errors and a policy failure left in the slot end a fold.
 */
#include "streaming/fold.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch/dispatch_error.hpp"
#include "json/write.hpp"
#include "test_support/chunk_streams.hpp"

namespace corvane::streaming {
namespace CORVANE_UNITY_ID {

using gateway::GatewayError;
using test_support::chunk_stream_of;
using test_support::run_awaitable;

// The default argument is evaluated on each call, so a fold that is given no slot gets a new cell
// and shares no failure with another. A test that passes its own slot can look at it afterwards.
FoldResult fold(const std::vector<std::string>& texts,
               client::PolicyFailureSlot slot = client::policy_failure_cell_new()) {
  return run_awaitable(aggregate_stream_chunks(chunk_stream_of(texts), std::move(slot)));
}

// A failed fold is recorded as a test failure and gives an empty text, so the caller never reads a
// result that holds no value.
std::string folded(const std::vector<std::string>& texts) {
  const FoldResult result = fold(texts);
  if (!result) {
    ADD_FAILURE() << "the fold failed";
    return {};
  }
  return corvane::json::to_json_string(*result);
}

// A policy failure is the other kind of error a result can hold; it is reported as a test failure
// here, since std::get would throw on it.
GatewayError fold_error(const std::vector<std::string>& texts) {
  const FoldResult result = fold(texts);
  if (result || !std::holds_alternative<GatewayError>(result.error())) {
    ADD_FAILURE() << "expected the fold to fail with an error";
    return {};
  }
  return std::get<GatewayError>(result.error());
}

// rest is put inside the choice, right after the delta, so it has to start with a comma. The
// choice names no index and therefore counts as choice 0.
std::string delta_chunk(const std::string& delta, const std::string& rest = "") {
  return R"({"choices":[{"delta":)" + delta + rest + "}]}";
}

struct FoldCase {
  const char* name;
  std::vector<std::string> chunks;
  const char* expected;
};

TEST(Fold, MergesChunksIntoOneAnswer) {
  // Expected texts are compared byte for byte, so they list members in sorted order without
  // spaces. A choice still shows what its chunks did not send: finish_reason and content as null,
  // role as assistant. In the envelope case m1 survives because the second chunk names no model,
  // while its null usage replaces the object.
  const std::vector<FoldCase> cases = {
      {"empty stream", {}, R"({"choices":[],"object":"chat.completion"})"},
      {"content appended, empty text kept, finish reason taken",
       {delta_chunk(R"({"content":"Hel"})"), delta_chunk(R"({"content":"lo"})"), delta_chunk(R"({"content":""})"),
        delta_chunk(R"({"content":null})", R"(,"finish_reason":"stop")")},
       R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Hello","role":"assistant"}}],"object":"chat.completion"})"},
      {"an empty text turns null content into text",
       {delta_chunk(R"({"content":""})")},
       R"({"choices":[{"finish_reason":null,"index":0,"message":{"content":"","role":"assistant"}}],"object":"chat.completion"})"},
      {"null finish reason keeps stop",
       {delta_chunk("{}", R"(,"finish_reason":"stop")"), delta_chunk("{}", R"(,"finish_reason":null)")},
       R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":null,"role":"assistant"}}],"object":"chat.completion"})"},
      {"a later finish reason wins",
       {delta_chunk("{}", R"(,"finish_reason":"stop")"), delta_chunk("{}", R"(,"finish_reason":"length")")},
       R"({"choices":[{"finish_reason":"length","index":0,"message":{"content":null,"role":"assistant"}}],"object":"chat.completion"})"},
      {"choices come out by index",
       {R"({"choices":[{"index":1,"delta":{"content":"b"}}]})", R"({"choices":[{"index":0,"delta":{"content":"a"}}]})",
        R"({"choices":[{"index":1,"delta":{"content":"B"}}]})"},
       R"({"choices":[{"finish_reason":null,"index":0,"message":{"content":"a","role":"assistant"}},{"finish_reason":null,"index":1,"message":{"content":"bB","role":"assistant"}}],"object":"chat.completion"})"},
      {"invalid indexes count as 0",
       {R"({"choices":[{"index":-1,"delta":{"content":"a"}},{"index":1.5,"delta":{"content":"b"}},{"delta":{"content":"c"}}]})"},
       R"({"choices":[{"finish_reason":null,"index":0,"message":{"content":"abc","role":"assistant"}}],"object":"chat.completion"})"},
      {"whole calls are concatenated, never merged",
       {delta_chunk(R"({"tool_calls":[{"index":0,"id":"call_a","function":{"name":"f","arguments":"{}"}}]})"),
        delta_chunk(R"({"tool_calls":[{"index":0,"id":"call_b","function":{"name":"g","arguments":"{}"}}]})")},
       R"({"choices":[{"finish_reason":null,"index":0,"message":{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"call_a","index":0},{"function":{"arguments":"{}","name":"g"},"id":"call_b","index":0}]}}],"object":"chat.completion"})"},
      {"last envelope members win, null included",
       {R"({"id":"a","created":1,"model":"m1","usage":{"total_tokens":3},"choices":[]})",
        R"({"id":"b","created":2,"provider":"p","system_fingerprint":"fp","usage":null})"},
       R"({"choices":[],"created":2,"id":"b","model":"m1","object":"chat.completion","provider":"p","system_fingerprint":"fp","usage":null})"},
      {"a refusal that is no text appends the empty text",
       {delta_chunk(R"({"refusal":5})")},
       R"({"choices":[{"finish_reason":null,"index":0,"message":{"content":null,"refusal":"","role":"assistant"}}],"object":"chat.completion"})"},
      {"refusal texts are appended, null refusals skipped",
       {delta_chunk(R"({"refusal":"I can"})"), delta_chunk(R"({"refusal":null})"), delta_chunk(R"({"refusal":"not"})")},
       R"({"choices":[{"finish_reason":null,"index":0,"message":{"content":null,"refusal":"I cannot","role":"assistant"}}],"object":"chat.completion"})"},
      {"chunks that are no object add nothing",
       {"[1,2]", "7", R"("text")", delta_chunk(R"({"content":"x"})")},
       R"({"choices":[{"finish_reason":null,"index":0,"message":{"content":"x","role":"assistant"}}],"object":"chat.completion"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(folded(c.chunks), c.expected) << c.name;
}

TEST(Fold, ReasoningGoesThroughTheRetainedState) {
  const std::string origin =
      R"("origin":{"model":"c","provider":"anthropic","received_at":"2026-01-01T00:00:00Z","wire":"anthropic-messages"})";
  // The second piece has no kind or origin of its own; index 0 ties it to the first, whose text it
  // extends and to which it adds the signature. The index serves merging alone and is gone from
  // the answer.
  const std::string answer = folded({
      delta_chunk(R"({"reasoning":[{"index":0,"kind":"text","text":"Let me ",)" + origin + "}]}"),
      delta_chunk(R"({"reasoning":[{"index":0,"text":"think","signature":"sig"}],"content":"42"})"),
  });
  EXPECT_EQ(answer,
            R"({"choices":[{"finish_reason":null,"index":0,"message":{"content":"42","reasoning":[{"kind":"text",)" +
                origin + R"(,"signature":"sig","text":"Let me think"}],"role":"assistant"}}],"object":"chat.completion"})");
}

TEST(Fold, TotalSizeIsBoundedAtExactly32MiB) {
  // Four objects padded with spaces to 8 MiB each: white space costs the JSON budget nothing.
  const std::string item = "{}" + std::string(8388608 - 2, ' ');
  // 4 x 8388608 = 33554432 bytes, exactly 32 MiB, which is still accepted. The bound is on the
  // sum: one more space on the last item tips it over.
  const std::vector<std::string> exact = {item, item, item, item};
  EXPECT_TRUE(fold(exact).has_value());

  std::vector<std::string> over = exact;
  over.back().push_back(' ');
  EXPECT_EQ(fold_error(over), GatewayError::stream("buffered response exceeded size limit"));
}

TEST(Fold, ItemsOverTheJsonBudgetAreTooComplexAndSyntaxErrorsAreJsonErrors) {
  // zeros counts the first element as well. The array itself is a value too, so 16383 zeros make
  // 16384 values, the most that is accepted.
  const auto array_of = [](std::size_t zeros) {
    std::string text = "[0";
    for (std::size_t i = 1; i < zeros; ++i) text += ",0";
    return text + "]";
  };
  const GatewayError complex = GatewayError::stream("stream JSON exceeds complexity limit");
  EXPECT_TRUE(fold({array_of(16383)}).has_value());  // 16384 values
  EXPECT_EQ(fold_error({array_of(16384)}), complex);  // 16385 values
  // Depth has its own limit: 127 nested arrays pass and 129 fail, though both hold far fewer
  // values than the limit above.
  EXPECT_TRUE(fold({std::string(127, '[') + std::string(127, ']')}).has_value());
  EXPECT_EQ(fold_error({std::string(129, '[') + std::string(129, ']')}), complex);

  // A closing marker, text after a complete value and a cut-off object are all refused. Comparing
  // the kind alone keeps the parser's wording out of the test.
  for (const std::string text : {"[DONE]", "{} x", "{"}) {
    EXPECT_EQ(fold_error({text}).kind, GatewayError::Kind::Json) << text;
  }
}

TEST(Fold, AStreamErrorEndsTheFoldAndReleasesTheStream) {
  // The flag is shared with the stream and outlives it, so the test can see the stream's
  // destruction after the fold has returned.
  auto destroyed = std::make_shared<bool>(false);
  std::vector<client::ChunkItem> items = {delta_chunk(R"({"content":"a"})"),
                                          std::unexpected(GatewayError::stream("upstream went away")),
                                          delta_chunk(R"({"content":"never read"})")};
  auto stream = std::make_unique<test_support::ScriptedChunkStream>(std::move(items), destroyed);
  const FoldResult result =
      run_awaitable(aggregate_stream_chunks(std::move(stream), client::policy_failure_cell_new()));
  ASSERT_FALSE(result);
  EXPECT_EQ(std::get<GatewayError>(result.error()), GatewayError::stream("upstream went away"));
  EXPECT_TRUE(*destroyed);
}

TEST(Fold, APolicyFailureInTheSlotReplacesTheErrorAndIsTakenOut) {
  const std::vector<client::PolicyFailure> kinds = {client::PolicyFailure::CoordinatorUnavailable,
                                                    client::PolicyFailure::ObservationFailed};
  for (const auto kind : kinds) {
    // The slot is passed by copy and not moved, so the test can still check that the fold emptied
    // it.
    auto slot = client::policy_failure_cell_new();
    slot->set(kind);
    std::vector<client::ChunkItem> items = {std::unexpected(GatewayError::stream("upstream went away"))};
    auto stream = std::make_unique<test_support::ScriptedChunkStream>(std::move(items));
    const FoldResult result = run_awaitable(aggregate_stream_chunks(std::move(stream), slot));
    ASSERT_FALSE(result);
    ASSERT_TRUE(std::holds_alternative<client::PolicyFailure>(result.error()));
    EXPECT_EQ(std::get<client::PolicyFailure>(result.error()), kind);
    EXPECT_FALSE(slot->peek().has_value());
  }

  // The caller's conversion gives the policy's 503.
  auto slot = client::policy_failure_cell_new();
  slot->set(client::PolicyFailure::CoordinatorUnavailable);
  // [DONE] alone gives a JSON error, as tested above; with the slot filled, the policy failure is
  // reported in its place and converts to a 503.
  const FoldResult failed = fold({"[DONE]"}, slot);
  ASSERT_FALSE(failed);
  EXPECT_EQ(dispatch::attempt_error_from_outcome(failed.error()),
            GatewayError::provider_error(503, "attempt policy coordinator unavailable"));

  // A fold that succeeds leaves the slot alone.
  slot->set(client::PolicyFailure::ObservationFailed);
  EXPECT_TRUE(fold({delta_chunk(R"({"content":"a"})")}, slot).has_value());
  EXPECT_EQ(slot->peek(), client::PolicyFailure::ObservationFailed);
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::streaming
