/*
 * Renders canonical answers as Gemini response bodies and as the chunks that close a Gemini
 * stream, and compares them with exact JSON. Rendering also files receipts: each thought part
 * under itself and each call under its id, in a store that the fixture keeps in a temp directory.
 * Tests read those receipts back under the same scope, and one sends rendered parts through the
 * request converter to get the original blocks again. The chunk tests need no store, since they
 * only split a finished body.
 */
#include "proxy/wire/gemini/response.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/write.hpp"
#include "platform/sha256.hpp"
#include "proxy/wire/gemini/request.hpp"
#include "proxy/wire/response.hpp"
#include "receipts/receipts.hpp"
#include "test_support/temp_dir.hpp"
#include "wire_support.hpp"

namespace corvane::proxy::wire::gemini {
namespace CORVANE_UNITY_ID {

using Json = nlohmann::json;

// Rendering, receipt lookup and the request converter must all use this one scope, because
// receipts are found only under the scope they were issued in.
constexpr std::string_view kScope = "scope-g";

// Members are written in sorted order, so expected texts are alphabetical whatever order an answer
// was built in.
std::string shown(const Json& value) { return corvane::json::to_json_string(value); }

// The origin's wire decides whether a signature is shown to a Gemini client as it is. This one
// matches, the next does not.
const char* const kGeminiOrigin =
    R"({"provider":"google","model":"gemini-2.5-pro","family":null,"wire":"google-generate-content",)"
    R"("received_at":"2026-01-01T00:00:00Z"})";
const char* const kAnthropicOrigin =
    R"({"provider":"anthropic","model":"claude","family":null,"wire":"anthropic-messages",)"
    R"("received_at":"2026-01-01T00:00:00Z"})";

// A null pointer leaves the member out, while an empty text keeps it as "". The signature tests
// rely on the difference.
Json block(const char* text, const char* signature, const char* origin) {
  Json out = {{"kind", "text"}, {"origin", Json::parse(origin)}};
  if (text != nullptr) out["text"] = text;
  if (signature != nullptr) out["signature"] = signature;
  return out;
}

// What a thought shows when it has no usable Gemini signature: a hash of the whole block, origin
// included. Equal blocks give equal signatures, so rendering an answer again yields the same
// parts.
std::string synthetic_signature(const Json& reasoning_block) { return "cvr_" + platform::sha256_hex(shown(reasoning_block)); }

// Leaves out finish_reason and usage; tests that need them add them afterwards.
Json answer_with(Json message) {
  return {{"id", "r1"}, {"model", "m"}, {"message", std::move(message)}};
}

class GeminiBody : public ::testing::Test {
 protected:
  // Takes the general entry point, so choosing the wire and filing the receipts are exercised
  // along with the body.
  std::expected<Json, std::string> render(const Json& answer) {
    return render_native_response(answer, NativeWire::Gemini, store, kScope);
  }

  Json rendered(const Json& answer) { return test::rendered_or_throw(render(answer)); }

  Json parts_of(const Json& message) { return rendered(answer_with(message))["candidates"][0]["content"]["parts"]; }

  std::optional<Json> receipt(std::string_view kind, const Json& identity) {
    return test::stored_receipt(store, kScope, kind, identity);
  }

  // Counts what is on disk, which is how a test can tell that a second rendering added nothing.
  std::size_t retained_files() { return test::retained_receipt_files(dir.path()); }

