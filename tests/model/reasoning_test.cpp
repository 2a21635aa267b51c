/*
 * Checks how reasoning origins, reasoning blocks and thought signatures are read from JSON,
 * written back and refused. An origin is nested in both of the other records, so its sample text
 * is shared and its errors surface through them. Records can arrive as objects or as arrays with
 * fixed positions, and the tables run both forms through small helpers that return the written
 * JSON or the error message. Written names are sorted, so expected output differs in order from
 * the input.
 */
#include "model/reasoning.hpp"

#include <gtest/gtest.h>

#include "json/bounded.hpp"
#include "json/write.hpp"

namespace corvane::model {
namespace CORVANE_UNITY_ID {

// The result is dereferenced unchecked, so the text must be valid JSON. Rows that expect an error
// are therefore well-formed JSON with the wrong shape or values.
nlohmann::json parse(std::string_view text) { return *json::parse_json(text); }

constexpr const char* kOrigin =
    R"({"provider":"anthropic","model":"m","family":"claude","wire":"anthropic-messages","received_at":"2025-01-02T03:04:05Z"})";

std::string read_origin(std::string_view text) {
  auto o = reasoning_origin_from_json(parse(text));
  // The message alone is returned on failure, so expected errors in the tables hold no position.
  return o ? json::to_json_string(reasoning_origin_to_json(*o)) : o.error().message;
}

TEST(ReasoningOrigin, ReadsAndWrites) {
  struct Case {
    const char* input;
    const char* outcome;
  };
  // Array positions are provider, model, family, wire, received_at, account. Only account may be
  // left off the end: five elements are read, four give "invalid length 4", and seven are too
  // many. In objects, family may be missing or null and is written as null either way, while a
  // missing account is not written at all. Unknown members are dropped. With several members
  // missing, the first in that order is named, as when provider is reported although wire is
  // absent too.
  const Case cases[] = {
      {kOrigin,
       R"({"family":"claude","model":"m","provider":"anthropic","received_at":"2025-01-02T03:04:05Z","wire":"anthropic-messages"})"},
      {R"({"provider":"p","model":"m","family":null,"wire":"openai-chat","received_at":"2025-01-02T03:04:05Z","x":1})",
       R"({"family":null,"model":"m","provider":"p","received_at":"2025-01-02T03:04:05Z","wire":"openai-chat"})"},
      {R"({"provider":"p","model":"m","wire":"openai-chat","received_at":"2025-01-02T03:04:05Z","account":"acct"})",
       R"({"account":"acct","family":null,"model":"m","provider":"p","received_at":"2025-01-02T03:04:05Z","wire":"openai-chat"})"},
      {R"(["p","m",null,"openai-chat","2025-01-02T03:04:05Z"])",
       R"({"family":null,"model":"m","provider":"p","received_at":"2025-01-02T03:04:05Z","wire":"openai-chat"})"},
      {R"(["p","m","gpt","openai-chat","2025-01-02T03:04:05Z","a"])",
       R"({"account":"a","family":"gpt","model":"m","provider":"p","received_at":"2025-01-02T03:04:05Z","wire":"openai-chat"})"},
      // The offset is applied, not kept; fractions keep the fewest of 3, 6 or 9 digits that hold them.
      {R"(["p","m",null,"openai-chat","2025-01-02T10:00:00+02:00"])",
       R"({"family":null,"model":"m","provider":"p","received_at":"2025-01-02T08:00:00Z","wire":"openai-chat"})"},
      {R"(["p","m",null,"openai-chat","2025-01-02T10:00:00.5Z"])",
       R"({"family":null,"model":"m","provider":"p","received_at":"2025-01-02T10:00:00.500Z","wire":"openai-chat"})"},
      {R"(["p","m",null,"openai-chat","2025-01-02T10:00:00.000001Z"])",
       R"({"family":null,"model":"m","provider":"p","received_at":"2025-01-02T10:00:00.000001Z","wire":"openai-chat"})"},
      {R"(["p","m",null,"openai-chat","2025-01-02T10:00:00.000000123Z"])",
       R"({"family":null,"model":"m","provider":"p","received_at":"2025-01-02T10:00:00.000000123Z","wire":"openai-chat"})"},
      {R"(["p","m",null,"openai-chat"])", "invalid length 4, expected struct ReasoningOrigin with 6 elements"},
      {"[]", "invalid length 0, expected struct ReasoningOrigin with 6 elements"},
      {R"(["p","m",null,"openai-chat","2025-01-02T10:00:00Z",null,1])",
       "invalid length 7, expected fewer elements in array"},
      {R"({"provider":"p","model":"m","wire":"openai-chat"})", "missing field `received_at`"},
      {R"({"model":"m","received_at":"2025-01-02T10:00:00Z"})", "missing field `provider`"},
      {R"(["p","m","Claude","openai-chat","2025-01-02T10:00:00Z"])",
       "unknown variant `Claude`, expected one of `claude`, `gpt`, `gemini`, `grok`, `deepseek`, `qwen`, `llama`, "
       "`kimi`, `mistral`, `glm`, `minimax`, `command`, `nova`, `gemma`, `phi`, `nemotron`, `olmo`, `seed`, `doubao`"},
      {R"(["p","m",null,"openai-chat",1735689600])",
       "invalid type: integer `1735689600`, expected an RFC 3339 formatted date and time string"},
      {R"(["p",1,null,"openai-chat","2025-01-02T10:00:00Z"])", "invalid type: integer `1`, expected a string"},
      {R"(["p","m",null,"openai-chat","2025-01-02T10:00:00Z",2])", "invalid type: integer `2`, expected a string"},
      {"\"p\"", "invalid type: string \"p\", expected struct ReasoningOrigin"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_origin(c.input), c.outcome) << c.input;

  // A date that does not parse fails with the parser's own message.
  auto bad = reasoning_origin_from_json(parse(R"(["p","m",null,"openai-chat","yesterday"])"));
  // ASSERT ends the test here if the read succeeds, since asking a successful result for its error
  // is not allowed.
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().message.empty());
  // Comparing with the date reader's own error avoids fixing its wording here. The check before it
  // rules out two empty messages that would match and say nothing.
  EXPECT_EQ(bad.error().message, json::read_rfc3339("yesterday").error());
}

TEST(ReasoningOrigin, HalvesForArraysAndObjects) {
  // These two readers take the bare array or object container instead of a JSON value, so get
  // copies it out of the parsed value first.
  auto a = reasoning_origin_from_json_array(parse(R"(["p","m",null,"openai-chat","2025-01-02T10:00:00Z"])")
                                                .get<nlohmann::json::array_t>());
  auto o = reasoning_origin_from_json_object(
      parse(R"({"provider":"p","model":"m","wire":"openai-chat","received_at":"2025-01-02T12:00:00+02:00"})")
          .get<nlohmann::json::object_t>());
  ASSERT_TRUE(a);
  ASSERT_TRUE(o);
  // The inputs give the time as 10:00 UTC and as 12:00 at +02:00. They are equal only if the
  // offset is applied while reading, so this checks more than the two shapes.
  EXPECT_EQ(*a, *o);
}

std::string read_block(std::string_view text) {
  auto b = reasoning_block_from_json(parse(text));
  return b ? json::to_json_string(reasoning_block_to_json(*b)) : b.error().message;
}

TEST(ReasoningBlock, ReadsAndWrites) {
  // A std::string rather than the constant itself, because two plain character pointers cannot be
  // joined with + when the rows are built.
  const std::string origin = kOrigin;
  // The same origin as it looks after writing, with its names sorted.
  const std::string written_origin =
      R"({"family":"claude","model":"m","provider":"anthropic","received_at":"2025-01-02T03:04:05Z","wire":"anthropic-messages"})";
  struct Case {
    std::string input;
    std::string outcome;
  };
  // In array form the kind comes first, the text second, the origin sixth, then payload and
  // source_field. The elements between kind and origin may be missing, so ["text"] gets as far as
  // index 5, the origin, and reports "invalid length 5" instead of 1. An empty array stops at the
  // kind and reports 0. A null payload counts as absent, but false is a real value and is kept.
  // The kind may also be a map with one name and a null value, and is written back as a plain
  // string.
  const Case cases[] = {
      {R"({"kind":"text","text":"t","origin":)" + origin + "}",
       R"({"kind":"text","origin":)" + written_origin + R"(,"text":"t"})"},
      {R"({"kind":{"redacted":null},"data":"d","payload":null,"unknown":1,"origin":)" + origin + "}",
       R"({"data":"d","kind":"redacted","origin":)" + written_origin + "}"},
      {R"({"kind":"encrypted","data":"d","signature":"s","item_id":"i","source_field":"f","payload":{"b":1,"a":[2]},"origin":)" +
           origin + "}",
       R"({"data":"d","item_id":"i","kind":"encrypted","origin":)" + written_origin +
           R"(,"payload":{"a":[2],"b":1},"signature":"s","source_field":"f"})"},
      {R"(["text","t",null,null,null,)" + origin + "]", R"({"kind":"text","origin":)" + written_origin + R"(,"text":"t"})"},
      {R"(["text",null,null,null,null,)" + origin + R"(,false,"f"])",
       R"({"kind":"text","origin":)" + written_origin + R"(,"payload":false,"source_field":"f"})"},
      {R"(["text"])", "invalid length 5, expected struct ReasoningBlock with 8 elements"},
      {R"(["text",null])", "invalid length 5, expected struct ReasoningBlock with 8 elements"},
      {R"([])", "invalid length 0, expected struct ReasoningBlock with 8 elements"},
      {R"(["text",null,null,null,null,)" + origin + R"(,null,null,null])",
       "invalid length 9, expected fewer elements in array"},
      {R"({"kind":"REDACTED","origin":)" + origin + "}",
       "unknown variant `REDACTED`, expected one of `text`, `redacted`, `encrypted`"},
      {R"({"kind":3,"origin":)" + origin + "}", "invalid type: integer `3`, expected string or map"},
      {R"({"text":"t"})", "missing field `kind`"},
      {R"({"kind":"text"})", "missing field `origin`"},
      {R"({"kind":"text","text":5,"origin":)" + origin + "}", "invalid type: integer `5`, expected a string"},
      {R"({"kind":"text","origin":{"provider":"p"}})", "missing field `model`"},
      {R"({"kind":"text","origin":["p","m",null,"nope","2025-01-02T10:00:00Z"]})",
       "unknown variant `nope`, expected one of `anthropic-messages`, `openai-responses`, `openai-chat`, "
       "`google-generate-content`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_block(c.input), c.outcome) << c.input;
}

TEST(ReasoningBlock, FromTextAndLists) {
  auto origin = reasoning_origin_from_json(parse(kOrigin));
  ASSERT_TRUE(origin);
  const ReasoningBlock block = reasoning_block_from_text("", *origin);
  EXPECT_EQ(block.kind, ReasoningKind::text);
  // Empty text must stay present: the block holds "" and writes "text":"", unlike a block that has
  // no text at all.
  EXPECT_EQ(block.text, "");
  EXPECT_FALSE(block.data || block.signature || block.item_id || block.payload || block.source_field);
  const std::string written = json::to_json_string(reasoning_blocks_to_json({block}));
  EXPECT_NE(written.find(R"("text":"")"), std::string::npos) << written;
  EXPECT_EQ(json::to_json_string(reasoning_blocks_to_json({})), "[]");
  // Through JSON and back, equal.
  auto back = reasoning_block_from_json(reasoning_block_to_json(block));
  ASSERT_TRUE(back);
  // Equality covers the whole record, so a member lost in either direction, including one inside
  // the origin, fails here.
  EXPECT_EQ(*back, block);
  EXPECT_EQ(reasoning_kind_to_json(ReasoningKind::encrypted), "encrypted");
  // The result is compared directly with a kind, so a failed read compares unequal and fails the
  // check without being dereferenced.
  EXPECT_EQ(reasoning_kind_from_json({{"redacted", nullptr}}), ReasoningKind::redacted);
}

TEST(ThoughtSignature, ReadsAndWrites) {
  // The unknown member x is read past and does not come back in the written form.
  auto s = thought_signature_from_json(parse(std::string(R"({"data":"sig","x":1,"origin":)") + kOrigin + "}"));
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(json::to_json_string(thought_signature_to_json(*s)),
            R"({"data":"sig","origin":{"family":"claude","model":"m","provider":"anthropic","received_at":"2025-01-02T03:04:05Z","wire":"anthropic-messages"}})");
  struct Case {
    std::string input;
    const char* error;
  };
  // Both members are required, so an array needs exactly two elements. The {"origin":{}} row lacks
  // data as well, yet the nested origin's error wins: members are read as they are met, and a
  // missing one is noticed only afterwards.
  const Case cases[] = {
      {"[]", "invalid length 0, expected struct ThoughtSignature with 2 elements"},
      {R"(["sig"])", "invalid length 1, expected struct ThoughtSignature with 2 elements"},
      {std::string(R"(["sig",)") + kOrigin + ",1]", "invalid length 3, expected fewer elements in array"},
      {R"({"origin":{}})", "missing field `provider`"},
      {std::string(R"({"origin":)") + kOrigin + "}", "missing field `data`"},
      {"1", "invalid type: integer `1`, expected struct ThoughtSignature"},
  };
  for (const auto& c : cases) {
    auto r = thought_signature_from_json(parse(c.input));
    // Stops at the first row that reads successfully, because the next line needs an error to look
    // at.
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().message, c.error) << c.input;
  }
}

}  // namespace
}  // namespace corvane::model
