/*
 * Drives the assembler that builds tool calls out of streamed fragments, and checks the parts, the
 * events sent to the observer and the charges on the budget. Fragments with the same key add to
 * one part; once its name is known to be whole, Started goes out, followed by argument events. A
 * refused fragment resets the whole assembler: parts, completion marks and charges go, and started
 * calls are heard as aborted. Cost is kept in three places that have to agree: the parts, the
 * assembler's own count and the budget.
 */
#include "streaming/toolcall/assembler.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

namespace corvane::streaming::toolcall {
namespace CORVANE_UNITY_ID {

using gateway::GatewayError;
using Kind = ToolFragmentKind;
using EventKind = ToolCallEvent::Kind;

// An event copied out of the callback, which may only read it during the call.
struct Seen {
  EventKind kind;
  std::string name;
  // Empty when the new text is not the old one plus a readable tail; the receiver then has to take
  // the whole of arguments.
  std::optional<std::string> delta;
  std::string arguments;
  std::string owned_id;
  std::uint64_t choice;
  std::uint64_t tool_index;
};

const char* kind_name(EventKind kind) {
  switch (kind) {
    case EventKind::Started: return "Started";
    case EventKind::Arguments: return "Arguments";
    case EventKind::Completed: return "Completed";
    case EventKind::Aborted: return "Aborted";
  }
  return "?";
}

// Events as short texts: "Started get_weather", "Arguments +1}", "Arguments ={...}" (no delta), "Aborted".
std::vector<std::string> render(const std::vector<Seen>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    std::string line = kind_name(e.kind);
    if (e.kind == EventKind::Started) line += " " + e.name;
    if (e.kind == EventKind::Arguments) line += e.delta ? " +" + *e.delta : " =" + e.arguments;
    out.push_back(line);
  }
  return out;
}

// The prefix and the 502 are shared by the errors over bad fragments; running out of budget gives
// the stream error below instead.
GatewayError upstream_error(const std::string& reason) {
  return GatewayError::provider_error(502, "invalid upstream tool call: " + reason);
}

const GatewayError kRetained = GatewayError::stream("upstream stream retained state exceeds limit");

class Assembler : public ::testing::Test {
 protected:
  // Replaces budget and assembler, so a test can start over with tight limits or without an
  // observer. Events already recorded are not cleared.
  void make(std::uint64_t limit_bytes = 16777216, std::uint64_t limit_items = 4096, bool observe = true) {
    budget = std::make_shared<RetentionBudget>(limit_bytes, limit_items);
    gateway::ReplayScope scope{"gemini", "gemini-2.5-pro", model::WireFormat::openai_chat, std::nullopt,
                               std::string("sha256:acct")};
    assembler = tool_call_assembler_new(scope, budget).value();
    if (observe) {
      set_tool_call_observer(*assembler, [this](const ToolCallEvent& e) {
        events.push_back(Seen{e.kind, std::string(e.name),
                              e.delta ? std::optional<std::string>(std::string(*e.delta)) : std::nullopt,
                              std::string(e.arguments), std::string(e.owned_id), e.choice, e.tool_index});
      });
    }
  }
  void SetUp() override { make(); }

  std::expected<void, GatewayError> apply(Kind kind, std::string text, std::string key = "chat:0:0",
                                          std::uint64_t choice = 0, std::uint64_t tool_index = 0) {
    return apply_tool_fragment(*assembler, ToolFragment{kind, std::move(text), std::move(key), choice, tool_index});
  }
  // Looks up with at, so a missing part throws and is not created by the look. The reference must
  // not be used once the part is gone, for instance after a reset.
  const ToolPart& part(const std::string& key = "chat:0:0") { return assembler->parts.at(key); }

  // The assembler's share equals what the budget holds and what its parts (plus completion marks) cost.
  void expect_charges_match(std::uint64_t marks = 0) {
    // A completion mark costs 64 bytes and one item; a part costs one item and a size that depends
    // on its key as well.
    std::uint64_t bytes = 64 * marks;
    for (const auto& [key, p] : assembler->parts) bytes += tool_part_size(key.size(), p);
    EXPECT_EQ(assembler->charged_bytes, bytes);
    EXPECT_EQ(assembler->charged_items, assembler->parts.size() + marks);
    // Holds as long as nothing else charges this budget.
    EXPECT_EQ(budget->used(), (RetainedSize{bytes, assembler->parts.size() + marks}));
  }
  void expect_empty() {
    EXPECT_TRUE(assembler->parts.empty());
    EXPECT_TRUE(assembler->completed_choices.empty());
    EXPECT_EQ(assembler->charged_bytes, 0u);
    EXPECT_EQ(assembler->charged_items, 0u);
    EXPECT_EQ(budget->used(), (RetainedSize{0, 0}));
  }

