/*
 * Checks the state kept for one stream, whose holders charge one common budget, and the metering
 * and restamping of reasoning and tool-call metadata in a chunk. The state tests build a state
 * from a serving scope and limits, feed its holders, reset it, and look at what is left and what
 * the observer heard. The metadata tests pass handmade choices to a charge that only measures, or
 * to one that also rewrites origins and wire identities to the serving scope. Expected costs are
 * the retained size of the value plus amounts for what stamping may add.
 */
#include "streaming/stream_state.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::streaming {
namespace CORVANE_UNITY_ID {

using gateway::GatewayError;
using gateway::RetentionLimits;
using nlohmann::json;

// 64 * 1024 * 1024, the highest value accepted for either byte limit; 67108865 is refused.
constexpr std::uint64_t kMiB64 = 67108864;

// Without an argument the scope has neither family nor account. Stamping then removes an account
// member and sets an existing family to null, while a passed account is written into the origin.
gateway::ReplayScope serving_scope(std::optional<std::string> account = std::nullopt) {
  return gateway::ReplayScope{"openai", "gpt-x", model::WireFormat::openai_responses, std::nullopt,
                              std::move(account)};
}

TEST(StreamState, LimitsOutsideTheirRangesAreRefused) {
  const GatewayError refused = GatewayError::stream("upstream stream retained state exceeds limit");
  using Field = std::uint64_t RetentionLimits::*;
  const std::vector<std::pair<Field, std::uint64_t>> bytes_fields = {{&RetentionLimits::retained_bytes, kMiB64},
                                                                     {&RetentionLimits::metadata_bytes, kMiB64}};
  const std::vector<std::pair<Field, std::uint64_t>> item_fields = {{&RetentionLimits::retained_items, 65536},
                                                                    {&RetentionLimits::metadata_items, 65536}};
  for (const auto& fields : {bytes_fields, item_fields}) {
    for (const auto& [field, most] : fields) {
      // Zero is below the range and most + 1 just above it: for the item fields the refused values
      // are 0 and 65537, while 65536 passes further down.
      for (const std::uint64_t bad : {std::uint64_t{0}, most + 1}) {
        RetentionLimits limits;
        limits.*field = bad;
        const auto made = stream_state_new(serving_scope(), limits);
        ASSERT_FALSE(made) << bad;
        EXPECT_EQ(made.error(), refused);
      }
      RetentionLimits limits;
      limits.*field = most;
      EXPECT_TRUE(stream_state_new(serving_scope(), limits).has_value()) << most;
    }
  }
}

TEST(StreamState, ItsHoldersShareOneBudgetWithTheRetainedLimits) {
  auto made = stream_state_new(serving_scope(), RetentionLimits{1000, 7, 5, 5});
  ASSERT_TRUE(made);
  StreamState& state = *made;
  EXPECT_EQ(state.budget->limit_bytes(), 1000u);
  EXPECT_EQ(state.budget->limit_items(), 7u);
  // These compare the budget itself, not its figures. A holder with a budget of its own could show
  // the same limits, yet its charges would escape the stream's common limit.
  EXPECT_EQ(state.assembler.budget, state.budget);
  EXPECT_EQ(state.reasoning.budget(), state.budget);
  EXPECT_EQ(state.usage_tracker.budget, state.budget);
  EXPECT_EQ(state.scope, serving_scope());
  EXPECT_EQ(state.assembler.scope, serving_scope());
  EXPECT_FALSE(state.ended || state.finish_seen || state.refusal_seen || state.served_model_stamped);
}

// Records an event as label and kind, such as "a Started", so a test with two observers can tell
// who heard what. The observer keeps a pointer to this object, which has to stay alive and in
// place for as long as events can be sent.
struct Heard {
  std::vector<std::string> events;
  toolcall::ToolCallObserver observer(const std::string& label) {
    return toolcall::ToolCallObserver{[this, label](const toolcall::ToolCallEvent& event) {
                                        // Indexed by the numeric value of the kind, so the order
                                        // of these texts has to match the enumerators.
                                        const char* kinds[] = {"Started", "Arguments", "Completed", "Aborted"};
                                        events.push_back(label + " " + kinds[static_cast<int>(event.kind)]);
                                      },
                                      {}};
  }
};

TEST(StreamState, ResetAfterAnErrorLeavesAnEndedEmptyStateWithItsObserver) {
  auto made = stream_state_new(serving_scope(), gateway::DEFAULT_RETENTION_LIMITS);
  ASSERT_TRUE(made);
  StreamState& state = *made;
  Heard heard;
  stream_state_install_handler(state, heard.observer("a"));

  ASSERT_TRUE(toolcall::apply_block_fragment(state.assembler, "responses:0", 0, toolcall::ToolFragmentKind::Name,
                                             "lookup"));
  ASSERT_TRUE(state.reasoning.merge(json::parse(R"({"reasoning":[{"kind":"text","text":"hmm"}]})")));
  ASSERT_TRUE(merge_chunk_usage(state.usage_tracker,
                                R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"total_tokens":2}})"));
  state.open_choices = {0, 2};
  state.seen_choices = {0, 1, 2};
  state.finish_seen = true;
  state.ended = true;  // the relay marks the stream ended on its first error
  // Guards the zero check after the reset, which would mean nothing if the holders had charged
  // nothing.
  ASSERT_GT(state.budget->used().bytes, 0u);

