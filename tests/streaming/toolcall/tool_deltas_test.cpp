/*
 * Feeds raw stream events to collect_tool_deltas and checks the tool parts that the assembler
 * holds afterwards. The four wire formats share one fixture: make() sets up a budget and an
 * assembler, feed() applies one event and recounts the charges, and run() plays a table case and
 * compares parts, error and event count. Parts are kept under a key made of the wire's name and
 * its indexes, such as "chat:0:2". The recount after each fed event is what finds a charge that
 * was forgotten or returned twice, even when the event itself was refused.
 */
#include "streaming/toolcall/tool_deltas.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "streaming/toolcall/responses_calls.hpp"
#include "streaming/toolcall/tool_errors.hpp"

namespace corvane::streaming::toolcall {
namespace CORVANE_UNITY_ID {

using gateway::GatewayError;
using model::WireFormat;
using nlohmann::json;

// What a test reads back of one part.
struct PartView {
  std::string key;
  std::string name;
  std::string arguments;
  std::optional<std::string> id;
  // Set when the wire says that this part is finished, not when the arguments happen to be valid
  // JSON.
  bool complete = false;
  bool operator==(const PartView&) const = default;
};

void PrintTo(const PartView& p, std::ostream* os) {
  *os << "{" << p.key << " name=" << p.name << " args=" << p.arguments << " id=" << (p.id ? *p.id : "<none>")
      << (p.complete ? " complete" : "") << "}";
}

// One stream played from a new assembler. The parts are compared after a failing event too, so a
// case also fixes what a refusal keeps or drops.
struct Case {
  const char* title;
  WireFormat wire;
  std::vector<std::string> events;
  std::vector<PartView> parts;                // every part held afterwards, in key order
  std::optional<GatewayError> error;          // of the last event; all earlier ones succeed
};

class ToolDeltas : public ::testing::Test {
 protected:
  // Has to run before anything else touches the assembler, which is empty until then. The budget
  // is made first because the assembler shares it. The defaults are 16 MiB and 4096 items; tests
  // of the limits pass smaller ones.
  void make(WireFormat wire, std::uint64_t limit_bytes = 16777216, std::uint64_t limit_items = 4096) {
    budget = std::make_shared<RetentionBudget>(limit_bytes, limit_items);
    // The provider and model stay the same for each wire, so the signature tests can look for
    // these very texts in the origin.
    gateway::ReplayScope scope{"gemini", "gemini-2.5-pro", wire, std::nullopt, std::string("sha256:acct")};
    assembler = tool_call_assembler_new(scope, budget).value();
  }

  // The charges are checked before the result is returned, so they are also checked for an event
  // that failed.
  std::expected<void, GatewayError> feed(const std::string& event) {
    auto result = collect_tool_deltas(*assembler, json::parse(event));
    expect_charges_match();
    return result;
  }

  // Copies the parts out in the map's order, which is the order of the keys as text; expected
  // lists have to follow it.
  std::vector<PartView> parts() const {
    std::vector<PartView> out;
    for (const auto& [key, p] : assembler->parts) {
      out.push_back(PartView{key, p.name, p.arguments, p.correlation_id, p.arguments_complete});
    }
    return out;
  }
  const ToolPart& part(const std::string& key) const { return assembler->parts.at(key); }

  // The budget holds exactly the parts and the Gemini records, and the assembler's share says the same.
  void expect_charges_match() const {
    // Recounts from nothing what the held state should cost, independent of the running totals
    // that the assembler keeps.
    std::uint64_t bytes = 0;
    std::uint64_t items = 0;
    for (const auto& [key, p] : assembler->parts) {
      bytes += tool_part_size(key.size(), p);
      ++items;
    }
    // A counter has a fixed cost of 64 bytes and one item per candidate.
    bytes += 64 * assembler->gemini_part_counters.size();
    items += assembler->gemini_part_counters.size();
    // Each candidate's id table costs 64 bytes, and each entry its id, its key and 64 more. One
    // call with id "x" under "gemini:0:0" adds 64 + (1 + 10 + 64) = 139 bytes and two items.
    for (const auto& [candidate, ids] : assembler->gemini_call_keys) {
      bytes += 64;
      ++items;
      for (const auto& [id, key] : ids) {
        bytes += id.size() + key.size() + 64;
        ++items;
      }
    }
    // There is one such record per candidate, costing its key plus 64 bytes, so "gemini:0:0" makes
    // 74.
    for (const auto& [candidate, last] : assembler->gemini_last_part) {
      bytes += last.part_key.size() + 64;
      ++items;
      // The record holds a key and not the part itself, so a part that is dropped must take its
      // records along.
      EXPECT_TRUE(assembler->parts.contains(last.part_key)) << last.part_key;
    }
    for (const auto& [candidate, ids] : assembler->gemini_call_keys) {
      for (const auto& [id, key] : ids) EXPECT_TRUE(assembler->parts.contains(key)) << key;
    }
    // The assembler's own share and the shared budget are compared separately; if only one of them
    // were updated, a reset would return the wrong amount.
    EXPECT_EQ(assembler->charged_bytes, bytes);
    EXPECT_EQ(assembler->charged_items, items);
    EXPECT_EQ(budget->used(), (RetainedSize{bytes, items}));
  }

