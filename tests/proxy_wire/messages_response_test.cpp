/*
 * Renders canonical answers as Messages bodies and checks the exact JSON together with the
 * receipts that rendering leaves in a store. The fixture pairs a receipt store in a temporary
 * directory with one fixed scope. Each test passes an answer through `render`, compares the body
 * or the error text, and often looks up a receipt using the block just shown. One test goes full
 * circle and sends a rendered block back as request history, which works because both directions
 * share the same store and scope.
 */
#include "proxy/wire/messages_response.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "json/write.hpp"
#include "platform/sha256.hpp"
#include "proxy/wire/call_receipts.hpp"
#include "proxy/wire/convert_jobs.hpp"
#include "proxy/wire/response.hpp"
#include "receipts/receipts.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"
#include "wire_support.hpp"

namespace corvane::proxy::wire {
namespace CORVANE_UNITY_ID {

using Json = nlohmann::json;

// The scope is part of the receipt key, so rendering and lookup have to use the same one or the
// receipt is not found.
constexpr std::string_view kScope = "scope-m";

std::string text_of(const Json& value) { return corvane::json::to_json_string(value); }

// Written out by hand, in the gateway's compact sorted form, so the token is checked against an independent text.
const char* const kOpenAiThought =
    R"({"kind":"text","origin":{"model":"gpt","provider":"openai","wire":"openai-chat"},)"
    R"("payload":{"id":"rs_1"},"text":"think"})";
// Its origin is the Messages wire itself, so the rendering shows the data "D" as it stands instead
// of a token.
const char* const kAnthropicHidden =
    R"({"data":"D","kind":"encrypted","origin":{"model":"c","provider":"anthropic","wire":"anthropic-messages"}})";

// The token depends on nothing but the block's compact sorted text, so the caller must pass
// exactly that spelling. A space or a different member order would give another hash.
std::string token_of(const char* compact) { return "cvr_" + platform::sha256_hex(compact); }

// The arguments are a Json value and not a string, so that a test can also hand over arguments
// that are not text, such as an object.
Json call(const char* id, const char* name, Json arguments) {
  return {{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", std::move(arguments)}}}};
}

// Every test gets a fresh directory and store, so no receipt from one test can satisfy a lookup in
// another.
class MessagesBody : public ::testing::Test {
 protected:
  // The raw result, for tests that expect an error. Tests that expect a body go through `rendered`
  // instead.
  std::expected<Json, std::string> render(const Json& answer) {
    return render_native_response(answer, NativeWire::Messages, store, kScope);
  }

  Json rendered(const Json& answer) { return test::rendered_or_throw(render(answer)); }

  Json rendered_message(const Json& message) { return rendered(Json{{"message", message}}); }

  // The identity is the rendered block, not the canonical one: a receipt is found by what the
  // client was shown and holds what the block was before.
  std::optional<Json> block_receipt(const Json& identity) {
    return test::stored_receipt(store, kScope, kBlockReceiptKind, identity);
  }

  // Declared before the store, which is built from its path. Members are destroyed in reverse
  // order, so the store also goes before its directory.
  test_support::TempDir dir;
  receipts::DefaultReceiptStore store = test::store_in(dir.path());
};

// Content order is reasoning, text, refusal, then tool calls. The empty refusal still gives an
// empty text block. The usage holds 99 for `input_tokens` and 10 for the uncached count, so the
// expected 10 proves which of the two is shown as `input_tokens`.
TEST_F(MessagesBody, TheWholeBodyInOrder) {
  const Json thought = Json::parse(kOpenAiThought);
  const Json hidden = Json::parse(kAnthropicHidden);
  const Json answer = {
      {"id", "ans_1"},
      {"model", "m"},
      {"finish_reason", "tool_calls"},
      {"message",
       {{"role", "assistant"},
        {"content", "Hi"},
        {"refusal", ""},
        {"reasoning", {thought, hidden}},
        {"tool_calls", {call("call_1", "lookup", R"({"q": 1})")}}}},
      {"usage",
       {{"input_tokens", 99}, {"uncached_input_tokens", 10}, {"cache_read_tokens", 5}, {"cache_write_tokens", 2},
        {"output_tokens", 4}, {"total_tokens", 21}, {"reasoning_tokens", 1}, {"cost_usd", 0.5},
        {"cost_source", "catalog"}}},
      {"x-corvane-served-model", "served-m"}};

  const Json body = rendered(answer);
  const std::string token = token_of(kOpenAiThought);
  // Comparing the whole text also pins what is left out: `total_tokens` 21 appears nowhere, and
  // the thought's payload is replaced by its token in `signature`.
  EXPECT_EQ(text_of(body),
            R"({"content":[{"signature":")" + token + R"(","thinking":"think","type":"thinking"},)"
            R"({"data":"D","type":"redacted_thinking"},{"text":"Hi","type":"text"},{"text":"","type":"text"},)"
            R"({"id":"call_1","input":{"q":1},"name":"lookup","type":"tool_use"}],)"
            R"("id":"ans_1","model":"m","role":"assistant","stop_reason":"tool_use","stop_sequence":null,)"
            R"("type":"message","usage":{"cache_creation_input_tokens":2,"cache_read_input_tokens":5,)"
            R"("cost_source":"catalog","cost_usd":0.5,"input_tokens":10,"output_tokens":4,)"
            R"("x-corvane-usage":{"cache_read_tokens":5,"cache_write_tokens":2,"output_tokens":4,)"
            R"("reasoning_tokens":1,"uncached_input_tokens":10}},"x-corvane-served-model":"served-m"})");
  // Four characters of prefix plus the 64 hex digits of a SHA-256 hash.
  EXPECT_EQ(token.size(), 68u);

  // One "block" receipt per rendered reasoning block, filed under the block exactly as shown.
  EXPECT_EQ(block_receipt(body["content"][0]), thought);
  EXPECT_EQ(block_receipt(body["content"][1]), hidden);
  // A call's receipt is filed under the call id alone and keeps the call as it came in, with its
  // arguments still the text `{"q": 1}`, space included.
  EXPECT_EQ(receipts::load_receipt(*store.state, kScope, kCallReceiptKind, "call_1").value(),
            answer["message"]["tool_calls"][0]);
}

// A signature or data value is shown only if the block's origin wire is exactly
// "anthropic-messages" and the value is text. In the other cases the client gets the token of the
// whole canonical block, so a signature of 7 or a wire spelled "Anthropic-Messages" both end in a
// token.
TEST_F(MessagesBody, SignaturesComeFromAnthropicBlocksAndTokensOtherwise) {
  struct Case {
    const char* name;
    const char* block;  // compact and sorted, so its token can be computed from the text
    const char* member;
    std::optional<std::string> kept;  // nothing: the token
  };
  const Case cases[] = {
      {"an Anthropic text block keeps its signature",
       R"({"kind":"text","origin":{"wire":"anthropic-messages"},"signature":"sig","text":"t"})", "signature", "sig"},
      {"an Anthropic text block without a signature",
       R"({"kind":"text","origin":{"wire":"anthropic-messages"},"text":"t"})", "signature", std::nullopt},
      {"an Anthropic text block with a non-text signature",
       R"({"kind":"text","origin":{"wire":"anthropic-messages"},"signature":7,"text":"t"})", "signature", std::nullopt},
      {"another origin's signature is not shown",
       R"({"kind":"text","origin":{"wire":"openai-responses"},"signature":"sig","text":"t"})", "signature",
       std::nullopt},
      {"an Anthropic encrypted block keeps its data",
       R"({"data":"D","kind":"encrypted","origin":{"wire":"anthropic-messages"}})", "data", "D"},
      {"another origin's data is not shown", R"({"data":"D","kind":"encrypted","origin":{"wire":"gemini"}})", "data",
       std::nullopt},
      {"a block without origin", R"({"data":"D","kind":"redacted"})", "data", std::nullopt},
      {"a block without kind is redacted", R"({"data":"D","origin":{"wire":"anthropic-messages"}})", "data", "D"},
      {"an origin wire in other case is not Anthropic",
       R"({"data":"D","kind":"redacted","origin":{"wire":"Anthropic-Messages"}})", "data", std::nullopt},
  };
  for (const Case& c : cases) {
    // The message holds nothing but one reasoning block, so the rendered block is at index 0.
    const Json block = rendered_message({{"reasoning", {Json::parse(c.block)}}})["content"][0];
    EXPECT_EQ(block[c.member], c.kept.value_or(token_of(c.block))) << c.name;
    // The member under test also tells the type: `data` belongs to redacted blocks and `signature`
    // to thinking blocks.
    EXPECT_EQ(block["type"], std::string(c.member) == "data" ? "redacted_thinking" : "thinking") << c.name;
    // The receipt is stored in both cases, also when the original signature or data was shown and
    // no token was needed.
    EXPECT_EQ(block_receipt(block), Json::parse(c.block)) << c.name;
  }
}

// The missing text shows as an empty string, but the token is still taken from the block without a
// `text` member. Filling in the default before hashing would change it.
TEST_F(MessagesBody, ATextBlockWithoutTextThinksNothing) {
  const char* block = R"({"kind":"text","origin":{"wire":"openai-chat"}})";
  EXPECT_EQ(text_of(rendered_message({{"reasoning", {Json::parse(block)}}})["content"]),
            R"([{"signature":")" + token_of(block) + R"(","thinking":"","type":"thinking"}])");
}

// Equal canonical blocks render to equal blocks and so share one receipt key. Storing the same
// receipt again, within one answer or in a later one, must therefore not count as a conflict.
TEST_F(MessagesBody, EqualBlocksGetEqualTokensAndTheSecondIssueSucceeds) {
  const Json thought = Json::parse(kOpenAiThought);
  const Json first = rendered_message({{"reasoning", {thought, thought}}});
  EXPECT_EQ(first["content"][0], first["content"][1]);
  const Json again = rendered_message({{"reasoning", {thought}}});
  EXPECT_EQ(again["content"][0], first["content"][0]);
  EXPECT_EQ(block_receipt(first["content"][0]), thought);
}

// The rendered block sent back as history finds the canonical block again, origin and payload included.
TEST_F(MessagesBody, ARenderedThinkingBlockComesBackWhole) {
  // The payload "rs_1" is not part of the rendered block, so it can come back only through the
  // receipt.
  const Json thought = Json::parse(kOpenAiThought);
  const Json body = rendered_message({{"content", "Hi"}, {"reasoning", {thought}}});
  const Json request = {{"model", "m"},
                        {"max_tokens", 16},
                        {"messages",
                         {{{"role", "user"}, {"content", "q"}},
                          {{"role", "assistant"}, {"content", body["content"]}},
                          {{"role", "user"}, {"content", "more"}}}}};
  auto converted = native_convert_work(request, NativeWire::Messages, store, kScope);
  ASSERT_TRUE(converted) << converted.error();
  // Index 1 is the assistant turn, between the two user messages.
  const Json& echoed = (*converted)["messages"][1];
  ASSERT_TRUE(echoed.contains("reasoning")) << text_of(echoed);
  EXPECT_EQ(echoed["reasoning"], Json::array({thought}));
  EXPECT_EQ(echoed["reasoning"][0]["payload"], Json::parse(R"({"id":"rs_1"})"));
}

// Reasons without a counterpart, such as "other", and a missing reason both become "end_turn".
TEST_F(MessagesBody, StopReasons) {
  const std::pair<Json, const char*> cases[] = {
      {"length", "max_tokens"}, {"content_filter", "refusal"}, {"tool_calls", "tool_use"},
      {"stop", "end_turn"},     {"other", "end_turn"},         {nullptr, "end_turn"},
  };
  for (const auto& [finish, expected] : cases) {
    Json answer = {{"message", {{"content", "x"}}}};
    // The null case stands for an absent member, so nothing is set for it.
    if (!finish.is_null()) answer["finish_reason"] = finish;
    const Json body = rendered(answer);
    EXPECT_EQ(body["stop_reason"], expected) << text_of(finish);
    EXPECT_EQ(body["stop_sequence"], nullptr);
  }
  // A paused turn stops and is told as such, only when it stopped.
  const std::pair<Json, const char*> paused[] = {{"stop", "pause_turn"}, {"length", "max_tokens"}};
  for (const auto& [finish, expected] : paused) {
    // The pause flag changes "stop" to "pause_turn", while "length" still gives "max_tokens": the
    // token limit wins over the pause.
    const Json body = rendered({{"message", {{"content", "x"}}}, {"finish_reason", finish}, {"pause_turn", true}});
    EXPECT_EQ(body["stop_reason"], expected) << text_of(finish);
  }
}

// Empty or null content gives no block, whereas an empty refusal does give one. Content that is
// already an array is passed on part by part, the bare 3 included, behind the reasoning blocks.
TEST_F(MessagesBody, ContentBlocksFromTextRefusalAndParts) {
  struct Case {
    Json message;
    const char* content;
  };
  const Case cases[] = {
      {Json{{"content", ""}}, "[]"},
      {Json{{"content", nullptr}}, "[]"},
      {Json::object(), "[]"},
      {Json{{"content", ""}, {"tool_calls", Json::array()}}, "[]"},
      {Json{{"refusal", ""}}, R"([{"text":"","type":"text"}])"},
      {Json{{"content", "a"}, {"refusal", "no"}}, R"([{"text":"a","type":"text"},{"text":"no","type":"text"}])"},
      {Json{{"refusal", nullptr}}, "[]"},
      {Json{{"content", Json::parse(R"([{"type":"image","source":{"x":1}},{"type":"text","text":"t"},3])")},
            {"reasoning", {Json::parse(R"({"kind":"redacted","data":"x","origin":{"wire":"anthropic-messages"}})")}}},
       R"([{"data":"x","type":"redacted_thinking"},{"source":{"x":1},"type":"image"},{"text":"t","type":"text"},3])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_of(rendered_message(c.message)["content"]), c.content) << text_of(c.message);
  }
}

// The parsed value is used whatever its type, without wrapping it in an object: "[1,2]" becomes an
// array and " 7 " becomes the number 7.
TEST_F(MessagesBody, ToolInputIsTheArgumentsReadAsJson) {
  const Json body = rendered_message({{"tool_calls", {call("c1", "f", "[1,2]"), call("c2", "g", " 7 ")}}});
  EXPECT_EQ(text_of(body["content"]),
            R"([{"id":"c1","input":[1,2],"name":"f","type":"tool_use"},{"id":"c2","input":7,"name":"g","type":"tool_use"}])");
  // The message has no finish reason, so the tool calls alone must lead to "tool_use". Without
  // calls the same absence gives "end_turn".
  EXPECT_EQ(body["stop_reason"], "tool_use");
}

TEST_F(MessagesBody, ArgumentsThatAreNotJsonTextEndTheRendering) {
  // The brackets are balanced, so the text is valid JSON and 200 levels deep. It is refused for
  // its nesting, with a different error from the broken "{".
  std::string deep(200, '[');
  deep += std::string(200, ']');
  const std::pair<Json, const char*> cases[] = {
      {"{", "invalid tool argument JSON"},
      {Json{{"a", 1}}, "tool arguments must be JSON text"},
      {deep, "tool arguments exceed JSON complexity limit"},
  };
  for (const auto& [arguments, expected] : cases) {
    // The message also has usable text, which shows that one bad call fails the whole body and is
    // not merely left out.
    auto body = render(Json{{"message", {{"content", "x"}, {"tool_calls", {call("c1", "f", arguments)}}}}});
    ASSERT_FALSE(body) << text_of(arguments);
    EXPECT_EQ(body.error(), expected);
  }
}

// Absent counters are shown as 0, but an absent cost is null, so an unknown price cannot be read
// as free.
TEST_F(MessagesBody, UsageShowsUncachedInputAndNothingForAbsentCounters) {
  EXPECT_EQ(text_of(rendered_message({{"content", "x"}})["usage"]),
            R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"cost_source":null,"cost_usd":null,)"
            R"("input_tokens":0,"output_tokens":0,"x-corvane-usage":{"cache_read_tokens":0,"cache_write_tokens":0,)"
            R"("output_tokens":0,"reasoning_tokens":0,"uncached_input_tokens":0}})");
}

// The failure sits on the middle block of three, so the test covers a receipt that comes before it
// and one that comes after it.
TEST_F(MessagesBody, AFailingBlockReceiptFailsTheWholeIssue) {
  const Json first = Json::parse(R"({"data":"1","kind":"redacted","origin":{"wire":"anthropic-messages"}})");
  const Json second = Json::parse(R"({"data":"2","kind":"redacted","origin":{"wire":"anthropic-messages"}})");
  const Json third = Json::parse(R"({"data":"3","kind":"redacted","origin":{"wire":"anthropic-messages"}})");
  const Json shown_second = Json::parse(R"({"data":"2","type":"redacted_thinking"})");
  const Json shown_third = Json::parse(R"({"data":"3","type":"redacted_thinking"})");
  // An unreadable old-format receipt under the second block's key makes issuing it fail.
  ASSERT_TRUE(receipts::ensure_receipt_dirs(*store.state));
  // The key is made from the block as shown, so `shown_second` has to match the rendering exactly.
  // Otherwise the broken file would lie under a key that nobody reads.
  const auto broken =
      receipts::legacy_receipt_path(dir.path(), receipts::receipt_key(kScope, kBlockReceiptKind, shown_second));
  test_support::write_file(broken, "{not json");

  auto body = render(Json{{"message", {{"reasoning", {first, second, third}}}}});
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), "native replay metadata is unavailable");
  std::filesystem::remove(broken);
  // Neither neighbour may have a receipt after the failure: a client that got no body must not
  // leave part of its blocks on record.
  EXPECT_EQ(block_receipt(Json::parse(R"({"data":"1","type":"redacted_thinking"})")), std::nullopt);
  EXPECT_EQ(block_receipt(shown_third), std::nullopt);
}

// With no store state the tokens could not be resolved later, so rendering gives the same error as
// for an unreadable receipt.
TEST_F(MessagesBody, NoStoreNoBody) {
  store.state.reset();
  auto body = render(Json{{"message", {{"reasoning", {Json::parse(kOpenAiThought)}}}}});
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), "native replay metadata is unavailable");
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::proxy::wire
