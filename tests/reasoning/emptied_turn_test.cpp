// An assistant turn that held reasoning and nothing else the target may take is left out of the outbound request,
// whatever the dialect; a turn the client sent empty, or one with anything left to say, goes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/write.hpp"
#include "model/content.hpp"
#include "reasoning/list_ops.hpp"
#include "reasoning/outbound.hpp"

namespace corvane::reasoning {
namespace CORVANE_UNITY_ID {

using model::ModelFamily;
using model::WireFormat;
using Json = nlohmann::json;

struct EmptiedDialect {
  WireFormat wire;
  // More than a label for failures: two tests below also write it as the wire in a block's origin,
  // so it must match the spelling the origin check expects for this format.
  const char* name;
};

const std::vector<EmptiedDialect> kEmptiedDialects = {{WireFormat::openai_chat, "openai-chat"},
                                                      {WireFormat::anthropic_messages, "anthropic-messages"},
                                                      {WireFormat::openai_responses, "openai-responses"},
                                                      {WireFormat::google_generate_content, "google-generate-content"}};

// Builds a reasoning block with a full origin. Provider, model and wire are parameters because the
// tests match or mismatch them against the target to decide whether the block may be replayed; the
// signature and the read time are fixed filler.
Json text_block(const std::string& provider, const std::string& model, const std::string& wire,
                const std::string& text) {
  const Json origin = {{"provider", provider}, {"model", model}, {"family", nullptr}, {"wire", wire},
                       {"received_at", "2026-01-01T00:00:00Z"}};
  return {{"kind", "text"},
          {"origin", origin},
          {"text", text},
          {"signature", "s"},
          {"source_field", "reasoning_content"}};
}

// The messages the target gets for [question, `turn`, next question].
Json sent(const Json& turn, const gateway::ReplayScope& target) {
  // The user messages on both sides mark the ends of the list, so a test can tell that the middle
  // turn went and its neighbours did not: three messages mean it was kept, two that it was left
  // out.
  const Json request = {
      {"messages", {{{"role", "user"}, {"content", "q"}}, turn, {{"role", "user"}, {"content", "n"}}}}};
  auto out = prepare_outbound_reasoning(request, target);
  EXPECT_TRUE(out) << out.error().debug();
  // On failure a null value is returned, which has size 0, so the callers' checks on shape or size
  // fail as well.
  return out ? (*out)["messages"] : Json();
}

TEST(EmptiedAssistantTurn, LeftOutOnlyWhenTheFilterTookAllItHeld) {
  // The target model is other while the blocks in the table come from m, so the filter has to
  // remove them on each wire, even where provider and wire agree.
  const gateway::ReplayScope probe{"vllm", "other", WireFormat::openai_chat, std::nullopt, std::nullopt};
  const Json call = {{"id", "c1"}, {"type", "function"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}};
  struct Case {
    const char* name;
    Json turn;
    bool left_out;
  };
  // The reasoning of another model: no target of the table may take it.
  const Json foreign = Json::array({text_block("vllm", "m", "openai-chat", "thought")});
  // The rule compares before and after. A turn is left out when filtering removed reasoning and
  // what remains says nothing, so an empty text beside foreign reasoning goes too. A turn that
  // arrived empty is the client's own and stays, as does one with a text part or tool calls left.
  // Flat members and thinking parts have no origin that could match the target, so they are
  // filtered as well. User turns stay even when they hold nothing but thinking parts.
  const std::vector<Case> cases = {
      {"reasoning beside a null content", {{"role", "assistant"}, {"content", nullptr}, {"reasoning", foreign}}, true},
      {"reasoning beside an empty list",
       {{"role", "assistant"}, {"content", Json::array()}, {"reasoning", foreign}},
       true},
      {"reasoning alone", {{"role", "assistant"}, {"reasoning", foreign}}, true},
      {"flat members without an origin",
       {{"role", "assistant"}, {"content", nullptr}, {"reasoning_content", "r"}},
       true},
      {"thinking parts alone",
       {{"role", "assistant"},
        {"content", {{{"type", "thinking"}, {"thinking", "t"}}, {{"text", "u"}, {"thought", true}}}}},
       true},
      {"sent empty: an empty list", {{"role", "assistant"}, {"content", Json::array()}}, false},
      {"sent empty: null", {{"role", "assistant"}, {"content", nullptr}}, false},
      {"sent empty: no content", {{"role", "assistant"}}, false},
      {"an empty text beside the reasoning", {{"role", "assistant"}, {"content", ""}, {"reasoning", foreign}}, true},
      {"a text part beside a thinking part",
       {{"role", "assistant"},
        {"content", {{{"type", "thinking"}, {"thinking", "t"}}, {{"type", "text"}, {"text", "a"}}}}},
       false},
      {"calls beside the reasoning",
       {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {call}}, {"reasoning", foreign}},
       false},
      {"a user turn of thinking parts",
       {{"role", "user"}, {"content", {{{"type", "thinking"}, {"thinking", "t"}}}}},
       false},
  };
  for (const EmptiedDialect& dialect : kEmptiedDialects) {
    gateway::ReplayScope target = probe;
    // Only the wire changes between rounds; provider and model stay those of the probe.
    target.wire = dialect.wire;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(dialect.name) + ": " + c.name);
      const Json messages = sent(c.turn, target);
      ASSERT_TRUE(messages.is_array());
      ASSERT_EQ(messages.size(), c.left_out ? 2u : 3u) << messages;
      EXPECT_EQ(messages[0]["content"], "q");
      EXPECT_EQ(messages.back()["content"], "n");
      if (!c.left_out) {
        // Just the role is compared, because what is left of the turn after filtering differs from
        // row to row.
        EXPECT_EQ(messages[1]["role"], c.turn["role"]) << messages;
      }
    }
  }
}

