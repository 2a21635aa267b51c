// Tool results of several parts on each upstream's terms: joined text where the target takes text only, a list where
// it takes one, images as the response's own parts on Gemini, and a refusal where nothing can hold them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "providers/gemini_contents.hpp"
#include "providers/responses_input.hpp"
#include "providers/tool_results.hpp"

namespace corvane::providers {
namespace CORVANE_UNITY_ID {

using Json = nlohmann::json;

const Json kText = {{"type", "text"}, {"text", "one"}};
const Json kInputText = {{"type", "input_text"}, {"text", "two"}};
const Json kDataImage = {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AAA"}}}};
const Json kUrlImage = {{"type", "image_url"}, {"image_url", {{"url", "https://x.test/a.png"}}}};
const Json kDocument = {{"type", "document"}, {"source", {{"type", "text"}, {"data", "d"}}}};

Json tool_message(const Json& content) {
  return {{"role", "tool"}, {"tool_call_id", "c1"}, {"name", "f"}, {"content", content}};
}

TEST(ToolResultText, TextsJoinWithLineFeeds) {
  EXPECT_EQ(tool_result_text("plain"), "plain");
  EXPECT_EQ(tool_result_text(Json::array({kText, kDataImage, kInputText})), "one\ntwo");
  EXPECT_EQ(tool_result_text(Json::array({kDataImage})), "");
  EXPECT_EQ(tool_result_text(Json::array({{{"type", "text"}, {"text", 7}}, kText})), "one");
  EXPECT_EQ(tool_result_text(nullptr), "");
}

TEST(ToolResultText, AnythingButTextIsRefusedWhereResultsAreTextOnly) {
  const Json image_asked = {{"role", "user"}, {"content", Json::array({kDataImage})}};
  EXPECT_TRUE(refuse_non_text_tool_results(Json::array({image_asked, tool_message(Json::array({kText, kInputText})),
                                                        tool_message("plain")})));
  // The part is named by the type the client wrote.
  struct Case {
    Json part;
    const char* type;
  };
  for (const Case& c : std::vector<Case>{{kDataImage, R"("image_url")"}, {kDocument, R"("document")"},
                                         {Json("bare"), "null"}, {{{"file", {{"file_id", "f"}}}}, "null"}}) {
    const auto refused = refuse_non_text_tool_results(Json::array({tool_message(Json::array({kText, c.part}))}));
    ASSERT_FALSE(refused) << c.part;
    EXPECT_EQ(refused.error().status, 400);
    EXPECT_NE(refused.error().display().find(
                  std::string("invalid tool history: tool result content other than text is unsupported by this "
                              "provider: ") + c.type),
              std::string::npos)
        << refused.error().display();
  }
  const auto images_taken = refuse_tool_result_parts(
      Json::array({tool_message(Json::array({kDataImage, {{"type", "file"}, {"file", {{"file_id", "f"}}}}}))}),
      ToolResultParts::text_and_images);
  ASSERT_FALSE(images_taken);
  EXPECT_NE(images_taken.error().display().find(
                R"(tool result content other than text and images is unsupported by this provider: "file")"),
            std::string::npos)
      << images_taken.error().display();
}

TEST(ToolResultParts, AResponsesUpstreamGetsTheListWithItsImages) {
  Json hinted = kText;
  hinted["cache_control"] = {{"type", "ephemeral"}};
  const auto items = openai_input_items(Json::array({tool_message(Json::array({hinted, kDataImage}))}));
  ASSERT_TRUE(items) << items.error().display();
  const Json expected = {{{"type", "input_text"}, {"text", "one"}},
                         {{"type", "input_image"}, {"image_url", "data:image/png;base64,AAA"}}};
  EXPECT_EQ((*items)[0]["output"], expected);
}

TEST(ToolResultParts, GeminiTakesTheTextAsItsResponseAndTheImagesAsItsParts) {
  struct Case {
    const char* label;
    Json content;
    Json function_response;  // without name; a refusal when null
  };
  const Json inline_png = {{"inline_data", {{"mime_type", "image/png"}, {"data", "AAA"}}}};
  const std::vector<Case> cases = {
      {"a response object and an image",
       Json::array({{{"type", "text"}, {"text", R"({"r":1})"}}, kDataImage}),
       {{"response", {{"r", 1}}}, {"parts", {inline_png}}}},
      {"texts joined", Json::array({kText, kInputText}), {{"response", {{"result", "one\ntwo"}}}}},
      {"an image alone", Json::array({kDataImage}), {{"response", {{"result", ""}}}, {"parts", {inline_png}}}},
      {"an image by URL is named, never fetched",
       Json::array({kText, kUrlImage}),
       {{"response", {{"result", "one\n[Image: https://x.test/a.png]"}}}}},
      {"a document", Json::array({kText, kDocument}), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto out = gemini_contents(Json::array({tool_message(c.content)}));
    if (c.function_response.is_null()) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().status, 400);
      EXPECT_NE(out.error().display().find(R"(other than text and images is unsupported by this provider: "document")"),
                std::string::npos)
          << out.error().display();
      continue;
    }
    ASSERT_TRUE(out) << out.error().display();
    Json sent = out->contents.at(0).at("parts").at(0).at("functionResponse");
    EXPECT_EQ(sent["name"], "f");
    sent.erase("name");
    EXPECT_EQ(sent, c.function_response);
  }
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::providers
