#include "model/responses_items.hpp"

#include <gtest/gtest.h>

#include "json/bounded.hpp"
#include "json/write.hpp"

namespace corvane::model {
namespace CORVANE_UNITY_ID {

std::string read_response(std::string_view text) {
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
  EXPECT_EQ((*items)[1].extra.at("n"), 1);
  auto bad = output_items_from_json(*json::parse_json(R"([{"id":"a","type":"x"},{"id":"b"}])"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "missing field `type`");
}

}  // namespace
}  // namespace corvane::model
