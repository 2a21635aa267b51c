/*
 * Checks how tool-call deltas from a model stream are held per choice, checked, and released as
 * complete calls on the event that finishes the choice, for the OpenAI chat, Anthropic and Gemini
 * wire formats. A fixture test builds an assembler with make(), feeds it upstream events in stream
 * order, with or without the provider's chunk text, and then inspects the returned chunk, the
 * error or the state left behind. Order matters, because held parts and completed choices carry
 * over from event to event. The retention budget is compared with that state, so a part dropped
 * without giving back its charge shows up. One test leaves the fixture aside and runs the text and
 * value entry points side by side.
 */
#include "streaming/toolcall/call_emission.hpp"
#include "streaming/toolcall/tool_errors.hpp"

#include <gtest/gtest.h>

#include "json/write.hpp"

#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace corvane::streaming::toolcall {
namespace CORVANE_UNITY_ID {

using gateway::GatewayError;
using model::WireFormat;
using nlohmann::json;

// Holds one assembler and the budget it charges. Tests reach straight into the assembler's maps,
// so renaming a part key or changing when parts are erased breaks them even if the emitted text
// stays the same.
class CallEmission : public ::testing::Test {
 protected:
  // Starts from a new budget and a new assembler, so tests that loop over rows call it once per
  // row and see usage from zero. It does not clear `completed`, which keeps growing across calls
  // within one test.
  void make(WireFormat wire, bool observe = false) {
    budget = std::make_shared<RetentionBudget>(67108864, 65536);
    gateway::ReplayScope scope{"vllm", "m1", wire, std::nullopt, std::nullopt};
    assembler = tool_call_assembler_new(scope, budget).value();
    if (observe) {
      // The callback captures the fixture and writes to `completed`, which works because the
      // assembler is itself a member of the fixture. Other event kinds are ignored.
      set_tool_call_observer(*assembler, [this](const ToolCallEvent& e) {
        if (e.kind == ToolCallEvent::Kind::Completed) completed.push_back(e.tool_index);
      });
    }
  }

  // The event is both the upstream payload and, when `chunk` is set, the chunk text the provider made of it.
  std::expected<std::optional<std::string>, GatewayError> feed(const std::string& event,
                                                               std::optional<std::string> chunk = std::nullopt) {
    // The event text must be valid JSON, since a parse failure here throws instead of returning an
    // error. Bad JSON can therefore be tested through `chunk` alone, which is passed on as text.
    return assemble_tool_deltas(*assembler, json::parse(event), chunk);
  }
  // Returns nullopt both for "nothing to send" and for an error, but an error has already failed
  // the test by then. The message after EXPECT_TRUE is evaluated on failure alone, so error() is
  // not called on a successful result.
  std::optional<std::string> emit(const std::string& event, std::optional<std::string> chunk = std::nullopt) {
    auto result = feed(event, std::move(chunk));
    EXPECT_TRUE(result) << result.error().display();
    return result ? *result : std::nullopt;
  }
  // Feeds an event that carries tool data only; it must emit nothing.
  void hold(const std::string& event) {
    // The event is passed as its own chunk text on purpose: the assembler then has something it
    // could send, and returning nothing shows that it suppressed a chunk left with no content.
    const auto emitted = emit(event, event);
    EXPECT_FALSE(emitted) << *emitted;
  }

  // Recomputes the charge from scratch and compares it with the assembler's own counters and with
  // the budget. A completed choice costs 64 bytes and one item; a held part costs tool_part_size()
  // of its key length and content, and one item. With one completed choice and no parts the result
  // is 64 bytes and 1 item. The budget comparison relies on this assembler being the sole user of
  // the budget.
  void expect_charges_match() const {
    std::uint64_t bytes = 64 * assembler->completed_choices.size();
    std::uint64_t items = assembler->completed_choices.size();
    for (const auto& [key, p] : assembler->parts) {
      bytes += tool_part_size(key.size(), p);
      ++items;
    }
    EXPECT_EQ(assembler->charged_bytes, bytes);
    EXPECT_EQ(assembler->charged_items, items);
    EXPECT_EQ(budget->used(), (RetainedSize{bytes, items}));
  }
  // The state expected after a failure: completion marks go along with the parts, so even the 64
  // bytes of a finished choice are returned.
  void expect_empty() const {
    EXPECT_TRUE(assembler->parts.empty());
    EXPECT_TRUE(assembler->completed_choices.empty());
    EXPECT_EQ(budget->used(), (RetainedSize{0, 0}));
  }