  stream_state_reset(state);
  // The reset drops the holders' contents and the choice sets but not these two flags, so a stream
  // that ended with an error still counts as ended.
  EXPECT_TRUE(state.ended);
  EXPECT_TRUE(state.finish_seen);
  EXPECT_TRUE(state.open_choices.empty());
  EXPECT_TRUE(state.seen_choices.empty());
  EXPECT_EQ(state.budget->used(), RetainedSize{});
  EXPECT_TRUE(state.assembler.parts.empty());
  EXPECT_TRUE(state.reasoning.empty());
  EXPECT_FALSE(final_usage_chunk(state.usage_tracker).has_value());
  EXPECT_EQ(heard.events, (std::vector<std::string>{"a Started", "a Aborted"}));

  // Still installed: a later call is heard.
  ASSERT_TRUE(toolcall::apply_block_fragment(state.assembler, "responses:1", 1, toolcall::ToolFragmentKind::Name,
                                             "again"));
  EXPECT_EQ(heard.events.back(), "a Started");
}

TEST(StreamState, ANewObserverReplacesTheOldOneSilently) {
  auto made = stream_state_new(serving_scope(), gateway::DEFAULT_RETENTION_LIMITS);
  ASSERT_TRUE(made);
  Heard heard;
  stream_state_install_handler(*made, heard.observer("a"));
  ASSERT_TRUE(toolcall::apply_block_fragment(made->assembler, "responses:0", 0, toolcall::ToolFragmentKind::Name,
                                             "lookup"));
  // Which calls were started is tracked with the observer, not with the part, so the swap forgets
  // that lookup was announced.
  stream_state_install_handler(*made, heard.observer("b"));
  stream_state_reset(*made);
  // The old observer hears nothing more and the new one never heard of the call, so nobody hears it aborted.
  EXPECT_EQ(heard.events, (std::vector<std::string>{"a Started"}));
}

// A reasoning block whose origin already names the serving provider and model.
json served_block() {
  return json::parse(
      R"({"kind":"text","text":"why","origin":{"provider":"openai","model":"gpt-x","wire":"openai-responses","received_at":"2026-03-01T10:00:00Z"}})");
}

json chunk_with_delta(const json& delta) {
  return json{{"choices", json::array({json{{"index", 0}, {"delta", delta}}})}};
}

std::uint64_t retained_bytes(const json& value) { return json_retained_size(value)->bytes; }

