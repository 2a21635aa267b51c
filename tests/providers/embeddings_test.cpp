/*
 * Checks how the OpenAI provider and the OpenAI-compatible engine provider turn a client's
 * embeddings request into an upstream call, and how they turn the upstream answer into the
 * client's. Requests are built and answers passed in as parsed JSON, so nothing here opens a
 * connection. The request tests go from input checking through the optional dimensions to URL,
 * headers and body; the response tests cover shape errors, error bodies and the usage counters.
 * Bad client input is expected as 400, a malformed upstream answer as 502.
 */
#include "providers/embeddings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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

OpenAiProvider openai() { return OpenAiProvider("sk-1", "http://h/v1//"); }

// A key of nullopt stands for an engine that needs no authorization. The base URL ends in one
// slash, which must not be doubled in the built URL.
OpenAiCompatProvider engine(std::optional<std::string> key) {
  return OpenAiCompatProvider("vllm", "http://127.0.0.1:9/v1/", std::move(key), model::WireFormat::openai_chat);
}

TEST(EmbeddingsInput, RefusesAnythingButAnArrayOfStrings) {
  // Covers a bare string, one wrong element among good ones, a missing member, null, an object,
  // and a request that is itself no object.
  for (const char* request : {R"({"input":"hello"})", R"({"input":["a",1]})", R"({})", R"({"input":null})",
                              R"({"input":{"a":"b"}})", R"([])"}) {
    const auto texts = embeddings_input(Json::parse(request));
    ASSERT_FALSE(texts) << request;
    expect_refused(texts.error(), 400, "embeddings request needs an input array of strings");
    const auto openai_call = openai().embeddings_request("m", Json::parse(request));
    ASSERT_FALSE(openai_call) << request;
    expect_refused(openai_call.error(), 400, "embeddings request needs an input array of strings");
    // For the engine only the refusal is checked, not its status or message.
    ASSERT_FALSE(engine("k").embeddings_request("m", Json::parse(request))) << request;
  }
  // An empty array holds no element that is not a string, so it is accepted and sent on as it is.
  const auto empty = openai().embeddings_request("m", Json::parse(R"({"input":[]})"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(compact(empty->body), R"({"encoding_format":"float","input":[],"model":"m"})");
}

TEST(EmbeddingsRequest, SendsOnlyUsableDimensions) {
  struct Case {
    const char* dimensions;
    const char* body;
  };
  // Dimensions go through when they are an integer from 0 to 4294967295, the unsigned 32-bit
  // range. Anything else, such as 3.0, which parses as a float, or 4294967296, one past the end,
  // is dropped while the request still succeeds.
  const Case cases[] = {
      {"256", R"({"dimensions":256,"encoding_format":"float","input":["a"],"model":"m"})"},
      {"0", R"({"dimensions":0,"encoding_format":"float","input":["a"],"model":"m"})"},
      {"4294967295", R"({"dimensions":4294967295,"encoding_format":"float","input":["a"],"model":"m"})"},
      {"-1", R"({"encoding_format":"float","input":["a"],"model":"m"})"},
      {"3.0", R"({"encoding_format":"float","input":["a"],"model":"m"})"},
      {R"("256")", R"({"encoding_format":"float","input":["a"],"model":"m"})"},
      {"null", R"({"encoding_format":"float","input":["a"],"model":"m"})"},
      {"4294967296", R"({"encoding_format":"float","input":["a"],"model":"m"})"},
  };
  for (const auto& c : cases) {
    // The client's base64 must come out as float and its user member must not appear, so the body
    // is built from chosen members and not copied.
    Json request = Json::parse(R"({"input":["a"],"encoding_format":"base64","user":"u"})");
    request["dimensions"] = Json::parse(c.dimensions);
    const auto call = openai().embeddings_request("m", request);
    ASSERT_TRUE(call) << c.dimensions;
    EXPECT_EQ(compact(call->body), c.body) << c.dimensions;
  }
  // A signed integer built in memory counts as well as a parsed one.
  Json signed_request = Json::parse(R"({"input":["a"]})");
  // The parser stores non-negative integers as unsigned, so a parsed 12 never takes the signed
  // form; assigning an int64_t does.
  signed_request["dimensions"] = std::int64_t{12};
  EXPECT_EQ(embeddings_dimensions(signed_request), 12u);
  signed_request["dimensions"] = std::int64_t{-12};
  EXPECT_EQ(embeddings_dimensions(signed_request), std::nullopt);
}

TEST(EmbeddingsRequest, OpenAiUrlHeadersAndBody) {
  const auto call = openai().embeddings_request("text-embedding-3-small",
                                                Json::parse(R"({"input":["x","y"],"encoding_format":"base64"})"));
  ASSERT_TRUE(call);
  EXPECT_EQ(call->url, "http://h/v1/embeddings");
  EXPECT_EQ(call->headers, (HeaderList{{"Authorization", "Bearer sk-1"}, {"Content-Type", "application/json"}}));
  EXPECT_EQ(compact(call->body), R"({"encoding_format":"float","input":["x","y"],"model":"text-embedding-3-small"})");
}

TEST(EmbeddingsRequest, EngineSendsNoEncodingAndItsKeyOnlyWhenSet) {
  const Json request = Json::parse(R"({"input":["a"],"dimensions":8,"encoding_format":"base64"})");
  // Unlike the OpenAI body, this one has no encoding_format at all, even though the client sent
  // one.
  const auto keyed = engine("k1").embeddings_request("m", request);
  ASSERT_TRUE(keyed);
  EXPECT_EQ(keyed->url, "http://127.0.0.1:9/v1/embeddings");
  EXPECT_EQ(keyed->headers, (HeaderList{{"Content-Type", "application/json"}, {"Authorization", "Bearer k1"}}));
  EXPECT_EQ(compact(keyed->body), R"({"dimensions":8,"input":["a"],"model":"m"})");
  // An empty key counts as no key; otherwise the engine would get an Authorization header with
  // nothing after Bearer.
  for (auto key : {std::optional<std::string>(), std::optional<std::string>("")}) {
    const auto keyless = engine(key).embeddings_request("m", request);
    ASSERT_TRUE(keyless);
    EXPECT_EQ(keyless->headers, (HeaderList{{"Content-Type", "application/json"}}));
  }
}

TEST(EmbeddingsResponse, OpenAiChecksShapeAndNormalisesUsage) {
  const auto not_object = openai().embeddings_response("m", Json::array());
  ASSERT_FALSE(not_object);
  expect_refused(not_object.error(), 502, "invalid upstream response shape");
  // An error object gets no special treatment from this provider: without a data array it is the
  // same 502 as an empty object.
  for (const char* answer : {R"({"error":{}})", R"({"data":{}})", R"({})"}) {
    const auto no_data = openai().embeddings_response("m", Json::parse(answer));
    ASSERT_FALSE(no_data) << answer;
    expect_refused(no_data.error(), 502, "embeddings response has no data array");
  }
  // With no usage from upstream, the three normalised counters are still added, as zeros.
  const auto bare = openai().embeddings_response("m", Json::parse(R"({"data":[]})"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(compact(*bare),
            R"({"data":[],"usage":{"cache_read_tokens":0,"cache_write_tokens":0,"uncached_input_tokens":0}})");
  const auto kept = openai().embeddings_response(
      "m", Json::parse(R"({"data":[{"embedding":[0.5],"index":0}],"model":"e","usage":{"prompt_tokens":3,"total_tokens":3}})"));
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["data"], Json::parse(R"([{"embedding":[0.5],"index":0}])"));
  EXPECT_EQ((*kept)["model"], "e");
  // Upstream's own counters stay beside the added ones.
  EXPECT_EQ((*kept)["usage"]["prompt_tokens"], 3);
  EXPECT_TRUE((*kept)["usage"].contains("uncached_input_tokens"));
}

TEST(EmbeddingsResponse, EngineReportsErrorBodies) {
  // The engine takes both status and message from the error body, so code 429 becomes the status
  // in place of the general 502.
  const auto failed = engine("k").embeddings_response("m", Json::parse(R"({"error":{"message":"bad","code":429}})"));
  ASSERT_FALSE(failed);
  expect_refused(failed.error(), 429, "bad");
  const auto shape = engine("k").embeddings_response("m", Json::array());
  ASSERT_FALSE(shape);
  expect_refused(shape.error(), 502, "invalid upstream response shape");
  const auto ok = engine("k").embeddings_response("m", Json::parse(R"({"data":[]})"));
  ASSERT_TRUE(ok);
  EXPECT_TRUE((*ok)["usage"].contains("cache_read_tokens"));
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::providers
