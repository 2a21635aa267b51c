// A streamed call whose arguments assemble to nothing completes with the empty object on every upstream wire, and the
// observer hears the change like any other; arguments that are there but not JSON still fail; the input pieces of an
// Anthropic block that did not start as a call hold nothing.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "streaming/toolcall/call_emission.hpp"
#include "streaming/toolcall/tool_errors.hpp"

namespace corvane::streaming::toolcall {
namespace CORVANE_UNITY_ID {

using model::WireFormat;
using nlohmann::json;

// One upstream event, and the chunk text the provider made of it (none for an event that makes no chunk).
struct Step {
  // JSON text that run() parses, so it has to be complete JSON even where the arguments inside it
  // are not.
  std::string event;
  std::optional<std::string> chunk;
};

// The closing chunk of a chat completion. A chat step passes it as both event and chunk; the
// Anthropic and Responses steps pass it as the chunk beside a closing event of their own.
const std::string kFinish = R"({"choices":[{"delta":{},"finish_reason":"tool_calls","index":0}],)"
                            R"("model":"m1","object":"chat.completion.chunk"})";

// The type is spliced in unescaped, so it must be a plain word. The block starts with an empty
// input whatever its type.
std::string anthropic_start(const std::string& type) {
  return R"({"type":"content_block_start","index":0,"content_block":{"type":")" + type +
         R"(","id":"toolu_1","name":"get_time_now","input":{}}})";
}
// dump() quotes and escapes the piece, which lets a fragment such as a lone brace travel inside
// valid JSON; an empty piece arrives as an empty string member, not as a missing one.
std::string anthropic_piece(const std::string& text) {
  return R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":)" +
         json(text).dump() + "}}";
}
const std::string kAnthropicStop = R"({"type":"content_block_stop","index":0})";
const std::string kAnthropicEnd = R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})";

std::string chat_call(const std::string& arguments) {
  return R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","function":{"name":"get_time_now",)"
         R"("arguments":)" +
         json(arguments).dump() + "}}]}}]}";
}

// nullopt leaves the arguments member out, which is a different input from an empty text. The type
// tells whether the item is being added or is done.
std::string responses_item(const std::string& type, const std::optional<std::string>& arguments) {
  json item = {{"type", "function_call"}, {"id", "fc_1"}, {"call_id", "call_1"}, {"name", "get_time_now"}};
  if (arguments) item["arguments"] = *arguments;
  return json{{"type", type}, {"output_index", 0}, {"item", item}}.dump();
}

// A copy of one observer event that outlives the callback; the defaulted equality is what
// EXPECT_EQ and std::find compare by.
struct Heard {
  ToolCallEvent::Kind kind;
  std::string arguments;
  bool operator==(const Heard&) const = default;
};

class EmptyArguments : public ::testing::Test {
 protected:
  // Has to be called before run(), since the assembler is an empty optional until then. Each call
  // replaces budget and assembler, so a table of cases can reuse the fixture without usage
  // carrying over.
  void make(WireFormat wire) {
    budget = std::make_shared<RetentionBudget>(67108864, 65536);
    const gateway::ReplayScope scope{"p", "m1", wire, std::nullopt, std::nullopt};
    assembler = tool_call_assembler_new(scope, budget).value();
    // Without this, heard.front() of a later case would still be the event of an earlier one.
    heard.clear();
    set_tool_call_observer(*assembler, [this](const ToolCallEvent& e) {
      heard.push_back({e.kind, std::string(e.arguments)});
    });
  }

  // Feeds every step; the chunks emitted, or the first failure.
  std::expected<std::vector<json>, gateway::GatewayError> run(const std::vector<Step>& steps) {
    std::vector<json> chunks;
    for (const Step& step : steps) {
      // There are three outcomes: an error, success without a chunk, and success with chunk text.
      // Hence the two checks and the double dereference below.
      auto emitted = assemble_tool_deltas(*assembler, json::parse(step.event), step.chunk);
      if (!emitted) return std::unexpected(std::move(emitted.error()));
      if (*emitted) chunks.push_back(json::parse(**emitted));
    }
    return chunks;
  }

  std::shared_ptr<RetentionBudget> budget;
  std::optional<ToolCallAssembler> assembler;
  std::vector<Heard> heard;
};