TEST(ChunkMetadata, ReasoningCostsItsRetainedSizePlusTheOriginGrowth) {
  const json reasoning = json::array({served_block()});
  const json chunk = chunk_with_delta(json{{"reasoning", reasoning}});
  // Provider and model already match the scope, so no name lengths are added, only the fixed 64
  // for the one origin.
  const std::uint64_t cost = retained_bytes(reasoning) + 64;

  MetadataBudget budget = chunk_metadata_budget(true);
  ASSERT_TRUE(chunk_metadata_charge(budget, chunk, serving_scope()));
  EXPECT_EQ(budget.used_bytes, cost);
  EXPECT_EQ(budget.used_items, json_retained_size(reasoning)->items);

  // The same block under a message, for a whole answer, costs the same; one byte less room fails.
  const json answer = json{{"choices", json::array({json{{"message", json{{"reasoning", reasoning}}}}})}};
  // Both counters start at zero and the byte limit equals the cost, so the charge fits with
  // nothing to spare. The false at the end selects the error form of a whole answer, the 502
  // expected below.
  MetadataBudget exact{0, 0, cost, 4096, false};
  EXPECT_TRUE(chunk_metadata_charge(exact, answer, serving_scope()));
  MetadataBudget short_by_one{0, 0, cost - 1, 4096, false};
  EXPECT_EQ(chunk_metadata_charge(short_by_one, answer, serving_scope()).error(),
            GatewayError::provider_error(502, "upstream derived response metadata exceeds limit"));

  // Another model and an account to add cost their lengths, and a missing account member 71 bytes and an item.
  json other = served_block();
  other["origin"]["model"] = "older";
  MetadataBudget restamped = chunk_metadata_budget(true);
  const json other_chunk = chunk_with_delta(json{{"reasoning", json::array({other})}});
  ASSERT_TRUE(chunk_metadata_charge(restamped, other_chunk, serving_scope("acct")));
  // On top of the retained size come 5 for the model name, the 64 that the matching block paid
  // too, 4 for acct and 71 for the member that holds it: 144 bytes in all.
  EXPECT_EQ(restamped.used_bytes, retained_bytes(json::array({other})) + 5 + 64 + 4 + 71);
}

TEST(ChunkMetadata, MalformedMetadataFailsInTheModesFormAndLeavesTheChunkAlone) {
  json no_origin = served_block();
  no_origin.erase("origin");
  // Each entry breaks one rule of shape: a reasoning block needs an origin, reasoning and wire_ids
  // are arrays, signature data is text, and a wire identity needs its part_id.
  const std::vector<std::pair<const char*, json>> deltas = {
      {"a block without origin", json{{"reasoning", json::array({no_origin})}}},
      {"reasoning that is no array", json{{"reasoning", served_block()}}},
      {"a signature without text data",
       json{{"tool_calls", json::array({json{{"thought_signature", json{{"data", 5}}}}})}}},
      {"wire ids that are no array", json{{"tool_calls", json::array({json{{"wire_ids", json::object()}}})}}},
      {"a wire identity without part_id",
       json{{"tool_calls",
             json::array({json{{"wire_ids", json::array({json{{"provider", "x"}, {"wire", "openai-chat"},
                                                               {"scope", "s"}}})}}})}}},
  };
  for (const auto& [name, delta] : deltas) {
    json chunk = chunk_with_delta(delta);
    // Both modes run on the same chunk and the comparison comes after both, so a change made by
    // either failing call is caught.
    const json before = chunk;
    const auto streamed = charge_chunk_metadata(chunk, serving_scope(), true);
    ASSERT_FALSE(streamed) << name;
    // Malformed metadata gives the same message as metadata that is too large. The mode decides
    // the form: a stream error here, a 502 provider error for a whole answer.
    EXPECT_EQ(streamed.error(), GatewayError::stream("upstream derived response metadata exceeds limit")) << name;
    const auto whole = charge_chunk_metadata(chunk, serving_scope(), false);
    ASSERT_FALSE(whole) << name;
    EXPECT_EQ(whole.error(), GatewayError::provider_error(502, "upstream derived response metadata exceeds limit"))
        << name;
    EXPECT_EQ(chunk, before) << name;
  }
}

TEST(ChunkMetadata, WireIdsOfAnotherProviderAreChargedAndTakeTheServingOnes) {
  const json wire_ids = json::parse(
      R"([{"provider":"other","wire":"openai-chat","scope":"s1","part_id":"p1","id":"u1"},
          {"provider":"openai","wire":"openai-chat","scope":"s2","part_id":"p2"}])");
  json chunk = chunk_with_delta(json{{"tool_calls", json::array({json{{"id", "call_1"}, {"wire_ids", wire_ids}}})}});

  MetadataBudget budget = chunk_metadata_budget(true);
  ASSERT_TRUE(chunk_metadata_charge(budget, chunk, serving_scope()));
  // Each identity adds 32. The first also adds 6, the length of openai, the name it takes, and not
  // 5 for the name it loses; the second has the right provider already. The growth is 70 bytes,
  // and the id of the call itself is not counted.
  EXPECT_EQ(budget.used_bytes, retained_bytes(wire_ids) + (6 + 32) + 32);

  ASSERT_TRUE(charge_chunk_metadata(chunk, serving_scope(), true));
  for (const json& identity : chunk["choices"][0]["delta"]["tool_calls"][0]["wire_ids"]) {
    EXPECT_EQ(identity["provider"], "openai");
    EXPECT_EQ(identity["wire"], "openai-responses");
  }
  EXPECT_EQ(chunk["choices"][0]["delta"]["tool_calls"][0]["wire_ids"][0]["id"], "u1");
}

