/*
 * Checks how chat messages are turned into Gemini contents, both for a whole conversation with
 * gemini_contents and for a single message with gemini_message_parts. The helpers convert a
 * message list and hand back the struct, its serialized contents or the response of a lone tool
 * result. The conversion moves system texts into a separate instruction, maps the other messages
 * to user or model turns and merges neighbours of the same role. Tool results become part of a
 * user turn, and one that is too complex to parse fails the whole conversion.
 */
#include "providers/gemini_contents.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/write.hpp"

namespace corvane::providers {
namespace CORVANE_UNITY_ID {

using gateway::GatewayError;
using Json = nlohmann::json;

// A failed conversion is recorded and an empty GeminiContents is returned, so the calling test
// goes on and its own comparison fails too.
GeminiContents converted(const Json& messages) {
  auto result = gemini_contents(messages);
  EXPECT_TRUE(result) << result.error().display();
  return result ? std::move(*result) : GeminiContents{};
}

// The serialized form has sorted keys, which is why the expected strings put "parts" before "role"
// and "args" before "id".
std::string contents_text(const Json& messages) {
  return corvane::json::to_json_string(converted(messages).contents);
}

// Carried reasoning is read only with its origin.
Json thought(Json block) {
  // The block is taken by value, so adding the origin does not touch the caller's object; an
  // origin already in it would be replaced.
  block["origin"] = Json{{"provider", "gemini"},
                         {"model", "gemini-3-pro"},
                         {"family", "gemini"},
                         {"wire", "google-generate-content"},
                         {"received_at", "2026-01-01T00:00:00Z"}};
  return block;
}

// The name is given and the call id is not, so the result does not depend on an earlier assistant
// message.
Json tool_message(const Json& content) { return Json{{"role", "tool"}, {"name", "f"}, {"content", content}}; }

Json sole_response(const Json& content) {
  const GeminiContents out = converted(Json::array({tool_message(content)}));
  // at() throws when a level is missing, so a failed conversion ends the test with an exception
  // instead of reading a value that is not there.
  return out.contents.at(0).at("parts").at(0).at("functionResponse").at("response");
}

TEST(GeminiContents, ToolResultContentBecomesTheResponse) {
  struct Case {
    const char* label;
    Json content;
    Json response;
  };
  // Text that parses as an object becomes the response itself, and other JSON is wrapped under
  // "result", so "42" arrives as the number 42. Text that does not parse is wrapped as the string
  // it is. A list of parts is reduced to its text, and null content counts as empty text.
  const std::vector<Case> cases = {
      {"number text", "42", {{"result", 42}}},
      {"not json", "not json", {{"result", "not json"}}},
      {"object text", R"({"a":1})", {{"a", 1}}},
      {"array text", "[1,2]", {{"result", {1, 2}}}},
      {"null text", "null", {{"result", nullptr}}},
      {"empty text", "", {{"result", ""}}},
      {"list of parts", Json::array({Json{{"type", "text"}, {"text", "T"}}}), {{"result", "T"}}},
      {"no content", nullptr, {{"result", ""}}},
  };
  for (const Case& c : cases) EXPECT_EQ(sole_response(c.content), c.response) << c.label;
}

TEST(GeminiContents, ToolResultNameFromMessageThenCallThenDefault) {
  // The id c2 appears twice on purpose; the later call's name wins, so its result is named "later"
  // and not "second".
  const Json assistant = Json::parse(
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"first","arguments":"{}"}},)"
      R"({"id":"c2","type":"function","function":{"name":"second","arguments":"{}"}},{"id":"c2","function":{"name":"later"}}]})");
  // A name on the message wins even when it is empty, as in the third result. Without one, the
  // call id is looked up among the earlier calls, and an unknown, non-string or missing id falls
  // back to "function".
  const Json messages = Json::array({Json{{"role", "user"}, {"content", "go"}}, assistant,
                                     Json{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "1"}},
                                     Json{{"role", "tool"}, {"tool_call_id", "c2"}, {"content", "2"}},
                                     Json{{"role", "tool"}, {"tool_call_id", "c1"}, {"name", ""}, {"content", "3"}},
                                     Json{{"role", "tool"}, {"tool_call_id", "zz"}, {"content", "4"}},
                                     Json{{"role", "tool"}, {"tool_call_id", 7}, {"content", "5"}},
                                     Json{{"role", "tool"}, {"_corvane_wire_id", "w9"}, {"content", "6"}}});
  const Json contents = converted(messages).contents;
  // Eight messages give three turns, because the six tool results share one user turn.
  ASSERT_EQ(contents.size(), 3U);
  std::vector<std::string> names;
  for (const Json& part : contents[2]["parts"]) names.push_back(part["functionResponse"]["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"first", "later", "", "function", "function", "function"}));
  // The id sent to Gemini comes from _corvane_wire_id. A plain tool_call_id serves only to find
  // the name and is not sent, as the next check shows.
  EXPECT_EQ(contents[2]["parts"][5]["functionResponse"],
            (Json{{"id", "w9"}, {"name", "function"}, {"response", {{"result", 6}}}}));
  EXPECT_FALSE(contents[2]["parts"][0]["functionResponse"].contains("id"));
}

// Six messages become three turns: the question, the model's three calls, and a user turn with the
// three results followed by "thanks". The ids a, b and c pair results with calls to find the
// names, while wa, wb and wc are what goes out. Results keep the order of their messages.
TEST(GeminiContents, ResultsAndTheNextUserMessageTravelAsOneUserTurn) {
  const Json messages = Json::parse(
      R"([{"role":"user","content":"weather?"},)"
      R"({"role":"assistant","content":"","tool_calls":[)"
      R"({"id":"a","_corvane_wire_id":"wa","function":{"name":"f","arguments":"{\"x\":1}"}},)"
      R"({"id":"b","_corvane_wire_id":"wb","function":{"name":"f","arguments":"{}"}},)"
      R"({"id":"c","_corvane_wire_id":"wc","function":{"name":"g","arguments":"{}"}}]},)"
      R"({"role":"tool","tool_call_id":"a","_corvane_wire_id":"wa","content":"1"},)"
      R"({"role":"tool","tool_call_id":"b","_corvane_wire_id":"wb","content":"2"},)"
      R"({"role":"tool","tool_call_id":"c","_corvane_wire_id":"wc","content":"3"},)"
      R"({"role":"user","content":"thanks"}])");
  EXPECT_EQ(contents_text(messages),
            R"([{"parts":[{"text":"weather?"}],"role":"user"},)"
            R"({"parts":[{"functionCall":{"args":{"x":1},"id":"wa","name":"f"}},)"
            R"({"functionCall":{"args":{},"id":"wb","name":"f"}},{"functionCall":{"args":{},"id":"wc","name":"g"}}],)"
            R"("role":"model"},)"
            R"({"parts":[{"functionResponse":{"id":"wa","name":"f","response":{"result":1}}},)"
            R"({"functionResponse":{"id":"wb","name":"f","response":{"result":2}}},)"
            R"({"functionResponse":{"id":"wc","name":"g","response":{"result":3}}},{"text":"thanks"}],"role":"user"}])");
}

