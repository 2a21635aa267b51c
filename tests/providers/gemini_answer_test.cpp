/*
 * Feeds hand-written Gemini payloads to the parsers and compares what comes back with the
 * chat-completion objects, stream chunks and errors callers receive. Inputs are built with
 * answer_with or parsed from JSON text, and parse_ok unwraps a whole answer once success has been
 * noted. The tests share one const provider and call the parsing functions directly, except the
 * last, which goes through a provider object. Several tests send one body down both the
 * whole-answer and the stream path, because both must fail with equal errors. Many expectations
 * compare serialized text, so key order and number form are part of what is fixed here.
 */
#include "providers/gemini_answer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/write.hpp"
#include "providers/provider_checks.hpp"

namespace corvane::providers {
namespace CORVANE_UNITY_ID {

using gateway::GatewayError;
using Json = nlohmann::json;

// The function-local static is built on the first call and lasts until the program ends, so the
// returned reference stays valid from test to test.
const GeminiProvider& test_provider() {
  static const GeminiProvider provider("kg", "http://127.0.0.1:9/v1beta");
  return provider;
}

using provider_tests::compact;

// Checks the four fields one by one with EXPECT, so a mismatch in one still reports the others.
// The absent retry_after is part of the contract: an error read from a body carries no retry hint.
void expect_provider_error(const GatewayError& error, std::uint16_t status, std::string_view body) {
  EXPECT_EQ(error.kind, GatewayError::Kind::ProviderError) << error.display();
  EXPECT_EQ(error.status, status) << error.display();
  EXPECT_EQ(error.text, body);
  EXPECT_FALSE(error.retry_after.has_value());
}

// Wraps the parts in a single candidate. A null finish leaves the finishReason key out altogether,
// so a table row with null tests a missing reason, not an explicit JSON null.
Json answer_with(const Json& parts, const Json& finish = "STOP") {
  Json candidate{{"content", {{"parts", parts}, {"role", "model"}}}};
  if (!finish.is_null()) candidate["finishReason"] = finish;
  // Json::array spells out the one-element list, since a plain brace list around a single JSON
  // value can be taken as that value itself.
  return Json{{"candidates", Json::array({candidate})}};
}

// EXPECT is used because the ASSERT macros need a function returning void. A failed parse is
// therefore recorded and yields a null Json, and the calling test carries on with it. The streamed
// message is evaluated only on failure, so error() is not reached after a success.
Json parse_ok(const Json& answer) {
  auto parsed = gemini_parse_response(test_provider(), "m", answer);
  EXPECT_TRUE(parsed) << parsed.error().display();
  return parsed ? *parsed : Json();
}

// The string check comes first because get<std::string>() throws on other types. regex_match has
// to cover the whole id, so a longer or upper-case hex tail is refused.
bool owned_id(const Json& id) {
  static const std::regex kOwned("call_cv_[0-9a-f]{32}");
  return id.is_string() && std::regex_match(id.get<std::string>(), kOwned);
}

TEST(GeminiParseResponse, TextAndCallsWithOwnedIdentities) {
  // The position of the parts matters: the thought is part 0, the text part 1 and the call part 2,
  // which is where the part_id "2" below comes from.
  const Json answer = answer_with(Json::parse(
      R"([{"text":"thinking...","thought":true},{"text":"hi"},{"functionCall":{"name":"get","args":{"q":"x"}}}])"));
  const Json chat = parse_ok(answer);
  // This reference, like call and wire below, points into chat, so the parsed answer is kept in a
  // local that outlives them.
  const Json& message = chat["choices"][0]["message"];
  EXPECT_EQ(message["content"], "hi");
  EXPECT_EQ(message["role"], "assistant");
  // The payload says STOP, yet a call among the parts turns the reason into tool_calls.
  EXPECT_EQ(chat["choices"][0]["finish_reason"], "tool_calls");
  // The payload has no responseId, and the id is then an empty string, not a missing key.
  EXPECT_EQ(chat["id"], "");
  EXPECT_EQ(chat["object"], "chat.completion");
  EXPECT_EQ(chat["model"], "m");
  ASSERT_EQ(message["tool_calls"].size(), 1u);
  const Json& call = message["tool_calls"][0];
  EXPECT_TRUE(owned_id(call["id"])) << call["id"];
  EXPECT_EQ(call["type"], "function");
  // The arguments travel as JSON text inside a string, while Gemini sent an object.
  EXPECT_EQ(call["function"], (Json{{"name", "get"}, {"arguments", R"({"q":"x"})"}}));
  ASSERT_EQ(call["wire_ids"].size(), 1u);
  const Json& wire = call["wire_ids"][0];
  // Gemini gave this call no id, so the wire record holds null and the part position tells the
  // call apart. The id on the call itself is generated.
  EXPECT_TRUE(wire["id"].is_null());
  EXPECT_EQ(wire["part_id"], "2");
  EXPECT_EQ(wire["provider"], "gemini");
  EXPECT_EQ(wire["wire"], "google-generate-content");
  // The scope is a random (version 4) UUID followed by the candidate index: the third group starts
  // with 4 and the fourth with 8, 9, a or b.
  static const std::regex kScope("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}/choice:0");
  EXPECT_TRUE(std::regex_match(wire["scope"].get<std::string>(), kScope)) << wire["scope"];
  // The thought part became reasoning, never content.
  EXPECT_TRUE(message.contains("reasoning")) << compact(message);
}

TEST(GeminiParseResponse, CallIdsArgumentsAndSignatures) {
  // The second part holds both a call and text, and it counts as both: its "t" joins the "u" of
  // the third part to give "tu". Null args and missing args both end up as the text "{}".
  const Json answer = answer_with(Json::parse(
      R"([{"functionCall":{"id":"x","name":"a","args":null},"thoughtSignature":"sig"},
          {"functionCall":{"name":"b"},"text":"t","thoughtSignature":"s2"},
          {"text":"u","thoughtSignature":"ignored"}])"));
  const Json chat = parse_ok(answer);
  const Json& message = chat["choices"][0]["message"];
  EXPECT_EQ(message["content"], "tu");
  const Json& calls = message["tool_calls"];
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(owned_id(calls[0]["id"]));
  EXPECT_TRUE(owned_id(calls[1]["id"]));
  EXPECT_NE(calls[0]["id"], calls[1]["id"]);
  // An id sent by Gemini is kept only in the wire record; the call's own id is generated even
  // then.
  EXPECT_EQ(calls[0]["wire_ids"][0]["id"], "x");
  EXPECT_TRUE(calls[1]["wire_ids"][0]["id"].is_null());
  EXPECT_EQ(calls[0]["wire_ids"][0]["part_id"], "0");
  EXPECT_EQ(calls[1]["wire_ids"][0]["part_id"], "1");
  EXPECT_EQ(calls[0]["function"]["arguments"], "{}");
  EXPECT_EQ(calls[1]["function"]["arguments"], "{}");
  // The signature beside a call is carried as a record; the one on a text part is not a call's.
  ASSERT_TRUE(calls[0]["thought_signature"].is_object()) << compact(calls[0]);
  EXPECT_EQ(calls[0]["thought_signature"]["data"], "sig");
  EXPECT_EQ(calls[1]["thought_signature"]["data"], "s2");
  // The search runs over the whole serialized message, so the text part's signature may not turn
  // up under any key.
  EXPECT_EQ(compact(message).find("ignored"), std::string::npos) << compact(message);
}

TEST(GeminiParseResponse, FinishReasonsAndIds) {
  struct Case {
    Json finish;
    const char* expected;  // null: the answer fails
  };
  // Matching is exact: lower-case "safety" fails although "SAFETY" is known. The last two rows
  // cover a missing reason, since answer_with drops a null, and a reason that is a number.
  const std::vector<Case> cases = {
      {"STOP", "stop"},         {"MAX_TOKENS", "length"},
      {"SAFETY", "content_filter"},
      // The other filters are the content filter as well.
      {"RECITATION", "content_filter"}, {"PROHIBITED_CONTENT", "content_filter"}, {"BLOCKLIST", "content_filter"},
      {"SPII", "content_filter"},       {"IMAGE_SAFETY", "content_filter"},
      {"MALFORMED_FUNCTION_CALL", nullptr}, {"OTHER", nullptr}, {"safety", nullptr}, {nullptr, nullptr}, {7, nullptr}};
  for (const Case& c : cases) {
    Json answer = answer_with(Json::parse(R"([{"text":"a"}])"), c.finish);
    answer["responseId"] = "resp-1";
    auto parsed = gemini_parse_response(test_provider(), "m", answer);
    if (c.expected == nullptr) {
      // Success has to be ruled out before error() is read, hence ASSERT and not EXPECT.
      ASSERT_FALSE(parsed) << c.finish;
      expect_provider_error(parsed.error(), 502, "Gemini response has no supported terminal finish reason");
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ((*parsed)["choices"][0]["finish_reason"], c.expected);
    EXPECT_EQ((*parsed)["id"], "resp-1");
    // Without calls the key is absent; an empty list would fail here.
    EXPECT_FALSE((*parsed)["choices"][0]["message"].contains("tool_calls"));
  }
}

// The bodies cover an empty list, an object where the list belongs, no member at all and a root
// that is not an object. The error repeats the parsed body serialized again, so a new row must be
// written in compact form with sorted keys to match.
TEST(GeminiParseResponse, NoCandidates) {
  for (const char* body : {R"({"candidates":[]})", R"({"candidates":{}})", R"({})", "[1]"}) {
    auto parsed = gemini_parse_response(test_provider(), "m", Json::parse(body));
    ASSERT_FALSE(parsed) << body;
    expect_provider_error(parsed.error(), 500, std::string("no candidates in response: ") + body);
  }
}

// An empty usageMetadata object is still usage and yields zero counts, while a missing or null one
// leaves the usage key out. A candidate without content gives a null content, not an empty string.
TEST(GeminiParseResponse, EmptyAnswerHasNullContentAndUsageOnlyWhenGiven) {
  const Json chat = parse_ok(Json::parse(R"({"candidates":[{"finishReason":"STOP"}],"usageMetadata":{}})"));
  EXPECT_EQ(compact(chat["choices"]),
            R"([{"finish_reason":"stop","index":0,"message":{"content":null,"role":"assistant"}}])");
  EXPECT_EQ(compact(chat["usage"]),
            R"({"cache_read_tokens":0,"cache_write_tokens":0,"completion_tokens":0,"prompt_tokens":0,"total_tokens":0,"uncached_input_tokens":0})");
  // An answer that carried no usage counted nothing: it is given none.
  for (const char* body : {R"({"candidates":[{"finishReason":"STOP"}]})",
                           R"({"candidates":[{"finishReason":"STOP"}],"usageMetadata":null})"}) {
    EXPECT_FALSE(parse_ok(Json::parse(body)).contains("usage")) << body;
  }
}

TEST(GeminiChatUsage, CountsAndCache) {
  // Completion is 5 + 9 = 14 and the uncached input is 100 - 30 = 70. The total stays 105 as sent
  // and is not recomputed from the parts.
  const Json usage = gemini_chat_usage(Json::parse(
      R"({"promptTokenCount":100,"cachedContentTokenCount":30,"candidatesTokenCount":5,"totalTokenCount":105,"thoughtsTokenCount":9})"));
  // Thoughts are output the provider bills: counted there, and as the reasoning share.
  EXPECT_EQ(compact(usage),
            R"({"cache_read_tokens":30,"cache_write_tokens":0,"completion_tokens":14,"prompt_tokens":100,"reasoning_tokens":9,"total_tokens":105,"uncached_input_tokens":70})");
  // A missing candidatesTokenCount counts as 0, so 0 + 2 gives 2. The same figure as a string is
  // no count and produces no reasoning_tokens.
  EXPECT_EQ(gemini_chat_usage(Json::parse(R"({"thoughtsTokenCount":2})"))["completion_tokens"], 2);
  EXPECT_FALSE(gemini_chat_usage(Json::parse(R"({"thoughtsTokenCount":"2"})")).contains("reasoning_tokens"));
  // Counts are copied as given; the cache rule reads only counts.
  const Json odd = gemini_chat_usage(Json::parse(R"({"promptTokenCount":"7","cachedContentTokenCount":-1})"));
  // The string "7" passes through unchanged but cannot enter arithmetic, so the total and the
  // uncached input are 0. The negative cache count is reported as 0.
  EXPECT_EQ(compact(odd),
            R"({"cache_read_tokens":0,"cache_write_tokens":0,"completion_tokens":0,"prompt_tokens":"7","total_tokens":0,"uncached_input_tokens":0})");
  // A whole answer carries the same object.
  Json answer = answer_with(Json::parse(R"([{"text":"a"}])"));
  answer["usageMetadata"] = Json::parse(R"({"promptTokenCount":100,"cachedContentTokenCount":30})");
  EXPECT_EQ(parse_ok(answer)["usage"]["uncached_input_tokens"], 70);
}

TEST(GeminiErrorFromBody, StatusAndMessage) {
  struct Case {
    const char* body;
    std::uint16_t status;
    const char* message;
  };
  // An integer code that is an HTTP error status is kept, as 429 is. The integers 200, 0 and 65936
  // become 502, and a string, a negative or a fractional code becomes 400. The value 65936 is
  // 65536 + 400, so cutting it to 16 bits before the range check would wrongly give 400. A message
  // that is not text, or an error member that is no object, reads "unknown error".
  const std::vector<Case> cases = {
      {R"({"error":{"code":429,"message":"quota"}})", 429, "quota"},
      {R"({"error":{"code":"429","message":"quota"}})", 400, "quota"},
      {R"({"error":{"code":200,"message":"m"}})", 502, "m"},
      {R"({"error":{"code":0,"message":"m"}})", 502, "m"},
      {R"({"error":{"code":65936,"message":"m"}})", 502, "m"},
      {R"({"error":{"code":-5,"message":"m"}})", 400, "m"},
      {R"({"error":{"code":500.5,"message":7}})", 400, "unknown error"},
      {R"({"error":null})", 400, "unknown error"},
      {R"({"error":"boom"})", 400, "unknown error"},
  };
  for (const Case& c : cases) {
    const auto error = gemini_error_from_body(Json::parse(c.body));
    ASSERT_TRUE(error.has_value()) << c.body;
    expect_provider_error(*error, c.status, c.message);
    // A whole answer and a stream payload with the same member fail the same way.
    auto parsed = gemini_parse_response(test_provider(), "m", Json::parse(c.body));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), *error);
    auto streamed = gemini_parse_stream_event(test_provider(), "m", c.body);
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error(), *error);
  }
  // Without an error member, or with a root that is not an object, the result is empty, which lets
  // a caller go on to read the body as an answer.
  EXPECT_FALSE(gemini_error_from_body(Json::parse(R"({"candidates":[]})")).has_value());
  EXPECT_FALSE(gemini_error_from_body(Json::array()).has_value());
}