  std::shared_ptr<RetentionBudget> budget;
  // Empty until make() runs, because the wire format is chosen per test. Dereferencing it earlier
  // is undefined behaviour.
  std::optional<ToolCallAssembler> assembler;
  // Tool indexes in the order their completions were reported, so a test can check order as well
  // as presence. Filled when make() is called with `observe` set.
  std::vector<std::uint64_t> completed;
};

// `tool_calls` is pasted in as raw JSON, so callers supply the brackets of the array themselves.
// The null finish_reason keeps the choice open.
std::string chat_calls(const std::string& tool_calls, std::uint64_t choice = 0) {
  return R"({"choices":[{"delta":{"tool_calls":)" + tool_calls + R"(},"finish_reason":null,"index":)" +
         std::to_string(choice) + "}]}";
}
// Keys are written in alphabetical order, the order in which nlohmann::json dumps objects, so
// tests can compare an emitted chunk with this text as a whole string.
std::string chat_finish(const std::string& reason, std::uint64_t choice = 0) {
  return R"({"choices":[{"delta":{},"finish_reason":")" + reason + R"(","index":)" + std::to_string(choice) +
         R"(}],"model":"m1","object":"chat.completion.chunk"})";
}
// `args` is encoded as a JSON string, as the chat format carries arguments: {"a":1} becomes
// "{\"a\":1}". The id and name are pasted in unescaped, so they must not contain quotes or
// backslashes.
std::string chat_call(std::uint64_t index, const std::string& id, const std::string& name, const std::string& args) {
  return R"({"index":)" + std::to_string(index) + R"(,"id":")" + id + R"(","function":{"name":")" + name +
         R"(","arguments":)" + json(args).dump() + "}}";
}

// The call with index 1 arrives before the one with index 0, yet the emitted list starts with
// index 0. The whole chunk is compared as text, which pins key order, the generated ids and the
// wire_ids record together.
TEST_F(CallEmission, ChatPiecesAreHeldUntilTheChoiceFinishes) {
  make(WireFormat::openai_chat);
  hold(chat_calls("[" + chat_call(1, "call_b", "g", "{}") + "]"));
  hold(chat_calls("[" + chat_call(0, "call_a", "f", R"({"a":1})") + "]"));
  ASSERT_EQ(assembler->parts.size(), 2u);
  // The owned ids are copied now because the finishing event erases the parts they live in.
  const std::string owned_a = assembler->parts.at("chat:0:0").owned_id;
  const std::string owned_b = assembler->parts.at("chat:0:1").owned_id;
  const std::string& stream = assembler->stream_id;

  const auto chunk = emit(chat_finish("stop"), chat_finish("stop"));
  ASSERT_TRUE(chunk);
  const std::string call_a =
      R"({"function":{"arguments":"{\"a\":1}","name":"f"},"id":")" + owned_a +
      R"(","index":0,"type":"function","wire_ids":[{"id":"call_a","part_id":"chat:0:0","provider":"vllm","scope":")" +
      stream + R"(/choice:0","wire":"openai-chat"}]})";
  const std::string call_b =
      R"({"function":{"arguments":"{}","name":"g"},"id":")" + owned_b +
      R"(","index":1,"type":"function","wire_ids":[{"id":"call_b","part_id":"chat:0:1","provider":"vllm","scope":")" +
      stream + R"(/choice:0","wire":"openai-chat"}]})";
  EXPECT_EQ(*chunk, R"({"choices":[{"delta":{"tool_calls":[)" + call_a + "," + call_b +
                        R"(]},"finish_reason":"tool_calls","index":0}],"model":"m1","object":"chat.completion.chunk"})");
  // regex_match must cover the whole string, so an owned id is exactly the prefix plus 32
  // lowercase hex digits, with nothing of the upstream id in it.
  EXPECT_TRUE(std::regex_match(owned_a, std::regex("call_cv_[0-9a-f]{32}")));
  EXPECT_NE(owned_a, owned_b);
  EXPECT_TRUE(assembler->parts.empty());
  // The parts are gone but the choice stays marked as complete, which is how later tool data for
  // it can be refused. That mark is what the remaining charge pays for.
  EXPECT_EQ(assembler->completed_choices, (std::set<std::uint64_t>{0}));
  expect_charges_match();
}