// An assistant turn with nothing but empty text disappears, and the user messages around it then
// meet and merge. An empty user message is not dropped: its [] leaves the empty text between "a"
// and "b". The two closing assistant messages merge in the same way.
TEST(GeminiContents, EmptyAssistantTurnIsDroppedAndItsNeighboursMerge) {
  const Json messages = Json::parse(
      R"([{"role":"user","content":"a"},{"role":"assistant","content":""},{"role":"user","content":[]},)"
      R"({"role":"assistant","content":[{"type":"text","text":""},{"type":"text","text":""}]},{"content":"b"},)"
      R"({"role":"assistant","content":"x"},{"role":"assistant","content":"y"}])");
  EXPECT_EQ(contents_text(messages), R"([{"parts":[{"text":"a"},{"text":""},{"text":"b"}],"role":"user"},)"
                                     R"({"parts":[{"text":"x"},{"text":"y"}],"role":"model"}])");
}

// Empty content alone does not drop a model turn. A thought keeps it, and so does a call with an
// empty function, which goes out with an empty name and empty args.
TEST(GeminiContents, AModelTurnWithAThoughtOrACallIsKept) {
  const Json messages = Json::array(
      {Json{{"role", "user"}, {"content", "a"}},
       Json{{"role", "assistant"}, {"content", ""}, {"reasoning", {thought({{"kind", "text"}, {"text", "hm"}})}}},
       Json{{"role", "user"}, {"content", "b"}},
       Json::parse(R"({"role":"assistant","content":null,"tool_calls":[{"function":{}}]})")});
  EXPECT_EQ(contents_text(messages),
            R"([{"parts":[{"text":"a"}],"role":"user"},{"parts":[{"text":"hm","thought":true}],"role":"model"},)"
            R"({"parts":[{"text":"b"}],"role":"user"},)"
            R"({"parts":[{"functionCall":{"args":{},"name":""}}],"role":"model"}])");
}

