// A Gemini client's media parts: inline data only under a plain media type, and file parts kept for the Gemini
// wire beside the text every other wire gets.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "json/write.hpp"
#include "providers/gemini_request.hpp"
#include "proxy/wire/gemini/request.hpp"
#include "test_support/temp_dir.hpp"

namespace corvane::proxy::wire::gemini {
namespace CORVANE_UNITY_ID {

using Json = nlohmann::json;

// Each test converts one user turn whose parts it gives as JSON text. The receipt store lies in
// the fixture's own temp directory, so no test sees another's receipts.
class GeminiMediaParts : public ::testing::Test {
 protected:
  // tmp_ has to stay declared before state_: the store's path is read from it here, and members
  // are built in declaration order.
  GeminiMediaParts() : state_(receipts::ReceiptStoreConfig{tmp_.path() / "r"}) {}

  // The text is spliced in as the value of "parts", so it must be a complete JSON array. The
  // budget starts afresh so that reads by an earlier conversion in the same test do not count
  // here.
  std::expected<Json, std::string> convert(const std::string& parts) {
    budget_ = receipts::ReplayReadBudget{};
    return gemini_request_to_canonical(Json::parse(R"({"model":"m","contents":[{"role":"user","parts":)" + parts + "}]}"),
                                       state_, "scope-a", budget_);
  }

  test_support::TempDir tmp_;
  receipts::ReceiptStoreState state_;
  receipts::ReplayReadBudget budget_;
};

TEST_F(GeminiMediaParts, InlineDataNeedsAPlainMediaType) {
  // Each of these breaks the type/subtype shape: a comma, a parameter, an empty half, no slash, a
  // space, a second slash, nothing at all. The type is written into a data URL before ";base64,",
  // where a comma or semicolon of its own would shift the point at which the data starts.
  for (const char* media_type : {"image/png,x", "image/png;charset=x", "image/", "/png", "image", "image/p ng",
                                 "image/png/x", ""}) {
    SCOPED_TRACE(media_type);
    const Json part = {{"inlineData", {{"mimeType", media_type}, {"data", "AAA"}}}};
    auto converted = convert(Json::array({part}).dump());
    ASSERT_FALSE(converted);
    EXPECT_EQ(converted.error(), R"(unsupported Gemini content part at contents[0].parts[0]: "inlineData")");
  }
  // Dots, plus signs and hyphens are plain. This loop uses the snake_case spelling, and audio too
  // travels as an image_url.
  for (const char* media_type : {"image/png", "application/vnd.api+json", "audio/x-wav"}) {
    SCOPED_TRACE(media_type);
    const Json part = {{"inline_data", {{"mime_type", media_type}, {"data", "AAA"}}}};
    auto converted = convert(Json::array({part}).dump());
    ASSERT_TRUE(converted) << converted.error();
    EXPECT_EQ((*converted)["messages"][0]["content"][0]["image_url"]["url"],
              std::string("data:") + media_type + ";base64,AAA");
  }
}

TEST_F(GeminiMediaParts, FilePartsAreMarkedForTheGeminiWireInPlace) {
  // The second file has no mimeType, so its marker holds the URI alone. The closing text equals
  // the first file's placeholder and must still come out unmarked.
  auto converted = convert(R"([{"text":"read"},{"fileData":{"fileUri":"gs://bucket/report.pdf","mimeType":"application/pdf"}},
      {"inlineData":{"mimeType":"image/png","data":"AAA"}},{"file_data":{"file_uri":"https://x.test/files/a1"}},
      {"text":"[Image: gs://bucket/report.pdf]"}])");
  ASSERT_TRUE(converted) << converted.error();
  EXPECT_EQ(corvane::json::to_json_string((*converted)["messages"][0]["content"]),
            R"([{"text":"read","type":"text"},)"
            R"({"_corvane_file":{"fileUri":"gs://bucket/report.pdf","mimeType":"application/pdf"},)"
            R"("text":"[Image: gs://bucket/report.pdf]","type":"text"},)"
            R"({"image_url":{"url":"data:image/png;base64,AAA"},"type":"image_url"},)"
            R"({"_corvane_file":{"fileUri":"https://x.test/files/a1"},"text":"[Image: https://x.test/files/a1]","type":"text"},)"
            R"({"text":"[Image: gs://bucket/report.pdf]","type":"text"}])");
  // Nothing is listed elsewhere for a text to match.
  EXPECT_FALSE((*converted)["provider_config"].contains("x-gemini"));
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::proxy::wire::gemini