// Of these reasons "stop" alone is rewritten, since a choice that now carries calls did not simply
// stop. "length" and "content_filter" keep their meaning, and the held call is still delivered
// with them.
TEST_F(CallEmission, FinishReasons) {
  struct Row {
    const char* given;
    const char* emitted;
  };
  for (const Row row : {Row{"stop", "tool_calls"}, Row{"length", "length"}, Row{"tool_calls", "tool_calls"},
                        Row{"content_filter", "content_filter"}}) {
    SCOPED_TRACE(row.given);
    make(WireFormat::openai_chat);
    hold(chat_calls("[" + chat_call(0, "call_a", "f", "{}") + "]"));
    const auto chunk = emit(chat_finish(row.given), chat_finish(row.given));
    ASSERT_TRUE(chunk);
    const json out = json::parse(*chunk);
    EXPECT_EQ(out["choices"][0]["finish_reason"], row.emitted);
    EXPECT_EQ(out["choices"][0]["delta"]["tool_calls"].size(), 1u);
  }
}

// The chunk mixes text with a tool delta. The tool_calls key is cut out and the rest is sent at
// once, so text is not delayed until the call is complete.
TEST_F(CallEmission, RawDeltasNeverLeaveAndTextStays) {
  make(WireFormat::openai_chat);
  const std::string event =
      R"({"choices":[{"delta":{"content":"hi","tool_calls":[)" + chat_call(0, "call_a", "f", "{}") +
      R"(]},"finish_reason":null,"index":0}]})";
  const auto chunk = emit(event, event);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(*chunk, R"({"choices":[{"delta":{"content":"hi"},"finish_reason":null,"index":0}]})");
}

std::string gemini_event(const std::string& candidates) { return R"({"candidates":)" + candidates + "}"; }

