// Tool results of several parts on each upstream's terms: joined text where the target takes text only, a list where
// it takes one, images as the response's own parts on Gemini, and a refusal where nothing can hold them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "providers/anthropic_messages.hpp"
#include "providers/chat_body.hpp"
#include "providers/gemini_contents.hpp"
#include "providers/responses_input.hpp"
#include "providers/tool_results.hpp"
#include "providers/xai.hpp"

namespace corvane::providers {
namespace CORVANE_UNITY_ID {

using Json = nlohmann::json;

const Json kText = {{"type", "text"}, {"text", "one"}};
const Json kInputText = {{"type", "input_text"}, {"text", "two"}};
const Json kDataImage = {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AAA"}}}};
// The data URL above carries its bytes with it, while this one only points to them. Gemini's row
// treats the two differently.
const Json kUrlImage = {{"type", "image_url"}, {"image_url", {{"url", "https://x.test/a.png"}}}};
const Json kDocument = {{"type", "document"}, {"source", {{"type", "text"}, {"data", "d"}}}};

// The name "f" is what the Gemini test expects back as the functionResponse name.
Json tool_message(const Json& content) {
  return {{"role", "tool"}, {"tool_call_id", "c1"}, {"name", "f"}, {"content", content}};
}

// A part without usable text is skipped along with its separator: text, image, text gives
// "one\ntwo" with no blank line between, and a numeric text before "one" leaves no leading line
// feed. Content with no text at all, null included, gives an empty string rather than an error.
TEST(ToolResultText, TextsJoinWithLineFeeds) {
  EXPECT_EQ(tool_result_text("plain"), "plain");
  EXPECT_EQ(tool_result_text(Json::array({kText, kDataImage, kInputText})), "one\ntwo");
  EXPECT_EQ(tool_result_text(Json::array({kDataImage})), "");
  EXPECT_EQ(tool_result_text(Json::array({{{"type", "text"}, {"text", 7}}, kText})), "one");
  EXPECT_EQ(tool_result_text(nullptr), "");
}

// Each wire's tool_result row: a part it does not take is refused by the type the client wrote, in words that say
// what the row takes; a Gemini client's file, where the row takes the other files, as a file part.
TEST(ToolResultRow, APartTheRowDoesNotTakeIsRefusedSayingWhatItTakes) {
  // A file in disguise: its type says "text", but the _corvane_file member marks it as a file.
  // That is why the text-only and the chat rows quote "text" when they refuse it, while the
  // Anthropic and Responses rows answer with the file-part wording.
  const Json gemini_file = {{"type", "text"}, {"text", "[Image: gs://b/r.pdf]"},
                            {"_corvane_file", {{"fileUri", "gs://b/r.pdf"}, {"mimeType", "application/pdf"}}}};
  const Json file = {{"type", "file"}, {"file", {{"file_id", "f"}}}};
  constexpr const char* kTextOnly = "tool result content other than text is unsupported by this provider: ";
  constexpr const char* kTextAndImages =
      "tool result content other than text and images is unsupported by this provider: ";
  constexpr const char* kFileParts = "tool result file parts are unsupported by this provider";
  // One part checked against one content table. The table is held by reference, so it has to
  // outlive the cases.
  struct Case {
    const char* wire;
    const model::ContentTable& table;
    Json part;
    std::string refusal;  // empty when the part is taken
  };
  // The quoted type is the client's own, as JSON. A bare string and an object without a type both
  // have none to quote, so their refusals end in null.
  const std::vector<Case> cases = {
      {"xai", kXaiContent, kInputText, ""},
      {"xai", kXaiContent, kDataImage, std::string(kTextOnly) + R"("image_url")"},
      {"xai", kXaiContent, kDocument, std::string(kTextOnly) + R"("document")"},
      {"xai", kXaiContent, Json("bare"), std::string(kTextOnly) + "null"},
      {"xai", kXaiContent, {{"file", {{"file_id", "f"}}}}, std::string(kTextOnly) + "null"},
      {"xai", kXaiContent, gemini_file, std::string(kTextOnly) + R"("text")"},
      {"chat", kChatWireContent, kUrlImage, ""},
      {"chat", kChatWireContent, file, std::string(kTextAndImages) + R"("file")"},
      {"chat", kChatWireContent, gemini_file, std::string(kTextAndImages) + R"("text")"},
      {"anthropic", kAnthropicContent, file, ""},
      {"anthropic", kAnthropicContent, kDocument, ""},
      {"anthropic", kAnthropicContent, gemini_file, kFileParts},
      {"responses", kResponsesContent, gemini_file, kFileParts},
      {"gemini", kGeminiContent, gemini_file, ""},
      {"gemini", kGeminiContent, file, std::string(kTextAndImages) + R"("file")"},
  };
  // A user message with an image and two files precedes every tool message. The xai row that takes
  // input_text passes in spite of it, which shows that the check looks at tool messages only.
  const Json asked = {{"role", "user"}, {"content", Json::array({kDataImage, file, gemini_file})}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.wire) + " " + c.part.dump());
    // The part under test stands second, after a plain text, so a check that stopped at the first
    // part would miss it.
    const auto checked = check_tool_results(Json::array({asked, tool_message(Json::array({kText, c.part}))}), c.table);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << checked.error().display();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().status, 400);
    // Only a substring is required, so display() may put more around the message.
    EXPECT_NE(checked.error().display().find("invalid tool history: " + c.refusal), std::string::npos)
        << checked.error().display();
  }
}

TEST(ToolResultRow, AResponsesUpstreamGetsTheListWithItsImages) {
  // The cache_control hint is there to be dropped: the expected list has the bare text under
  // input_text, followed by the image with its URL lifted out of the object into a plain string.
  Json hinted = kText;
  hinted["cache_control"] = {{"type", "ephemeral"}};
  const auto items = openai_input_items(Json::array({tool_message(Json::array({hinted, kDataImage}))}));
  ASSERT_TRUE(items) << items.error().display();
  const Json expected = {{{"type", "input_text"}, {"text", "one"}},
                         {{"type", "input_image"}, {"image_url", "data:image/png;base64,AAA"}}};
  EXPECT_EQ((*items)[0]["output"], expected);
}

TEST(ToolResultRow, GeminiTakesTheTextAsItsResponseAndTheImagesAsItsParts) {
  struct Case {
    const char* label;
    Json content;
    // Compared whole, so an unexpected member fails as well: a case listed without parts also
    // proves that none were sent.
    Json function_response;  // without name; a refusal when null
  };
  // The image keeps the snake_case inline_data key even inside the camelCase functionResponse.
  const Json inline_png = {{"inline_data", {{"mime_type", "image/png"}, {"data", "AAA"}}}};
  // Text that parses to a JSON object becomes the response itself, so {"r":1} is sent as is. Other
  // text is wrapped as {"result": ...}, even when it is empty because the only part was an image.
  // A remote image turns into a line of that text and adds nothing to parts.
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
    // A copy, so the name can be checked and then erased without touching the converter's output.
    Json sent = out->contents.at(0).at("parts").at(0).at("functionResponse");
    EXPECT_EQ(sent["name"], "f");
    sent.erase("name");
    EXPECT_EQ(sent, c.function_response);
  }
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::providers