// The texts are joined with a blank line in message order, wherever they stand in the
// conversation, and leave the contents. An empty system text still takes its place in the join,
// hence the trailing \n\n after "listed".
TEST(GeminiContents, SystemAndDeveloperTextsJoinIntoTheInstruction) {
  const Json messages = Json::parse(
      R"([{"role":"system","content":"A"},{"role":"user","content":"hi"},{"role":"developer","content":"B"},)"
      R"({"role":"system","content":[{"type":"text","text":"listed"}]},{"role":"system","content":""}])");
  const GeminiContents out = converted(messages);
  ASSERT_TRUE(out.system_instruction.has_value());
  EXPECT_EQ(corvane::json::to_json_string(*out.system_instruction), R"({"parts":[{"text":"A\n\nB\n\nlisted\n\n"}]})");
  EXPECT_EQ(corvane::json::to_json_string(out.contents), R"([{"parts":[{"text":"hi"}],"role":"user"}])");

  // An instruction is also built when the system content comes only as a list of parts.
  const GeminiContents only_lists =
      converted(Json::parse(R"([{"role":"system","content":[{"type":"text","text":"S"}]},{"role":"user","content":"x"}])"));
  ASSERT_TRUE(only_lists.system_instruction.has_value());
  EXPECT_EQ(corvane::json::to_json_string(*only_lists.system_instruction), R"({"parts":[{"text":"S"}]})");
}

// A role that is unknown, not a string or missing falls back to user, so the three messages merge
// into one turn.
TEST(GeminiContents, UnknownRolesAndMissingRolesAreUserTurns) {
  const Json messages = Json::parse(R"([{"role":"critic","content":"a"},{"role":5,"content":"b"},{"content":"c"}])");
  EXPECT_EQ(contents_text(messages), R"([{"parts":[{"text":"a"},{"text":"b"},{"text":"c"}],"role":"user"}])");
  EXPECT_EQ(contents_text(Json::array()), "[]");
}

TEST(GeminiContents, ToolResultTooComplexIsRefused) {
  // 32768 elements and the array itself: one node over the reader's budget.
  std::string too_many = "[0";
  // The string starts with one element and the loop adds 32767, which makes 32768.
  for (int i = 1; i < 32768; ++i) too_many += ",0";
  too_many += "]";
  // substr(4) cuts off "[0,0" and the new prefix restores only "[0", so exactly one element is
  // lost and the closing bracket stays.
  const std::string at_limit = "[0" + too_many.substr(4);  // 32767 elements: exactly the budget
  // Just 129 nodes but 129 levels, so this one is refused for its depth and not for its size.
  const std::string too_deep = std::string(129, '[') + std::string(129, ']');

  for (const std::string& content : {too_many, too_deep}) {
    // The too-complex result sits between ordinary messages to show that it fails the conversion
    // as a whole, with no partial contents returned.
    const Json messages = Json::array({Json{{"role", "user"}, {"content", "go"}}, tool_message(content),
                                       tool_message("never read")});
    auto result = gemini_contents(messages);
    ASSERT_FALSE(result) << content.size();
    EXPECT_TRUE(result.error().is(GatewayError::Kind::ProviderError));
    EXPECT_EQ(result.error().status, 400);
    EXPECT_EQ(result.error().text, "tool result exceeds JSON complexity limit");
    EXPECT_FALSE(result.error().retry_after.has_value());
  }
  // At the budget the text is parsed in full and arrives as a list; one more element would be
  // refused.
  EXPECT_EQ(sole_response(at_limit).at("result").size(), 32767U);
}