TEST(GeminiFinishReason, StreamColumn) {
  EXPECT_EQ(gemini_finish_reason("STOP"), "stop");
  EXPECT_EQ(gemini_finish_reason("MAX_TOKENS"), "length");
  EXPECT_EQ(gemini_finish_reason("SAFETY"), "content_filter");
  for (const char* filter : {"RECITATION", "PROHIBITED_CONTENT", "BLOCKLIST", "SPII", "IMAGE_SAFETY"}) {
    EXPECT_EQ(gemini_finish_reason(filter), "content_filter") << filter;
  }
  // The lookup alone maps an empty reason to stop, whereas gemini_parse_stream_event refuses a
  // finishReason of "", as the Failures test shows.
  EXPECT_EQ(gemini_finish_reason(""), "stop");
}

// The result has two layers: an error means the payload is bad, and a success holding nullopt
// means there is nothing to send on. The table's second field is that inner optional.
TEST(GeminiParseStreamEvent, ChunksByteForByte) {
  struct Case {
    std::string data;
    std::optional<std::string> chunk;
  };
  // Text parts are joined, so "a", "" and "b" give "ab". A missing total is filled from the other
  // counts, 3 + 0 = 3. With no candidates, an object as usage still makes a chunk with empty
  // choices, but a list does not. The blank row includes a no-break space, so trimming has to go
  // beyond ASCII whitespace.
  const std::vector<Case> cases = {
      {R"({"candidates":[{"content":{"parts":[{"text":"Hel"}],"role":"model"}}]})",
       R"({"choices":[{"delta":{"content":"Hel"},"finish_reason":null,"index":0}],"model":"m","object":"chat.completion.chunk"})"},
      {R"({"candidates":[{"content":{"parts":[{"text":"a"},{"text":""},{"text":"b"}]},"finishReason":"STOP"}]})",
       R"({"choices":[{"delta":{"content":"ab"},"finish_reason":"stop","index":0}],"model":"m","object":"chat.completion.chunk"})"},
      {R"({"candidates":[{"finishReason":"MAX_TOKENS"}],"usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":2,"totalTokenCount":5}})",
       R"({"choices":[{"delta":{},"finish_reason":"length","index":0}],"model":"m","object":"chat.completion.chunk","usage":{"cache_read_tokens":0,"cache_write_tokens":0,"completion_tokens":2,"prompt_tokens":3,"total_tokens":5,"uncached_input_tokens":3}})"},
      // No text and no finish: nothing, whatever usage comes along.
      {R"({"candidates":[{"content":{"parts":[]}}],"usageMetadata":{"promptTokenCount":3}})", std::nullopt},
      {R"({"candidates":[],"usageMetadata":{"promptTokenCount":3}})",
       R"({"choices":[],"model":"m","object":"chat.completion.chunk","usage":{"cache_read_tokens":0,"cache_write_tokens":0,"completion_tokens":0,"prompt_tokens":3,"total_tokens":3,"uncached_input_tokens":3}})"},
      {R"({"usageMetadata":{}})",
       R"({"choices":[],"model":"m","object":"chat.completion.chunk","usage":{"cache_read_tokens":0,"cache_write_tokens":0,"completion_tokens":0,"prompt_tokens":0,"total_tokens":0,"uncached_input_tokens":0}})"},
      {R"({"candidates":[],"usageMetadata":[1]})", std::nullopt},
      // Calls are assembled elsewhere from the raw payload.
      {R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"get","args":{}}}]}}]})", std::nullopt},
      {"", std::nullopt},
      {" \n\t\u00a0", std::nullopt},
      {"\n" R"({"candidates":[{"content":{"parts":[{"text":"x"}]}}]})" "\n",
       R"({"choices":[{"delta":{"content":"x"},"finish_reason":null,"index":0}],"model":"m","object":"chat.completion.chunk"})"},
  };
  for (const Case& c : cases) {
    auto chunk = gemini_parse_stream_event(test_provider(), "m", c.data);
    ASSERT_TRUE(chunk) << c.data << " " << chunk.error().display();
    // Compares the whole optional, so an unexpected chunk and an unexpectedly missing one both
    // fail.
    EXPECT_EQ(*chunk, c.chunk) << c.data;
  }
}