// Two candidates each hold one call, and both finish in one event whose chunk has a choice for
// candidate 0 alone. The assembler has to add choice 1 itself and derive its finish reason from
// the candidate: MAX_TOKENS becomes "length".
TEST_F(CallEmission, GeminiCandidatesFinishIntoTheirOwnChoices) {
  make(WireFormat::google_generate_content);
  ASSERT_TRUE(feed(gemini_event(R"([{"index":0,"content":{"parts":[{"functionCall":{"name":"f","args":{}}}]}},)"
                                R"({"index":1,"content":{"parts":[{"functionCall":{"id":"g1","name":"g"}}]}}])")));
  // One part per candidate. The first call has no id and the second has no args, so the checks
  // below cover both gaps: a null upstream id, and arguments that default to "{}".
  EXPECT_EQ(assembler->parts.size(), 2u);
  EXPECT_FALSE(assembler->gemini_last_part.empty());

  const std::string finish =
      gemini_event(R"([{"index":0,"finishReason":"STOP"},{"index":1,"finishReason":"MAX_TOKENS"}])");
  const auto chunk = emit(finish, R"({"choices":[{"delta":{},"finish_reason":"stop","index":0}]})");
  ASSERT_TRUE(chunk);
  const json out = json::parse(*chunk);
  ASSERT_EQ(out["choices"].size(), 2u);
  EXPECT_EQ(out["choices"][0]["finish_reason"], "tool_calls");
  EXPECT_EQ(out["choices"][0]["delta"]["tool_calls"][0]["function"]["name"], "f");
  EXPECT_EQ(out["choices"][1]["index"], 1);
  EXPECT_EQ(out["choices"][1]["finish_reason"], "length");
  ASSERT_EQ(out["choices"][1]["delta"]["tool_calls"].size(), 1u);
  const json& g = out["choices"][1]["delta"]["tool_calls"][0];
  EXPECT_EQ(g["function"]["arguments"], "{}");
  EXPECT_EQ(g["wire_ids"][0]["id"], "g1");
  EXPECT_EQ(g["wire_ids"][0]["part_id"], "gemini:1:0");
  EXPECT_EQ(g["wire_ids"][0]["scope"], assembler->stream_id + "/choice:1");
  EXPECT_EQ(g["wire_ids"][0]["wire"], "google-generate-content");
  // A call without an id still leaves, with no upstream id in its identity.
  const json& f = out["choices"][0]["delta"]["tool_calls"][0];
  EXPECT_TRUE(f["wire_ids"][0]["id"].is_null()) << f.dump();

  // Both candidates' records went with their parts.
  EXPECT_TRUE(assembler->gemini_last_part.empty());
  EXPECT_TRUE(assembler->gemini_call_keys.empty());
  EXPECT_TRUE(assembler->gemini_part_counters.empty());
  expect_charges_match();
}

// Owned ids and stream scopes are drawn at random: what two assemblers make of one stream differs only there.
std::string without_random_ids(std::string text) {
  // The prefix is kept in the replacement and the hex digits must match in full, so an id that
  // lost its format would still show up as a difference between the two streams.
  static const std::regex kOwned("call_cv_[0-9a-f]{32}");
  static const std::regex kStream("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  return std::regex_replace(std::regex_replace(text, kOwned, "call_cv_"), kStream, "stream");
}

// Feeds identical events to two assemblers, one given the parsed event plus its text, the other
// the value alone. They must agree on whether to send something, on what is sent, and on the
// budget used at the end. The chat stream splits its arguments into {"a": and 1}, so the result
// also depends on pieces joined across events.
TEST(CallEmissionPassthrough, AnEventThatIsItsOwnChunkGivesWhatItsTextGives) {
  const std::vector<std::pair<WireFormat, std::vector<std::string>>> streams = {
      {WireFormat::openai_chat,
       {R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"{\"a\":","name":"f"},"id":"u1","index":0}]},"index":0}]})",
        R"({"choices":[{"delta":{"content":"x","tool_calls":[{"function":{"arguments":"1}"},"index":0}]},"index":0}]})",
        R"({"choices":[{"delta":{},"finish_reason":"stop","index":0}],"id":"c1"})"}},
      {WireFormat::google_generate_content,
       {R"({"candidates":[{"content":{"parts":[{"functionCall":{"args":{},"id":"g1","name":"g"}}]},"index":0}]})",
        R"({"candidates":[{"finishReason":"STOP","index":0}]})"}},
  };
  for (const auto& [wire, events] : streams) {
    // Each assembler gets its own budget; with a shared one the usage comparison at the end would
    // compare a number with itself.
    auto by_text = tool_call_assembler_new({"vllm", "m1", wire, std::nullopt, std::nullopt},
                                           std::make_shared<RetentionBudget>(67108864, 65536));
    auto by_value = tool_call_assembler_new({"vllm", "m1", wire, std::nullopt, std::nullopt},
                                            std::make_shared<RetentionBudget>(67108864, 65536));
    ASSERT_TRUE(by_text && by_value);
    for (const auto& text : events) {
      const json event = json::parse(text);
      const auto from_text = assemble_tool_deltas(*by_text, event, text);
      const auto from_value = assemble_tool_delta_passthrough(*by_value, event);
      ASSERT_TRUE(from_text && from_value) << text;
      // This has to stop the test on a mismatch, because the block below dereferences both results
      // after testing just one.
      ASSERT_EQ(from_text->has_value(), from_value->has_value()) << text;
      if (*from_text) {
        EXPECT_EQ(without_random_ids(corvane::json::to_json_string(**from_value)), without_random_ids(**from_text));
      }
    }
    EXPECT_EQ(by_value->budget->used(), by_text->budget->used());
  }
}

