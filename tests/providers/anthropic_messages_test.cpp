/*
 * Feeds chat messages in the OpenAI shape to the Anthropic conversion and compares the JSON that
 * comes out. The work has two steps: anthropic_split_system takes the system prompt out of the
 * message list, and anthropic_convert_message turns one remaining message into an Anthropic turn,
 * with tool calls, tool results, images and reasoning as content blocks. The builders at the top
 * make both inputs and expected values, so a change to one of them can move both sides of a
 * comparison. Where whole JSON values are compared, a leftover member fails a test just as a wrong
 * one does.
 */
#include "providers/anthropic_messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::providers {
namespace CORVANE_UNITY_ID {

using nlohmann::json;

// The content is any JSON value, not just a string, so that the tests can also pass null, a number
// or an object as content.
json message(const std::string& role, json content) { return {{"role", role}, {"content", std::move(content)}}; }

json text_block(const std::string& text) { return {{"type", "text"}, {"text", text}}; }

// The arguments are JSON too: a chat call normally carries them as text, but one case needs to
// pass a real object.
json call(const std::string& id, const std::string& name, json arguments) {
  return {{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", std::move(arguments)}}}};
}

// A signed text block that converts to an Anthropic thinking block.
json signed_reasoning() {
  return {{"kind", "text"},
          {"text", "T"},
          {"signature", "S"},
          {"origin",
           {{"provider", "anthropic"},
            {"model", "claude-x"},
            {"family", "claude"},
            {"wire", "anthropic-messages"},
            {"received_at", "2025-01-01T00:00:00Z"}}}};
}

// What signed_reasoning() must become: its text moves to "thinking", the signature is carried
// over, and "kind" and "origin" do not reach the wire.
const json kThinking = {{"type", "thinking"}, {"thinking", "T"}, {"signature", "S"}};

TEST(AnthropicSplitSystem, StringContentsJoinUntilAnArrayTurnsThePromptIntoBlocks) {
  // A developer message counts as a system message, and the user message between the two does not
  // stop the join: "A" and "B" become one text with a blank line between them.
  const json strings = json::array({message("system", "A"), message("user", "u"), message("developer", "B")});
  const auto joined = anthropic_split_system(strings, false);
  EXPECT_EQ(joined.system, json("A\n\nB"));
  EXPECT_EQ(joined.conversation, std::vector<json>{message("user", "u")});

  // One array content switches the whole prompt to blocks, including the strings that came before
  // it ("A", "B") and after it ("D"), and the order of the messages is kept.
  json mixed = strings;
  mixed.push_back(message("system", json::array({text_block("C")})));
  mixed.push_back(message("system", "D"));
  EXPECT_EQ(anthropic_split_system(mixed, false).system,
            json::array({text_block("A"), text_block("B"), text_block("C"), text_block("D")}));
}

TEST(AnthropicSplitSystem, ArrayContentIsConvertedToBlocks) {
  const json messages = json::array({message(
      "system", json::array({{{"type", "input_text"}, {"text", "x"}, {"cache_control", {{"type", "ephemeral"}}}},
                             {{"type", "image_url"}, {"image_url", {{"url", "https://h/i.png"}}}}}))});
  // The input_text part turns into a text block and keeps its cache hint. The image has a web URL,
  // so its source has type "url"; a data URL gives a base64 source instead.
  EXPECT_EQ(anthropic_split_system(messages, false).system,
            json::array({{{"type", "text"}, {"text", "x"}, {"cache_control", {{"type", "ephemeral"}}}},
                         {{"type", "image"}, {"source", {{"type", "url"}, {"url", "https://h/i.png"}}}}}));
}

TEST(AnthropicSplitSystem, LateSystemMessageStaysInPlaceOnlyWithTheFlag) {
  const json messages =
      json::array({message("system", "A"), message("assistant", "a"), message("developer", "L"), message("user", "u")});
  // With the flag, only the leading "A" is the prompt. "L" comes after an assistant turn, so it
  // keeps its place in the conversation, but its role changes from developer to system.
  const auto kept = anthropic_split_system(messages, true);
  EXPECT_EQ(kept.system, json("A"));
  EXPECT_EQ(kept.conversation,
            (std::vector<json>{message("assistant", "a"), message("system", "L"), message("user", "u")}));

  const auto joined = anthropic_split_system(messages, false);
  EXPECT_EQ(joined.system, json("A\n\nL"));
  EXPECT_EQ(joined.conversation, (std::vector<json>{message("assistant", "a"), message("user", "u")}));
}

TEST(AnthropicSplitSystem, ContentsThatGiveNoPrompt) {
  struct Case {
    const char* name;
    json messages;
  };
  // The result must be no value at all, not an empty string or an empty array. Contents that are
  // neither string nor array are skipped, and an input that is not an array is accepted as having
  // no messages.
  const std::vector<Case> cases = {
      {"empty array content", json::array({message("system", json::array()), message("user", "u")})},
      {"missing, null, number and object contents",
       json::array({json{{"role", "system"}}, message("system", nullptr), message("system", 3),
                    message("developer", json::object()), message("user", "u")})},
      {"no system message", json::array({message("user", "u")})},
      {"not an array", json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(anthropic_split_system(c.messages, false).system, std::nullopt);
  }
  // An empty array marks the prompt structured, so a later string becomes a block, not a plain text.
  EXPECT_EQ(anthropic_split_system(json::array({message("system", json::array()), message("system", "B")}), false).system,
            json::array({text_block("B")}));
}

TEST(AnthropicConvertMessage, AssistantCallsBecomeToolUseBlocks) {
  json assistant = message("assistant", "hi");
  assistant["tool_calls"] = json::array({call("c1", "get", R"({"b":1,"a":2})")});
  const json converted = anthropic_convert_message(assistant);
  // The dumped text is compared because nlohmann's default objects sort their keys. That is why
  // the arguments, given as b then a, come out as a then b, and "text" stands before "type".
  EXPECT_EQ(converted.dump(),
            R"({"content":[{"text":"hi","type":"text"},)"
            R"({"id":"c1","input":{"a":2,"b":1},"name":"get","type":"tool_use"}],"role":"assistant"})");
}

TEST(AnthropicConvertMessage, ToolInputFromArguments) {
  struct Case {
    const char* name;
    json call;
    json input;
  };
  // A call with nothing but an id must still produce a tool_use block, with an empty name and an
  // empty input object.
  json without_function = {{"id", "c"}};
  json cached = call("c", "f", "{}");
  cached["cache_control"] = {{"type", "ephemeral"}};
  // Only text arguments are parsed, so a real object gives {} although it holds a value, while the
  // texts "[1]" and "7" pass through as an array and a number. Text that does not parse gives {},
  // and so do 300 nested arrays, although they are valid JSON.
  const std::vector<Case> cases = {
      {"invalid text", call("c", "f", "{"), json::object()},
      {"object", call("c", "f", json{{"a", 1}}), json::object()},
      {"array text", call("c", "f", "[1]"), json::array({1})},
      {"number text", call("c", "f", "7"), json(7)},
      {"too deep", call("c", "f", std::string(300, '[') + std::string(300, ']')), json::object()},
      {"no function", without_function, json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Null content adds no block, so the tool_use block must be the only one. The size is asserted
    // first because the next check reads index 0.
    json assistant = message("assistant", nullptr);
    assistant["tool_calls"] = json::array({c.call});
    const json converted = anthropic_convert_message(assistant);
    ASSERT_EQ(converted["content"].size(), 1u);
    EXPECT_EQ(converted["content"][0]["input"], c.input);
  }

  // Blocks from array content come before the calls, and a cache hint set on a call moves onto its
  // own tool_use block.
  json assistant = message("assistant", json::array({text_block("x")}));
  assistant["tool_calls"] = json::array({cached, without_function});
  EXPECT_EQ(anthropic_convert_message(assistant)["content"],
            json::array({text_block("x"),
                         {{"type", "tool_use"},
                          {"id", "c"},
                          {"name", "f"},
                          {"input", json::object()},
                          {"cache_control", {{"type", "ephemeral"}}}},
                         {{"type", "tool_use"}, {"id", "c"}, {"name", ""}, {"input", json::object()}}}));
}

TEST(AnthropicConvertMessage, ToolMessageBecomesAUserTurnWithOneResult) {
  // Anthropic has no tool role, so the result travels in a user turn. The function name is
  // dropped; the call id alone links the result to its call.
  json tool = message("tool", "r");
  tool["tool_call_id"] = "c1";
  tool["is_error"] = true;
  tool["name"] = "get";
  EXPECT_EQ(anthropic_convert_message(tool).dump(),
            R"({"content":[{"content":"r","is_error":true,"tool_use_id":"c1","type":"tool_result"}],"role":"user"})");

  // An is_error that is not a boolean is left out rather than forwarded. The cache hint goes on
  // the result block, not on the message around it.
  tool["is_error"] = "yes";
  tool["cache_control"] = {{"type", "ephemeral"}};
  EXPECT_EQ(anthropic_convert_message(tool),
            (json{{"role", "user"},
                  {"content",
                   json::array({{{"type", "tool_result"},
                                 {"tool_use_id", "c1"},
                                 {"content", "r"},
                                 {"cache_control", {{"type", "ephemeral"}}}}})}}));

  // Without a tool_call_id the block carries an empty id, and array content inside a result has
  // its parts converted as in other messages.
  const json parts = message("tool", json::array({{{"type", "input_text"}, {"text", "p"}}}));
  EXPECT_EQ(anthropic_convert_message(parts),
            (json{{"role", "user"},
                  {"content",
                   json::array({{{"type", "tool_result"},
                                 {"tool_use_id", ""},
                                 {"content", json::array({text_block("p")})}}})}}));
}

TEST(AnthropicConvertMessage, ContentRolesAndDroppedMembers) {
  json user = message("user", json::array({{{"type", "input_text"}, {"text", "look"}},
                                           {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,QUJD"}}}}}));
  // These four and "name" must disappear, while the cache hint stays on the message itself. The
  // data URL is cut into its media type and its base64 data.
  for (const char* name : {"annotations", "refusal", "audio", "logprobs"}) user[name] = "x";
  user["cache_control"] = {{"type", "ephemeral"}};
  user["name"] = "n";
  EXPECT_EQ(anthropic_convert_message(user),
            (json{{"role", "user"},
                  {"cache_control", {{"type", "ephemeral"}}},
                  {"content",
                   json::array({text_block("look"),
                                {{"type", "image"},
                                 {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "QUJD"}}}}})}}));

  EXPECT_EQ(anthropic_convert_message(message("function", "out")), message("user", "out"));
}

TEST(AnthropicConvertMessage, ReasoningLeadsOnlyAssistantTurns) {
  json assistant = message("assistant", "");
  // The second entry is a plain string. It must be skipped without spoiling the signed block next
  // to it.
  assistant["reasoning"] = json::array({signed_reasoning(), json("not a block")});
  for (const char* name : {"reasoning_content", "reasoning_signature", "redacted_reasoning_content",
                           "reasoning_origin", "reasoning_details", "thinking_blocks"}) {
    assistant[name] = "x";
  }
  // Empty text adds no block once there is a thinking block, so the thinking block stands alone.
  EXPECT_EQ(anthropic_convert_message(assistant), (json{{"role", "assistant"}, {"content", json::array({kThinking})}}));

  // The same message grows step by step, which fixes the order of the blocks: thinking, then text,
  // then tool_use.
  assistant["content"] = "t";
  EXPECT_EQ(anthropic_convert_message(assistant),
            (json{{"role", "assistant"}, {"content", json::array({kThinking, text_block("t")})}}));

  assistant["tool_calls"] = json::array({call("c1", "get", "{}")});
  EXPECT_EQ(anthropic_convert_message(assistant)["content"],
            json::array({kThinking, text_block("t"),
                         {{"type", "tool_use"}, {"id", "c1"}, {"name", "get"}, {"input", json::object()}}}));

  // Reasoning on a user message is dropped even though the block itself could be converted, and
  // the content stays a plain string.
  json user = message("user", "q");
  user["reasoning"] = json::array({signed_reasoning()});
  user["reasoning_content"] = "x";
  EXPECT_EQ(anthropic_convert_message(user), message("user", "q"));

  // Without a convertible block the content is left as it was.
  json plain = message("assistant", "");
  plain["reasoning"] = json::array({json("not a block")});
  EXPECT_EQ(anthropic_convert_message(plain), message("assistant", ""));
}

TEST(AnthropicConvertMessage, SameRoleNeighboursStaySeparate) {
  // Conversion handles one message at a time, so two user turns in a row come out as two. The
  // system message has already left the list by then.
  const json messages = json::array({message("user", "a"), message("user", "b"), message("system", "s")});
  const auto split = anthropic_split_system(messages, false);
  std::vector<json> converted;
  for (const json& m : split.conversation) converted.push_back(anthropic_convert_message(m));
  EXPECT_EQ(converted, (std::vector<json>{message("user", "a"), message("user", "b")}));
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::providers