TEST(GeminiParseStreamEvent, ThoughtPartsBecomeReasoningDeltas) {
  auto chunk = gemini_parse_stream_event(
      test_provider(), "m", R"({"candidates":[{"content":{"parts":[{"text":"hmm","thought":true}]}}]})");
  ASSERT_TRUE(chunk) << chunk.error().display();
  // The first star unwraps the parse result and the second the optional chunk, so both are
  // asserted before **chunk is read below.
  ASSERT_TRUE(chunk->has_value());
  const Json value = Json::parse(**chunk);
  const Json& delta = value["choices"][0]["delta"];
  EXPECT_FALSE(delta.contains("content")) << **chunk;
  ASSERT_TRUE(delta["reasoning"].is_array()) << **chunk;
  // Only the presence of the thought's text is checked, which leaves the layout of the reasoning
  // block open.
  EXPECT_NE((**chunk).find("hmm"), std::string::npos);
}

// Three kinds of failure are kept apart: text that is not JSON, a reason the stream cannot end
// with, and JSON that is too complex to read.
TEST(GeminiParseStreamEvent, Failures) {
  auto syntax = gemini_parse_stream_event(test_provider(), "m", "{");
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(syntax.error().is(GatewayError::Kind::Json)) << syntax.error().display();
  // Gemini streams carry no end marker: one is not JSON.
  auto done = gemini_parse_stream_event(test_provider(), "m", "[DONE]");
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().is(GatewayError::Kind::Json));

  // A stream ends as the whole answer would: a reason it cannot end with is its error, text or not.
  for (const char* reason : {"MALFORMED_FUNCTION_CALL", "OTHER", "Safety", ""}) {
    const std::string data = std::string(R"({"candidates":[{"content":{"parts":[{"text":"a"}]},"finishReason":")") +
                             reason + R"("}]})";
    auto ended = gemini_parse_stream_event(test_provider(), "m", data);
    ASSERT_FALSE(ended) << reason;
    expect_provider_error(ended.error(), 502, "Gemini response has no supported terminal finish reason");
    auto whole = gemini_parse_response(test_provider(), "m", Json::parse(data));
    ASSERT_FALSE(whole) << reason;
    EXPECT_EQ(whole.error(), ended.error());
  }

  // These 200 nested arrays are valid JSON, so the refusal is a stream error about complexity and
  // not a Json error. The second form shows that surrounding whitespace does not change it.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  for (const std::string& data : {deep, "  " + deep + "\n"}) {
    auto complex = gemini_parse_stream_event(test_provider(), "m", data);
    ASSERT_FALSE(complex);
    EXPECT_EQ(complex.error(), GatewayError::stream("upstream JSON exceeds complexity limit"));
  }
}