TEST(ChunkMetadata, OriginsAreRestampedWithTheServingScope) {
  // Provider, family and account all disagree with the scope, and each is handled in its own way:
  // overwritten, set to null, removed.
  json block = served_block();
  block["origin"]["provider"] = "anthropic";
  block["origin"]["family"] = "claude";
  block["origin"]["account"] = "sha256:old";
  json kept = served_block();  // no family member: a scope without family leaves it so
  json signature = json{{"data", "sig"}, {"origin", served_block()["origin"]}};
  signature["origin"]["account"] = "sha256:old";
  json chunk = chunk_with_delta(json{{"reasoning", json::array({block, kept})},
                                     {"tool_calls", json::array({json{{"thought_signature", signature}}})}});

  ASSERT_TRUE(charge_chunk_metadata(chunk, serving_scope(), true));
  const json& delta = chunk["choices"][0]["delta"];
  // A null family and a missing one are not equal here: the member stays because the block had
  // one, while the account goes altogether. The time of receipt is kept.
  EXPECT_EQ(delta["reasoning"][0]["origin"],
            json::parse(R"({"provider":"openai","model":"gpt-x","family":null,"wire":"openai-responses",
                             "received_at":"2026-03-01T10:00:00Z"})"));
  EXPECT_EQ(delta["reasoning"][1]["origin"], served_block()["origin"]);
  EXPECT_FALSE(delta["tool_calls"][0]["thought_signature"]["origin"].contains("account"));

  // The reverse case: the origin has no account, so the member is added. The chunk is charged as a
  // whole answer this time, and stamping works the same.
  json with_account = chunk_with_delta(json{{"reasoning", json::array({served_block()})}});
  ASSERT_TRUE(charge_chunk_metadata(with_account, serving_scope("sha256:new"), false));
  EXPECT_EQ(with_account["choices"][0]["delta"]["reasoning"][0]["origin"]["account"], "sha256:new");
}

// Reasoning or calls anywhere among the choices, in a message or a delta, are charged and stamped; members of the
// same names elsewhere, and neighbouring choices without them, are left alone.
TEST(ChunkMetadata, OnlyMessagesAndDeltasOfAnyChoiceAreStamped) {
  json foreign = served_block();
  foreign["origin"]["provider"] = "anthropic";
  struct Case {
    const char* name;
    json chunk;
    bool stamped;  // whether the foreign origin takes the serving provider
  };
  const json plain_choice = json{{"index", 0}, {"delta", json{{"content", "hi"}}}};
  const std::vector<Case> cases = {
      {"second choice's message",
       json{{"choices", json::array({plain_choice, json{{"index", 1},
                                                        {"message", json{{"reasoning", json::array({foreign})}}}}})}},
       true},
      {"after a choice that is no object",
       json{{"choices", json::array({json("x"), json{{"delta", json{{"reasoning", json::array({foreign})}}}}})}},
       true},
      {"reasoning beside the message",
       json{{"choices", json::array({json{{"reasoning", json::array({foreign})}, {"message", json::object()}}})}},
       false},
      {"reasoning at the top", json{{"reasoning", json::array({foreign})}, {"choices", json::array({plain_choice})}},
       false},
  };
  for (const Case& c : cases) {
    json chunk = c.chunk;
    ASSERT_TRUE(charge_chunk_metadata(chunk, serving_scope(), true)) << c.name;
    const std::string dumped = chunk.dump();
    // The foreign provider's name occurs nowhere else in these chunks, so its absence from the
    // text means that the origin was restamped.
    EXPECT_EQ(dumped.find("anthropic") == std::string::npos, c.stamped) << c.name << ": " << dumped;
    if (!c.stamped) {
      EXPECT_EQ(chunk, c.chunk) << c.name;
    }
  }

  // Calls are charged too: a malformed identity list still fails a chunk whose other choice is plain.
  json bad = json{{"choices", json::array({plain_choice, json{{"delta", json{{"tool_calls", json::array({json{
                                                                               {"wire_ids", "x"}}})}}}}})}};
  // The identity list is text here. The failure shows that the walk went past the plain choice and
  // reached the calls of the second.
  EXPECT_FALSE(charge_chunk_metadata(bad, serving_scope(), true));
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::streaming