  void run(const Case& c) {
    SCOPED_TRACE(c.title);
    // A new budget and assembler for each case, so nothing carries over from one row to the next.
    make(c.wire);
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      const auto result = feed(c.events[i]);
      // Only the last event may fail, and only if the case names an error; each earlier one has to
      // succeed. A failed ASSERT leaves just this function, so the other cases of the table still
      // run.
      if (i + 1 < c.events.size() || !c.error) {
        ASSERT_TRUE(result) << "event " << i << ": " << result.error().display();
      } else {
        ASSERT_FALSE(result) << "event " << i;
        EXPECT_EQ(result.error(), *c.error) << result.error().display();
      }
    }
    EXPECT_EQ(parts(), c.parts);
    // Each event counts, including those without tool data and the one that was refused.
    EXPECT_EQ(assembler->event_count, c.events.size());
  }

  // Shared with the assembler, so a test can read the total from outside.
  std::shared_ptr<RetentionBudget> budget;
  std::optional<ToolCallAssembler> assembler;
};

// Wraps the text of a tool_calls list into a chunk with one choice. The choice index is written
// out, so it does not depend on the position.
std::string chat(const std::string& tool_calls, std::uint64_t choice = 0) {
  return R"({"choices":[{"index":)" + std::to_string(choice) + R"(,"delta":{"tool_calls":)" + tool_calls + "}}]}";
}

// A JSON array text of `elements` zeros: elements + 1 nodes.
std::string zeros(std::size_t elements) {
  std::string text = "[";
  for (std::size_t i = 0; i < elements; ++i) text += i == 0 ? "0" : ",0";
  return text + "]";
}

// A call with an id, a name and arguments but no index. Dumping the arguments as a JSON string
// adds the quotes and escapes, so any text can be passed, valid JSON or not.
std::string whole_call(const std::string& arguments) {
  return chat(R"([{"id":"call_1","function":{"name":"f","arguments":)" + json(arguments).dump() + "}}]");
}

TEST_F(ToolDeltas, ChatDeltas) {
  // The largest 64-bit index. "Largest plus one" would wrap to 0 here and mix a new call into the
  // first part, so the case that uses it expects an error.
  const std::string max = "18446744073709551615";
  // A fragment finds its part by its index if it has one, else by a known id. A new id opens the
  // next index of its choice: with 0 and 2 held it takes 3, while another choice starts at 0.
  // Without either, it belongs to the choice's only part, or is refused if there are none or
  // several. Fragments are applied one at a time, so those before a bad one stay.
  const std::vector<Case> cases = {
      {"index 0 opens the part, later pieces join",
       WireFormat::openai_chat,
       {chat(R"([{"index":0,"id":"call_a","function":{"name":"f","arguments":""}}])"),
        chat(R"([{"index":0,"function":{"arguments":"{\"a\":"}}])"), chat(R"([{"index":0,"function":{"arguments":"1}"}}])")},
       {{"chat:0:0", "f", R"({"a":1})", "call_a", false}},
       std::nullopt},
      {"new id without index takes the largest index plus one",
       WireFormat::openai_chat,
       {chat(R"([{"index":0,"id":"a","function":{"name":"f"}},{"index":2,"id":"b","function":{"name":"g"}}])"),
        chat(R"([{"id":"c","function":{"name":"h"}}])"), chat(R"([{"id":"d","function":{"name":"i"}}])", 1)},
       {{"chat:0:0", "f", "", "a", false},
        {"chat:0:2", "g", "", "b", false},
        {"chat:0:3", "h", "", "c", false},
        {"chat:1:0", "i", "", "d", false}},
       std::nullopt},
      {"a known id without index goes back to its part",
       WireFormat::openai_chat,
       {chat(R"([{"index":0,"id":"a","function":{"name":"f"}},{"index":1,"id":"b","function":{"name":"g"}}])"),
        chat(R"([{"id":"a","function":{"arguments":"{}"}}])")},
       {{"chat:0:0", "f", "{}", "a", false}, {"chat:0:1", "g", "", "b", false}},
       std::nullopt},
      {"no index and no id go to the only part of the choice",
       WireFormat::openai_chat,
       {chat(R"([{"index":4,"id":"a","function":{"name":"f"}}])"), chat(R"([{"function":{"arguments":"[1]"}}])")},
       {{"chat:0:4", "f", "[1]", "a", false}},
       std::nullopt},
      {"no index and no id with two parts",
       WireFormat::openai_chat,
       {chat(R"([{"index":0,"id":"a"},{"index":1,"id":"b"}])"), chat(R"([{"function":{"arguments":"x"}}])")},
       {{"chat:0:0", "", "", "a", false}, {"chat:0:1", "", "", "b", false}},
       upstream_tool_call_error("tool fragment has no unambiguous part index")},
      {"no index and no id with none held",
       WireFormat::openai_chat,
       {chat(R"([{"function":{"arguments":"x"}}])")},
       {},
       upstream_tool_call_error("tool fragment has no unambiguous part index")},
      {"parts of another choice do not count as the only one",
       WireFormat::openai_chat,
       {chat(R"([{"index":0,"id":"a"}])", 1), chat(R"([{"function":{"arguments":"x"}}])", 0)},
       {{"chat:1:0", "", "", "a", false}},
       upstream_tool_call_error("tool fragment has no unambiguous part index")},
      {"a new id after the largest possible index does not wrap onto index 0",
       WireFormat::openai_chat,
       {chat(R"([{"index":0,"id":"a"},{"index":)" + max + R"(,"id":"b"}])"), chat(R"([{"id":"c"}])")},
       {{"chat:0:0", "", "", "a", false}, {"chat:0:" + max, "", "", "b", false}},
       upstream_tool_call_error("tool fragment has no unambiguous part index")},
      {"an explicit index repeating its id appends it",
       WireFormat::openai_chat,
       {chat(R"([{"index":0,"id":"call_"}])"), chat(R"([{"index":0,"id":"call_"}])")},
       {{"chat:0:0", "", "", "call_call_", false}},
       std::nullopt},
      {"index that is no non-negative integer counts as absent; choice index from position",
       WireFormat::openai_chat,
       {R"({"choices":[{"delta":{}},{"index":-1,"delta":{"tool_calls":[{"index":1.5,"id":"a"}]}}]})"},
       {{"chat:1:0", "", "", "a", false}},
       std::nullopt},
      {"events without tool calls change nothing",
       WireFormat::openai_chat,
       {R"({"choices":[{"index":0,"delta":{"content":"hi"}}]})", R"({"choices":"x"})", R"([1,2])",
        R"({"choices":[{"index":0,"delta":{"tool_calls":{"index":0}}}]})"},
       {},
       std::nullopt},
      {"a failure keeps what came before it in the event and reads nothing after it",
       WireFormat::openai_chat,
       {chat(R"([{"id":"a","function":{"name":"f","arguments":"{"}},{"id":"b","function":{"name":"g"}},)"
             R"({"function":{"arguments":"x"}},{"id":"c","function":{"name":"h"}}])")},
       {{"chat:0:0", "f", "{", "a", false}, {"chat:0:1", "g", "", "b", false}},
       upstream_tool_call_error("tool fragment has no unambiguous part index")},
  };
  for (const auto& c : cases) run(c);
}

TEST_F(ToolDeltas, ChatWholeCalls) {
  // Without an index, a call whose arguments are complete JSON is taken as whole, and a repeat
  // sets the same values again. With the cut-off text {"a": it counts as a piece, so the name
  // becomes "ff" and the arguments double, though the id that found the part does not. The array
  // itself is a node too: 16383 zeros make 16384 nodes, and one more zero is refused before any
  // part is opened.
  const std::vector<Case> cases = {
      {"the same whole call twice is set, not doubled",
       WireFormat::openai_chat,
       {whole_call(R"({"a":1})"), whole_call(R"({"a":1})")},
       {{"chat:0:0", "f", R"({"a":1})", "call_1", false}},
       std::nullopt},
      {"arguments that are not JSON make it a piece, appended again",
       WireFormat::openai_chat,
       {whole_call(R"({"a":)"), whole_call(R"({"a":)")},
       {{"chat:0:0", "ff", R"({"a":{"a":)", "call_1", false}},
       std::nullopt},
      {"16384 nodes are still one whole call",
       WireFormat::openai_chat,
       {whole_call(zeros(16383)), whole_call(zeros(16383))},
       {{"chat:0:0", "f", zeros(16383), "call_1", false}},
       std::nullopt},
      {"16385 nodes exceed the stream budget",
       WireFormat::openai_chat,
       {whole_call(zeros(16384))},
       {},
       GatewayError::stream("upstream JSON exceeds complexity limit")},
      {"too deep for the reader is the complexity error too",
       WireFormat::openai_chat,
       {whole_call(std::string(200, '[') + std::string(200, ']'))},
       {},
       GatewayError::stream("upstream JSON exceeds complexity limit")},
      {"with an explicit index complete arguments are a piece",
       WireFormat::openai_chat,
       {chat(R"([{"index":0,"id":"a","function":{"name":"f","arguments":"{}"}}])"),
        chat(R"([{"index":0,"function":{"name":"g","arguments":"{}"}}])")},
       {{"chat:0:0", "fg", "{}{}", "a", false}},
       std::nullopt},
  };
  for (const auto& c : cases) run(c);
}

// A signature can stand directly on the call or nested under extra_content. The nested place is
// remembered in signature_field, so it is known later where the signature was read.
TEST_F(ToolDeltas, ChatSignatures) {
  make(WireFormat::openai_chat);
  ASSERT_TRUE(feed(chat(
      R"([{"index":0,"id":"a","function":{"name":"f"},"extra_content":{"google":{"thought_signature":"sig1"}}}])")));
  const ToolPart& p = part("chat:0:0");
  EXPECT_EQ(p.signature_field, "extra_content.google.thought_signature");
  ASSERT_TRUE(p.thought_signature);
  EXPECT_EQ(p.thought_signature->data, "sig1");
  // The origin comes from the assembler's scope and not from the event, which names no provider.
  EXPECT_EQ(p.thought_signature->origin.provider, "gemini");
  EXPECT_EQ(p.thought_signature->origin.model, "gemini-2.5-pro");

  // The plain member wins over the nested one; a nested value that is no text still names the field.
  ASSERT_TRUE(feed(chat(
      R"([{"index":1,"id":"b","thought_signature":"plain","extra_content":{"google":{"thought_signature":"nested"}}},)"
      R"({"index":2,"id":"c","extra_content":{"google":{"thought_signature":7}}},)"
      R"({"index":3,"id":"d","thought_signature":"only"}])")));
  EXPECT_EQ(part("chat:0:1").thought_signature->data, "plain");
  // The nested value is the number 7, so there is a field name but no signature; code that reads
  // one must not take the other for granted.
  EXPECT_EQ(part("chat:0:2").signature_field, "extra_content.google.thought_signature");
  EXPECT_FALSE(part("chat:0:2").thought_signature);
  EXPECT_EQ(part("chat:0:3").thought_signature->data, "only");
  // A signature in the plain member needs no field name.
  EXPECT_FALSE(part("chat:0:3").signature_field);
}

std::string block_start(int index, const std::string& block) {
  return R"({"type":"content_block_start","index":)" + std::to_string(index) + R"(,"content_block":)" + block + "}";
}
// The partial is put in as raw JSON, so a text must bring its own quotes. That is how one case can
// send the number 5 instead.
std::string input_delta(int index, const std::string& partial) {
  return R"({"type":"content_block_delta","index":)" + std::to_string(index) +
         R"(,"delta":{"type":"input_json_delta","partial_json":)" + partial + "}}";
}
std::string block_stop(int index) {
  return R"({"type":"content_block_stop","index":)" + std::to_string(index) + "}";
}

TEST_F(ToolDeltas, AnthropicBlocks) {
  // The empty input object is what a block start carries before the pieces arrive. It has to give
  // way to the first piece: kept, it would turn {"a":1} into {}{"a":1}.
  const std::string tool = R"({"type":"tool_use","id":"toolu_1","name":"f","input":{}})";
  // The two failures leave different states. A piece after the stop drops all parts, while a piece
  // that is not text leaves the part as it was, with its placeholder {}. An input of null is kept
  // as null, and only an absent one reads as {}.
  const std::vector<Case> cases = {
      {"pieces replace the input placeholder; stop completes",
       WireFormat::anthropic_messages,
       {block_start(1, tool), input_delta(1, R"("{\"a\":")"), input_delta(1, R"("1}")"), block_stop(1)},
       {{"anthropic:1", "f", R"({"a":1})", "toolu_1", true}},
       std::nullopt},
      {"a stop without pieces completes the placeholder",
       WireFormat::anthropic_messages,
       {block_start(0, R"({"type":"tool_use","id":"t","name":"f","input":{"b":[1]}})"), block_stop(0)},
       {{"anthropic:0", "f", R"({"b":[1]})", "t", true}},
       std::nullopt},
      {"a piece after the stop fails and drops everything",
       WireFormat::anthropic_messages,
       {block_start(1, tool), input_delta(1, R"("{}")"), block_stop(1), input_delta(1, R"("x")")},
       {},
       upstream_tool_call_error("argument delta followed a completed tool part")},
      {"a stop for a text block does nothing",
       WireFormat::anthropic_messages,
       {block_start(0, R"({"type":"text","text":""})"), block_stop(0)},
       {},
       std::nullopt},
      {"a piece that is no text",
       WireFormat::anthropic_messages,
       {block_start(0, tool), input_delta(0, "5")},
       {{"anthropic:0", "f", "{}", "toolu_1", false}},
       upstream_tool_call_error("argument fragment is not text")},
      {"absent input reads {}, null input reads null",
       WireFormat::anthropic_messages,
       {block_start(0, R"({"type":"tool_use","id":"a","name":"f"})"),
        block_start(1, R"({"type":"tool_use","id":"b","name":"g","input":null})")},
       {{"anthropic:0", "f", "{}", "a", false}, {"anthropic:1", "g", "null", "b", false}},
       std::nullopt},
      {"other deltas and events are not tool data",
       WireFormat::anthropic_messages,
       {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hi"}})",
        R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})", R"({"index":0})"},
       {},
       std::nullopt},
  };
  for (const auto& c : cases) run(c);
}

TEST_F(ToolDeltas, AnthropicPlaceholderIsProvisional) {
  make(WireFormat::anthropic_messages);
  ASSERT_TRUE(feed(block_start(0, R"({"type":"tool_use","id":"a","name":"f","input":{}})")));
  // The flag marks the arguments as a placeholder that the first piece may replace; without it,
  // later pieces are joined on.
  EXPECT_TRUE(part("anthropic:0").arguments_provisional);
  EXPECT_EQ(part("anthropic:0").choice, 0u);
  EXPECT_EQ(part("anthropic:0").tool_index, 0u);
}

std::string item_event(const std::string& type, int output_index, const std::string& item) {
  return R"({"type":")" + type + R"(","output_index":)" + std::to_string(output_index) + R"(,"item":)" + item + "}";
}

TEST_F(ToolDeltas, ResponsesEvents) {
  // The free text ls is expected back as the arguments {"input":"ls"}, the same wrapping that
  // responses_call_to_canonical applies.
  const std::string custom = R"({"type":"custom_tool_call","id":"ctc_1","call_id":"call_c","name":"run","input":"ls"})";
  const std::string function_added = R"({"type":"function_call","id":"fc_1","call_id":"call_f","name":"f","arguments":""})";
  // Only a finished item or the final answer completes a part: the event for finished arguments
  // replaces the text but leaves the part open. In a final answer the position gives the key, so
  // after a message at 0 the first call is "responses:1". A delta that is null is an error, yet a
  // finished-arguments event without text is ignored and opens no part.
  const std::vector<Case> cases = {
      {"a custom call is taken whole from its done item only",
       WireFormat::openai_responses,
       {item_event("response.output_item.added", 2, custom)},
       {},
       std::nullopt},
      {"custom call done",
       WireFormat::openai_responses,
       {item_event("response.output_item.added", 2, custom), item_event("response.output_item.done", 2, custom)},
       {{"responses:2", "run", R"({"input":"ls"})", "call_c", true}},
       std::nullopt},
      {"argument pieces replace the empty placeholder",
       WireFormat::openai_responses,
       {item_event("response.output_item.added", 0, function_added),
        R"({"type":"response.function_call_arguments.delta","output_index":0,"delta":"{\"a\""})",
        R"({"type":"response.function_call_arguments.delta","output_index":0,"delta":":1}"})"},
       {{"responses:0", "f", R"({"a":1})", "call_f", false}},
       std::nullopt},
      {"arguments done with other arguments replaces the streamed ones",
       WireFormat::openai_responses,
       {item_event("response.output_item.added", 0, function_added),
        R"({"type":"response.function_call_arguments.delta","output_index":0,"delta":"{\"a\":1}"})",
        R"({"type":"response.function_call_arguments.done","output_index":0,"arguments":"{\"b\":2}"})"},
       {{"responses:0", "f", R"({"b":2})", "call_f", false}},
       std::nullopt},
      {"completed output items take their keys by position",
       WireFormat::openai_responses,
       {R"({"type":"response.completed","response":{"output":[{"type":"message","content":[]},)"
        R"({"type":"function_call","call_id":"c1","name":"f","arguments":"{}"},)" +
            custom + "]}}"},
       {{"responses:1", "f", "{}", "c1", true}, {"responses:2", "run", R"({"input":"ls"})", "call_c", true}},
       std::nullopt},
      {"an incomplete answer's items too",
       WireFormat::openai_responses,
       {R"({"type":"response.incomplete","response":{"output":[{"type":"function_call","call_id":"c1","name":"f"}]}})"},
       {{"responses:0", "f", "{}", "c1", true}},
       std::nullopt},
      {"an argument piece that is no text",
       WireFormat::openai_responses,
       {item_event("response.output_item.added", 0, function_added),
        R"({"type":"response.function_call_arguments.delta","output_index":0,"delta":null})"},
       {{"responses:0", "f", "", "call_f", false}},
       upstream_tool_call_error("argument fragment is not text")},
      {"arguments done without text does nothing",
       WireFormat::openai_responses,
       {R"({"type":"response.function_call_arguments.done","output_index":0})"},
       {},
       std::nullopt},
  };
  for (const auto& c : cases) run(c);
}

