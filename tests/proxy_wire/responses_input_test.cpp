/*
 * Pins down how a parsed Responses request, its `instructions` and `input`, becomes an array of
 * chat messages, or one refusal text when something in it is not accepted. Two tables carry most
 * of the rules: one pairs requests with the exact error, the other pairs requests with the
 * messages they must give. Both run through the same converter, and each row is parsed afresh, so
 * rows share no state. The remaining tests call the converter, the flush of gathered tool calls
 * and the content conversion directly, for details the tables would hide.
 */
#include "proxy/wire/responses/input.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::proxy::wire::responses {
namespace CORVANE_UNITY_ID {

using nlohmann::json;

// Both members point at string literals, which live for the whole program, so a table of these
// rows owns nothing and copies cheaply.
struct Refusal {
  // Must be well-formed JSON, since json::parse throws on bad syntax. The faults under test are of
  // shape and value, not of syntax.
  const char* request;
  // Compared in full, so a changed index, quote mark or word fails the row. Item types appear bare
  // in these texts (`item: foo`), while part types appear as JSON (`part: "x"`, or `part: null`
  // when the part has no type).
  const char* message;
};

// A refusal replaces the whole result, so a fault in a late item also discards messages and calls
// already gathered from earlier ones. Rows with two faults fix the order of the checks: with role
// `Developer` and content 5 the role is reported, and a call lacking both call_id and name is
// refused for its call_id.
TEST(ResponsesInput, RefusalsEndTheConversionWithTheirText) {
  // An explicit null is not the same as an absent member: an item without `type` is read as a
  // message, but `"type":null` is refused, and so are null `phase`, `detail`, `namespace` and
  // `encrypted_content`. Names match by case, so `Message` and `Auto` fail. Indexes count from
  // zero over the input array: a bad second message is `input[1].content`, and a null second part
  // of the first message is `input[0].content[1]`. Custom calls share the function_call wording
  // for call_id and name, but have their own for the input text.
  const std::vector<Refusal> cases = {
      {R"({"instructions":null,"input":"hi"})", "instructions must be a string"},
      {R"({"instructions":["a"],"input":[]})", "instructions must be a string"},
      {R"({})", "input must be an array"},
      {R"({"input":null})", "input must be an array"},
      {R"({"input":5})", "input must be an array"},
      {R"({"input":{"role":"user","content":"x"}})", "input must be an array"},
      {R"({"input":["hello"]})", "input message role is required"},
      {R"({"input":[{"content":"x"}]})", "input message role is required"},
      {R"({"input":[{"type":5}]})", "input item type must be a string"},
      {R"({"input":[{"type":null,"role":"user","content":"x"}]})", "input item type must be a string"},
      {R"({"input":[{"type":"foo"}]})", "unsupported Responses input item: foo"},
      {R"({"input":[{"type":"Message","role":"user","content":"x"}]})", "unsupported Responses input item: Message"},
      // The first refusal wins, across items and within one.
      {R"({"input":[{"type":"foo"},{"type":5}]})", "unsupported Responses input item: foo"},
      {R"({"input":[{"role":"Developer","content":5}]})", "unsupported input message role: Developer"},
      {R"({"input":[{"role":"tool","content":"x"}]})", "unsupported input message role: tool"},
      // Content names its member and what it takes; a user, system or developer turn says something.
      {R"({"input":[{"role":"user"}]})", "input[0].content must be a string or a non-empty array of content parts"},
      {R"({"input":["x",{"role":"user","content":{"type":"input_text","text":"x"}}]})",
       "input message role is required"},
      {R"({"input":[{"role":"user","content":"x"},{"role":"user","content":{"type":"input_text","text":"x"}}]})",
       "input[1].content must be a string or a non-empty array of content parts"},
      {R"({"input":[{"role":"developer","content":[]}]})",
       "input[0].content must be a string or a non-empty array of content parts"},
      {R"({"input":[{"role":"system","content":null}]})",
       "input[0].content must be a string or a non-empty array of content parts"},
      {R"({"input":[{"role":"assistant","content":null}]})",
       "input[0].content must be a string or an array of content parts"},
      {R"({"input":[{"role":"user","content":"x","phase":null}]})", "invalid message phase"},
      {R"({"input":[{"role":"assistant","content":"x","phase":"Commentary"}]})", "invalid message phase"},
      {R"({"input":[{"role":"user","content":[{"type":"x"}]}]})", R"(unsupported input part: "x")"},
      {R"({"input":[{"role":"user","content":[{"text":"x"}]}]})", "unsupported input part: null"},
      {R"({"input":[{"role":"user","content":[{"type":7}]}]})", "input[0].content[0].type must be a string"},
      {R"({"input":[{"role":"user","content":["plain"]}]})", "input[0].content[0] must be an object"},
      {R"({"input":[{"role":"user","content":[{"type":"input_text","text":"a"},null]}]})",
       "input[0].content[1] must be an object"},
      {R"({"input":[{"role":"user","content":[{"type":"input_text"}]}]})", "input[0].content[0].text must be a string"},
      {R"({"input":[{"role":"assistant","content":[{"type":"output_text","text":null}]}]})",
       "input[0].content[0].text must be a string"},
      {R"({"input":[{"role":"user","content":[{"type":"input_image"}]}]})", "input_image requires image_url"},
      {R"({"input":[{"role":"user","content":[{"type":"input_image","image_url":{"url":"u"}}]}]})",
       "input_image requires image_url"},
      {R"({"input":[{"role":"user","content":[{"type":"input_image","image_url":"u","detail":"Auto"}]}]})",
       "invalid input_image detail"},
      {R"({"input":[{"role":"user","content":[{"type":"input_image","image_url":"u","detail":null}]}]})",
       "invalid input_image detail"},
      {R"({"input":[{"type":"reasoning"}]})", "reasoning.summary must be an array"},
      {R"({"input":[{"type":"reasoning","summary":null}]})", "reasoning.summary must be an array"},
      {R"({"input":[{"type":"reasoning","summary":[{"type":"other","text":"x"}]}]})", "malformed reasoning.summary"},
      {R"({"input":[{"type":"reasoning","summary":[{"type":"summary_text"}]}]})", "malformed reasoning.summary"},
      {R"({"input":[{"type":"reasoning","summary":["x"]}]})", "malformed reasoning.summary"},
      {R"({"input":[{"type":"reasoning","summary":[],"encrypted_content":null}]})",
       "malformed reasoning.encrypted_content"},
      {R"({"input":[{"type":"reasoning","summary":[],"id":5}]})", "malformed reasoning.id"},
      {R"({"input":[{"type":"function_call","name":"f","arguments":"{}"}]})", "function_call requires call_id"},
      {R"({"input":[{"type":"function_call","call_id":"","name":"f","arguments":"{}"}]})",
       "function_call requires call_id"},
      {R"({"input":[{"type":"custom_tool_call","name":"f","input":"x"}]})", "function_call requires call_id"},
      {R"({"input":[{"type":"function_call","arguments":"{}"}]})", "function_call requires call_id"},
      {R"({"input":[{"type":"function_call","call_id":"c","name":"","arguments":"{}"}]})",
       "function_call requires name"},
      {R"({"input":[{"type":"custom_tool_call","call_id":"c","input":"x"}]})", "function_call requires name"},
      {R"({"input":[{"type":"custom_tool_call","call_id":"c","name":"f","input":5}]})",
       "custom_tool_call requires input text"},
      {R"({"input":[{"type":"custom_tool_call","call_id":"c","name":"f","arguments":"{}"}]})",
       "custom_tool_call requires input text"},
      {R"({"input":[{"type":"function_call","call_id":"c","name":"f","arguments":{}}]})",
       "function_call requires arguments text"},
      {R"({"input":[{"type":"function_call","call_id":"c","name":"f","input":"x"}]})",
       "function_call requires arguments text"},
      {R"({"input":[{"type":"function_call","call_id":"c","name":"f","arguments":"{}","namespace":""}]})",
       "call namespace must be a nonempty string"},
      {R"({"input":[{"type":"custom_tool_call","call_id":"c","name":"f","input":"x","namespace":null}]})",
       "call namespace must be a nonempty string"},
      // A bad call after good ones loses them all.
      {R"({"input":[{"type":"function_call","call_id":"a","name":"f","arguments":"{}"},{"type":"function_call"}]})",
       "function_call requires call_id"},
      {R"({"input":[{"type":"custom_tool_call_output","output":"x"}]})", "function_call_output requires call_id"},
      {R"({"input":[{"type":"function_call_output","call_id":5,"output":"x"}]})",
       "function_call_output requires call_id"},
      {R"({"input":[{"type":"function_call_output","call_id":"c","output":5}]})",
       "function_call_output requires output text or content array"},
      {R"({"input":[{"type":"function_call_output","call_id":"c"}]})",
       "function_call_output requires output text or content array"},
      {R"({"input":[{"type":"function_call_output","call_id":"c","output":{"type":"input_text","text":"x"}}]})",
       "function_call_output requires output text or content array"},
      // A tool output part is refused by the type the client wrote; one without a type as before.
      {R"({"input":[{"type":"function_call_output","call_id":"c","output":[{"type":"output_text","text":"x"}]}]})",
       R"(unsupported tool output part: "output_text")"},
      {R"({"input":[{"type":"function_call_output","call_id":"c","output":[{"type":"input_file","file_id":"f"}]}]})",
       R"(unsupported tool output part: "input_file")"},
      {R"({"input":[{"type":"function_call_output","call_id":"c","output":[{"text":"x"}]}]})",
       "malformed tool output content"},
      {R"({"input":[{"type":"function_call_output","call_id":"c","output":["x"]}]})",
       "input[0].output[0] must be an object"},
      {R"({"input":[{"type":"function_call_output","call_id":"c","output":[{"type":5}]}]})",
       "input[0].output[0].type must be a string"},
      {R"({"input":[{"type":"function_call_output","call_id":"c","output":[{"type":"input_audio"}]}]})",
       "malformed tool output content"},
      {R"({"input":[{"type":"function_call_output","call_id":"c","output":[{"type":"encrypted_content","encrypted_content":5}]}]})",
       "malformed tool output content"},
      {R"({"input":[{"type":"custom_tool_call_output","call_id":"c","output":[{"type":"input_image"}]}]})",
       "input_image requires image_url"},
      {R"({"input":[{"type":"function_call_output","call_id":"c","output":[{"type":"input_text"}]}]})",
       "input[0].output[0].text must be a string"},
      {R"({"input":[{"type":"tool_search_call"}]})", "tool_search_call requires arguments object"},
      {R"({"input":[{"type":"tool_search_call","arguments":"{}"}]})", "tool_search_call requires arguments object"},
      {R"({"input":[{"type":"tool_search_output"}]})", "tool_search_output.tools must be an array"},
      {R"({"input":[{"type":"tool_search_output","tools":{}}]})", "tool_search_output.tools must be an array"},
  };
  // One loop serves the whole table, so a new rule needs only a new row.
  for (const auto& c : cases) {
    // The assertions below have the same source position for every row; the trace adds the request
    // to a failure so the row can be found.
    SCOPED_TRACE(c.request);
    const auto result = responses_input_to_messages(json::parse(c.request));
    // Must come before error() is read, which is meaningful only without a value. The dump is
    // evaluated only when the assertion fails, and then a value exists. ASSERT leaves the test
    // function, so rows after a wrongly accepted request do not run.
    ASSERT_FALSE(result.has_value()) << result->dump();
    // EXPECT rather than ASSERT, so one wrong text does not hide the state of the rows after it.
    EXPECT_EQ(result.error(), c.message);
  }
}

// The counterpart of Refusal for requests that must be accepted.
struct Conversion {
  const char* request;
  // Parsed before the comparison, so spacing and member order in this text do not matter. The
  // order of array elements does, which is how message, call and part order is checked.
  const char* messages;
};

// Calls are held back and gathered until an item that yields its own message arrives. An
// `additional_tools` item between c1 and c2 yields nothing, so both calls still land in one
// assistant message. A `reasoning` item in the same place yields a message, so c1 is written
// first, then the reasoning, then c2 in a second assistant message. Without that flush the calls
// would move past the reasoning they came before.
TEST(ResponsesInput, ItemsBecomeMessagesInOrder) {
  // An output given as an array is stored twice: `content` holds the converted parts, where
  // `input_text` becomes `text`, and `x-responses-output` keeps the array as the client wrote it,
  // even when it is empty. An output given as a string has no second copy. Reasoning items travel
  // whole, unknown members included, under `x-responses-reasoning`. Search items become developer
  // messages with empty content that carry the item in `x-responses-item`. A call with a
  // `namespace` loses that member and gets a single `rt_` name in place of its own.
  const std::vector<Conversion> cases = {
      {R"({"instructions":"be brief","input":"hi"})",
       R"([{"role":"system","content":"be brief"},{"role":"user","content":"hi"}])"},
      {R"({"instructions":"","input":[]})", R"([{"role":"system","content":""}])"},
      {R"({"input":[]})", R"([])"},
      {R"({"input":""})", R"([{"role":"user","content":""}])"},
      // No type means a message; role, content and phase are kept, everything else dropped.
      {R"({"input":[{"role":"developer","content":"rules","id":"msg_1","status":"completed"}]})",
       R"([{"role":"developer","content":"rules"}])"},
      {R"({"input":[{"type":"message","role":"assistant","phase":"commentary","content":[]}]})",
       R"([{"role":"assistant","content":[],"phase":"commentary"}])"},
      {R"({"input":[{"type":"message","role":"assistant","phase":"final_answer",
                     "content":[{"type":"output_text","text":"a","annotations":[]},{"type":"input_text","text":"b"}]}]})",
       R"([{"role":"assistant","phase":"final_answer",
            "content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}])"},
      {R"({"input":[{"role":"user","content":[
            {"type":"input_image","image_url":"data:image/png;base64,AA==","detail":"original","file_id":"f"},
            {"type":"input_image","image_url":"https://img"}]}]})",
       R"([{"role":"user","content":[
            {"type":"input_image","image_url":"data:image/png;base64,AA==","detail":"original"},
            {"type":"input_image","image_url":"https://img"}]}])"},
      // Consecutive calls share one assistant message, in item order; outputs follow as tool messages.
      {R"({"input":[
            {"type":"function_call","call_id":"c1","name":"a","arguments":"{\"x\":1}","id":"fc_1","status":"completed"},
            {"type":"function_call","call_id":"c2","name":"b","arguments":"not json"},
            {"type":"function_call_output","call_id":"c1","output":"one"},
            {"type":"function_call_output","call_id":"c2","output":"two"}]})",
       R"([{"role":"assistant","content":null,"tool_calls":[
              {"id":"c1","type":"function","function":{"name":"a","arguments":"{\"x\":1}"}},
              {"id":"c2","type":"function","function":{"name":"b","arguments":"not json"}}]},
            {"role":"tool","tool_call_id":"c1","content":"one"},
            {"role":"tool","tool_call_id":"c2","content":"two"}])"},
      {R"({"input":[
            {"type":"function_call","call_id":"c1","name":"a","arguments":"{}"},
            {"type":"additional_tools","role":"developer","tools":[]},
            {"type":"function_call","call_id":"c2","name":"b","arguments":"{}"}]})",
       R"([{"role":"assistant","content":null,"tool_calls":[
              {"id":"c1","type":"function","function":{"name":"a","arguments":"{}"}},
              {"id":"c2","type":"function","function":{"name":"b","arguments":"{}"}}]}])"},
      {R"({"input":[
            {"type":"function_call","call_id":"c1","name":"a","arguments":"{}"},
            {"type":"reasoning","summary":[]},
            {"type":"function_call","call_id":"c2","name":"b","arguments":"{}"}]})",
       R"([{"role":"assistant","content":null,"tool_calls":[
              {"id":"c1","type":"function","function":{"name":"a","arguments":"{}"}}]},
            {"role":"assistant","content":null,"x-responses-reasoning":{"type":"reasoning","summary":[]}},
            {"role":"assistant","content":null,"tool_calls":[
              {"id":"c2","type":"function","function":{"name":"b","arguments":"{}"}}]}])"},
      {R"({"input":[{"type":"custom_tool_call","call_id":"c","name":"shell","input":"x"}]})",
       R"([{"role":"assistant","content":null,"tool_calls":[
              {"id":"c","type":"function","function":{"name":"shell","arguments":"{\"input\":\"x\"}"}}]}])"},
      {R"({"input":[{"type":"custom_tool_call","call_id":"c","name":"shell","input":"say \"hi\"\n\u00e9"}]})",
       R"([{"role":"assistant","content":null,"tool_calls":[
              {"id":"c","type":"function","function":{"name":"shell",
               "arguments":"{\"input\":\"say \\\"hi\\\"\\n\u00e9\"}"}}]}])"},
      {R"({"input":[{"type":"function_call","call_id":"c","name":"read","namespace":"files","arguments":"{}"}]})",
       R"([{"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":
              {"name":"rt_f6a0fd46fe6b5fa68cc1f7f419791e48d99b094744092c4291197f07fd46","arguments":"{}"}}]}])"},
      {R"({"input":[{"type":"custom_tool_call_output","call_id":"c","output":[
            {"type":"input_text","text":"seen"},
            {"type":"input_image","image_url":"https://img","detail":"low"},
            {"type":"input_audio","audio_url":"data:audio/wav;base64,AA=="},
            {"type":"encrypted_content","encrypted_content":"gAAA"}]}]})",
       R"([{"role":"tool","tool_call_id":"c","content":[
              {"type":"text","text":"seen"},
              {"type":"input_image","image_url":"https://img","detail":"low"},
              {"type":"input_audio","audio_url":"data:audio/wav;base64,AA=="},
              {"type":"encrypted_content","encrypted_content":"gAAA"}],
            "x-responses-output":[
              {"type":"input_text","text":"seen"},
              {"type":"input_image","image_url":"https://img","detail":"low"},
              {"type":"input_audio","audio_url":"data:audio/wav;base64,AA=="},
              {"type":"encrypted_content","encrypted_content":"gAAA"}]}])"},
      {R"({"input":[{"type":"function_call_output","call_id":"c","output":[]}]})",
       R"([{"role":"tool","tool_call_id":"c","content":[],"x-responses-output":[]}])"},
      {R"({"input":[{"type":"reasoning","id":"rs_1","summary":[{"type":"summary_text","text":"s"}],
                     "encrypted_content":"gAAA","extra":1}]})",
       R"([{"role":"assistant","content":null,"x-responses-reasoning":
              {"type":"reasoning","id":"rs_1","summary":[{"type":"summary_text","text":"s"}],
               "encrypted_content":"gAAA","extra":1}}])"},
      {R"({"input":[{"type":"web_search_call","id":"ws_1","status":"completed","action":{"query":"q"}},
                    {"type":"tool_search_call","arguments":{"q":1}},
                    {"type":"tool_search_output","tools":[]}]})",
       R"([{"role":"developer","content":"",
            "x-responses-item":{"type":"web_search_call","id":"ws_1","status":"completed","action":{"query":"q"}}},
           {"role":"developer","content":"","x-responses-item":{"type":"tool_search_call","arguments":{"q":1}}},
           {"role":"developer","content":"","x-responses-item":{"type":"tool_search_output","tools":[]}}])"},
  };
  // Custom calls show the wrapping in these rows: input `x` becomes the arguments text
  // `{"input":"x"}`. Function call arguments are passed on as text and not parsed, so `not json`
  // comes through unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const auto result = responses_input_to_messages(json::parse(c.request));
    // Guards the dereference below, and prints the refusal text when a request that should convert
    // does not.
    ASSERT_TRUE(result.has_value()) << result.error();
    // Equality covers every member at every depth, so a member that should be dropped, such as
    // `id` or `status` on a message, fails the row if it is still there.
    EXPECT_EQ(*result, json::parse(c.messages));
  }
}