  std::shared_ptr<RetentionBudget> budget;
  std::optional<ToolCallAssembler> assembler;
  std::vector<Seen> events;
};

TEST_F(Assembler, NameInPiecesIsAnnouncedOnceAnotherKindArrives) {
  ASSERT_TRUE(apply(Kind::NameDelta, "get_"));
  ASSERT_TRUE(apply(Kind::NameDelta, "weather"));
  EXPECT_EQ(part().name, "get_weather");
  EXPECT_TRUE(events.empty());
  // An argument fragment shows that the name is whole, even when its text is empty. As no argument
  // was added, only Started is sent.
  ASSERT_TRUE(apply(Kind::ArgumentsDelta, ""));
  EXPECT_EQ(render(events), (std::vector<std::string>{"Started get_weather"}));
  EXPECT_EQ(events[0].owned_id, part().owned_id);
  expect_charges_match();
}

TEST_F(Assembler, PlaceholderArgumentsAreReplacedAndNeverShown) {
  ASSERT_TRUE(apply(Kind::Name, "f"));
  ASSERT_TRUE(apply(Kind::ProvisionalArguments, "{}"));
  EXPECT_TRUE(part().arguments_provisional);
  // Replaces the placeholder instead of extending it; appending would give {}{"a":1}, which is not
  // one JSON value.
  ASSERT_TRUE(apply(Kind::ArgumentsDelta, R"({"a":)"));
  ASSERT_TRUE(apply(Kind::ArgumentsDelta, "1}"));
  EXPECT_EQ(part().arguments, R"({"a":1})");
  EXPECT_FALSE(part().arguments_provisional);
  EXPECT_EQ(render(events), (std::vector<std::string>{"Started f", R"(Arguments +{"a":)", "Arguments +1}"}));
  EXPECT_EQ(events.back().arguments, R"({"a":1})");
  expect_charges_match();
}

TEST_F(Assembler, PartWithoutNameSendsNothing) {
  ASSERT_TRUE(apply(Kind::ProvisionalArguments, "{}"));
  ASSERT_TRUE(apply(Kind::ArgumentsDelta, R"({"a":1})"));
  // None of the three fragments gives a name, and without one nothing can be announced.
  ASSERT_TRUE(apply(Kind::CorrelationId, "call_1"));
  EXPECT_TRUE(events.empty());
  // Arguments gathered before the name arrive with Started as one delta.
  ASSERT_TRUE(apply(Kind::Name, "f"));
  EXPECT_EQ(render(events), (std::vector<std::string>{"Started f", R"(Arguments +{"a":1})"}));
}

TEST_F(Assembler, DeltaAfterCompleteFailsAndResets) {
  ASSERT_TRUE(apply(Kind::Name, "f"));
  ASSERT_TRUE(apply(Kind::ArgumentsDelta, R"({"a":1})"));
  ASSERT_TRUE(apply(Kind::Complete, ""));
  EXPECT_TRUE(part().arguments_complete);
  const auto failed = apply(Kind::ArgumentsDelta, "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), upstream_error("argument delta followed a completed tool part"));
  expect_empty();
  EXPECT_EQ(render(events), (std::vector<std::string>{"Started f", R"(Arguments +{"a":1})", "Aborted"}));
}

TEST_F(Assembler, CompleteRefusesArgumentsThatAreNotOneJsonValue) {
  ASSERT_TRUE(apply(Kind::Name, "f"));
  ASSERT_TRUE(apply(Kind::ArgumentsDelta, R"({"a":)"));
  const auto failed = apply(Kind::Complete, "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), upstream_error("arguments are not complete JSON"));
  expect_empty();

  // The assembler is usable straight after the failed call. This text is valid JSON, but nested
  // 200 deep, which gives another error than unfinished text.
  ASSERT_TRUE(apply(Kind::ArgumentsDelta, std::string(200, '[') + std::string(200, ']')));
  const auto deep = apply(Kind::Complete, "");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), upstream_error("tool arguments exceed JSON complexity limit"));
}

TEST_F(Assembler, FinalArgumentsKeepOrClearTheCompleteMark) {
  ASSERT_TRUE(apply(Kind::Name, "f"));
  ASSERT_TRUE(apply(Kind::ArgumentsDelta, R"({"a":1})"));
  ASSERT_TRUE(apply(Kind::Complete, ""));
  // The same text again changes nothing, so the mark stays and no event is sent.
  ASSERT_TRUE(apply(Kind::FinalArguments, R"({"a":1})"));
  EXPECT_TRUE(part().arguments_complete);
  EXPECT_EQ(render(events), (std::vector<std::string>{"Started f", R"(Arguments +{"a":1})"}));

  events.clear();
  // The texts part at the seventh character, } against 2, so no delta can describe the change. The
  // event carries the whole text, and the mark goes because it stood for the old one.
  ASSERT_TRUE(apply(Kind::FinalArguments, R"({"a":12})"));  // not an extension of {"a":1}
  EXPECT_FALSE(part().arguments_complete);
  EXPECT_EQ(render(events), (std::vector<std::string>{R"(Arguments ={"a":12})"}));

  events.clear();
  ASSERT_TRUE(apply(Kind::FinalArguments, R"({"a":12} )"));  // extends it
  EXPECT_EQ(render(events), (std::vector<std::string>{"Arguments + "}));
  EXPECT_EQ(part().arguments, R"({"a":12} )");
  // With the mark cleared, deltas are taken again.
  ASSERT_TRUE(apply(Kind::ArgumentsDelta, "\n"));
  expect_charges_match();
}

TEST_F(Assembler, ExtensionSplittingACharacterHasNoDelta) {
  ASSERT_TRUE(apply(Kind::Name, "f"));
  ASSERT_TRUE(apply(Kind::ArgumentsDelta, "{\"c\":\"\xC3"));
  events.clear();
  // The old text ends inside "ü"; the tail from there does not begin a character.
  ASSERT_TRUE(apply(Kind::ArgumentsDelta, "\xBC\"}"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, EventKind::Arguments);
  // The byte BC alone is not valid UTF-8, so the event goes out with the full text and no delta.
  EXPECT_FALSE(events[0].delta);
  EXPECT_EQ(events[0].arguments, "{\"c\":\"\xC3\xBC\"}");
}

TEST_F(Assembler, NothingArrivesForACompletedChoice) {
  for (const std::string key : {"chat:1:0", "chat:1:5"}) {  // an existing part and one it would create
    // The refusal resets the assembler, so each key needs a fresh one.
    make();
    ASSERT_TRUE(apply(Kind::Name, "f", "chat:1:0", 1, 0));
    // Sets up a completed choice by hand: the mark is charged first and then recorded, which keeps
    // the share in step with the set.
    ASSERT_TRUE(charge_completion_mark(*assembler));
    assembler->completed_choices.insert(1);
    expect_charges_match(1);
    const auto failed = apply(Kind::ArgumentsDelta, "{}", key, 1, 5);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), upstream_error("tool data arrived after completion"));
    expect_empty();
  }
  // Other choices are not affected.
  ASSERT_TRUE(charge_completion_mark(*assembler));
  assembler->completed_choices.insert(1);
  EXPECT_TRUE(apply(Kind::Name, "g", "chat:0:0", 0, 0));
  expect_charges_match(1);
}