// A null finish reason is no reason: the stream goes on, its text passed on without an ending.
TEST(GeminiParseStreamEvent, ANullFinishReasonIsNoReason) {
  // Here the key is present with a null value, which a mid-stream event may have; a whole answer
  // without a reason fails instead.
  auto chunk = gemini_parse_stream_event(
      test_provider(), "m", R"({"candidates":[{"content":{"parts":[{"text":"a"}]},"finishReason":null}]})");
  ASSERT_TRUE(chunk) << chunk.error().display();
  ASSERT_TRUE(*chunk);
  const Json read = Json::parse(**chunk);
  EXPECT_EQ(read["choices"][0]["delta"]["content"], "a") << **chunk;
  EXPECT_TRUE(read["choices"][0]["finish_reason"].is_null()) << **chunk;
  auto filtered = gemini_parse_stream_event(test_provider(), "m", R"({"candidates":[{"finishReason":"SPII"}]})");
  // The order matters: the optional may be looked at only once the parse is known to have
  // succeeded.
  ASSERT_TRUE(filtered && *filtered);
  EXPECT_EQ(Json::parse(**filtered)["choices"][0]["finish_reason"], "content_filter") << **filtered;
}

// Goes through the provider object, where the caller passes just the model and the payload, and
// checks one telling value for each path. The details are left to the direct tests above.
TEST(GeminiProvider, SlotsCallTheParsers) {
  const auto provider = gemini_provider_new("");
  auto whole = provider->parse_response("m", answer_with(Json::parse(R"([{"text":"hi"}])")));
  ASSERT_TRUE(whole) << whole.error().display();
  EXPECT_EQ((*whole)["choices"][0]["message"]["content"], "hi");
  auto streamed = provider->parse_stream_event("m", R"({"candidates":[{"content":{"parts":[{"text":"Hel"}]}}]})");
  ASSERT_TRUE(streamed) << streamed.error().display();
  EXPECT_TRUE(streamed->has_value());
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::providers
