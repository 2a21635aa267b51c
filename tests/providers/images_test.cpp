/*
 * Checks the image path from a client's request to a priced result. image_request validates the
 * JSON and builds the upstream call, image_response turns the answer into decoded images with a
 * media type, and image_usage_cost adds cost_source and cost_usd to the usage object. Request
 * faults are expected with status 400 and upstream faults with 502. Several cases carry two faults
 * at once, and the message they expect fixes the order of the checks. The tests share only
 * constant inputs and small helpers, so they can run in any order.
 */
#include "providers/images.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "providers/provider_checks.hpp"
#include "providers/openai_family.hpp"

namespace corvane::providers {
namespace CORVANE_UNITY_ID {

using gateway::GatewayError;
using gateway::HeaderList;
using Json = nlohmann::json;

using provider_tests::compact;
using provider_tests::expect_refused;

// The trailing slash in the base URL matters: the URL test expects exactly one slash before
// images/generations, so the join has to cope with it. A new provider is built on each call, so no
// state passes between cases.
OpenAiProvider openai() { return OpenAiProvider("sk-1", "http://h/v1/"); }

// Copies byte for byte, so decoded image data can be compared with a plain literal.
std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The checks run in the order prompt, count, streaming, model, output format, and the first
// failure is the one reported. Cases with two faults hold that order in place: n 0 with stream
// true reports the count, stream true with dall-e-3 reports streaming, and format PNG with
// dall-e-3 reports the model.
TEST(ImageRequest, ChecksInOrderAndNamesEachFailure) {
  struct Case {
    const char* request;
    const char* model;
    const char* message;  // nullptr: accepted
  };
  const Case cases[] = {
      {R"({"prompt":"   "})", "gpt-image-1", "image prompt must be a nonempty string"},
      {R"({"prompt":"\u3000\n"})", "gpt-image-1", "image prompt must be a nonempty string"},
      {R"({})", "gpt-image-1", "image prompt must be a nonempty string"},
      {R"({"prompt":7})", "gpt-image-1", "image prompt must be a nonempty string"},
      // The prompt comes first, even before the model.
      {R"({"prompt":"","n":0})", "dall-e-3", "image prompt must be a nonempty string"},
      {R"({"prompt":"cat","n":10})", "gpt-image-1", nullptr},
      {R"({"prompt":"cat","n":1})", "gpt-image-1", nullptr},
      {R"({"prompt":"cat","n":0})", "gpt-image-1", "image count must be an integer from 1 to 10"},
      {R"({"prompt":"cat","n":11})", "gpt-image-1", "image count must be an integer from 1 to 10"},
      {R"({"prompt":"cat","n":2.0})", "gpt-image-1", "image count must be an integer from 1 to 10"},
      {R"({"prompt":"cat","n":-1})", "gpt-image-1", "image count must be an integer from 1 to 10"},
      {R"({"prompt":"cat","n":"2"})", "gpt-image-1", "image count must be an integer from 1 to 10"},
      {R"({"prompt":"cat","n":null})", "gpt-image-1", "image count must be an integer from 1 to 10"},
      {R"({"prompt":"cat","n":0,"stream":true})", "gpt-image-1", "image count must be an integer from 1 to 10"},
      {R"({"prompt":"cat","stream":false})", "gpt-image-1", nullptr},
      {R"({"prompt":"cat","stream":true})", "gpt-image-1", "image streaming is not supported"},
      {R"({"prompt":"cat","stream":null})", "gpt-image-1", "image streaming is not supported"},
      {R"({"prompt":"cat","stream":"false"})", "gpt-image-1", "image streaming is not supported"},
      {R"({"prompt":"cat","stream":0})", "gpt-image-1", "image streaming is not supported"},
      {R"({"prompt":"cat","stream":true})", "dall-e-3", "image streaming is not supported"},
      {R"({"prompt":"cat"})", "gpt-image", "OpenAI image generation requires a gpt-image model"},
      {R"({"prompt":"cat"})", "GPT-IMAGE-1", "OpenAI image generation requires a gpt-image model"},
      {R"({"prompt":"cat","output_format":"PNG"})", "dall-e-3",
       "OpenAI image generation requires a gpt-image model"},
      {R"({"prompt":"cat","output_format":"PNG"})", "gpt-image-1", "invalid image output format"},
      {R"({"prompt":"cat","output_format":null})", "gpt-image-1", "invalid image output format"},
      {R"({"prompt":"cat","output_format":"gif"})", "gpt-image-1", "invalid image output format"},
      {R"({"prompt":"cat","output_format":"webp"})", "gpt-image-1", nullptr},
      {R"({"prompt":"cat","output_format":"jpeg"})", "gpt-image-1", nullptr},
  };
  for (const auto& c : cases) {
    const auto call = openai().image_request(c.model, Json::parse(c.request));
    if (c.message == nullptr) {
      // GoogleTest evaluates the streamed message only when the expectation fails, so error() is
      // not touched on an accepted request.
      EXPECT_TRUE(call) << c.request << " " << call.error().display();
    } else {
      // ASSERT rather than EXPECT: the next line reads the error, which exists only if the request
      // was refused.
      ASSERT_FALSE(call) << c.request;
      expect_refused(call.error(), 400, c.message);
    }
  }
}

// Only known members are forwarded. stream, response_format and style are dropped, and the model
// argument replaces the "other" named in the client's body.
TEST(ImageRequest, BodyUrlAndTheOneHeader) {
  const auto call = openai().image_request(
      "gpt-image-1",
      Json::parse(R"({"prompt":" cat ","n":2,"stream":false,"size":null,"quality":"high","background":"transparent",
                      "output_format":"png","output_compression":50,"moderation":"low","user":"u1",
                      "response_format":"b64_json","style":"vivid","model":"other"})"));
  ASSERT_TRUE(call) << call.error().display();
  EXPECT_EQ(call->url, "http://h/v1/images/generations");
  // Compares the whole list, so any further header set here would fail the test.
  EXPECT_EQ(call->headers, (HeaderList{{"Authorization", "Bearer sk-1"}}));
  // The prompt keeps its outer spaces, although the blank check looks past them, and a null size
  // goes out as null instead of being dropped. Keys stand in sorted order because nlohmann's
  // default object is a sorted map.
  EXPECT_EQ(compact(call->body),
            R"({"background":"transparent","model":"gpt-image-1","moderation":"low","n":2,"output_compression":50,)"
            R"("output_format":"png","prompt":" cat ","quality":"high","size":null,"user":"u1"})");
  // Optional members that the client left out get no default: only model and prompt are sent.
  const auto plain = openai().image_request("gpt-image-1", Json::parse(R"({"prompt":"cat"})"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(compact(plain->body), R"({"model":"gpt-image-1","prompt":"cat"})");
}

// The media type is checked first, then whether there are bytes at all, then the base64, then the
// decoded length. The second case has both a wrong type and no bytes, and must report the type.
TEST(GeneratedImageMedia, ChecksMediaTypeThenBytes) {
  const std::string hi = "aGk=";
  struct Case {
    // A null pointer means the answer had no bytes, which is reported as missing; that is a
    // different failure from bytes that are present but empty.
    const std::string* base64;
    const char* media_type;
    const char* message;
  };
  // The base64 of "hi" without its final pad character: padding is required, not optional.
  const std::string no_padding = "aGk";
  const std::string inner_space = "aG k=";
  // Even one trailing newline is refused, so the decoder must not skip white space at the end any
  // more than inside.
  const std::string line_break = "aGk=\n";
  // Length and padding are right here, so the refusal can only come from '-' and '_', which belong
  // to the URL-safe alphabet and not to the standard one.
  const std::string url_safe = "-_8=";
  const std::string empty;
  const Case cases[] = {
      {&hi, "image/gif", "unsupported generated image media type"},
      {nullptr, "image/PNG", "unsupported generated image media type"},
      {nullptr, "image/png", "missing generated image bytes"},
      {&no_padding, "image/png", "invalid generated image base64"},
      {&inner_space, "image/png", "invalid generated image base64"},
      {&line_break, "image/png", "invalid generated image base64"},
      {&url_safe, "image/png", "invalid generated image base64"},
      {&empty, "image/png", "empty generated image bytes"},
  };
  for (const auto& c : cases) {
    const auto image = check_generated_image_media(c.base64, c.media_type, std::nullopt);
    ASSERT_FALSE(image) << c.message;
    expect_refused(image.error(), 502, c.message);
  }
  // The accepted case: aGk= decodes to the two bytes "hi", while the media type and the revised
  // prompt come through unchanged.
  const auto image = check_generated_image_media(&hi, "image/jpeg", std::string("a cat"));
  ASSERT_TRUE(image);
  EXPECT_EQ(text_of(image->bytes), "hi");
  EXPECT_EQ(image->media_type, "image/jpeg");
  EXPECT_EQ(image->revised_prompt, "a cat");
}

TEST(OpenAiImageItems, FirstFailureDiscardsEverything) {
  // A revised_prompt that is no string, here 7, is treated as absent and does not fail the item.
  // Order is kept: the second item decodes to "hey".
  const auto both = openai_image_items(
      Json::parse(R"([{"b64_json":"aGk=","revised_prompt":"r"},{"b64_json":"aGV5","revised_prompt":7}])"), "image/png");
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0].revised_prompt, "r");
  EXPECT_EQ((*both)[1].revised_prompt, std::nullopt);
  EXPECT_EQ(text_of((*both)[1].bytes), "hey");

  // The first item is good, but the second offers only a url. The result is the error alone, with
  // no partial list.
  const auto second_missing = openai_image_items(Json::parse(R"([{"b64_json":"aGk="},{"url":"https://x"}])"), "image/png");
  ASSERT_FALSE(second_missing);
  expect_refused(second_missing.error(), 502, "missing generated image bytes");
  const auto bad_type = openai_image_items(Json::parse(R"([{"b64_json":"aGk="}])"), "image/gif");
  ASSERT_FALSE(bad_type);
  expect_refused(bad_type.error(), 502, "unsupported generated image media type");
}

// One output_format at the top of the answer sets the media type of all its images: webp gives
// image/webp for both. The format is judged before data is looked at.
TEST(ImageResponse, OpenAiAnswers) {
  const auto webp = openai().image_response(
      "gpt-image-1",
      Json::parse(R"({"output_format":"webp","data":[{"b64_json":"aGk="},{"b64_json":"aGV5","revised_prompt":"p"}]})"));
  ASSERT_TRUE(webp) << webp.error().display();
  ASSERT_EQ(webp->images.size(), 2u);
  for (const auto& image : webp->images) EXPECT_EQ(image.media_type, "image/webp");
  EXPECT_EQ(webp->images[1].revised_prompt, "p");
  // An answer without usage still gets a usage object, with the cost marked unknown and null
  // rather than zero.
  EXPECT_EQ(compact(webp->usage), R"({"cost_source":"unknown","cost_usd":null})");

  // An absent output_format means PNG. An explicit null does not, as the failure table shows.
  const auto png = openai().image_response("gpt-image-1", Json::parse(R"({"data":[{"b64_json":"aGk="}]})"));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->images[0].media_type, "image/png");
  const auto jpeg = openai().image_response("gpt-image-1", Json::parse(R"({"output_format":"jpeg","data":[{"b64_json":"aGk="}]})"));
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->images[0].media_type, "image/jpeg");

  struct Case {
    const char* answer;
    const char* message;
  };
  // The null and "PNG" formats also have empty or absent data, yet report the format. A data
  // member that is absent or no array is "missing generated images", while an empty array is
  // "provider returned no generated images". An answer that is itself an array counts as having no
  // data.
  const Case failures[] = {
      {R"({"output_format":"gif","data":[{"b64_json":"aGk="}]})", "unsupported generated image format"},
      {R"({"output_format":null,"data":[]})", "unsupported generated image format"},
      {R"({"output_format":"PNG"})", "unsupported generated image format"},
      {R"({})", "missing generated images"},
      {R"({"data":{}})", "missing generated images"},
      {R"([])", "missing generated images"},
      {R"({"data":[{"url":"https://x"}]})", "missing generated image bytes"},
      {R"({"data":[]})", "provider returned no generated images"},
      {R"({"data":[{"b64_json":"aGk"}]})", "invalid generated image base64"},
      {R"({"data":[{"b64_json":""}]})", "empty generated image bytes"},
      {R"({"data":[{"b64_json":"aGk="},{"revised_prompt":"p"}]})", "missing generated image bytes"},
  };
  for (const auto& c : failures) {
    const auto result = openai().image_response("gpt-image-1", Json::parse(c.answer));
    ASSERT_FALSE(result) << c.answer;
    expect_refused(result.error(), 502, c.message);
  }
}

// Pricing refuses an empty image list before anything else matters, so the cost tests need at
// least one image to reach the usage rules.
const std::vector<GeneratedImage> one_image() { return {GeneratedImage{{'h', 'i'}, "image/png", std::nullopt}}; }

// The base case for pricing: each total equals the sum of its details (10 = 10 + 0 and 1000 =
// 1000), with no image input and no text output. The tests change one member at a time from here.
constexpr const char* kTextInImageOut =
    R"({"input_tokens":10,"input_tokens_details":{"text_tokens":10,"image_tokens":0},)"
    R"("output_tokens":1000,"output_tokens_details":{"image_tokens":1000},"total_tokens":1010})";

TEST(ImageUsageCost, OpenAiUsagePricedFromTheCatalogueOnlyWhenItIsAllTextInAndImageOut) {
  const auto priced = image_usage_cost(one_image(), Json::parse(kTextInImageOut), "openai", "gpt-image-test");
  ASSERT_TRUE(priced);
  EXPECT_EQ(priced->usage["cost_source"], "catalog");
  ASSERT_TRUE(priced->usage["cost_usd"].is_number_float());
  EXPECT_DOUBLE_EQ(priced->usage["cost_usd"].get<double>(), 0.04005);
  // The cost members are added to the provider's usage; its own counts stay in place.
  EXPECT_EQ(priced->usage["total_tokens"], 1010);

  struct Case {
    const char* pointer;
    const char* value;  // nullptr: removed
  };
  // Each case breaks one condition: image input present or not stated, details that do not add up
  // to their total (9 against 10, 999 against 1000), a float or negative count, cached input, text
  // output, or a missing total.
  const Case unpriceable[] = {
      {"/input_tokens_details/image_tokens", "5"},
      {"/input_tokens_details/image_tokens", nullptr},
      {"/input_tokens_details/text_tokens", "9"},
      {"/input_tokens_details/text_tokens", "10.0"},
      {"/input_tokens_details/cached_tokens", "2"},
      {"/input_tokens", "-10"},
      {"/output_tokens_details/image_tokens", "999"},
      {"/output_tokens_details/text_tokens", "3"},
      {"/output_tokens", nullptr},
  };
  for (const auto& c : unpriceable) {
    Json usage = Json::parse(kTextInImageOut);
    const Json::json_pointer at(c.pointer);
    if (c.value == nullptr) {
      // Erases by key through the parent: /input_tokens_details/image_tokens becomes a removal of
      // image_tokens from input_tokens_details. For /output_tokens the parent is the document
      // root.
      usage[at.parent_pointer()].erase(at.back());
    } else {
      // Indexing by pointer creates a member that is not there yet, which is how cached_tokens and
      // the output's text_tokens get in.
      usage[at] = Json::parse(c.value);
    }
    const auto result = image_usage_cost(one_image(), usage, "openai", "gpt-image-test");
    // Usage that cannot be priced is no failure: the images are still delivered, with an unknown
    // cost.
    ASSERT_TRUE(result);
    EXPECT_EQ(result->usage["cost_source"], "unknown") << c.pointer;
    EXPECT_TRUE(result->usage["cost_usd"].is_null()) << c.pointer;
  }
  // Zero cached tokens and zero text output are no obstacle; all counts zero has nothing to price.
  Json zero_extras = Json::parse(kTextInImageOut);
  zero_extras["input_tokens_details"]["cached_tokens"] = 0;
  zero_extras["output_tokens_details"]["text_tokens"] = 0;
  EXPECT_EQ(image_usage_cost(one_image(), zero_extras, "openai", "gpt-image-test")->usage["cost_source"], "catalog");
  const Json nothing = Json::parse(
      R"({"input_tokens":0,"input_tokens_details":{"text_tokens":0,"image_tokens":0},"output_tokens":0,"output_tokens_details":{"image_tokens":0}})");
  EXPECT_EQ(image_usage_cost(one_image(), nothing, "openai", "gpt-image-test")->usage["cost_source"], "unknown");
  // A model without prices.
  EXPECT_EQ(image_usage_cost(one_image(), Json::parse(kTextInImageOut), "openai", "no-such-image-model")
                ->usage["cost_source"],
            "unknown");
}

// A usable cost from the provider is preferred to the catalogue, even though these counts could be
// priced.
TEST(ImageUsageCost, ProviderChargeWinsWhenUsable) {
  Json usage = Json::parse(kTextInImageOut);
  usage["cost"] = 0.02;
  const auto charged = image_usage_cost(one_image(), usage, "openai", "gpt-image-test");
  ASSERT_TRUE(charged);
  EXPECT_EQ(charged->usage["cost_source"], "provider");
  EXPECT_DOUBLE_EQ(charged->usage["cost_usd"].get<double>(), 0.02);
  EXPECT_EQ(charged->usage["cost"], 0.02);

  // An integer charge must come out as a float, so readers of cost_usd meet one number type.
  usage["cost"] = 3;
  const auto whole = image_usage_cost(one_image(), usage, "openai", "gpt-image-test");
  EXPECT_TRUE(whole->usage["cost_usd"].is_number_float());
  EXPECT_EQ(whole->usage["cost_source"], "provider");

  // Negative zero is not less than zero, so it passes as a charge, but its sign must be dropped.
  // signbit is needed because -0.0 == 0.0 holds and an equality test would not notice.
  usage["cost"] = -0.0;
  const auto negative_zero = image_usage_cost(one_image(), usage, "openai", "gpt-image-test");
  EXPECT_EQ(negative_zero->usage["cost_source"], "provider");
  EXPECT_FALSE(std::signbit(negative_zero->usage["cost_usd"].get<double>()));

  // A negative, textual or null charge is passed over, and pricing falls back to the counts, which
  // are still good.
  for (const char* ignored : {"-1", R"("0.02")", "null"}) {
    usage["cost"] = Json::parse(ignored);
    const auto result = image_usage_cost(one_image(), usage, "openai", "gpt-image-test");
    EXPECT_EQ(result->usage["cost_source"], "catalog") << ignored;
  }
}

TEST(ImageUsageCost, MissingUsageAndNoImages) {
  // Usage that is no object is replaced by an object with just the two cost members.
  for (const char* usage : {"null", "[]", R"("x")", "{}"}) {
    const auto result = image_usage_cost(one_image(), Json::parse(usage), "openai", "gpt-image-test");
    ASSERT_TRUE(result);
    EXPECT_EQ(compact(result->usage), R"({"cost_source":"unknown","cost_usd":null})") << usage;
  }
  // Cost members sent by the upstream under the gateway's own names must not survive: they are
  // overwritten, not believed.
  Json stale = Json::parse(R"({"cost_source":"catalog","cost_usd":9})");
  EXPECT_EQ(compact(image_usage_cost(one_image(), stale, "openai", "gpt-image-test")->usage),
            R"({"cost_source":"unknown","cost_usd":null})");
  // The empty list is refused even though a usable charge of 0.5 is present.
  const auto none = image_usage_cost({}, Json::parse(R"({"cost":0.5})"), "openai", "gpt-image-test");
  ASSERT_FALSE(none);
  expect_refused(none.error(), 502, "provider returned no generated images");
}

TEST(ImageUsageCost, GeminiUsageShape) {
  // Here the details are lists of modality and count instead of named members: 7 text tokens in,
  // 1290 image tokens out, 1297 in total.
  const Json usage = Json::parse(
      R"({"promptTokenCount":7,"promptTokensDetails":[{"modality":"TEXT","tokenCount":7}],)"
      R"("candidatesTokenCount":1290,"candidatesTokensDetails":[{"modality":"IMAGE","tokenCount":1290}],"totalTokenCount":1297})");
  const auto priced = image_usage_cost(one_image(), usage, "gemini", "image-test");
  ASSERT_TRUE(priced);
  EXPECT_EQ(priced->usage["cost_source"], "catalog");
  // Prices are per million tokens: 7 * 0.3 + 1290 * 30 = 38702.1, so the cost is 0.0387021
  // dollars.
  EXPECT_DOUBLE_EQ(priced->usage["cost_usd"].get<double>(), (7 * 0.3 + 1290 * 30.0) / 1000000.0);

  // The OpenAI shape is not read for Gemini, nor the Gemini shape for another provider.
  EXPECT_EQ(image_usage_cost(one_image(), usage, "openai", "gemini/image-test")->usage["cost_source"], "unknown");
  EXPECT_EQ(image_usage_cost(one_image(), Json::parse(kTextInImageOut), "gemini", "image-test")->usage["cost_source"],
            "unknown");

  struct Case {
    const char* pointer;
    const char* value;
  };
  // The last case guards the summing of details. 18446744073709551615 is the largest 64-bit
  // unsigned value, and adding 1291 wraps round to 1290, exactly the stated candidatesTokenCount.
  // A sum without an overflow check would match and be priced.
  const Case unpriceable[] = {
      {"/thoughtsTokenCount", "12"},
      {"/cachedContentTokenCount", "3"},
      {"/promptTokenCount", "8"},
      {"/promptTokensDetails", R"([{"modality":"TEXT","tokenCount":7},{"modality":"IMAGE","tokenCount":1}])"},
      {"/promptTokensDetails", R"([{"modality":"TEXT","tokenCount":7.0}])"},
      {"/promptTokensDetails", R"([{"tokenCount":7}])"},
      {"/candidatesTokensDetails", R"([{"modality":"TEXT","tokenCount":1290}])"},
      {"/candidatesTokensDetails", R"({"modality":"IMAGE","tokenCount":1290})"},
      {"/candidatesTokensDetails",
       R"([{"modality":"IMAGE","tokenCount":18446744073709551615},{"modality":"IMAGE","tokenCount":1291}])"},
  };
  for (const auto& c : unpriceable) {
    Json changed = usage;
    changed[Json::json_pointer(c.pointer)] = Json::parse(c.value);
    EXPECT_EQ(image_usage_cost(one_image(), changed, "gemini", "image-test")->usage["cost_source"], "unknown")
        << c.pointer << " " << c.value;
  }
  // Zero thoughts and a prompt entry of zero image tokens change no sum, so the usage can still be
  // priced.
  Json zero_thoughts = usage;
  zero_thoughts["thoughtsTokenCount"] = 0;
  zero_thoughts["promptTokensDetails"].push_back(Json::parse(R"({"modality":"IMAGE","tokenCount":0})"));
  EXPECT_EQ(image_usage_cost(one_image(), zero_thoughts, "gemini", "image-test")->usage["cost_source"], "catalog");
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::providers
