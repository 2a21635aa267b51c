/*
 * Feeds request bodies to read_native_tool_history and checks whether the tool calls and results
 * in them form a history it accepts. A table holds one row per case: the wire, the model, the JSON
 * body and either the exact error text or none. One test walks the table, parses the body, calls
 * the reader with a scope built from the row and compares the outcome. Recurring rules are that
 * calls are answered before the next assistant turn and that a result matches a call that is still
 * open; other rows pin rules of a single wire.
 */
#include "streaming/toolcall/native_history.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::streaming::toolcall {
namespace {

using gateway::GatewayError;
using model::WireFormat;
using Json = nlohmann::json;

// Rows fill these fields by position, so moving a field or adding one in the middle means touching
// the whole table. The pointer fields refer to string literals, which live as long as the program,
// so the static table may hold them without copying.
struct Case {
  const char* name;
  WireFormat wire;
  // Decides the outcome only where signatures matter. The same Gemini body, one unsigned call and
  // its result, is refused for gemini-3-pro and accepted for gemini-2.0-flash. Rows of the other
  // wires pass "m", a placeholder that no expectation there depends on.
  std::string model;
  // Must be valid JSON even in rows about bad histories: Json::parse throws on a syntax error,
  // which would end the test before the remaining rows run. Wrong shapes, such as a messages
  // object in place of a list, are fine.
  const char* body;
  // Holds the complete text and not just the reason, because not all refusals share one prefix:
  // the Responses call without a name is expected as a 502 "invalid upstream tool call", while the
  // history errors are 400s.
  std::optional<std::string> error;  // the whole display text; none: accepted
};

// Adds the status and prefix common to history errors, so refused("result has no call id") gives
// "provider error (400): invalid tool history: result has no call id".
std::string refused(const std::string& reason) { return "provider error (400): invalid tool history: " + reason; }

// On this wire a body without messages, or with messages that are not a list, counts as having no
// tool history and is accepted. A call still open when the body ends gets its own wording, "must
// be answered before requesting another assistant turn", unlike the error for an assistant turn
// that comes too early.
constexpr WireFormat kChat = WireFormat::openai_chat;
// Whether an assistant message is refused here depends on what stands before it. Directly after
// call c1 it joins the open turn, and the output may still follow. With a user message in between,
// it starts a new turn while c1 is unanswered, which is an error. The user message alone does no
// harm, and outputs may arrive in another order than their calls.
constexpr WireFormat kResponses = WireFormat::openai_responses;
// Calls without an id are addressed as native_gemini_0, native_gemini_1 and so on, and the name
// must agree too: native_gemini_1 sent with name "a" fails when the second call is "b". A result
// without an id takes the oldest open call of its name. With calls x and y both named "a", it
// answers x, so a later result for y is accepted and one for x finds nothing open.
constexpr WireFormat kGemini = WireFormat::google_generate_content;
// A thinking or redacted_thinking block is refused once another kind of block has come before it
// in the message, and a block with no type at all counts as such a block.
constexpr WireFormat kAnthropic = WireFormat::anthropic_messages;

// Built once, on the first call, and shared by reference afterwards. Rows are independent of each
// other, so a new one can go anywhere. A body may break more than one rule, and its row then names
// the error expected to win: the Anthropic call with input "q" is also never answered, yet the
// expected text is about the input.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      // Chat bodies are read as they are.
      {"chat: answered call", kChat, "m",
       R"({"messages":[{"role":"user","content":"x"},
           {"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}]},
           {"role":"tool","tool_call_id":"c1","content":"r"}]})",
       std::nullopt},
      {"chat: unanswered call", kChat, "m",
       R"({"messages":[{"role":"assistant","tool_calls":[{"id":"c1","function":{"name":"f","arguments":"{}"}}]}]})",
       refused("tool calls must be answered before requesting another assistant turn")},
      {"chat: no messages", kChat, "m", R"({"model":"m"})", std::nullopt},
      {"chat: messages not a list", kChat, "m", R"({"messages":{"role":"tool"}})", std::nullopt},

      // Responses: calls and reasoning form one assistant turn until another item closes it.
      {"responses: calls after reasoning are one turn", kResponses, "m",
       R"({"input":[{"role":"user","content":"x"},{"type":"reasoning","summary":[]},
           {"type":"function_call","call_id":"c1","name":"f","arguments":"{}"},
           {"type":"function_call","call_id":"c2","name":"g","arguments":"{}"},
           {"type":"function_call_output","call_id":"c1","output":"1"},
           {"type":"function_call_output","call_id":"c2","output":"2"}]})",
       std::nullopt},
      {"responses: consecutive calls without reasoning", kResponses, "m",
       R"({"input":[{"type":"function_call","call_id":"c1","name":"f","arguments":"{}"},
           {"type":"custom_tool_call","call_id":"c2","name":"g","input":"raw"},
           {"type":"custom_tool_call_output","call_id":"c2","output":"2"},
           {"type":"function_call_output","call_id":"c1","output":"1"}]})",
       std::nullopt},
      {"responses: assistant message joins the open turn", kResponses, "m",
       R"({"input":[{"type":"function_call","call_id":"c1","name":"f","arguments":"{}"},
           {"role":"assistant","content":"working"},
           {"type":"function_call_output","call_id":"c1","output":"1"}]})",
       std::nullopt},
      {"responses: user message between call and output", kResponses, "m",
       R"({"input":[{"type":"function_call","call_id":"c1","name":"f","arguments":"{}"},
           {"role":"user","content":"wait"},
           {"type":"function_call_output","call_id":"c1","output":"1"}]})",
       std::nullopt},
      {"responses: a new assistant turn before the output", kResponses, "m",
       R"({"input":[{"type":"function_call","call_id":"c1","name":"f","arguments":"{}"},
           {"role":"user","content":"wait"},{"role":"assistant","content":"hm"},
           {"type":"function_call_output","call_id":"c1","output":"1"}]})",
       refused("an assistant turn follows unanswered tool calls")},
      {"responses: output without call_id", kResponses, "m",
       R"({"input":[{"type":"function_call","call_id":"c1","name":"f","arguments":"{}"},
           {"type":"function_call_output","output":"1"}]})",
       refused("result has no call id")},
      {"responses: call without a name keeps its own error", kResponses, "m",
       R"({"input":[{"type":"function_call","call_id":"c1","arguments":"{}"},
           {"type":"function_call_output","call_id":"c1","output":"1"}]})",
       "provider error (502): invalid upstream tool call: tool name must be a nonempty string"},
      {"responses: call id not a string", kResponses, "m",
       R"({"input":[{"type":"function_call","call_id":7,"name":"f","arguments":"{}"},
           {"type":"function_call_output","call_id":7,"output":"1"}]})",
       refused("call has no id")},

      // Gemini: ids by position, results by id or by the oldest open call of their name.
      {"gemini: positional ids in order", kGemini, "gemini-2.5-flash",
       R"({"contents":[{"role":"user","parts":[{"text":"x"}]},
           {"role":"model","parts":[{"functionCall":{"name":"a","args":{"q":1}}},{"functionCall":{"name":"b"}}]},
           {"role":"user","parts":[{"functionResponse":{"id":"native_gemini_0","name":"a","response":{}}},
                                   {"functionResponse":{"id":"native_gemini_1","name":"b","response":{}}}]}]})",
       std::nullopt},
      {"gemini: positional ids swapped", kGemini, "gemini-2.5-flash",
       R"({"contents":[{"role":"user","parts":[{"text":"x"}]},
           {"role":"model","parts":[{"functionCall":{"name":"a"}},{"functionCall":{"name":"b"}}]},
           {"role":"user","parts":[{"functionResponse":{"id":"native_gemini_1","name":"a","response":{}}},
                                   {"functionResponse":{"id":"native_gemini_0","name":"b","response":{}}}]}]})",
       refused("Gemini result does not match a call")},
      {"gemini: id-less result answers the oldest call of its name", kGemini, "gemini-2.5-flash",
       R"({"contents":[{"role":"user","parts":[{"text":"x"}]},
           {"role":"model","parts":[{"functionCall":{"id":"x","name":"a"}},{"functionCall":{"id":"y","name":"a"}}]},
           {"role":"user","parts":[{"functionResponse":{"name":"a","response":{}}},
                                   {"functionResponse":{"id":"y","name":"a","response":{}}}]}]})",
       std::nullopt},
      {"gemini: the oldest call cannot be answered twice", kGemini, "gemini-2.5-flash",
       R"({"contents":[{"role":"user","parts":[{"text":"x"}]},
           {"role":"model","parts":[{"functionCall":{"id":"x","name":"a"}},{"functionCall":{"id":"y","name":"a"}}]},
           {"role":"user","parts":[{"functionResponse":{"name":"a","response":{}}},
                                   {"functionResponse":{"id":"x","name":"a","response":{}}}]}]})",
       refused("tool result has no unanswered matching call")},
      {"gemini: id-less result of another name", kGemini, "gemini-2.5-flash",
       R"({"contents":[{"role":"user","parts":[{"text":"x"}]},
           {"role":"model","parts":[{"functionCall":{"name":"a"}}]},
           {"role":"user","parts":[{"functionResponse":{"name":"b","response":{}}}]}]})",
       refused("Gemini result does not match a call")},
      {"gemini: call in the first content", kGemini, "gemini-2.5-flash",
       R"({"contents":[{"role":"model","parts":[{"functionCall":{"name":"a"}}]},
           {"role":"user","parts":[{"functionResponse":{"name":"a","response":{}}}]}]})",
       refused("Gemini tool history must begin with a user turn")},
      {"gemini: call in user content", kGemini, "gemini-2.5-flash",
       R"({"contents":[{"role":"user","parts":[{"text":"x"}]},{"role":"user","parts":[{"functionCall":{"name":"a"}}]}]})",
       refused("functionCall must be model content")},
      {"gemini: result in model content", kGemini, "gemini-2.5-flash",
       R"({"contents":[{"role":"user","parts":[{"text":"x"}]},
           {"role":"model","parts":[{"functionCall":{"name":"a"}},{"functionResponse":{"name":"a","response":{}}}]}]})",
       refused("functionResponse must be user content")},
      {"gemini: unsigned first call of the latest turn", kGemini, "gemini-3-pro",
       R"({"contents":[{"role":"user","parts":[{"text":"x"}]},
           {"role":"model","parts":[{"functionCall":{"name":"a"}}]},
           {"role":"user","parts":[{"functionResponse":{"name":"a","response":{}}}]}]})",
       refused("first Gemini functionCall is missing its signature")},
      {"gemini: signed first call, unsigned second", kGemini, "gemini-3-pro",
       R"({"contents":[{"role":"user","parts":[{"text":"x"}]},
           {"role":"model","parts":[{"functionCall":{"name":"a"},"thoughtSignature":"s"},{"functionCall":{"name":"b"}}]},
           {"role":"user","parts":[{"functionResponse":{"name":"a","response":{}}},
                                   {"functionResponse":{"name":"b","response":{}}}]}]})",
       std::nullopt},
      {"gemini: turns before the last real user turn need no signature", kGemini, "gemini-3-pro",
       R"({"contents":[{"role":"user","parts":[{"text":"x"}]},
           {"role":"model","parts":[{"functionCall":{"name":"a"}}]},
           {"role":"user","parts":[{"functionResponse":{"name":"a","response":{}}},{"text":"and now?"}]},
           {"role":"model","parts":[{"text":"done"}]}]})",
       std::nullopt},
      {"gemini: results alone are no real user turn", kGemini, "gemini-3-pro",
       R"({"contents":[{"role":"user","parts":[{"text":"x"}]},
           {"role":"model","parts":[{"functionCall":{"name":"a"},"thoughtSignature":"s"}]},
           {"role":"user","parts":[{"functionResponse":{"name":"a","response":{}}}]},
           {"role":"model","parts":[{"functionCall":{"name":"b"}}]},
           {"role":"user","parts":[{"functionResponse":{"name":"b","response":{}}}]}]})",
       refused("first Gemini functionCall is missing its signature")},
      {"gemini: gemini-2 models need no signature", kGemini, "gemini-2.0-flash",
       R"({"contents":[{"role":"user","parts":[{"text":"x"}]},
           {"role":"model","parts":[{"functionCall":{"name":"a"}}]},
           {"role":"user","parts":[{"functionResponse":{"name":"a","response":{}}}]}]})",
       std::nullopt},
      {"gemini: model turn while calls are open", kGemini, "gemini-2.5-flash",
       R"({"contents":[{"role":"user","parts":[{"text":"x"}]},
           {"role":"model","parts":[{"functionCall":{"name":"a"}}]},
           {"role":"model","parts":[{"text":"again"}]}]})",
       refused("an assistant turn follows unanswered tool calls")},

      // Anthropic: thinking first, calls from the assistant, results from the user.
      {"anthropic: thinking before text and tool use", kAnthropic, "m",
       R"({"messages":[{"role":"user","content":"x"},
           {"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"s"},
             {"type":"redacted_thinking","data":"d"},{"type":"text","text":"let me look"},
             {"type":"tool_use","id":"tu1","name":"f","input":{"q":1}}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"tu1","content":"r"},{"type":"text","text":"ok"}]}]})",
       std::nullopt},
      {"anthropic: thinking after text", kAnthropic, "m",
       R"({"messages":[{"role":"user","content":"x"},
           {"role":"assistant","content":[{"type":"text","text":"a"},{"type":"thinking","thinking":"t"}]}]})",
       refused("thinking blocks must precede text and tool calls")},
      {"anthropic: thinking after a block without a type", kAnthropic, "m",
       R"({"messages":[{"role":"assistant","content":[{"text":"a"},{"type":"redacted_thinking","data":"d"}]}]})",
       refused("thinking blocks must precede text and tool calls")},
      {"anthropic: result from the assistant", kAnthropic, "m",
       R"({"messages":[{"role":"assistant","content":[{"type":"tool_result","tool_use_id":"tu1"}]}]})",
       refused("tool_result must be user content")},
      {"anthropic: call from the user", kAnthropic, "m",
       R"({"messages":[{"role":"user","content":[{"type":"tool_use","id":"tu1","name":"f","input":{}}]}]})",
       refused("tool_use must be assistant content")},
      {"anthropic: input not an object", kAnthropic, "m",
       R"({"messages":[{"role":"user","content":"x"},
           {"role":"assistant","content":[{"type":"tool_use","id":"tu1","name":"f","input":"q"}]}]})",
       refused("Anthropic tool input must be an object")},
      {"anthropic: assistant text while a call is open", kAnthropic, "m",
       R"({"messages":[{"role":"user","content":"x"},
           {"role":"assistant","content":[{"type":"tool_use","id":"tu1","name":"f","input":{}}]},
           {"role":"assistant","content":"more"}]})",
       refused("an assistant turn follows unanswered tool calls")},
      {"anthropic: result for an unknown call", kAnthropic, "m",
       R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"zz"}]}]})",
       refused("tool result has no unanswered matching call")},
  };
  // The gemini-3-pro rows above fix how far back signatures are needed. Only the first call of a
  // model content needs one, so a signed "a" followed by an unsigned "b" passes. The check covers
  // contents after the last real user turn: a result sent together with the text "and now?" starts
  // such a turn and exempts the earlier unsigned call, while a content holding results alone does
  // not, so the unsigned "b" after it is refused.
  return all;
}

TEST(ReadNativeToolHistory, EveryWire) {
  for (const Case& c : cases()) {
    // All rows share one test body and the same assertion lines, so without the row name a failure
    // would not tell which case broke.
    SCOPED_TRACE(c.name);
    const Json body = Json::parse(c.body);
    // Taken before the call, so the comparison below shows that reading a history leaves the
    // request body as it was.
    const Json before = body;
    // The provider is "p" throughout and the last two scope fields stay empty, so rows can differ
    // only by model, wire and body.
    const auto read = read_native_tool_history(body, gateway::ReplayScope{"p", c.model, c.wire, {}, {}});
    EXPECT_EQ(body, before);
    if (c.error) {
      // An ASSERT is needed because the next line reads the error, which exists only after a
      // refusal. If it fails, it leaves the whole test, and later rows are not run.
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().display(), *c.error);
    } else {
      // The streamed operand is evaluated only when the expectation fails, so error() is not
      // touched for an accepted body. Being an EXPECT, it lets the loop go on to the next row.
      EXPECT_TRUE(read) << read.error().display();
    }
  }
}

}  // namespace
}  // namespace corvane::streaming::toolcall