  test_support::TempDir dir;
  // Built from dir, which must stay declared above it.
  receipts::DefaultReceiptStore store = test::store_in(dir.path());
};

TEST_F(GeminiBody, TheWholeBodyByteForByte) {
  const Json thought = block("weighing", "c2ln", kGeminiOrigin);
  // The prompt count is 10 + 5 + 2 = 17, not the 99 in input_tokens, and the candidates count is 7
  // - 3 = 4. The total of 27 is passed on as given; 17 + 7 would be 24. The arguments text is
  // parsed, so its spacing is gone from args.
  Json answer = Json::parse(R"({"id":"resp_1","model":"gemini-2.5-pro","finish_reason":"tool_calls",
      "message":{"role":"assistant","content":"Hello","refusal":"no",
        "tool_calls":[{"id":"call_1","type":"function","function":{"name":"lookup","arguments":"{\"q\": 1}"},
                       "thought_signature":{"data":"fsig","origin":{"wire":"google-generate-content"}}}]},
      "usage":{"input_tokens":99,"uncached_input_tokens":10,"cache_read_tokens":5,"cache_write_tokens":2,
               "output_tokens":7,"reasoning_tokens":3,"total_tokens":27,"cost_usd":0.5,"cost_source":"catalog"},
      "x-corvane-served-model":"google/gemini-2.5-pro"})");
  // The thought is added last here but is rendered first, followed by content, refusal and calls.
  answer["message"]["reasoning"] = Json::array({thought});
  EXPECT_EQ(shown(rendered(answer)),
            R"({"candidates":[{"content":{"parts":[{"text":"weighing","thought":true,"thoughtSignature":"c2ln"},)"
            R"({"text":"Hello"},{"text":"no"},)"
            R"({"functionCall":{"args":{"q":1},"id":"call_1","name":"lookup"},"thoughtSignature":"fsig"}],)"
            R"("role":"model"},"finishReason":"STOP","index":0}],"modelVersion":"gemini-2.5-pro",)"
            // The candidates count leaves out the thoughts, which Gemini counts apart: 7 output, 3 of them thoughts.
            R"("responseId":"resp_1","usageMetadata":{"cachedContentTokenCount":5,"candidatesTokenCount":4,)"
            R"("cost_source":"catalog","cost_usd":0.5,"promptTokenCount":17,"thoughtsTokenCount":3,)"
            R"("totalTokenCount":27,"x-corvane-usage":{"cache_read_tokens":5,"cache_write_tokens":2,)"
            R"("output_tokens":7,"reasoning_tokens":3,"uncached_input_tokens":10}},)"
            R"("x-corvane-served-model":"google/gemini-2.5-pro"})");

