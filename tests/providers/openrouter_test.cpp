/*
 * Pins how the OpenRouter provider turns a gateway chat request into an upstream call, and how it
 * reads answers, errors and stream events coming back. Most requests start from one fixed message,
 * with the members under test laid over it. The built URL, headers and compact body text are then
 * compared with exact literals, so a change in key order or an extra member fails a test. The
 * tests share one const provider, and look only at built requests and parsed values, not at sent
 * traffic.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/write.hpp"
#include "providers/openai_family.hpp"
#include "providers/provider_checks.hpp"

namespace corvane::providers {
namespace CORVANE_UNITY_ID {

using gateway::GatewayError;
using gateway::HeaderList;
using Json = nlohmann::json;

// Built on the first call and then shared by the tests, which works because they only use it
// through a const reference. The key "ok" is what shows up below as "Bearer ok".
const OpenRouterProvider& test_openrouter() {
  static const OpenRouterProvider provider("ok", "http://127.0.0.1:9/api/v1");
  return provider;
}

using provider_tests::compact;

// Members of extra are assigned last, so one with the same name as a base member replaces it. An
// empty object leaves the plain one-message request.
Json with_hi(const Json& extra) {
  Json request{{"model", "vendor/m"}, {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}};
  for (const auto& [name, value] : extra.items()) request[name] = value;
  return request;
}

// Uses EXPECT rather than ASSERT so that one run reports each mismatch. It serves both refusals
// made before sending and errors read out of an upstream answer.
void expect_provider_error(const GatewayError& error, std::uint16_t status, std::string_view body) {
  EXPECT_EQ(error.kind, GatewayError::Kind::ProviderError) << error.display();
  EXPECT_EQ(error.status, status) << error.display();
  EXPECT_EQ(error.text, body);
  EXPECT_FALSE(error.retry_after.has_value());
}

TEST(OpenRouterBuildRequest, RequestByteForByte) {
  const auto built = test_openrouter().build_request(
      "vendor/m", Json::parse(R"({"model":"vendor/m","messages":[{"role":"user","content":"hi"}],"reasoning_effort":"low","x-openrouter":{"HTTP-Referer":"R","X-Title":"T"}})"));
  // The members of built are read below, so a failed build has to end the test here; reading the
  // value of a failed result is undefined.
  ASSERT_TRUE(built) << built.error().display();
  EXPECT_EQ(built->url, "http://127.0.0.1:9/api/v1/chat/completions");
  const HeaderList expected = {{"Authorization", "Bearer ok"},
                               {"Content-Type", "application/json"},
                               {"HTTP-Referer", "R"},
                               {"X-Title", "T"}};
  EXPECT_EQ(built->headers, expected);
  // The two extension members went into headers and leave no trace in the body. The flat
  // reasoning_effort became a nested reasoning object, and an empty transforms list is present
  // although the request named none.
  EXPECT_EQ(compact(built->body),
            R"({"messages":[{"content":"hi","role":"user"}],"model":"vendor/m","reasoning":{"effort":"low"},"transforms":[]})");
}

TEST(OpenRouterBuildRequest, EffortTable) {
  struct Case {
    const char* extra;
    const char* reasoning;  // compact, or "" for none
  };
  // "pro" lifts the effort one step: low to medium, xhigh to max, while none stays none. An
  // unknown spelling such as "HIGH" counts as medium, so with pro it ends at high. The mode must
  // match exactly, so "Pro" and "pro " change nothing. A non-string effort, or a mode without an
  // effort, yields no reasoning. A reasoning object in the extension replaces the derived one.
  const std::vector<Case> cases = {
      {R"({"reasoning_effort":"low","reasoning_mode":"pro"})", R"({"effort":"medium"})"},
      {R"({"reasoning_effort":"low","reasoning_mode":"Pro"})", R"({"effort":"low"})"},
      {R"({"reasoning_effort":"low","reasoning_mode":"pro "})", R"({"effort":"low"})"},
      {R"({"reasoning_effort":"HIGH"})", R"({"effort":"medium"})"},
      {R"({"reasoning_effort":"HIGH","reasoning_mode":"pro"})", R"({"effort":"high"})"},
      {R"({"reasoning_effort":"xhigh","reasoning_mode":"pro"})", R"({"effort":"max"})"},
      {R"({"reasoning_effort":"none","reasoning_mode":"pro"})", R"({"effort":"none"})"},
      {R"({"reasoning_effort":2})", ""},
      {R"({"reasoning_mode":"pro"})", ""},
      {R"({"reasoning_effort":"high","x-openrouter":{"reasoning":{"max_tokens":2000}}})", R"({"max_tokens":2000})"},
  };
  for (const Case& c : cases) {
    const auto built = openrouter_build_request(test_openrouter(), "vendor/m", with_hi(Json::parse(c.extra)));
    ASSERT_TRUE(built) << c.extra << " " << built.error().display();
    const auto reasoning = built->body.find("reasoning");
    // A missing reasoning member is turned into an empty string, so it can be compared with the ""
    // rows of the table.
    EXPECT_EQ(reasoning == built->body.end() ? std::string() : compact(*reasoning), c.reasoning) << c.extra;
    // Both source fields must be gone in each row, including those where no reasoning comes out of
    // them.
    EXPECT_FALSE(built->body.contains("reasoning_effort")) << c.extra;
    EXPECT_FALSE(built->body.contains("reasoning_mode")) << c.extra;
  }
}

TEST(OpenRouterBuildRequest, ExtensionMembers) {
  // The two spellings of the title each add an X-Title header, and the number under http_referer
  // adds none. The other extension members land in the body: model replaces "vendor/m", and
  // transforms replaces the empty default. Top-level top_k and usage pass through.
  const auto built = openrouter_build_request(
      test_openrouter(), "vendor/m",
      with_hi(Json::parse(
          R"({"top_k":40,"usage":{"include":true},"x-openrouter":{"x_title":"b","X-Title":"a","http_referer":5,"provider":{"order":["p"]},"transforms":["x"],"model":"other"}})")));
  ASSERT_TRUE(built) << built.error().display();
  const HeaderList expected = {{"Authorization", "Bearer ok"},
                               {"Content-Type", "application/json"},
                               {"X-Title", "a"},
                               {"X-Title", "b"}};
  EXPECT_EQ(built->headers, expected);
  EXPECT_EQ(compact(built->body),
            R"({"messages":[{"content":"hi","role":"user"}],"model":"other","provider":{"order":["p"]},"top_k":40,"transforms":["x"],"usage":{"include":true}})");

  const auto numeric = openrouter_build_request(test_openrouter(), "vendor/m",
                                                with_hi(Json::parse(R"({"x-openrouter":{"x_title":3}})")));
  ASSERT_TRUE(numeric) << numeric.error().display();
  // Only the authorization and content type headers remain: a header member with a non-string
  // value is dropped, and it must not slip into the body either.
  EXPECT_EQ(numeric->headers.size(), 2u);
  EXPECT_FALSE(numeric->body.contains("x_title"));
}

TEST(OpenRouterBuildRequest, KeyBaseAndUnsafeHeaderValues) {
  const OpenRouterProvider keyless("", "http://127.0.0.1:9/api/v1/");
  const auto built = keyless.build_request("vendor/m", with_hi(Json::object()));
  ASSERT_TRUE(built) << built.error().display();
  // The base is joined as given, so its trailing slash stays and the path begins with two.
  EXPECT_EQ(built->url, "http://127.0.0.1:9/api/v1//chat/completions");
  ASSERT_FALSE(built->headers.empty());
  // An empty key still produces the header, with nothing after "Bearer ". The compat providers
  // leave the header out in that case.
  EXPECT_EQ(built->headers.front(), (gateway::HttpHeader{"Authorization", "Bearer "}));

  struct Case {
    const char* name;
    std::string value;
    bool refused;
  };
  // CR, LF, NUL and 0x7f are refused under either spelling of the name, while a tab and bytes
  // above 0x7f are allowed. The NUL case passes its length of 3, since building the string from a
  // plain literal would stop at "a".
  const std::vector<Case> cases = {
      {"X-Title", "a\r\nX-Evil: 1", true},
      {"http_referer", "a\nb", true},
      {"x_title", std::string("a\0b", 3), true},
      {"X-Title", "a\x7f", true},
      {"X-Title", "tab\tand caf\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    Json extension = Json::object();
    extension[c.name] = c.value;
    const auto result =
        openrouter_build_request(test_openrouter(), "vendor/m", with_hi(Json{{"x-openrouter", extension}}));
    if (c.refused) {
      ASSERT_FALSE(result) << c.name;
      // The message carries the member name as the caller spelled it, such as http_referer, not
      // the header it maps to.
      expect_provider_error(result.error(), 400, std::string("invalid x-openrouter header value: ") + c.name);
    } else {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(result) << c.name << " " << result.error().display();
    }
  }
}

TEST(OpenRouterParseResponse, ErrorsAndAnswers) {
  struct Case {
    const char* answer;
    std::uint16_t status;
    const char* body;
  };
  // A numeric code becomes the status, a non-numeric one gives 400, and a missing message reads
  // "unknown error". The code 65965 is 65536 + 429, so cutting it to 16 bits would pass it off as
  // 429; the expected 502 shows the range is checked first.
  const std::vector<Case> cases = {
      {"[1]", 502, "invalid upstream response shape"},
      {R"({"error":{"code":429,"message":"slow"}})", 429, "slow"},
      {R"({"error":{"code":"x"}})", 400, "unknown error"},
      {R"({"error":{"code":65965,"message":"m"}})", 502, "m"},
  };
  for (const Case& c : cases) {
    const auto parsed = test_openrouter().parse_response("vendor/m", Json::parse(c.answer));
    ASSERT_FALSE(parsed) << c.answer;
    expect_provider_error(parsed.error(), c.status, c.body);
  }

  // A null error member does not make the answer a failure.
  const auto answer = test_openrouter().parse_response(
      "vendor/m",
      Json::parse(
          R"({"error":null,"id":"gen-1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"hey"},"finish_reason":"stop"}],"usage":{"prompt_tokens":4,"completion_tokens":2,"total_tokens":6,"cost":0.01}})"));
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ((*answer)["choices"][0]["message"]["content"], "hey");
  const Json& usage = (*answer)["usage"];
  EXPECT_EQ(usage["cost"], 0.01);
  // The upstream usage has none of these three counts, so they must be added by normalisation,
  // while cost is kept.
  for (const char* member : {"cache_read_tokens", "cache_write_tokens", "uncached_input_tokens"}) {
    EXPECT_TRUE(usage.contains(member)) << member << " " << usage.dump();
  }
}

TEST(OpenRouterParseStreamEvent, ChunksPassWithUsageNormalised) {
  const auto plain = test_openrouter().parse_stream_event(
      "vendor/m", R"({"id":"gen-1","created":7,"model":"x/y","choices":[{"index":0,"delta":{"content":"a"},"finish_reason":null}]})");
  ASSERT_TRUE(plain) << plain.error().display();
  // Two layers are checked in turn: the outer result says whether the event failed, the inner
  // optional whether there is a chunk to pass on.
  ASSERT_TRUE(plain->has_value());
  EXPECT_EQ(**plain,
            R"({"choices":[{"delta":{"content":"a"},"finish_reason":null,"index":0}],"created":7,"id":"gen-1","model":"x/y"})");

  const auto with_usage = test_openrouter().parse_stream_event(
      "vendor/m", R"({"id":"gen-1","choices":[],"usage":{"prompt_tokens":4,"completion_tokens":2}})");
  ASSERT_TRUE(with_usage && with_usage->has_value());
  const Json usage = Json::parse(**with_usage)["usage"];
  EXPECT_EQ(usage["prompt_tokens"], 4);
  EXPECT_TRUE(usage.contains("cache_read_tokens")) << usage.dump();

  // Text that is not JSON is skipped: the call succeeds with no chunk. Nesting 200 arrays deep is
  // instead an error, so the two cases must not be merged.
  const auto not_json = test_openrouter().parse_stream_event("vendor/m", "not json");
  ASSERT_TRUE(not_json);
  EXPECT_FALSE(not_json->has_value());
  const auto deep = test_openrouter().parse_stream_event("vendor/m", std::string(200, '[') + std::string(200, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text, "upstream JSON exceeds complexity limit");
}

// The request side is refused with 400, as the caller's mistake, and the response side with 502,
// as an upstream answer that should not exist.
TEST(OpenRouterProviderRefusals, Embeddings) {
  const auto request = test_openrouter().embeddings_request("m", Json::object());
  ASSERT_FALSE(request);
  expect_provider_error(request.error(), 400, "openrouter has no embeddings API");
  const auto answer = test_openrouter().embeddings_response("m", Json::object());
  ASSERT_FALSE(answer);
  expect_provider_error(answer.error(), 502, "openrouter returned an embeddings response but has no embeddings wire");
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::providers