// Candidate 1 holds a call and finishes for various reasons, while candidate 0 finishes without
// calls. The reason needs translating if the chunk has no choice 1; if it has one, that choice's
// own finish_reason is used.
TEST_F(CallEmission, GeminiTerminalReasons) {
  struct Row {
    const char* title;
    const char* reason;  // of candidate 1, whose call is held
    const char* chunk;
    std::optional<GatewayError> error;
    // Null in the row that expects an error, where the loop moves on before reading it.
    const char* finish;  // of choice 1 in the chunk sent
  };
  const std::string only_zero = R"({"choices":[{"delta":{},"finish_reason":"stop","index":0}]})";
  const std::string both = R"({"choices":[{"delta":{},"finish_reason":"stop","index":0},{"delta":{},"finish_reason":"length","index":1}]})";
  // The first two rows differ only in their chunk: MALFORMED_FUNCTION_CALL fails when choice 1
  // must be created, but passes with "length" when the chunk already has that choice. The rows
  // keep pointers into only_zero and both, so those strings must outlive the table.
  const Row rows[] = {
      {"unsupported reason without a choice", "MALFORMED_FUNCTION_CALL", only_zero.c_str(),
       upstream_tool_call_error("unsupported terminal reason"), nullptr},
      {"unsupported reason with a choice of that index", "MALFORMED_FUNCTION_CALL", both.c_str(), std::nullopt,
       "length"},
      {"SAFETY", "SAFETY", only_zero.c_str(), std::nullopt, "content_filter"},
      {"another filter", "RECITATION", only_zero.c_str(), std::nullopt, "content_filter"},
      {"STOP becomes tool_calls once calls are added", "STOP", only_zero.c_str(), std::nullopt, "tool_calls"},
      {"MAX_TOKENS", "MAX_TOKENS", only_zero.c_str(), std::nullopt, "length"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.title);
    make(WireFormat::google_generate_content);
    ASSERT_TRUE(feed(gemini_event(R"([{"index":1,"content":{"parts":[{"functionCall":{"name":"f","args":{}}}]}}])")));
    const std::string finish =
        gemini_event(std::string(R"([{"index":0,"finishReason":"STOP"},{"index":1,"finishReason":")") + row.reason +
                     R"("}])");
    const auto result = feed(finish, std::string(row.chunk));
    if (row.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *row.error);
      expect_empty();
      continue;
    }
    // Tells an error from a success that sent nothing, and the message names which of the two
    // happened.
    ASSERT_TRUE(result && *result) << (result ? "nothing" : result.error().display());
    const json out = json::parse(**result);
    ASSERT_EQ(out["choices"].size(), 2u);
    // Choice 0 had no calls, so its "stop" stays, even in the row where choice 1 turns STOP into
    // "tool_calls". The rewrite applies per choice, not per chunk.
    EXPECT_EQ(out["choices"][0]["finish_reason"], "stop");
    EXPECT_EQ(out["choices"][1]["index"], 1);
    EXPECT_EQ(out["choices"][1]["finish_reason"], row.finish);
    EXPECT_EQ(out["choices"][1]["delta"]["tool_calls"].size(), 1u);
  }
}

// The provider's chunk numbers its choice 0 while the upstream candidate says 3. The emitted
// choice must carry 3, or its text and its later calls would land in different choices.
TEST_F(CallEmission, GeminiFirstCandidateIndexRenumbersTheChunk) {
  make(WireFormat::google_generate_content);
  const auto chunk = emit(gemini_event(R"([{"index":3,"content":{"parts":[{"text":"x"}]}}])"),
                          R"({"choices":[{"delta":{"content":"x"},"finish_reason":null,"index":0}]})");
  ASSERT_TRUE(chunk);
  EXPECT_EQ(json::parse(*chunk)["choices"][0]["index"], 3);
}