TEST_F(ToolDeltas, ResponsesItemFields) {
  make(WireFormat::openai_responses);
  ASSERT_TRUE(feed(item_event("response.output_item.added", 3,
                              R"({"type":"function_call","id":"fc_9","call_id":"call_9","name":"f","arguments":""})")));
  const ToolPart& p = part("responses:3");
  // The item's own id is kept apart from the call_id, which becomes the correlation id.
  EXPECT_EQ(p.item_id, "fc_9");
  EXPECT_EQ(p.tool_index, 3u);
  EXPECT_EQ(p.choice, 0u);
  EXPECT_TRUE(p.arguments_provisional);
  // A namespaced call carries the flat name the tools were declared under.
  ASSERT_TRUE(feed(item_event("response.output_item.done", 4,
                              R"({"type":"function_call","call_id":"c","name":"f","namespace":"ns","arguments":"{}"})")));
  // The name is computed and not written out, because this test only cares that both sides use the
  // same function.
  EXPECT_EQ(part("responses:4").name, namespaced_tool_name("f", std::string("ns")));
}

TEST_F(ToolDeltas, ResponsesRefusedCallKeepsItsErrorAndEarlierItems) {
  // An empty name is what the converter refuses. Its error is taken from a direct call below, so
  // this test stays valid if the wording changes.
  const json refused = json::parse(R"({"type":"function_call","call_id":"c2","name":""})");
  const auto expected = responses_call_to_canonical(refused);
  ASSERT_FALSE(expected);
  make(WireFormat::openai_responses);
  json event = json::parse(R"({"type":"response.completed","response":{"output":[
      {"type":"function_call","call_id":"c1","name":"f","arguments":"{}"}, null,
      {"type":"function_call","call_id":"c3","name":"h","arguments":"{}"}]}})");
  // Puts the refused call between two good ones, in place of the null, to show what happens to the
  // items before and after it.
  event["response"]["output"][1] = refused;
  const auto result = feed(event.dump());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), expected.error());
  // The refused item's id was applied before the refusal; the item after it was never read.
  EXPECT_EQ(parts(), (std::vector<PartView>{{"responses:0", "f", "{}", "c1", true}, {"responses:1", "", "", "c2", false}}));
}