TEST_F(Assembler, NewPartCostsKeyOverheadsAndOwnedId) {
  // With the 8 byte key chat:0:0 and no text, a part costs 392 bytes; one byte less room refuses
  // it and leaves no trace.
  for (const std::uint64_t limit : {391u, 392u}) {
    make(limit, 4096);
    const auto r = apply(Kind::ArgumentsDelta, "");
    if (limit == 391) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), kRetained);
      expect_empty();
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(budget->used(), (RetainedSize{392, 1}));
      EXPECT_EQ(assembler->charged_bytes, 392u);
      EXPECT_EQ(tool_part_size(8, part()), 392u);
    }
  }
  make(16777216, 1);  // one item: the part fits, a second one does not
  ASSERT_TRUE(apply(Kind::Name, "f"));
  // The failed second part takes the first with it, though the first had fitted.
  const auto second = apply(Kind::Name, "g", "chat:0:1", 0, 1);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kRetained);
  expect_empty();
}

TEST_F(Assembler, GrowthIsChargedBeforeItIsStored) {
  make(392 + 10);
  ASSERT_TRUE(apply(Kind::Name, "f"));
  ASSERT_TRUE(apply(Kind::ArgumentsDelta, "123456789"));  // 392 + 1 + 9 = 402
  EXPECT_EQ(budget->used(), (RetainedSize{402, 1}));
  // The limit of 402 is exactly used up, so one more byte is refused.
  const auto over = apply(Kind::ArgumentsDelta, "0");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), kRetained);
  expect_empty();
}