// A choice that finishes without calls passes through unchanged, "stop" included, but is still
// marked complete. That mark is what makes the late call at the end an error.
TEST_F(CallEmission, ChoiceWithoutPartsCompletesOnce) {
  make(WireFormat::openai_chat);
  const auto first = emit(chat_finish("stop"), chat_finish("stop"));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, chat_finish("stop"));
  EXPECT_EQ(assembler->completed_choices, (std::set<std::uint64_t>{0}));
  expect_charges_match();

  // Finishing again adds no calls and no second completion mark.
  hold(chat_calls("[" + chat_call(0, "call_z", "z", "{}") + "]", 1));
  // Choice 1 now holds a call. Finishing choice 0 again must neither send that call nor drop it,
  // so the charge afterwards covers one completion mark plus one part.
  const auto again = emit(chat_finish("stop"), chat_finish("stop"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, chat_finish("stop"));
  expect_charges_match();

  // The refusal is about choice 0, yet it clears the whole assembler, including the unfinished
  // call of choice 1.
  const auto late = feed(chat_calls("[" + chat_call(0, "call_a", "f", "{}") + "]"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), upstream_tool_call_error("tool data arrived after completion"));
  expect_empty();
}

// Each row holds a call that cannot be delivered. The events are accepted while the call is
// incomplete, and the finish is what fails, since a missing name or id could still arrive in a
// later piece.
TEST_F(CallEmission, RefusalsDropEverything) {
  struct Row {
    const char* title;
    WireFormat wire;
    std::vector<std::string> events;  // tool data, fed without chunk text
    std::string finish;               // fed with itself as chunk text
    GatewayError error;
  };
  // Serves as event and as chunk text at once: `type` marks it as the finishing event on the
  // Anthropic side, and `choices` gives the assembler a chunk to put calls into.
  const std::string anthropic_finish =
      R"({"choices":[{"delta":{},"finish_reason":"tool_calls","index":0}],"type":"message_delta"})";
  const std::vector<Row> rows = {
      {"empty name",
       WireFormat::openai_chat,
       {chat_calls(R"([{"index":0,"id":"call_a","function":{"arguments":"{}"}}])")},
       chat_finish("stop"),
       upstream_tool_call_error("completed call has no name")},
      {"arguments that are not one JSON value",
       WireFormat::openai_chat,
       {chat_calls("[" + chat_call(0, "call_a", "f", R"({"a":)") + "]")},
       chat_finish("stop"),
       upstream_tool_call_error("arguments are not complete JSON")},
      {"chat part without correlation id",
       WireFormat::openai_chat,
       {chat_calls(R"([{"index":0,"function":{"name":"f","arguments":"{}"}}])")},
       chat_finish("stop"),
       upstream_tool_call_error("completed call has no correlation id")},
      {"chat part with an empty correlation id",
       WireFormat::openai_chat,
       {chat_calls("[" + chat_call(0, "", "f", "{}") + "]")},
       chat_finish("stop"),
       upstream_tool_call_error("completed call has no correlation id")},
      {"anthropic part without id",
       WireFormat::anthropic_messages,
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","name":"f","input":{}}})",
        R"({"type":"content_block_stop","index":0})"},
       anthropic_finish,
       upstream_tool_call_error("completed call has no correlation id")},
      {"one id twice in a choice",
       WireFormat::openai_chat,
       {chat_calls("[" + chat_call(0, "call_a", "f", "{}") + "," + chat_call(1, "call_a", "g", "{}") + "]")},
       chat_finish("stop"),
       upstream_tool_call_error("duplicate correlation id")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.title);
    // Observed, so that the row can show no completion was reported before the refusal. As
    // `completed` is not cleared between rows, one stray report would also fail the rows after it.
    make(row.wire, true);
    for (const auto& event : row.events) ASSERT_TRUE(feed(event));
    const auto result = feed(row.finish, row.finish);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), row.error);
    expect_empty();
    EXPECT_TRUE(completed.empty());
  }
}