  // The thought part is filed under itself with its block, the call under its id.
  const Json part = Json::parse(R"({"text":"weighing","thought":true,"thoughtSignature":"c2ln"})");
  // The receipt holds the full block with its origin, which the part itself does not show.
  EXPECT_EQ(receipt(kThoughtReceiptKind, part), thought);
  EXPECT_TRUE(receipt("call", "call_1"));
}

// The canonical output counts the thoughts too; Gemini's candidates count leaves them to thoughtsTokenCount, so
// the two add up to the output again.
TEST_F(GeminiBody, TheCandidatesCountLeavesOutTheThoughts) {
  struct Case {
    Json output;
    Json reasoning;
    std::uint64_t candidates;
    std::uint64_t thoughts;
  };
  // The columns are output, reasoning, then the expected candidates and thoughts. More thoughts
  // than output, as in 3 and 5, gives 0 and does not wrap below zero. A count that is null, a text
  // or negative is read as 0.
  const Case cases[] = {
      {9, 4, 5, 4},        {9, nullptr, 9, 0},  {9, 0, 9, 0},   {4, 4, 0, 4},
      {3, 5, 0, 5},        {nullptr, 2, 0, 2},  {"9", 4, 0, 4}, {-1, 4, 0, 4},
  };
  for (const Case& c : cases) {
    Json answer = answer_with({{"role", "assistant"}, {"content", "x"}});
    answer["usage"] = {{"output_tokens", c.output}, {"reasoning_tokens", c.reasoning}};
    const Json metadata = rendered(answer)["usageMetadata"];
    EXPECT_EQ(metadata["candidatesTokenCount"], c.candidates) << c.output << " " << c.reasoning;
    EXPECT_EQ(metadata["thoughtsTokenCount"], c.thoughts) << c.output << " " << c.reasoning;
  }
}

TEST_F(GeminiBody, AnAnswerWithNothingInItStillHasEveryMember) {
  // Missing counts become 0, while the ids, the model and the cost become null.
  // x-corvane-served-model is the exception: it is left out.
  EXPECT_EQ(shown(rendered(Json::object())),
            R"({"candidates":[{"content":{"parts":[],"role":"model"},"finishReason":"STOP","index":0}],)"
            R"("modelVersion":null,"responseId":null,"usageMetadata":{"cachedContentTokenCount":0,)"
            R"("candidatesTokenCount":0,"cost_source":null,"cost_usd":null,"promptTokenCount":0,)"
            R"("thoughtsTokenCount":0,"totalTokenCount":0,"x-corvane-usage":{"cache_read_tokens":0,)"
            R"("cache_write_tokens":0,"output_tokens":0,"reasoning_tokens":0,"uncached_input_tokens":0}}})");
}

TEST_F(GeminiBody, FinishReasons) {
  // Only length and content_filter have a Gemini reason of their own; an unknown or null reason
  // falls back to STOP.
  const std::vector<std::pair<Json, const char*>> cases = {
      {"length", "MAX_TOKENS"}, {"content_filter", "SAFETY"}, {"tool_calls", "STOP"},
      {"stop", "STOP"},         {"whatever", "STOP"},         {nullptr, "STOP"},
  };
  for (const auto& [finish, expected] : cases) {
    Json answer = answer_with(Json::object());
    answer["finish_reason"] = finish;
    EXPECT_EQ(rendered(answer)["candidates"][0]["finishReason"], expected) << finish;
  }
}

TEST_F(GeminiBody, ThePromptCountIgnoresInputTokens) {
  Json answer = answer_with(Json::object());
  // input_tokens is set far from the sum, so using it by mistake could not pass: the prompt count
  // must be 10 + 5 + 2 = 17.
  answer["usage"] = {{"input_tokens", 1000}, {"uncached_input_tokens", 10}, {"cache_read_tokens", 5},
                     {"cache_write_tokens", 2}};
  const Json usage = rendered(answer)["usageMetadata"];
  EXPECT_EQ(usage["promptTokenCount"], 17);
  EXPECT_EQ(usage["cachedContentTokenCount"], 5);

  // The sum saturates instead of wrapping.
  receipts::ReceiptBatch batch;
  // The maximum plus 5 would wrap round to 4 in 64 bits. The negative count adds 0 and does not
  // lower the sum. The body function is called directly here, with a batch of its own.
  const Json huge = gemini_response_body(Json::object(),
                                         {{"uncached_input_tokens", UINT64_MAX}, {"cache_read_tokens", 5},
                                          {"cache_write_tokens", -2}},
                                         "stop", batch)
                        .value();
  EXPECT_EQ(huge["usageMetadata"]["promptTokenCount"], UINT64_MAX);
}

TEST_F(GeminiBody, TextAndRefusalParts) {
  struct Case {
    const char* message;
    const char* parts;
  };
  // Empty content gives no part, but a refusal that is a text gives one even when empty. In a
  // content list the image and the empty text are skipped, and the remaining texts stay separate
  // parts.
  const Case cases[] = {
      {R"({"content":""})", "[]"},
      {R"({"content":null})", "[]"},
      {R"({"content":"hi"})", R"([{"text":"hi"}])"},
      {R"({"content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"x"}},{"text":""},)"
       R"({"type":"text","text":"b"}]})",
       R"([{"text":"a"},{"text":"b"}])"},
      {R"({"content":"","refusal":""})", R"([{"text":""}])"},
      {R"({"content":"hi","refusal":"no"})", R"([{"text":"hi"},{"text":"no"}])"},
      {R"({"refusal":null})", "[]"},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(parts_of(Json::parse(c.message))), c.parts) << c.message;
}

TEST_F(GeminiBody, ThoughtSignatures) {
  const Json gemini_signed = block("a", "c2ln", kGeminiOrigin);
  // An empty signature counts as none, so the client gets a synthetic one, just as for the block
  // that lacks the member.
  const Json gemini_unsigned = block("b", "", kGeminiOrigin);
  const Json gemini_bare = block("", nullptr, kGeminiOrigin);
  // This signature is real but belongs to another wire, so a synthetic one is shown in its place.
  // The original stays in the receipt.
  const Json anthropic_signed = block("c", "anthropic-sig", kAnthropicOrigin);
  Json encrypted = block(nullptr, nullptr, kGeminiOrigin);
  encrypted["kind"] = "encrypted";
  encrypted["data"] = "opaque";

  Json message = Json::object();
  // Blocks of different kinds are mixed so that the parts also show their order is kept.
  message["reasoning"] = Json::array({gemini_signed, gemini_unsigned, encrypted, gemini_bare, anthropic_signed});
  const Json parts = parts_of(message);
  ASSERT_EQ(parts.size(), 5u) << shown(parts);
  EXPECT_EQ(parts[0]["thoughtSignature"], "c2ln");
  EXPECT_EQ(parts[1]["thoughtSignature"], synthetic_signature(gemini_unsigned));
  // The encrypted block has no text to show: an empty thought in its place, so the client can hand it back.
  EXPECT_EQ(parts[2], Json({{"text", ""}, {"thought", true}, {"thoughtSignature", synthetic_signature(encrypted)}}));
  EXPECT_EQ(parts[3], Json({{"text", ""}, {"thought", true}, {"thoughtSignature", synthetic_signature(gemini_bare)}}));
  EXPECT_EQ(parts[4]["thoughtSignature"], synthetic_signature(anthropic_signed));
  EXPECT_EQ(retained_files(), 5u);  // one receipt per thought part

  // The same answer again: the same parts, and no second copy of any receipt.
  EXPECT_EQ(parts_of(message), parts);
  // The parts are the same as before, so they have the same identities and find their receipts
  // already there.
  EXPECT_EQ(retained_files(), 5u);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    EXPECT_TRUE(receipt(kThoughtReceiptKind, parts[i])) << i;
  }
}