TEST(GeminiMessageParts, ThoughtsThenTextThenCalls) {
  // The calls cover the ways arguments can arrive: JSON text is parsed, while text that does not
  // parse and an object in place of text both give empty args. The last entry has no function and
  // is left out.
  Json message = Json::parse(
      R"({"role":"assistant","content":"answer","tool_calls":[{"id":"c","_corvane_wire_id":"w","thought_signature":"sig","function":{"name":"f","arguments":"{\"a\":[1]}"}},)"
      R"({"id":"d","function":{"name":"g","arguments":"not json"}},)"
      R"({"id":"e","function":{"name":"h","arguments":{"a":1}},"thought_signature":{"data":"kept as it is"}},)"
      R"({"id":"no function"}]})");
  // Only the readable text blocks become thought parts. The encrypted block and the bare string
  // are skipped without failing the message.
  message["reasoning"] = Json::array({thought({{"kind", "text"}, {"text", "think"}, {"signature", "s1"}}),
                                      thought({{"kind", "encrypted"}, {"data", "opaque"}}), Json("not a block"),
                                      thought({{"kind", "text"}, {"text", "more"}})});
  // The order is fixed as thoughts, text, then calls. A signature sits beside the thought or call
  // it belongs to and is copied unchanged, whether it is a string or an object.
  EXPECT_EQ(corvane::json::to_json_string(gemini_message_parts(message).value()),
            R"([{"text":"think","thought":true,"thoughtSignature":"s1"},{"text":"more","thought":true},)"
            R"({"text":"answer"},)"
            R"({"functionCall":{"args":{"a":[1]},"id":"w","name":"f"},"thoughtSignature":"sig"},)"
            R"({"functionCall":{"args":{},"name":"g"}},)"
            R"({"functionCall":{"args":{},"name":"h"},"thoughtSignature":{"data":"kept as it is"}}])");
}

TEST(GeminiMessageParts, ContentPartsByType) {
  // A data URL is split into its type and payload, and a base64 source gives the same inline form.
  // An ordinary URL is not fetched but named in a text part. A text part with an empty string is
  // kept, while one without a text member is dropped.
  const Json message = Json::parse(
      R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"input_text","text":"b"},)"
      R"({"type":"text","text":""},{"type":"text"},)"
      R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAA"}},)"
      R"({"type":"input_image","image_url":"https://example.com/p.png"},)"
      R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"BBB"}}]})");
  EXPECT_EQ(corvane::json::to_json_string(gemini_message_parts(message).value()),
            R"([{"text":"a"},{"text":"b"},{"text":""},)"
            R"({"inline_data":{"data":"AAA","mime_type":"image/png"}},)"
            R"({"text":"[Image: https://example.com/p.png]"},)"
            R"({"inline_data":{"data":"BBB","mime_type":"image/jpeg"}}])");
}

// The parts list is not left empty: no content, null, "" and [] each give one empty text. Calls
// and reasoning of the wrong JSON type are ignored, not refused. For assistant messages
// gemini_contents drops such an empty turn afterwards.
TEST(GeminiMessageParts, NothingGivesOneEmptyText) {
  for (const char* text : {R"({"role":"user"})", R"({"role":"user","content":""})", R"({"role":"user","content":[]})",
                           R"({"role":"user","content":null,"tool_calls":"x","reasoning":{}})"}) {
    EXPECT_EQ(corvane::json::to_json_string(gemini_message_parts(Json::parse(text)).value()), R"([{"text":""}])")
        << text;
  }
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::providers