// Upstream ids must be unique within a choice, not across the stream. The owned ids still differ,
// so clients can tell the two calls apart.
TEST_F(CallEmission, SameIdInTwoChoicesPasses) {
  make(WireFormat::openai_chat);
  hold(chat_calls("[" + chat_call(0, "call_a", "f", "{}") + "]", 0));
  hold(chat_calls("[" + chat_call(0, "call_a", "g", "{}") + "]", 1));
  const std::string finish =
      R"({"choices":[{"delta":{},"finish_reason":"stop","index":0},{"delta":{},"finish_reason":"stop","index":1}]})";
  const auto chunk = emit(finish, finish);
  ASSERT_TRUE(chunk);
  const json out = json::parse(*chunk);
  EXPECT_EQ(out["choices"][0]["delta"]["tool_calls"][0]["wire_ids"][0]["id"], "call_a");
  EXPECT_EQ(out["choices"][1]["delta"]["tool_calls"][0]["wire_ids"][0]["id"], "call_a");
  EXPECT_NE(out["choices"][0]["delta"]["tool_calls"][0]["id"], out["choices"][1]["delta"]["tool_calls"][0]["id"]);
  expect_charges_match();
}

// Anthropic blocks are numbered across the message, so the scope is the stream id alone, without
// the "/choice:0" suffix that chat calls get. The block index 1 is kept as the tool index and in
// the part id.
TEST_F(CallEmission, AnthropicCallsAreScopedByTheStream) {
  make(WireFormat::anthropic_messages);
  ASSERT_TRUE(feed(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_1",)"
                   R"("name":"f","input":{}}})"));
  ASSERT_TRUE(feed(R"({"type":"content_block_stop","index":1})"));
  const auto chunk = emit(R"({"type":"message_delta"})",
                          R"({"choices":[{"delta":{},"finish_reason":"tool_calls","index":0}]})");
  ASSERT_TRUE(chunk);
  const json call = json::parse(*chunk)["choices"][0]["delta"]["tool_calls"][0];
  EXPECT_EQ(call["index"], 1);
  EXPECT_EQ(call["wire_ids"][0]["scope"], assembler->stream_id);
  EXPECT_EQ(call["wire_ids"][0]["part_id"], "anthropic:1");
  EXPECT_EQ(call["wire_ids"][0]["id"], "toolu_1");
  EXPECT_NE(call["id"], "toolu_1");
}

// The signature is lifted out of extra_content into its own field together with the provider it
// came from. The wire_ids record keeps the path it was read from.
TEST_F(CallEmission, SignatureTravelsWithTheCall) {
  make(WireFormat::openai_chat);
  hold(chat_calls(
      R"([{"index":0,"id":"call_a","function":{"name":"f","arguments":"{}"},"extra_content":{"google":{"thought_signature":"sig"}}}])"));
  const auto chunk = emit(chat_finish("stop"), chat_finish("stop"));
  ASSERT_TRUE(chunk);
  const json call = json::parse(*chunk)["choices"][0]["delta"]["tool_calls"][0];
  EXPECT_EQ(call["thought_signature"]["data"], "sig");
  EXPECT_EQ(call["thought_signature"]["origin"]["provider"], "vllm");
  EXPECT_EQ(call["wire_ids"][0]["signature_field"], "extra_content.google.thought_signature");
}