// Takes the whole candidate list with its brackets, so a test can leave out the index or repeat a
// candidate.
std::string gemini(const std::string& candidates) { return R"({"candidates":)" + candidates + "}"; }
std::string candidate(int index, const std::string& parts) {
  return R"({"index":)" + std::to_string(index) + R"(,"content":{"role":"model","parts":)" + parts + "}}";
}

TEST_F(ToolDeltas, GeminiCalls) {
  // The number in the key counts a candidate's function calls and not its parts, so "h" after a
  // text part is still "gemini:0:1". A call with a known id returns to its part. A call without a
  // name continues the candidate's last one if that came from an earlier event or an earlier
  // position; at the same position of the same event it opens a new part. Arguments are replaced
  // as a whole, never joined, and their members are sorted by byte, so "B" comes before "a".
  const std::vector<Case> cases = {
      {"each candidate numbers its own parts",
       WireFormat::google_generate_content,
       {gemini("[" + candidate(0, R"([{"functionCall":{"name":"f","args":{"a":1}}}])") + "," +
               candidate(1, R"([{"functionCall":{"name":"g","args":{}}}])") + "]"),
        gemini("[" + candidate(0, R"([{"text":"x"},{"functionCall":{"name":"h","args":{}}}])") + "]")},
       {{"gemini:0:0", "f", R"({"a":1})", std::nullopt, false},
        {"gemini:0:1", "h", "{}", std::nullopt, false},
        {"gemini:1:0", "g", "{}", std::nullopt, false}},
       std::nullopt},
      {"a nameless call with args replaces the last call's arguments",
       WireFormat::google_generate_content,
       {gemini("[" + candidate(0, R"([{"functionCall":{"name":"f","args":{"a":1}}}])") + "]"),
        gemini("[" + candidate(0, R"([{"functionCall":{"args":{"a":2}}}])") + "]")},
       {{"gemini:0:0", "f", R"({"a":2})", std::nullopt, false}},
       std::nullopt},
      {"within one event too; a named call after it opens a new part",
       WireFormat::google_generate_content,
       {gemini("[" +
               candidate(0, R"([{"functionCall":{"name":"f","args":{"a":1}}},{"functionCall":{"args":{"a":3}}},)"
                            R"({"functionCall":{"name":"g","args":{"z":[true,null]}}}])") +
               "]")},
       {{"gemini:0:0", "f", R"({"a":3})", std::nullopt, false},
        {"gemini:0:1", "g", R"({"z":[true,null]})", std::nullopt, false}},
       std::nullopt},
      {"a name without args gets {}",
       WireFormat::google_generate_content,
       {gemini("[" + candidate(0, R"([{"functionCall":{"name":"f"}},{"functionCall":{"name":"g","args":null}}])") +
               "]")},
       {{"gemini:0:0", "f", "{}", std::nullopt, false}, {"gemini:0:1", "g", "{}", std::nullopt, false}},
       std::nullopt},
      {"an id names its part across events; args members written in byte order",
       WireFormat::google_generate_content,
       {gemini("[" + candidate(0, R"([{"functionCall":{"id":"x","name":"f","args":{}}}])") + "]"),
        gemini("[" + candidate(0, R"([{"functionCall":{"id":"y","name":"g","args":{}}}])") + "]"),
        gemini("[" + candidate(0, R"([{"functionCall":{"id":"x","name":"f","args":{"b":1,"B":2,"a":3}}}])") + "]")},
       {{"gemini:0:0", "f", R"({"B":2,"a":3,"b":1})", "x", false}, {"gemini:0:1", "g", "{}", "y", false}},
       std::nullopt},
      {"the same position of a repeated candidate in one event does not continue itself",
       WireFormat::google_generate_content,
       {gemini("[" + candidate(0, R"([{"functionCall":{"args":{"a":1}}}])") + "," +
               candidate(0, R"([{"functionCall":{"args":{"a":2}}}])") + "]")},
       {{"gemini:0:0", "", R"({"a":1})", std::nullopt, false}, {"gemini:0:1", "", R"({"a":2})", std::nullopt, false}},
       std::nullopt},
      {"a nameless call without args continues and changes nothing",
       WireFormat::google_generate_content,
       {gemini("[" + candidate(0, R"([{"functionCall":{"name":"f","args":{"a":1}}}])") + "]"),
        gemini("[" + candidate(0, R"([{"functionCall":{}}])") + "]")},
       {{"gemini:0:0", "f", R"({"a":1})", std::nullopt, false}},
       std::nullopt},
      {"candidate index from position when absent",
       WireFormat::google_generate_content,
       {gemini(R"([{"content":{"parts":[]}},{"content":{"parts":[{"functionCall":{"name":"f"}}]}}])")},
       {{"gemini:1:0", "f", "{}", std::nullopt, false}},
       std::nullopt},
  };
  for (const auto& c : cases) run(c);
}

