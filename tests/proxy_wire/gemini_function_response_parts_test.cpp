// A Gemini client's functionResponse with parts of its own (inline images): the canonical result holds the
// response's text, then each image; parts it cannot carry are refused rather than dropped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/write.hpp"
#include "proxy/wire/gemini/request.hpp"
#include "test_support/temp_dir.hpp"

namespace corvane::proxy::wire::gemini {
namespace CORVANE_UNITY_ID {

// A call of f, then its response with these extra members.
std::string with_response(const std::string& members) {
  return R"({"model":"m","contents":[{"role":"model","parts":[{"functionCall":{"name":"f","id":"c1"}}]},)"
         R"({"role":"user","parts":[{"functionResponse":{"name":"f","id":"c1","response":{"r":1})" +
         members + "}}]}]}";
}

class GeminiFunctionResponseParts : public ::testing::Test {
 protected:
  GeminiFunctionResponseParts() : state_(receipts::ReceiptStoreConfig{tmp_.path() / "r"}) {}

  // The tool message's content as compact JSON, or the refusal.
  std::string result_of(const std::string& request) {
    budget_ = receipts::ReplayReadBudget{};
    auto converted = gemini_request_to_canonical(nlohmann::json::parse(request), state_, "scope-a", budget_);
    if (!converted) return "refused: " + converted.error();
    return corvane::json::to_json_string((*converted)["messages"].back()["content"]);
  }

  test_support::TempDir tmp_;
  receipts::ReceiptStoreState state_;
  receipts::ReplayReadBudget budget_;
};

TEST_F(GeminiFunctionResponseParts, ImagesFollowTheResponsesText) {
  struct Case {
    const char* label;
    std::string members;
    std::string content;
  };
  const std::string text = R"({"text":"{\"r\":1}","type":"text"})";
  const std::vector<Case> cases = {
      {"no parts", "", R"("{\"r\":1}")"},
      {"null parts", R"(,"parts":null)", R"("{\"r\":1}")"},
      {"empty parts", R"(,"parts":[])", R"("{\"r\":1}")"},
      {"two images, both spellings",
       R"(,"parts":[{"inlineData":{"mimeType":"image/png","data":"AAA"}},)"
       R"({"inline_data":{"mime_type":"image/jpeg","data":"BBB"}}])",
       "[" + text + R"(,{"image_url":{"url":"data:image/png;base64,AAA"},"type":"image_url"},)" +
           R"({"image_url":{"url":"data:image/jpeg;base64,BBB"},"type":"image_url"}])"},
      {"parts not a list", R"(,"parts":{})", "refused: functionResponse parts must be an array"},
      // A file goes as the Gemini wire's own file part, marked on the text every other wire would get.
      {"a file part", R"(,"parts":[{"fileData":{"fileUri":"gs://b/x.png","mimeType":"image/png"}}])",
       R"([{"text":"{\"r\":1}","type":"text"},)"
       R"({"_corvane_file":{"fileUri":"gs://b/x.png","mimeType":"image/png"},"text":"[Image: gs://b/x.png]","type":"text"}])"},
      // A refused part is named by its place and its key.
      {"an image without data", R"(,"parts":[{"inlineData":{"mimeType":"image/png"}}])",
       R"(refused: unsupported Gemini function response part at contents[1].parts[0].functionResponse.parts[0]: )"
       R"("inlineData")"},
      {"an image whose media type is not plain",
       R"(,"parts":[{"inlineData":{"mimeType":"image/png","data":"AAA"}},{"inlineData":{"mimeType":"image/png,x","data":"AAA"}}])",
       R"(refused: unsupported Gemini function response part at contents[1].parts[0].functionResponse.parts[1]: )"
       R"("inlineData")"},
  };
  for (const Case& c : cases) EXPECT_EQ(result_of(with_response(c.members)), c.content) << c.label;
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::proxy::wire::gemini