TEST_F(GeminiBody, ARenderedThoughtSentBackRestoresItsBlock) {
  // Neither block has a signature Gemini would know, so the way back depends on the synthetic
  // signature and the receipt. The redacted one has no text either, just its sealed data.
  const Json original = block("pondering", nullptr, kAnthropicOrigin);
  Json redacted = block(nullptr, nullptr, kAnthropicOrigin);
  redacted["kind"] = "redacted";
  redacted["data"] = "sealed";
  Json message = Json::object();
  message["reasoning"] = Json::array({redacted, original});
  message["content"] = "answer";
  const Json parts = parts_of(message);

  Json request = Json::object();
  request["model"] = "m";
  request["contents"] = Json::array({{{"role", "user"}, {"parts", Json::array({{{"text", "q"}}})}},
                                     {{"role", "model"}, {"parts", parts}}});
  receipts::ReplayReadBudget budget;
  // Reads the very store the rendering wrote to. With another store or scope the thoughts would
  // find no receipt and be dropped.
  auto converted = gemini_request_to_canonical(request, *store.state, kScope, budget);
  ASSERT_TRUE(converted) << converted.error();
  const Json& turn = (*converted)["messages"][1];
  // The blocks return complete and in their first order, with the sealed data that the rendered
  // part never carried.
  EXPECT_EQ(turn["reasoning"], Json::array({redacted, original}));
  EXPECT_EQ(turn["content"], Json::parse(R"([{"text":"answer","type":"text"}])"));
}

TEST_F(GeminiBody, FunctionCallParts) {
  // A call's signature is shown only if it is a text and from the Gemini wire, so c2 and c3 lose
  // theirs. Unlike a thought, a call gets no synthetic one: c4 keeps its empty text as it is. The
  // arguments may be any JSON value, here also a list and a plain text.
  const Json message = Json::parse(R"({"tool_calls":[
      {"id":"c1","type":"function","function":{"name":"f","arguments":"{\"b\":[1,2],\"a\":null}"}},
      {"id":"c2","type":"function","function":{"name":"g","arguments":"{}"},
       "thought_signature":{"data":"anthropic-sig","origin":{"wire":"anthropic-messages"}}},
      {"id":"c3","type":"function","function":{"name":"h","arguments":"[]"},
       "thought_signature":{"data":7,"origin":{"wire":"google-generate-content"}}},
      {"id":"c4","type":"function","function":{"name":"k","arguments":"\"x\""},
       "thought_signature":{"data":"","origin":{"wire":"google-generate-content"}}}]})");
  EXPECT_EQ(shown(parts_of(message)),
            R"([{"functionCall":{"args":{"a":null,"b":[1,2]},"id":"c1","name":"f"}},)"
            R"({"functionCall":{"args":{},"id":"c2","name":"g"}},)"
            R"({"functionCall":{"args":[],"id":"c3","name":"h"}},)"
            R"({"functionCall":{"args":"x","id":"c4","name":"k"},"thoughtSignature":""}])");
}