TEST(EmptiedAssistantTurn, ReasoningTheTargetTakesKeepsTheTurn) {
  for (const EmptiedDialect& dialect : kEmptiedDialects) {
    SCOPED_TRACE(dialect.name);
    const gateway::ReplayScope target{"vllm", "m", dialect.wire, std::nullopt, std::nullopt};
    // The origin now names the same provider, model and wire as the target, so the block may be
    // replayed and the turn has something to say despite its null content.
    const Json own = Json::array({text_block("vllm", "m", dialect.name, "thought")});
    const Json messages = sent({{"role", "assistant"}, {"content", nullptr}, {"reasoning", own}}, target);
    ASSERT_EQ(messages.size(), 3u) << messages;
    if (dialect.wire == WireFormat::openai_chat) {
      // The chat wire has no place for a list of blocks. The text goes out flat under
      // reasoning_content, the block's source_field, and the reasoning member itself is gone.
      EXPECT_EQ(messages[1], Json::parse(R"({"role":"assistant","content":null,"reasoning_content":"thought"})"));
    } else {
      // On the other wires the block list leaves this step untouched, origin and signature
      // included.
      EXPECT_EQ(messages[1]["reasoning"], own) << messages;
    }
  }
}

// A kept block whose text is empty gives the chat wire no member at all: the turn would go as a null content
// alone, which the wire refuses, so it is left out there and goes elsewhere.
TEST(EmptiedAssistantTurn, AnEmptyKeptThoughtLeavesNothingOnTheChatWire) {
  for (const EmptiedDialect& dialect : kEmptiedDialects) {
    SCOPED_TRACE(dialect.name);
    const gateway::ReplayScope target{"vllm", "m", dialect.wire, std::nullopt, std::nullopt};
    // The same matching origin as in the test above, but with an empty text, so the filter keeps
    // the block and the outcome depends on how the wire writes it.
    const Json own = Json::array({text_block("vllm", "m", dialect.name, "")});
    const Json messages = sent({{"role", "assistant"}, {"content", nullptr}, {"reasoning", own}}, target);
    EXPECT_EQ(messages.size(), dialect.wire == WireFormat::openai_chat ? 2u : 3u) << messages;
  }
}

// Covers the predicate by itself, then the list operation that applies it. Content, calls, refusal
// and reasoning must all be empty for an assistant message to say nothing; parts with empty text
// count as empty, while an image part counts as content.
TEST(AssistantSaysNothing, NoContentCallsRefusalOrReasoning) {
  struct Case {
    const char* message;
    bool nothing;
  };
  // Null, an empty string and an empty list are treated alike. An object as content is an
  // unexpected shape and is kept instead of being taken for empty, and a user message is outside
  // the rule even when its content is empty.
  const std::vector<Case> cases = {
      {R"({"role":"assistant","content":[]})", true},
      {R"({"role":"assistant","content":""})", true},
      {R"({"role":"assistant","content":[{"type":"text","text":""},{"type":"refusal","refusal":""}]})", true},
      {R"({"role":"assistant","content":[],"tool_calls":[]})", true},
      {R"({"role":"assistant","content":null,"tool_calls":null,"refusal":""})", true},
      {R"({"role":"assistant","content":[],"reasoning":[]})", true},
      {R"({"role":"assistant","content":"","reasoning_content":""})", true},
      {R"({"role":"assistant","content":"","reasoning_content":"r"})", false},
      {R"({"role":"assistant","content":null,"refusal":"no"})", false},
      {R"({"role":"assistant","content":[{"type":"image_url","image_url":{"url":"u"}}]})", false},
      {R"({"role":"assistant","content":null,"tool_calls":[{"id":"c"}]})", false},
      {R"({"role":"assistant","content":{}})", false},
      {R"({"role":"user","content":[]})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Json message = Json::parse(c.message);
    EXPECT_EQ(model::assistant_says_nothing(message), c.nothing);
    Json messages = Json::array({message});
    // The list holds this one message, so it must end up empty exactly when the predicate says the
    // message has nothing to say.
    drop_empty_assistant_messages(messages);
    EXPECT_EQ(messages.empty(), c.nothing);
  }
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::reasoning
