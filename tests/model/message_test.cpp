/*
 * Reads chat messages from JSON and writes them back, checking both the text that comes out and
 * the errors that bad input gives. Each input takes two reading routes, one over a parsed JSON
 * value and one straight from text through a tokenizer, and both end in the same outcome string,
 * so one table row can describe success or failure. Further tests cover repeated members, lists of
 * messages and the independence of copies.
 */
#include "model/message.hpp"

#include <gtest/gtest.h>

#include "json/bounded.hpp"
#include "json/record_error.hpp"
#include "json/write.hpp"

namespace corvane::model {
namespace CORVANE_UNITY_ID {

std::string outcome(const std::expected<Message, json::JsonError>& m) {
  return m ? json::to_json_string(message_to_json(*m)) : json::read_error_text(m.error());
}

std::string via_value(std::string_view text) {
  auto value = json::parse_json(text);
  if (!value) return "not JSON";
  return outcome(message_from_json(std::move(*value)));
}

std::string via_text(std::string_view text) {
  json::Tokenizer tok(text);
  auto m = message_from_text(tok);
  // A successful read only says the message itself was well formed; finish() then turns anything
  // left after it into an error. The && keeps finish() from being asked once the read has failed,
  // so the first error is the one reported.
  if (m && !tok.finish()) return json::read_error_text(tok.error());
  return outcome(m);
}

// Written from a message the caller is done with: the moved form must write what the copying one does.
std::string via_text_moved(std::string_view text) {
  json::Tokenizer tok(text);
  auto m = message_from_text(tok);
  // Both failures collapse into one string that no expected output equals, so the comparison in
  // the caller fails without a crash on an empty result.
  if (!m || !tok.finish()) return "not read";
  return json::to_json_string(message_to_json(std::move(*m)));
}

TEST(Message, RoundTrips) {
  struct Case {
    const char* input;
    const char* written;
  };
  // Null and empty are different here: a null tool_calls or reasoning is dropped on writing, while
  // [] and "" are kept. Content is the exception, written as null even when the input had none.
  // Output names come out sorted.
  const Case cases[] = {
      {R"({"role":"user"})", R"({"content":null,"role":"user"})"},
      {R"({"role":"user","content":null,"tool_calls":null,"reasoning":null,"reasoning_content":null,"tool_call_id":null})",
       R"({"content":null,"role":"user"})"},
      {R"({"role":"user","content":[{"type":"text","text":"hi"}],"name":"ann"})",
       R"({"content":[{"text":"hi","type":"text"}],"name":"ann","role":"user"})"},
      {R"({"role":"tool","content":"42","tool_call_id":"c1","_corvane_item_id":"i"})",
       R"({"_corvane_item_id":"i","content":"42","role":"tool","tool_call_id":"c1"})"},
      {R"({"role":"assistant","tool_calls":[{"id":"c","_corvane_call_order":0}],"reasoning":[],"reasoning_content":""})",
       R"({"content":null,"reasoning":[],"reasoning_content":"","role":"assistant","tool_calls":[{"_corvane_call_order":0,"id":"c"}]})"},
      // Extra numbers keep their kind; an empty name is an ordinary extra member; a capital R is not the role.
      {R"({"role":"user","a":18446744073709551615,"b":-5,"c":0.5,"d":1.0,"":[],"Role":"x"})",
       R"({"":[],"Role":"x","a":18446744073709551615,"b":-5,"c":0.5,"content":null,"d":1.0,"role":"user"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(via_value(c.input), c.written) << c.input;
    EXPECT_EQ(via_text(c.input), c.written) << c.input;
    EXPECT_EQ(via_text_moved(c.input), c.written) << c.input;
  }
}

TEST(Message, Faults) {
  struct Case {
    const char* input;
    const char* error;  // the value reader's; the text reader's adds a position
  };
  const Case cases[] = {
      {R"({"content":"x"})", "missing field `role`"},
      {R"({"Role":"user"})", "missing field `role`"},
      {R"({"role":7})", "invalid type: integer `7`, expected a string"},
      {R"({"role":null})", "invalid type: null, expected a string"},
      {R"({"role":"user","tool_call_id":1})", "invalid type: integer `1`, expected a string"},
      {R"({"role":"user","reasoning_content":false})", "invalid type: boolean `false`, expected a string"},
      {R"(["user"])", "invalid type: sequence, expected struct Message"},
      {R"("user")", "invalid type: string \"user\", expected struct Message"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(via_value(c.input), c.error) << c.input;
    const std::string text = via_text(c.input);
    EXPECT_EQ(text.substr(0, std::strlen(c.error)), c.error) << c.input;
    EXPECT_NE(text.find(" at line 1 column "), std::string::npos) << text;
  }
}

TEST(Message, RepeatedMembersInText) {
  // Column 23 is the quote that opens "system", just after the second name and its colon. A
  // repeated role is an error, but a repeated name is not: its last value replaces the first, even
  // when the kind changes from string to object.
  EXPECT_EQ(via_text(R"({"role":"user","role":"system"})"), "duplicate field `role` at line 1 column 23");
  EXPECT_EQ(via_text(R"({"role":"user","name":"a","name":{"n":2}})"), R"({"content":null,"name":{"n":2},"role":"user"})");
}

TEST(Message, ListOfMessages) {
  std::vector<Message> list;
  list.push_back(*message_from_json(nlohmann::json{{"role", "system"}, {"content", "be brief"}}));
  list.push_back(*message_from_json(nlohmann::json{{"role", "user"}}));
  EXPECT_EQ(json::to_json_string(messages_to_json(list)),
            R"([{"content":"be brief","role":"system"},{"content":null,"role":"user"}])");
  EXPECT_EQ(json::to_json_string(messages_to_json({})), "[]");
  // This has to stay the last use of list, since its contents are given away here.
  EXPECT_EQ(json::to_json_string(messages_to_json(std::move(list))),
            R"([{"content":"be brief","role":"system"},{"content":null,"role":"user"}])");
}

TEST(Message, CopiesAreDeep) {
  auto m = message_from_json(nlohmann::json{{"role", "user"}, {"content", {{"a", 1}}}, {"x", {1, 2}}});
  ASSERT_TRUE(m);
  Message copy = *m;
  // One change goes through an object member and one through a nested array, so a copy that shared
  // either level would show up in m.
  copy.content["a"] = 2;
  copy.extra["x"].push_back(3);
  EXPECT_EQ(m->content["a"], 1);
  EXPECT_EQ(m->extra["x"].size(), 2u);
}

}  // namespace
}  // namespace corvane::model