TEST_F(EmptyArguments, ArgumentsThatAssembleToNothingAreTheEmptyObject) {
  struct Case {
    const char* title;
    WireFormat wire;
    std::vector<Step> steps;
  };
  // Each list ends with the one step that carries chunk text, so exactly one chunk may come out.
  // The cases differ in how nothing is spelled: empty pieces, no piece, an empty text or a missing
  // member.
  const std::vector<Case> cases = {
      {"anthropic, one empty piece",
       WireFormat::anthropic_messages,
       {{anthropic_start("tool_use"), {}}, {anthropic_piece(""), {}}, {kAnthropicStop, {}}, {kAnthropicEnd, kFinish}}},
      {"anthropic, empty pieces",
       WireFormat::anthropic_messages,
       {{anthropic_start("tool_use"), {}}, {anthropic_piece(""), {}}, {anthropic_piece(""), {}}, {kAnthropicStop, {}},
        {kAnthropicEnd, kFinish}}},
      {"anthropic, no piece",
       WireFormat::anthropic_messages,
       {{anthropic_start("tool_use"), {}}, {kAnthropicStop, {}}, {kAnthropicEnd, kFinish}}},
      {"chat, empty arguments", WireFormat::openai_chat, {{chat_call(""), {}}, {kFinish, kFinish}}},
      {"responses, empty arguments",
       WireFormat::openai_responses,
       {{responses_item("response.output_item.added", ""), {}},
        {R"({"type":"response.function_call_arguments.done","output_index":0,"arguments":""})", {}},
        {responses_item("response.output_item.done", ""), {}},
        {R"({"type":"response.completed"})", kFinish}}},
      {"responses, no arguments member",
       WireFormat::openai_responses,
       {{responses_item("response.output_item.done", std::nullopt), {}},
        {R"({"type":"response.completed"})", kFinish}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    make(c.wire);
    const auto chunks = run(c.steps);
    ASSERT_TRUE(chunks) << chunks.error().display();
    ASSERT_EQ(chunks->size(), 1u);
    const json calls = chunks->back()["choices"][0]["delta"]["tool_calls"];
    ASSERT_EQ(calls.size(), 1u) << calls;
    EXPECT_EQ(calls[0]["function"]["name"], "get_time_now");
    // The value is a JSON text of two characters, not a nested object, because chat arguments are
    // carried as a string.
    EXPECT_EQ(calls[0]["function"]["arguments"], "{}");
    // The observer heard the call start, take the empty object, and complete with it.
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.front().kind, ToolCallEvent::Kind::Started);
    // The outer parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(heard.back(), (Heard{ToolCallEvent::Kind::Completed, "{}"}));
    EXPECT_NE(std::find(heard.begin(), heard.end(), Heard{ToolCallEvent::Kind::Arguments, "{}"}), heard.end());
    EXPECT_TRUE(assembler->parts.empty());
  }
}

TEST_F(EmptyArguments, ArgumentsThatAreNotJsonStillFail) {
  const gateway::GatewayError expected = upstream_tool_call_error("arguments are not complete JSON");
  make(WireFormat::anthropic_messages);
  // No closing message event is fed: by the time the block stops, the lone brace must have been
  // refused.
  auto failed = run({{anthropic_start("tool_use"), {}}, {anthropic_piece("{"), {}}, {kAnthropicStop, {}}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), expected);
  // A failure hands back whatever the call had retained, in both counts.
  EXPECT_EQ(budget->used(), (RetainedSize{0, 0}));

  make(WireFormat::openai_chat);
  // Chat has no event that ends a single call, so the finish step is fed as well.
  failed = run({{chat_call("{"), {}}, {kFinish, kFinish}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), expected);
}

TEST_F(EmptyArguments, PiecesOfABlockThatIsNoCallHoldNothing) {
  // Both types come with the same start fields and pieces as a real call, so the type alone must
  // keep them from becoming one.
  for (const std::string type : {"server_tool_use", "mcp_tool_use"}) {
    SCOPED_TRACE(type);
    make(WireFormat::anthropic_messages);
    const std::string end = R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})";
    const std::string stop_chunk =
        R"({"choices":[{"delta":{},"finish_reason":"stop","index":0}],"model":"m1","object":"chat.completion.chunk"})";
    // The second piece is complete JSON, so it would make a valid call if the block counted as
    // one.
    const auto chunks = run({{anthropic_start(type), {}},
                             {anthropic_piece(""), {}},
                             {anthropic_piece(R"({"query":"x"})"), {}},
                             {kAnthropicStop, {}},
                             {end, stop_chunk}});
    ASSERT_TRUE(chunks) << chunks.error().display();
    ASSERT_EQ(chunks->size(), 1u);
    EXPECT_FALSE(chunks->back()["choices"][0]["delta"].contains("tool_calls")) << chunks->back();
    EXPECT_EQ(chunks->back()["choices"][0]["finish_reason"], "stop");
    EXPECT_TRUE(heard.empty());
    EXPECT_EQ(budget->used(), (RetainedSize{64, 1}));  // the completion mark alone
  }
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::streaming::toolcall