TEST_F(Assembler, TextsAndSignatureAreCharged) {
  ASSERT_TRUE(apply(Kind::CorrelationIdDelta, "call_"));
  ASSERT_TRUE(apply(Kind::CorrelationIdDelta, "abc"));
  EXPECT_EQ(part().correlation_id, "call_abc");
  ASSERT_TRUE(apply(Kind::ItemId, "fc_1"));
  ASSERT_TRUE(apply(Kind::SignatureField, "extra_content.google.thought_signature"));
  ASSERT_TRUE(apply(Kind::Signature, "sig-1"));
  ASSERT_TRUE(part().thought_signature);
  EXPECT_EQ(part().thought_signature->data, "sig-1");
  // The fragment brought only the data; the origin is taken from the scope given to the assembler.
  EXPECT_EQ(part().thought_signature->origin.provider, "gemini");
  EXPECT_EQ(part().thought_signature->origin.model, "gemini-2.5-pro");
  EXPECT_EQ(part().thought_signature->origin.account, "sha256:acct");
  // 392 + "call_abc" + "fc_1" + the field + 112 + "sig-1" + provider, model and account.
  const std::uint64_t expected = 392 + 8 + 4 + 38 + 112 + 5 + 6 + 14 + 11;
  EXPECT_EQ(tool_part_size(8, part()), expected);
  expect_charges_match();
  // A new signature replaces the old one's share.
  ASSERT_TRUE(apply(Kind::Signature, "s2"));
  // The total goes from 590 to 587: s2 is three bytes shorter than sig-1, and the 112 and the
  // origin are charged once, not twice.
  EXPECT_EQ(tool_part_size(8, part()), expected - 3);
  expect_charges_match();
}

TEST_F(Assembler, OwnedIdsAndStreamId) {
  const std::regex owned("^call_cv_[0-9a-f]{32}$");
  // The fixed 4 and the 89ab class are the version and variant digits of a random UUID, version 4.
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  EXPECT_TRUE(std::regex_match(assembler->stream_id, uuid)) << assembler->stream_id;
  std::set<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    const std::string key = "chat:0:" + std::to_string(i);
    ASSERT_TRUE(apply(Kind::Name, "f", key, 0, static_cast<std::uint64_t>(i)));
    const std::string& id = part(key).owned_id;
    EXPECT_TRUE(std::regex_match(id, owned)) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 20u);
  // Shares scope and budget with the first, so neither of them determines the stream id. Creating
  // it charges nothing, as the last check shows.
  const auto other = tool_call_assembler_new(assembler->scope, budget);
  ASSERT_TRUE(other);
  EXPECT_NE(other->stream_id, assembler->stream_id);
  expect_charges_match();
}