TEST_F(ToolDeltas, GeminiRecordsAndSignature) {
  make(WireFormat::google_generate_content);
  ASSERT_TRUE(feed(gemini(
      "[" + candidate(0, R"([{"functionCall":{"id":"x","name":"f","args":{}},"thoughtSignature":"sig"}])") + "]")));
  const ToolPart& p = part("gemini:0:0");
  ASSERT_TRUE(p.thought_signature);
  EXPECT_EQ(p.thought_signature->data, "sig");
  EXPECT_EQ(p.thought_signature->origin.account, std::optional<std::string>("sha256:acct"));
  // The signature stood beside the functionCall, its usual place on this wire, so no field name is
  // recorded.
  EXPECT_FALSE(p.signature_field);
  // The counter holds the number that the next call of this candidate will get.
  EXPECT_EQ(assembler->gemini_part_counters.at(0), 1u);
  EXPECT_EQ(assembler->gemini_call_keys.at(0).at("x"), "gemini:0:0");
  EXPECT_EQ(assembler->gemini_last_part.at(0).part_key, "gemini:0:0");
  // Events are counted from 1 and positions from 0. Together they tell whether a nameless call
  // comes after this part or is the same spot seen again.
  EXPECT_EQ(assembler->gemini_last_part.at(0).event_number, 1u);
  EXPECT_EQ(assembler->gemini_last_part.at(0).position, 0u);

  // The last-part record is replaced, not added to (the charge check inside feed sees one record per candidate).
  ASSERT_TRUE(feed(gemini("[" + candidate(0, R"([{"text":"t"},{"functionCall":{"name":"g"}}])") + "]")));
  EXPECT_EQ(assembler->gemini_last_part.size(), 1u);
  EXPECT_EQ(assembler->gemini_last_part.at(0).part_key, "gemini:0:1");
  // The position counts each part, the text included, while the 1 in the key stands for the second
  // call. The two numbers agree here only by chance.
  EXPECT_EQ(assembler->gemini_last_part.at(0).position, 1u);
}