// Pins when a chunk is returned at all: not for bare pieces, unchanged for usage data while calls
// are held, and with the calls once a finish comes with a chunk to carry them.
TEST_F(CallEmission, OutputRule) {
  make(WireFormat::openai_chat, true);
  // Pieces without a chunk and without a finish: nothing.
  const auto none = feed(chat_calls("[" + chat_call(10, "call_b", "g", "{}") + "]"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(feed(chat_calls("[" + chat_call(2, "call_a", "f", "{}") + "]")));

  // A usage chunk without choices is returned when it was given.
  const std::string usage = R"({"choices":[],"usage":{"completion_tokens":1}})";
  EXPECT_EQ(emit(usage, usage), usage);
  EXPECT_EQ(emit(R"({"usage":{"prompt_tokens":1}})", R"({"usage":{"prompt_tokens":1}})"),
            R"({"usage":{"prompt_tokens":1}})");
  // Without a chunk no finish is made up for chat.
  EXPECT_FALSE(emit(chat_finish("stop")));

  // The finish without a chunk must not have used up the calls. Both are still delivered here, and
  // each was reported complete once.
  const auto chunk = emit(chat_finish("stop"), chat_finish("stop"));
  ASSERT_TRUE(chunk);
  // Tool-index order, not part-key order ("chat:0:10" sorts before "chat:0:2").
  EXPECT_EQ(completed, (std::vector<std::uint64_t>{2, 10}));
  const json calls = json::parse(*chunk)["choices"][0]["delta"]["tool_calls"];
  EXPECT_EQ(calls[0]["index"], 2);
  EXPECT_EQ(calls[1]["index"], 10);
}

// The event itself is valid and would finish the choice; the chunk text is what fails to parse.
// The held call is dropped with the error, so it is not kept for another attempt.
TEST_F(CallEmission, ChunkThatIsNotJson) {
  make(WireFormat::openai_chat);
  hold(chat_calls("[" + chat_call(0, "call_a", "f", "{}") + "]"));
  const auto result = feed(chat_finish("stop"), std::string("{not json"));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(GatewayError::Kind::Json));
  expect_empty();
}

TEST_F(CallEmission, IdentitiesOfOneEventAreBounded) {
  // Each identity costs two metadata items of the event's 4096: 2048 calls fit, 2049 do not.
  for (const std::size_t calls : {std::size_t{2048}, std::size_t{2049}}) {
    SCOPED_TRACE(calls);
    make(WireFormat::openai_chat);
    std::string list = "[";
    for (std::size_t i = 0; i < calls; ++i) {
      if (i != 0) list += ",";
      list += chat_call(i, "c" + std::to_string(i), "f", "{}");
    }
    // Holding succeeds even for 2049 calls. The limit applies where identities are written out, so
    // the finish is the step that fails, at 2049 * 2 = 4098 items.
    hold(chat_calls(list + "]"));
    const auto result = feed(chat_finish("stop"), chat_finish("stop"));
    if (calls == 2048) {
      ASSERT_TRUE(result && *result);
      EXPECT_EQ(json::parse(**result)["choices"][0]["delta"]["tool_calls"].size(), 2048u);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), GatewayError::stream("upstream derived response metadata exceeds limit"));
      expect_empty();
    }
  }
}

}  // namespace
}  // namespace corvane::streaming::toolcall

namespace corvane::streaming::toolcall {
namespace CORVANE_UNITY_ID {

// The reasoning array has 4096 entries, as many as the per-event limit, which leaves no room for
// the identity of the one held call. Both places a choice can keep its reasoning are tried.
TEST_F(CallEmission, MetadataTheChunkCarriesIsCharged) {
  // Reasoning in the chunk counts against the same per-event budget as the identities.
  for (const char* holder : {"delta", "message"}) {
    SCOPED_TRACE(holder);
    make(WireFormat::openai_chat);
    hold(chat_calls("[" + chat_call(0, "call_a", "f", "{}") + "]"));
    json chunk = json::parse(chat_finish("stop"));
    // Indexing with "message" creates that object next to the existing delta, so the second round
    // puts the metadata somewhere other than where the calls go.
    chunk["choices"][0][holder]["reasoning"] = json::array();
    for (int i = 0; i < 4096; ++i) chunk["choices"][0][holder]["reasoning"].push_back(i);
    const auto result = feed(chunk.dump(), chunk.dump());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), GatewayError::stream("upstream derived response metadata exceeds limit"));
    expect_empty();
  }
}

}  // namespace
}  // namespace corvane::streaming::toolcall
