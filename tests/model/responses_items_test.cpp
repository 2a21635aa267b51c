/*
 * Checks reading and writing of responses and their output items, including the members that the
 * records do not declare but keep and write back. Tables cover good and bad input for a response,
 * a single item and a list. The last test builds records by hand and requires the copying, moving
 * and text-appending writers to agree.
 */
#include "model/responses_items.hpp"

#include <gtest/gtest.h>

#include "json/bounded.hpp"
#include "json/write.hpp"

namespace corvane::model {
namespace CORVANE_UNITY_ID {

std::string read_response(std::string_view text) {
  // The parse result is dereferenced unchecked, so every input has to be valid JSON, even where
  // the record is refused.
  auto r = response_from_json(*json::parse_json(text));
  return r ? json::to_json_string(response_to_json(*r)) : r.error().message;
}

std::string read_item(std::string_view text) {
  auto r = output_item_from_json(*json::parse_json(text));
  return r ? json::to_json_string(output_item_to_json(*r)) : r.error().message;
}

TEST(ResponsesItems, Response) {
  struct Case {
    const char* input;
    const char* outcome;
  };
  // Undeclared members such as status and usage survive the round trip. Errors from a nested item
  // come up unchanged, as with the missing `type`, and when both id and output are absent the id
  // is named. An array is not accepted in place of the object.
  const Case cases[] = {
      {R"({"id":"r","output":[],"status":"completed"})", R"({"id":"r","output":[],"status":"completed"})"},
      {R"({"id":"r","output":[{"id":"i","type":"message","content":[{"type":"output_text","text":"hi","annotations":[]}],"role":"assistant"}],"usage":{"input_tokens":1}})",
       R"({"id":"r","output":[{"content":[{"annotations":[],"text":"hi","type":"output_text"}],"id":"i","role":"assistant","type":"message"}],"usage":{"input_tokens":1}})"},
      {R"({"status":"x"})", "missing field `id`"},
      {R"({"id":"r"})", "missing field `output`"},
      {R"({"id":5,"output":[]})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"r","output":{}})", "invalid type: map, expected a sequence"},
      {R"({"id":"r","output":[1]})", "invalid type: integer `1`, expected struct OutputItem"},
      {R"({"id":"r","output":[{"id":"i"}]})", "missing field `type`"},
      {R"(["r",[]])", "invalid type: sequence, expected struct Response"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_response(c.input), c.outcome) << c.input;
}

TEST(ResponsesItems, OutputItem) {
  struct Case {
    const char* input;
    const char* outcome;
  };
  // A null content reads as absent and is not written. Inside a content list, however, null is an
  // ordinary element, and numbers keep their kind.
  const Case cases[] = {
      {R"({"id":"rs","type":"reasoning","summary":[{"type":"summary_text","text":"s"}],"encrypted_content":"e"})",
       R"({"encrypted_content":"e","id":"rs","summary":[{"text":"s","type":"summary_text"}],"type":"reasoning"})"},
      {R"({"id":"i","type":"message","content":null})", R"({"id":"i","type":"message"})"},
      {R"({"id":"i","type":"message","content":[1,-2,0.5,null]})", R"({"content":[1,-2,0.5,null],"id":"i","type":"message"})"},
      {R"({"id":"i","type":"message","content":"text"})", "invalid type: string \"text\", expected a sequence"},
      {R"({"id":"i"})", "missing field `type`"},
      {R"({"type":"message"})", "missing field `id`"},
      {R"({})", "missing field `id`"},
      {R"([])", "invalid type: sequence, expected struct OutputItem"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_item(c.input), c.outcome) << c.input;
}

TEST(ResponsesItems, ItemLists) {
  auto items = output_items_from_json(*json::parse_json(R"([{"id":"a","type":"x"},{"id":"b","type":"y","n":1}])"));
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  // at throws when the name is missing, so this checks that n was kept as well as its value.
  EXPECT_EQ((*items)[1].extra.at("n"), 1);
  auto bad = output_items_from_json(*json::parse_json(R"([{"id":"a","type":"x"},{"id":"b"}])"));
  // One bad item fails the whole list; the good item before it is not returned.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "missing field `type`");
}

// Writing a response that is given up moves its members, and appending its text builds no value: each must give
// what a copy writes, kept members named like declared ones included (the declared member wins).
TEST(ResponsesItems, AMovedResponseWritesAsACopiedOne) {
  OutputItem message{"msg_1", "message", std::vector<nlohmann::json>{{{"type", "output_text"}, {"text", "hi"}}}, {}};
  message.extra["role"] = "assistant";
  message.extra["id"] = "kept id";
  message.extra["content"] = "kept content";
  message.extra["annotations"] = nlohmann::json::array();  // before every declared name
  message.extra["zeta"] = true;                            // after every declared name
  // Here the item has no content of its own but a kept member of that name, while the next item
  // has a content list that is present and empty. Writers could easily treat these two
  // differently.
  OutputItem call{"fc_1", "function_call", std::nullopt, {}};
  call.extra["content"] = nlohmann::json::array({1, 2});
  call.extra["arguments"] = "{}";
  OutputItem bare{"rs_1", "reasoning", std::vector<nlohmann::json>{}, {}};
  Response response{"resp_1", {message, call, bare}, {}};
  response.extra["usage"] = {{"input_tokens", 1}};
  response.extra["output"] = "kept output";
  response.extra["id"] = "kept id";
  response.extra["status"] = "completed";
  response.extra["created_at"] = 1;

  // The copying writer's text is the yardstick for every check below, and response must stay
  // intact because it is written and walked again later.
  const std::string copied = json::to_json_string(response_to_json(response));
  std::string appended = "[";
  append_response_json(appended, response);
  // The leading bracket shows that the text is appended and not put in place of what was there.
  EXPECT_EQ(appended, "[" + copied);
  // The size only has to be enough for the written text; it may be larger.
  EXPECT_GE(response_json_size(response), copied.size());
  // Moving from a separate copy leaves response whole for the loop that follows.
  Response given = response;
  EXPECT_EQ(json::to_json_string(response_to_json(std::move(given))), copied);
  for (const OutputItem& item : response.output) {
    OutputItem taken = item;
    EXPECT_EQ(json::to_json_string(output_item_to_json(std::move(taken))),
              json::to_json_string(output_item_to_json(item)));
  }
  Response empty{"resp_2", {}, {}};
  // Response(empty) makes a temporary, so empty can still be written in the same expression. This
  // covers a response with no items and no kept members.
  EXPECT_EQ(json::to_json_string(response_to_json(Response(empty))), json::to_json_string(response_to_json(empty)));
}

}  // namespace
}  // namespace corvane::model
