/*
 * Pins image generation through Gemini's generateContent call, from the checks on the caller's
 * request to the decoded pictures and their cost. Requests go through a provider object and fail
 * with 400; answers go straight to the response converter and fail with 502. Small builders make
 * answers with chosen parts, media types and finish reasons, so each case differs from a good
 * answer in one place. The tables also fix which check speaks first when several would fail.
 */
#include "providers/gemini_images.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "providers/gemini.hpp"
#include "providers/provider_checks.hpp"

namespace corvane::providers {
namespace CORVANE_UNITY_ID {

using gateway::HeaderList;
using Json = nlohmann::json;
using provider_tests::compact;
using provider_tests::expect_refused;

// Lets decoded picture bytes be compared with a string literal.
std::string bytes_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A picture part "hi" (base64 "aGk=") of the given media type.
Json picture(std::string_view media_type, std::string_view data = "aGk=") {
  // nlohmann reads a braced list of pairs that each start with a string as an object, so this
  // gives one inlineData object with two members.
  return Json{{"inlineData", {{"data", data}, {"mimeType", media_type}}}};
}

// Wraps the parts in a single candidate. The parts may be any JSON, which lets a case pass an
// object where a list belongs, and nullopt leaves finishReason out altogether.
Json answer_of(Json parts, std::optional<std::string> finish = "STOP") {
  Json candidate{{"content", {{"parts", std::move(parts)}, {"role", "model"}}}};
  if (finish) candidate["finishReason"] = *finish;
  // The explicit array call keeps candidates a list whatever the candidate holds; braces alone
  // leave that choice to nlohmann's rules.
  return Json{{"candidates", Json::array({std::move(candidate)})}};
}

TEST(GeminiImageRequest, ChecksFieldsThenModelThenCount) {
  const GeminiProvider provider("kg", "http://h/v1beta");
  struct Case {
    const char* model;
    const char* request;
    const char* message;  // nullptr: accepted
  };
  // Model ids must match exactly: a capital letter or a "models/" prefix is refused. The two count
  // messages come from two limits: 11 breaks the general range of 1 to 10, while 2 is inside it
  // and fails only the rule of one candidate. A prompt of blanks counts as empty, and "stream" set
  // to false is accepted.
  const Case cases[] = {
      {"gemini-2.5-flash-image", R"({"prompt":"cat"})", nullptr},
      {"gemini-3.1-flash-image", R"({"prompt":"cat","n":1})", nullptr},
      {"gemini-3-pro-image", R"({"prompt":"cat","stream":false})", nullptr},
      {"gemini-3.1-flash-lite-image", R"({"prompt":"cat"})", nullptr},
      {"gemini-2.5-flash", R"({"prompt":"cat"})", "Gemini image generation requires a supported image-output model"},
      {"Gemini-2.5-flash-image", R"({"prompt":"cat"})",
       "Gemini image generation requires a supported image-output model"},
      {"models/gemini-2.5-flash-image", R"({"prompt":"cat"})",
       "Gemini image generation requires a supported image-output model"},
      {"gemini-2.5-flash-image", R"({"prompt":"cat","n":2})",
       "Gemini image generation supports one candidate per request"},
      {"gemini-2.5-flash-image", R"({"prompt":"cat","n":11})", "image count must be an integer from 1 to 10"},
      // The request fields are checked before the model, the model before the count.
      {"gemini-2.5-flash", R"({"prompt":" "})", "image prompt must be a nonempty string"},
      {"gemini-2.5-flash", R"({"prompt":"cat","n":2})",
       "Gemini image generation requires a supported image-output model"},
      {"gemini-2.5-flash-image", R"({"prompt":"cat","stream":true})", "image streaming is not supported"},
  };
  for (const auto& c : cases) {
    const auto call = provider.image_request(c.model, Json::parse(c.request));
    if (c.message == nullptr) {
      EXPECT_TRUE(call) << c.model << " " << c.request << " " << call.error().display();
    } else {
      ASSERT_FALSE(call) << c.model << " " << c.request;
      expect_refused(call.error(), 400, c.message);
    }
  }
}

TEST(GeminiImageRequest, UrlTheOneHeaderAndBody) {
  const GeminiProvider provider("kg", "http://h/v1beta//");
  // The base URL's two trailing slashes must not reach the final URL. Only imageConfig is taken
  // from x-gemini; its member "x" and the request's "size" leave no trace in the body.
  const auto call = provider.image_request(
      "gemini-2.5-flash-image",
      Json::parse(R"({"prompt":"cat","n":1,"size":"1024x1024",)"
                  R"("x-gemini":{"imageConfig":{"aspectRatio":"16:9"},"x":1}})"));
  ASSERT_TRUE(call) << call.error().display();
  EXPECT_EQ(call->url, "http://h/v1beta/models/gemini-2.5-flash-image:generateContent");
  // Comparing the full list proves that no Content-Type is set here, unlike in the embeddings
  // request.
  EXPECT_EQ(call->headers, (HeaderList{{"x-goog-api-key", "kg"}}));
  EXPECT_EQ(compact(call->body),
            R"({"contents":[{"parts":[{"text":"cat"}],"role":"user"}],)"
            R"("generationConfig":{"imageConfig":{"aspectRatio":"16:9"},"responseModalities":["TEXT","IMAGE"]}})");

  // Without an imageConfig (or with an x-gemini that is no object) only the modalities are asked for.
  for (const char* request : {R"({"prompt":" cat "})", R"({"prompt":" cat ","x-gemini":[1]})",
                              R"({"prompt":" cat ","x-gemini":{"generationConfig":{"temperature":1}}})"}) {
    // The prompt keeps its outer blanks, though a prompt of nothing but blanks is refused. The
    // last request shows that a generationConfig inside x-gemini is ignored, so its temperature is
    // not sent.
    const auto plain = provider.image_request("gemini-3-pro-image", Json::parse(request));
    ASSERT_TRUE(plain) << request;
    EXPECT_EQ(compact(plain->body),
              R"({"contents":[{"parts":[{"text":" cat "}],"role":"user"}],)"
              R"("generationConfig":{"responseModalities":["TEXT","IMAGE"]}})")
        << request;
  }
}

TEST(GeminiImageResponse, CandidateAndPartFailures) {
  struct Case {
    const char* name;
    Json answer;
    const char* message;
  };
  // The finish reason is judged before the parts, so a good picture is still refused under
  // MAX_TOKENS, and "stop" does not match "STOP". A missing reason passes: the candidate 7 has
  // none and fails only at its parts. An empty candidates list is well formed and fails at the
  // end, for want of pictures. Base64 needs its padding, so "aGk" fails where "aGk=" works, while
  // empty text decodes properly but to zero bytes.
  const Case cases[] = {
      {"no candidates", Json::parse(R"({"usageMetadata":{}})"), "missing generated image candidates"},
      {"candidates not a list", Json::parse(R"({"candidates":{}})"), "missing generated image candidates"},
      {"answer not an object", Json::array(), "missing generated image candidates"},
      {"max tokens with a picture", answer_of(Json::array({picture("image/png")}), "MAX_TOKENS"),
       "Gemini image generation did not finish successfully"},
      {"safety", answer_of(Json::array(), "SAFETY"), "Gemini image generation did not finish successfully"},
      {"lower-case stop", answer_of(Json::array({picture("image/png")}), "stop"),
       "Gemini image generation did not finish successfully"},
      {"parts not a list", answer_of(Json::object()), "missing generated image parts"},
      {"no content", Json::parse(R"({"candidates":[{"finishReason":"STOP"}]})"), "missing generated image parts"},
      {"candidate not an object", Json::parse(R"({"candidates":[7]})"), "missing generated image parts"},
      {"text only", answer_of(Json::parse(R"([{"text":"a cat"}])")), "provider returned no generated images"},
      {"no candidate at all", Json::parse(R"({"candidates":[]})"), "provider returned no generated images"},
      {"gif", answer_of(Json::array({picture("image/gif")})), "unsupported generated image media type"},
      {"no media type", answer_of(Json::parse(R"([{"inlineData":{"data":"aGk="}}])")),
       "unsupported generated image media type"},
      {"no data", answer_of(Json::parse(R"([{"inlineData":{"mimeType":"image/png"}}])")),
       "missing generated image bytes"},
      {"bad base64", answer_of(Json::array({picture("image/png", "aGk")})), "invalid generated image base64"},
      {"empty bytes", answer_of(Json::array({picture("image/png", "")})), "empty generated image bytes"},
      // A later unusable candidate throws away the good picture before it.
      {"second candidate fails",
       Json{{"candidates", Json::array({answer_of(Json::array({picture("image/png")}))["candidates"][0],
                                        answer_of(Json::array({picture("image/gif")}))["candidates"][0]})}},
       "unsupported generated image media type"},
  };
  for (const auto& c : cases) {
    const auto result = gemini_image_response("gemini-2.5-flash-image", c.answer);
    ASSERT_FALSE(result) << c.name;
    expect_refused(result.error(), 502, c.message);
  }
}

TEST(GeminiImageResponse, ThoughtsSkippedPicturesKeptInOrderWithUsage) {
  // Parts marked as thoughts are skipped before their media type is looked at; otherwise the gif
  // among them would fail the whole answer. A thought member set to false does not hide the last
  // picture.
  Json parts = Json::array({
      Json{{"text", "drafting"}, {"thought", true}},
      Json{{"inlineData", {{"data", "ZHJhZnQ="}, {"mimeType", "image/gif"}}}, {"thought", true}},
      Json{{"text", "Here it is"}},
      picture("image/png"),
      Json{{"inlineData", {{"data", "eW8="}, {"mimeType", "image/webp"}}}, {"thought", false}},
  });
  Json answer = answer_of(std::move(parts));
  // This candidate has no finishReason and is still accepted. Its picture must come after those of
  // the first candidate.
  answer["candidates"].push_back(Json{{"content", {{"parts", Json::array({picture("image/jpeg", "b2s=")})}}}});
  answer["usageMetadata"] = Json::parse(
      R"({"promptTokenCount":7,"promptTokensDetails":[{"modality":"TEXT","tokenCount":7}],)"
      R"("candidatesTokenCount":1290,"candidatesTokensDetails":[{"modality":"IMAGE","tokenCount":1290}],)"
      R"("totalTokenCount":1297})");
  const auto result = gemini_image_response("image-test", std::move(answer));
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_EQ(result->images.size(), 3u);
  EXPECT_EQ(bytes_text(result->images[0].bytes), "hi");
  EXPECT_EQ(result->images[0].media_type, "image/png");
  // The text part beside the pictures is not taken for a revised prompt.
  EXPECT_FALSE(result->images[0].revised_prompt);
  EXPECT_EQ(bytes_text(result->images[1].bytes), "yo");
  EXPECT_EQ(result->images[1].media_type, "image/webp");
  EXPECT_EQ(bytes_text(result->images[2].bytes), "ok");
  EXPECT_EQ(result->images[2].media_type, "image/jpeg");
  EXPECT_EQ(result->usage["promptTokenCount"], 7);
  EXPECT_EQ(result->usage["cost_source"], "catalog");
  // Input is priced at 0.3 and image output at 30 per million tokens: 7 * 0.3 + 1290 * 30 =
  // 38702.1, which gives 0.0387021 dollars. The comparison allows for the last bits of rounding.
  EXPECT_DOUBLE_EQ(result->usage["cost_usd"].get<double>(), (7 * 0.3 + 1290 * 30.0) / 1000000.0);

  // No usageMetadata: nothing to price.
  const auto bare = gemini_image_response("image-test", answer_of(Json::array({picture("image/png")})));
  ASSERT_TRUE(bare);
  // An unknown cost is null and not 0, so it can't be mistaken for a free call.
  EXPECT_EQ(compact(bare->usage), R"({"cost_source":"unknown","cost_usd":null})");
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::providers