TEST_F(GeminiBody, FailuresEndTheRendering) {
  struct Case {
    const char* arguments;
    const char* error;
  };
  // These go into the message as raw JSON. The first is a text holding a lone brace, which does
  // not parse; the others are not texts at all and are told apart by their own error.
  const Case cases[] = {
      {R"("{")", "invalid tool argument JSON"},
      {"7", "tool arguments must be JSON text"},
      {"null", "tool arguments must be JSON text"},
  };
  for (const Case& c : cases) {
    Json message = Json::parse(std::string(R"({"tool_calls":[{"id":"c1","function":{"name":"f","arguments":)") +
                               c.arguments + "}}]}");
    auto body = render(answer_with(message));
    ASSERT_FALSE(body) << c.arguments;
    EXPECT_EQ(body.error(), c.error);
  }

  // 200 nested lists are valid JSON, so this is refused for its complexity and not as a parse
  // error.
  std::string deep = std::string(200, '[') + std::string(200, ']');
  Json message = {{"tool_calls", Json::array({{{"id", "c1"}, {"function", {{"name", "f"}, {"arguments", deep}}}}})}};
  auto body = render(answer_with(message));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), "tool arguments exceed JSON complexity limit");

  // No store behind the handle: the thought part's receipt cannot be issued.
  store.state.reset();
  // The store stays gone from here on, so this case has to come last. The rendering fails as a
  // whole, because a thought sent without a receipt could not be restored later.
  Json reasoned = {{"reasoning", Json::array({block("t", nullptr, kGeminiOrigin)})}};
  auto unstored = render(answer_with(reasoned));
  ASSERT_FALSE(unstored);
  EXPECT_EQ(unstored.error(), "native replay metadata is unavailable");
}

TEST(GeminiClosingChunks, TwoPartsBetweenTheOpeningAndTheLastChunk) {
  const Json body = Json::parse(R"({"candidates":[{"content":{"parts":[
        {"text":"t","thought":true,"thoughtSignature":"s"},{"functionCall":{"args":{},"id":"c1","name":"f"}}],
        "role":"model"},"finishReason":"MAX_TOKENS","index":0}],
      "modelVersion":"m","responseId":"r1","usageMetadata":{"totalTokenCount":3},"x-corvane-served-model":"s/m"})");
  // The opening chunk carries the model version and no parts, then each part has a chunk to
  // itself. The finish reason, id, usage and served model wait for the last chunk, which repeats
  // the model version.
  const std::vector<std::string> expected = {
      R"({"candidates":[{"content":{"parts":[],"role":"model"},"index":0}],"modelVersion":"m"})",
      R"({"candidates":[{"content":{"parts":[{"text":"t","thought":true,"thoughtSignature":"s"}],"role":"model"},)"
      R"("index":0}]})",
      R"({"candidates":[{"content":{"parts":[{"functionCall":{"args":{},"id":"c1","name":"f"}}],"role":"model"},)"
      R"("index":0}]})",
      R"({"candidates":[{"content":{"parts":[],"role":"model"},"finishReason":"MAX_TOKENS","index":0}],)"
      R"("modelVersion":"m","responseId":"r1","usageMetadata":{"totalTokenCount":3},"x-corvane-served-model":"s/m"})",
  };
  EXPECT_EQ(gemini_closing_chunks(body), expected);
}

TEST(GeminiClosingChunks, WhatTheBodyLacksStaysOut) {
  // Even with no parts there are two chunks, and the last one has a finish reason, STOP by
  // default.
  const std::vector<std::string> bare = {
      R"({"candidates":[{"content":{"parts":[],"role":"model"},"index":0}]})",
      R"({"candidates":[{"content":{"parts":[],"role":"model"},"finishReason":"STOP","index":0}]})",
  };
  // Parts that are not a list, and a body that is not an object, are treated like an empty body
  // and raise no error.
  for (const char* body : {R"({})", R"({"candidates":[]})", R"({"candidates":[{"content":{"parts":{}}}]})", "[]"}) {
    EXPECT_EQ(gemini_closing_chunks(Json::parse(body)), bare) << body;
  }
  // A null member is still a member.
  EXPECT_EQ(gemini_closing_chunks(Json::parse(R"({"modelVersion":null,"responseId":null})")).back(),
            R"({"candidates":[{"content":{"parts":[],"role":"model"},"finishReason":"STOP","index":0}],)"
            R"("modelVersion":null,"responseId":null})");
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::proxy::wire::gemini