TEST_F(ToolDeltas, GeminiRecordOverTheBudgetFails) {
  // Room for the part but not for the records that point at it.
  make(WireFormat::google_generate_content, 16777216, 3);
  // Called directly, since feed() expects charges and records to match one for one. This event
  // would need five items: the part, the counter, the id table, its entry and the last-part
  // record. The limit is three.
  const auto result = collect_tool_deltas(
      *assembler, json::parse(gemini("[" + candidate(0, R"([{"functionCall":{"id":"x","name":"f"}}])") + "]")));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), GatewayError::stream("upstream stream retained state exceeds limit"));
  // What was charged before the refusal is the assembler's, so the caller's reset returns all of it.
  EXPECT_EQ(budget->used(), (RetainedSize{assembler->charged_bytes, assembler->charged_items}));
  // A refused event does not clean up after itself; the reset hands back the assembler's share and
  // brings the budget to zero.
  reset_tool_assembler(*assembler);
  EXPECT_EQ(budget->used(), (RetainedSize{0, 0}));
}

TEST_F(ToolDeltas, CompletedChoiceRefusesLaterData) {
  make(WireFormat::openai_chat);
  // Marks choice 0 as finished by hand, so the refusal depends on this set alone and not on a
  // stream that led up to it.
  assembler->completed_choices.insert(0);
  const auto result = collect_tool_deltas(*assembler, json::parse(chat(R"([{"index":0,"id":"a"}])")));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), upstream_tool_call_error("tool data arrived after completion"));
}

}  // namespace
}  // namespace corvane::streaming::toolcall
