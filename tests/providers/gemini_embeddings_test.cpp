/*
 * Pins how a list of input texts becomes one batchEmbedContents call and how its answer becomes a
 * list of data items with indexes. The request tests build against a shared provider with key "kg"
 * and compare URL, headers and body as compact text. The response tests hand parsed JSON straight
 * to the converter and look at either the converted list or the exact error. The last test takes
 * both steps through the provider's own methods.
 */
#include "providers/gemini_embeddings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/write.hpp"
#include "providers/provider_checks.hpp"

namespace corvane::providers {
namespace CORVANE_UNITY_ID {

using gateway::GatewayError;
using Json = nlohmann::json;

// Built on the first call and shared by the tests as const, so no test can change it for another.
const GeminiProvider& test_provider() {
  static const GeminiProvider provider("kg", "http://127.0.0.1:9/v1beta");
  return provider;
}

using provider_tests::compact;

TEST(GeminiEmbeddingsRequest, OneEntryPerInputInOrder) {
  auto built = gemini_embeddings_request(test_provider(), "e1", Json::parse(R"({"input":["a","b","c"],"dimensions":256})"));
  ASSERT_TRUE(built) << built.error().display();
  EXPECT_EQ(built->url, "http://127.0.0.1:9/v1beta/models/e1:batchEmbedContents");
  ASSERT_EQ(built->headers.size(), 2u);
  EXPECT_EQ(built->headers[0].name, "Content-Type");
  EXPECT_EQ(built->headers[0].value, "application/json");
  EXPECT_EQ(built->headers[1].name, "x-goog-api-key");
  EXPECT_EQ(built->headers[1].value, "kg");
  // The dimensions are repeated in every entry, because each one is a full request of its own with
  // its own model name.
  EXPECT_EQ(
      compact(built->body),
      R"({"requests":[{"content":{"parts":[{"text":"a"}]},"model":"models/e1","outputDimensionality":256},{"content":{"parts":[{"text":"b"}]},"model":"models/e1","outputDimensionality":256},{"content":{"parts":[{"text":"c"}]},"model":"models/e1","outputDimensionality":256}]})");
}

TEST(GeminiEmbeddingsRequest, UnusableDimensionsAreLeftOut) {
  // Negative, fractional, text and null values, and 4294967296, which is one more than 32 unsigned
  // bits can hold, are dropped without failing the request.
  for (const char* dimensions : {"-1", "1.5", R"("256")", "4294967296", "null"}) {
    const Json request = Json::parse(std::string(R"({"input":["a"],"dimensions":)") + dimensions + "}");
    auto built = gemini_embeddings_request(test_provider(), "e1", request);
    ASSERT_TRUE(built) << dimensions;
    EXPECT_EQ(compact(built->body), R"({"requests":[{"content":{"parts":[{"text":"a"}]},"model":"models/e1"}]})")
        << dimensions;
  }
  // An empty input array is no error: it gives an empty requests list, with no entry to carry the
  // dimensions.
  auto largest = gemini_embeddings_request(test_provider(), "e1", Json::parse(R"({"input":[],"dimensions":4294967295})"));
  ASSERT_TRUE(largest);
  EXPECT_EQ(compact(largest->body), R"({"requests":[]})");
}

TEST(GeminiEmbeddingsRequest, Refusals) {
  // A bare string is refused, not wrapped into a list of one.
  auto single = gemini_embeddings_request(test_provider(), "e1", Json::parse(R"({"input":"x"})"));
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error(), GatewayError::provider_error(400, "embeddings request needs an input array of strings"));
  // The model id is a path segment of the URL the key goes to.
  for (const char* model : {"../x", "e1?key=y", "a/b", ""}) {
    // Each id would change the URL's shape: "../x" climbs out of models, "?" starts a query, "/"
    // adds a segment and an empty id leaves none.
    auto bad = gemini_embeddings_request(test_provider(), model, Json::parse(R"({"input":["a"]})"));
    ASSERT_FALSE(bad) << model;
    EXPECT_EQ(bad.error(), GatewayError::provider_error(400, "invalid model id")) << model;
  }
  // No key, no key header.
  const GeminiProvider keyless("", "http://127.0.0.1:9/v1beta");
  auto built = gemini_embeddings_request(keyless, "e1", Json::parse(R"({"input":["a"]})"));
  ASSERT_TRUE(built);
  EXPECT_EQ(built->headers.size(), 1u);
}

TEST(GeminiEmbeddingsResponse, DataItems) {
  struct Case {
    const char* answer;
    const char* data;
  };
  // The index is the position in the answer's list. An entry without values, or one that is no
  // object, still takes its place with a null embedding, so later vectors stay matched to their
  // inputs: in the last case [1] keeps index 1.
  const std::vector<Case> cases = {
      {R"({"embeddings":[{"values":[0.5,1]},{"values":[2]}]})",
       R"({"data":[{"embedding":[0.5,1],"index":0},{"embedding":[2],"index":1}]})"},
      {R"({"embeddings":[]})", R"({"data":[]})"},
      {R"({"embeddings":[{},{"values":[1]},7]})",
       R"({"data":[{"embedding":null,"index":0},{"embedding":[1],"index":1},{"embedding":null,"index":2}]})"},
  };
  for (const Case& c : cases) {
    auto data = gemini_embeddings_response(Json::parse(c.answer));
    ASSERT_TRUE(data) << c.answer << " " << data.error().display();
    EXPECT_EQ(compact(*data), c.data);
  }
}

TEST(GeminiEmbeddingsResponse, Failures) {
  auto quota = gemini_embeddings_response(Json::parse(R"({"error":{"code":429,"message":"quota"}})"));
  ASSERT_FALSE(quota);
  EXPECT_EQ(quota.error(), GatewayError::provider_error(429, "quota"));
  // The mere presence of an error member makes the answer a failure, even when it is null and a
  // valid embeddings array stands beside it. Code and message then fall back to 400 and "unknown
  // error".
  auto null_error = gemini_embeddings_response(Json::parse(R"({"error":null,"embeddings":[]})"));
  ASSERT_FALSE(null_error);
  EXPECT_EQ(null_error.error(), GatewayError::provider_error(400, "unknown error"));
  // An answer of the wrong shape is the upstream's failure, hence 502 where a bad request gives
  // 400.
  for (const char* answer : {"{}", R"({"embeddings":{}})", "[]", "null"}) {
    auto missing = gemini_embeddings_response(Json::parse(answer));
    ASSERT_FALSE(missing) << answer;
    EXPECT_EQ(missing.error(), GatewayError::provider_error(502, "embeddings response has no embeddings array"));
  }
}

TEST(GeminiProvider, EmbeddingSlots) {
  auto built = test_provider().embeddings_request("e1", Json::parse(R"({"input":["a"]})"));
  ASSERT_TRUE(built) << built.error().display();
  auto data = test_provider().embeddings_response("e1", Json::parse(R"({"embeddings":[{"values":[1]}]})"));
  ASSERT_TRUE(data) << data.error().display();
  EXPECT_EQ(compact(*data), R"({"data":[{"embedding":[1],"index":0}]})");
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::providers