// A custom call carries free text, while a chat function call carries JSON text. The text must
// survive being wrapped as JSON and parsed again without the loss of a single byte.
TEST(ResponsesInput, CustomCallArgumentsReadBackAsTheInput) {
  // Holds what JSON has to escape (newline, tab, quote, backslash, a control character) and a
  // check mark as its three UTF-8 bytes. The space after `\x01` matters: a hex escape in C++ takes
  // in every hex digit that follows it.
  const std::string input = "line 1\n\t\"quoted\" \\ back \x01 \xe2\x9c\x93";
  // Built as a value instead of parsed from text, so the bytes above reach the converter without
  // another layer of escaping to get right. json::array makes the outer list an array even though
  // it has one element.
  json request = {{"input", json::array({{{"type", "custom_tool_call"}, {"call_id", "c"}, {"name", "n"},
                                          {"input", input}}})}};
  const auto result = responses_input_to_messages(request);
  ASSERT_TRUE(result.has_value()) << result.error();
  // A reference into `result`, which has to stay alive while it is used. get_ref throws if the
  // member is not a string, so arguments stored as an object would fail here instead of being
  // converted quietly.
  const auto& arguments = (*result)[0]["tool_calls"][0]["function"]["arguments"].get_ref<const std::string&>();
  // Compares with an object whose only member is `input`, so an extra member in the wrapper fails
  // as well as altered text.
  EXPECT_EQ(json::parse(arguments), json({{"input", input}}));
  // Parsing alone would also accept a space after the colon. The raw literal demands none, and
  // demands the newline as a backslash and an `n`.
  EXPECT_TRUE(arguments.starts_with(R"({"input":"line 1\n)")) << arguments;  // compact and escaped
}

// Both lists belong to the caller and are changed in place: the first is drained, the second grows
// by at most one message for each flush.
TEST(ResponsesInput, FlushAppendsOnlyWhenCallsArePending) {
  json messages = json::array();
  std::vector<json> pending;
  // With nothing pending no message may be added; otherwise a request without calls would gain an
  // assistant message with an empty `tool_calls`.
  flush_pending_tool_calls(pending, messages);
  EXPECT_TRUE(messages.empty());

  // Only an `id`, since the flush takes a call as it finds it and does not check its members.
  pending.push_back({{"id", "c"}});
  flush_pending_tool_calls(pending, messages);
  // Emptying the list keeps a later flush from writing the same calls a second time.
  EXPECT_TRUE(pending.empty());
  // The gathered calls go under `tool_calls` of one assistant message, whose `content` is present
  // and null rather than left out.
  EXPECT_EQ(messages, json::parse(R"([{"role":"assistant","content":null,"tool_calls":[{"id":"c"}]}])"));
}

// The content conversion can be called without a position. Its refusal then speaks of `input
// message content`, where the table above expects `input[0].content`.
TEST(ResponsesInput, ContentTextPassesUnchanged) {
  // A string stays a string; it is not turned into an array holding one text part.
  EXPECT_EQ(responses_content_to_canonical(json("plain")).value(), json("plain"));
  // Called with the content alone, null is refused with the wording that demands a non-empty
  // array, the one used for user, system and developer turns.
  EXPECT_EQ(responses_content_to_canonical(json(nullptr)).error(),
            "input message content must be a string or a non-empty array of content parts");
}

}  // namespace
}  // namespace corvane::proxy::wire::responses