TEST_F(Assembler, ResetAbortsStartedPartsInKeyOrderAndKeepsTheRest) {
  // Sent out of key order, to show that the aborts follow the keys and not the order of arrival.
  ASSERT_TRUE(apply(Kind::Name, "b", "chat:0:1", 0, 1));
  ASSERT_TRUE(apply(Kind::NameDelta, "never", "chat:0:2", 0, 2));  // not started
  ASSERT_TRUE(apply(Kind::Name, "a", "chat:0:0", 0, 0));
  assembler->event_count = 7;
  const std::string stream_id = assembler->stream_id;
  // Copied, as the reset drops the parts that hold them.
  const std::string first = part("chat:0:0").owned_id;
  const std::string second = part("chat:0:1").owned_id;
  events.clear();

  reset_tool_assembler(*assembler);
  // Two aborts for three parts: the one at chat:0:2 had only a piece of a name, was never
  // announced and so ends unheard.
  EXPECT_EQ(render(events), (std::vector<std::string>{"Aborted", "Aborted"}));
  EXPECT_EQ(events[0].owned_id, first);
  EXPECT_EQ(events[1].owned_id, second);
  expect_empty();
  EXPECT_EQ(assembler->event_count, 7u);
  EXPECT_EQ(assembler->stream_id, stream_id);

  // The observer stays and a key used again is announced afresh.
  events.clear();
  ASSERT_TRUE(apply(Kind::Name, "c", "chat:0:0", 0, 0));
  EXPECT_EQ(render(events), (std::vector<std::string>{"Started c"}));
}

TEST_F(Assembler, CompletionAnnouncesUnstartedPartsFirst) {
  // This part stays unannounced: its name comes last and as a piece, and no other kind follows it.
  ASSERT_TRUE(apply(Kind::ArgumentsDelta, R"({"x":2})", "anthropic:1", 0, 1));
  ASSERT_TRUE(apply(Kind::NameDelta, "lookup", "anthropic:1", 0, 1));
  ASSERT_TRUE(apply(Kind::Name, "f", "anthropic:0", 0, 0));
  ASSERT_TRUE(apply(Kind::ArgumentsDelta, "{}", "anthropic:0", 0, 0));
  events.clear();
  notify_part_completed(*assembler, "anthropic:0", part("anthropic:0"));
  // An observer should not hear of an end without a beginning, so the missing Started and the
  // gathered arguments are sent first.
  notify_part_completed(*assembler, "anthropic:1", part("anthropic:1"));
  EXPECT_EQ(render(events),
            (std::vector<std::string>{"Completed", "Started lookup", R"(Arguments +{"x":2})", "Completed"}));
  EXPECT_EQ(events[1].tool_index, 1u);
  // A completed call leaves this set, so the reset below finds nothing to abort.
  EXPECT_TRUE(assembler->observer->started_keys.empty());
  // Completed calls are not aborted by a later reset.
  events.clear();
  reset_tool_assembler(*assembler);
  EXPECT_TRUE(events.empty());
}

TEST_F(Assembler, BlockFragmentsUseChoiceZero) {
  ASSERT_TRUE(apply_block_fragment(*assembler, "responses:3", 2, Kind::Name, "f"));
  // The position 9 is ignored, as the part keeps that of the fragment that created it.
  ASSERT_TRUE(apply_block_fragment(*assembler, "responses:3", 9, Kind::ItemId, "fc_9"));
  EXPECT_EQ(part("responses:3").choice, 0u);
  EXPECT_EQ(part("responses:3").tool_index, 2u);  // the first fragment's
  EXPECT_EQ(part("responses:3").item_id, "fc_9");
}

TEST_F(Assembler, ChargesFollowEveryKindWithoutAnObserver) {
  // Charges must come out the same when no one is listening.
  make(16777216, 4096, false);
  ASSERT_TRUE(apply(Kind::Name, "long_function_name"));
  // Name replaces where NameDelta appends, so 18 characters become 1 and 17 bytes go back to the
  // budget.
  ASSERT_TRUE(apply(Kind::Name, "f"));  // shorter: the charge falls
  ASSERT_TRUE(apply(Kind::ProvisionalArguments, "{}"));
  ASSERT_TRUE(apply(Kind::ArgumentsDelta, R"({"a":[1,2,3]})"));
  // Shorter than the text before, so the charge falls again; it is also whole JSON, which Complete
  // needs.
  ASSERT_TRUE(apply(Kind::FinalArguments, R"({"a":[]})"));
  ASSERT_TRUE(apply(Kind::CorrelationId, "c"));
  ASSERT_TRUE(apply(Kind::Complete, ""));
  expect_charges_match();
  // Going from a size to the same size leaves bytes and items as they were.
  ASSERT_TRUE(recharge_part(*assembler, tool_part_size(8, part()), tool_part_size(8, part()), 1));
  expect_charges_match();
}

}  // namespace
}  // namespace corvane::streaming::toolcall
