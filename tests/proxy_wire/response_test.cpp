/*
 * Checks how a finished answer becomes what a client receives: a body in one of the wire dialects,
 * the receipts stored beside it, and the event sequence that replays a finished body as a stream.
 * Fixture tests render into a store under a temporary directory, then read receipts back by scope,
 * kind and identity to see what was filed. The job tests run the same work through a runtime with
 * a blocking pool and a limited set of permits. The remaining tests need no store: they compare
 * two routes to the same Responses body, or feed a body to the closing-event writer. Bodies are
 * mostly compared as text, so member order and number formatting count as well as values.
 */
#include "proxy/wire/response.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/lookup.hpp"
#include "json/write.hpp"
#include "model/responses_items.hpp"
#include "proxy/wire/answer_receipts.hpp"
#include "proxy/wire/call_receipts.hpp"
#include "proxy/wire/convert_jobs.hpp"
#include "proxy/wire/responses/response_body.hpp"
#include "proxy/wire/responses/output_controls.hpp"
#include "receipts/receipts.hpp"
#include "test_support/files.hpp"
#include "test_support/foreign_lock.hpp"
#include "test_support/temp_dir.hpp"
#include "wire_support.hpp"

namespace corvane::proxy::wire {
namespace CORVANE_UNITY_ID {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The scope is part of the receipt key, so issuing and looking up must both use this value. A
// lookup under another scope would miss.
constexpr std::string_view kScope = "scope-r";

// A constant time makes whole bodies comparable byte for byte. It appears as "created":1700000000
// wherever the answer brings no usable time of its own.
std::int64_t fixed_clock() { return 1700000000; }

// Comparing text is stricter than comparing Json values. The expected strings list their members
// in sorted order, which is how nlohmann::json keeps object keys by default.
std::string text_of(const Json& value) { return corvane::json::to_json_string(value); }

// A null id leaves the member out altogether instead of writing a JSON null, which the test of
// calls without an id depends on. The arguments are a string holding JSON text, not an object, so
// they appear escaped in the expected bodies.
Json canonical_call(const char* id, const char* name) {
  Json call = {{"type", "function"}, {"function", {{"name", name}, {"arguments", R"({"q":1})"}}}};
  if (id != nullptr) call["id"] = id;
  return call;
}

// GoogleTest builds a new fixture object for each test, so each starts with its own directory and
// store, and no receipt from one test can satisfy a lookup in another.
class RenderResponse : public ::testing::Test {
 protected:
  // Keeps the error in the result for tests that expect a failure. The store is passed along, so a
  // successful call has also filed the receipts of the answer.
  std::expected<Json, std::string> render(const Json& answer, NativeWire dialect = NativeWire::Chat) {
    return render_native_response(answer, dialect, store, kScope, fixed_clock);
  }

  // For tests that expect success: unwraps the result so that the body can be indexed directly.
  Json rendered(const Json& answer, NativeWire dialect = NativeWire::Chat) {
    return test::rendered_or_throw(render(answer, dialect));
  }

  // The identity is Json and not a string because its form depends on the kind: a call is filed
  // under its id, which may be null, and reasoning under a value derived from the rendered
  // message. The result is nullopt when nothing is filed.
  std::optional<Json> receipt(std::string_view kind, const Json& identity) {
    return test::stored_receipt(store, kScope, kind, identity);
  }

  std::size_t retained_files() { return test::retained_receipt_files(dir.path()); }

  // Must stay declared before the store. Members are initialised in declaration order and the
  // store is built from this path; they are destroyed in reverse, so the store goes before the
  // directory.
  test_support::TempDir dir;
  receipts::DefaultReceiptStore store = test::store_in(dir.path());
};

TEST_F(RenderResponse, TheChatBodyShowsOnlyWhatAClientMaySeeAndFilesTheRest) {
  // Both calls carry members the client must not see, wire_ids and _corvane_item_id. They have to
  // be missing from the body and present in the receipts.
  Json first = canonical_call("call_1", "lookup");
  first["wire_ids"] = Json::array({{{"id", "fc_1"}, {"provider", "openai"}}});
  first["_corvane_item_id"] = "item_1";
  Json second = canonical_call("call_2", "fetch");
  second["_corvane_item_id"] = "item_2";
  // Unlike the calls, reasoning entries are not trimmed: reasoning_details shows each with its
  // origin and signature, while reasoning_content carries the text alone.
  const Json reasoning = Json::array({{{"text", "think"}, {"signature", "sig"}, {"origin", {{"wire", "x"}}}}});
  // The provider member has no counterpart in the expected body, whereas the served model is
  // copied to its top level.
  const Json answer = {
      {"id", "ans_1"},
      {"model", "m"},
      {"provider", "p"},
      {"message",
       {{"role", "assistant"}, {"content", "Hello"}, {"refusal", ""}, {"tool_calls", {first, second}},
        {"reasoning", reasoning}}},
      {"usage", {{"input_tokens", 7}, {"uncached_input_tokens", 7}, {"output_tokens", 3}, {"total_tokens", 10}}},
      {"x-corvane-served-model", "served-m"}};

  const Json body = rendered(answer);
  EXPECT_EQ(text_of(body),
            R"({"choices":[{"finish_reason":"tool_calls","index":0,"message":{"content":"Hello",)"
            R"("reasoning_content":"think","reasoning_details":[{"origin":{"wire":"x"},"signature":"sig",)"
            R"("text":"think"}],"refusal":"","role":"assistant","tool_calls":[)"
            R"({"function":{"arguments":"{\"q\":1}","name":"lookup"},"id":"call_1","type":"function"},)"
            R"({"function":{"arguments":"{\"q\":1}","name":"fetch"},"id":"call_2","type":"function"}]}}],)"
            R"("created":1700000000,"id":"ans_1","model":"m","object":"chat.completion",)"
            R"("usage":{"cache_read_tokens":0,"cache_write_tokens":0,"completion_tokens":3,)"
            R"("completion_tokens_details":{"reasoning_tokens":0},"cost_source":null,"cost_usd":null,)"
            R"("prompt_tokens":7,"prompt_tokens_details":{"cached_tokens":0},"total_tokens":10,)"
            R"("x-corvane-usage":{"cache_read_tokens":0,"cache_write_tokens":0,"output_tokens":3,)"
            R"("reasoning_tokens":0,"uncached_input_tokens":7}},"x-corvane-served-model":"served-m"})");

  // A receipt holds the call as it stood in the answer, private members included, not the trimmed
  // form shown to the client.
  EXPECT_EQ(receipt(kCallReceiptKind, "call_1"), first);
  EXPECT_EQ(receipt(kCallReceiptKind, "call_2"), second);
  // The identity is taken from the rendered message, not from the answer, because that message is
  // what a client can send back. If rendering changed a member the identity depends on, this
  // lookup would miss.
  const Json identity = reasoning_receipt_identity(body["choices"][0]["message"]);
  EXPECT_EQ(receipt(kReasoningReceiptKind, identity), reasoning);
}

TEST_F(RenderResponse, UsageCountersAreNormalisedBeforeTheyAreShown) {
  struct Case {
    const char* name;
    Json usage;  // null: no usage member at all
    const char* expected;
  };
  // The prompt is the sum of the uncached, cache-read and cache-write counters: 10 + 5 + 2 gives
  // 17, and the input_tokens of 99 plays no part. The total is passed through, not summed, so the
  // second case keeps 6 beside zero counters. In the last case the sum would wrap round to 6 in 64
  // bits; it has to stop at 18446744073709551615 instead.
  const Case cases[] = {
      {"cache counters make the prompt, input does not",
       {{"uncached_input_tokens", 10}, {"cache_read_tokens", 5}, {"cache_write_tokens", 2}, {"input_tokens", 99},
        {"output_tokens", 4}, {"total_tokens", 21}, {"reasoning_tokens", 1}, {"cost_usd", 0.5},
        {"cost_source", "catalog"}},
       R"({"cache_read_tokens":5,"cache_write_tokens":2,"completion_tokens":4,)"
       R"("completion_tokens_details":{"reasoning_tokens":1},"cost_source":"catalog","cost_usd":0.5,)"
       R"("prompt_tokens":17,"prompt_tokens_details":{"cached_tokens":5},"total_tokens":21,)"
       R"("x-corvane-usage":{"cache_read_tokens":5,"cache_write_tokens":2,"output_tokens":4,"reasoning_tokens":1,)"
       R"("uncached_input_tokens":10}})"},
      {"negative, fractional, text and null counters read as 0",
       {{"uncached_input_tokens", -3}, {"cache_read_tokens", 2.5}, {"cache_write_tokens", "4"},
        {"output_tokens", nullptr}, {"total_tokens", 6}},
       R"({"cache_read_tokens":0,"cache_write_tokens":0,"completion_tokens":0,)"
       R"("completion_tokens_details":{"reasoning_tokens":0},"cost_source":null,"cost_usd":null,)"
       R"("prompt_tokens":0,"prompt_tokens_details":{"cached_tokens":0},"total_tokens":6,)"
       R"("x-corvane-usage":{"cache_read_tokens":0,"cache_write_tokens":0,"output_tokens":0,"reasoning_tokens":0,)"
       R"("uncached_input_tokens":0}})"},
      {"no usage", nullptr,
       R"({"cache_read_tokens":0,"cache_write_tokens":0,"completion_tokens":0,)"
       R"("completion_tokens_details":{"reasoning_tokens":0},"cost_source":null,"cost_usd":null,)"
       R"("prompt_tokens":0,"prompt_tokens_details":{"cached_tokens":0},"total_tokens":0,)"
       R"("x-corvane-usage":{"cache_read_tokens":0,"cache_write_tokens":0,"output_tokens":0,"reasoning_tokens":0,)"
       R"("uncached_input_tokens":0}})"},
      {"a usage that is text", "lots",
       R"({"cache_read_tokens":0,"cache_write_tokens":0,"completion_tokens":0,)"
       R"("completion_tokens_details":{"reasoning_tokens":0},"cost_source":null,"cost_usd":null,)"
       R"("prompt_tokens":0,"prompt_tokens_details":{"cached_tokens":0},"total_tokens":0,)"
       R"("x-corvane-usage":{"cache_read_tokens":0,"cache_write_tokens":0,"output_tokens":0,"reasoning_tokens":0,)"
       R"("uncached_input_tokens":0}})"},
      {"the prompt sum saturates",
       {{"uncached_input_tokens", UINT64_MAX}, {"cache_read_tokens", 5}, {"cache_write_tokens", 2}},
       R"({"cache_read_tokens":5,"cache_write_tokens":2,"completion_tokens":0,)"
       R"("completion_tokens_details":{"reasoning_tokens":0},"cost_source":null,"cost_usd":null,)"
       R"("prompt_tokens":18446744073709551615,"prompt_tokens_details":{"cached_tokens":5},"total_tokens":0,)"
       R"("x-corvane-usage":{"cache_read_tokens":5,"cache_write_tokens":2,"output_tokens":0,"reasoning_tokens":0,)"
       R"("uncached_input_tokens":18446744073709551615}})"},
  };
  for (const Case& c : cases) {
    Json answer = {{"id", "a"}, {"model", "m"}, {"message", {{"role", "assistant"}, {"content", "x"}}}};
    // A null in the table means the member is left out, so the "no usage" case tests an absent
    // usage and not a null one.
    if (!c.usage.is_null()) answer["usage"] = c.usage;
    EXPECT_EQ(text_of(rendered(answer)["usage"]), c.expected) << c.name;
  }
}

TEST_F(RenderResponse, TheFinishReasonFollowsTheCallsUnlessTheAnswerGaveOne) {
  struct Case {
    Json finish_reason;  // null: absent
    Json calls;          // null: absent
    const char* expected;
    bool shows_calls;
  };
  const Json two = Json::array({canonical_call("c1", "f"), canonical_call("c2", "g")});
  // A textual finish reason wins even when there are calls, and the calls are still shown. A value
  // that is not text, such as 7, counts as absent, so the calls decide. An empty call list behaves
  // like none at all: the reason is "stop" and the message has no tool_calls member.
  const Case cases[] = {
      {nullptr, two, "tool_calls", true},
      {nullptr, Json::array(), "stop", false},
      {nullptr, nullptr, "stop", false},
      {"length", two, "length", true},
      {7, two, "tool_calls", true},
  };
  for (const Case& c : cases) {
    Json answer = {{"message", {{"role", "assistant"}, {"content", nullptr}}}};
    if (!c.finish_reason.is_null()) answer["finish_reason"] = c.finish_reason;
    if (!c.calls.is_null()) answer["message"]["tool_calls"] = c.calls;
    const Json choice = rendered(answer)["choices"][0];
    EXPECT_EQ(choice["finish_reason"], c.expected) << text_of(answer);
    EXPECT_EQ(choice["message"].contains("tool_calls"), c.shows_calls) << text_of(answer);
  }
}

TEST_F(RenderResponse, CreatedIsKeptWhenTheAnswerHasItAndTheClocksOtherwise) {
  const Json with = {{"created", 42}, {"created_at", 7}, {"message", {{"content", "x"}}}};
  EXPECT_EQ(rendered(with)["created"], 42);
  // A whole answer's own time (the upstream's, when it gave one) stands in for `created`; only an integer does.
  EXPECT_EQ(rendered({{"created_at", 7}, {"message", {{"content", "x"}}}})["created"], 7);
  // The sign is not checked: a negative integer is taken as it stands and does not fall back to
  // the clock.
  EXPECT_EQ(rendered({{"created_at", -7}, {"message", {{"content", "x"}}}})["created"], -7);
  for (const Json& odd : {Json(7.5), Json("7"), Json(nullptr)}) {
    EXPECT_EQ(rendered({{"created_at", odd}, {"message", {{"content", "x"}}}})["created"], fixed_clock()) << odd;
  }
  const Json without = {{"message", {{"content", "x"}}}};
  EXPECT_EQ(rendered(without)["created"], fixed_clock());
  EXPECT_FALSE(rendered(without).contains("x-corvane-served-model"));
  // The role is filled in when the message has none. Refusal, reasoning and tool calls are left
  // out when absent, not written as null or empty.
  EXPECT_EQ(text_of(rendered(without)["choices"][0]["message"]), R"({"content":"x","role":"assistant"})");
}

TEST_F(RenderResponse, ACallWithoutIdIsFiledUnderNull) {
  const Json call = canonical_call(nullptr, "f");
  const Json answer = {{"message", {{"role", "assistant"}, {"tool_calls", {call}}}}};
  const Json body = rendered(answer);
  // The client sees an explicit null id, although the call had no id member.
  EXPECT_EQ(text_of(body["choices"][0]["message"]["tool_calls"]),
            R"([{"function":{"arguments":"{\"q\":1}","name":"f"},"id":null,"type":"function"}])");
  // The null shown in the body is also the identity for the lookup. The stored call stays as it
  // came, without an id member.
  EXPECT_EQ(receipt(kCallReceiptKind, nullptr), call);
}

// The rendered message sent back as history finds its reasoning receipt, even an empty one.
TEST_F(RenderResponse, EmptyReasoningIsShownFiledAndFoundAgain) {
  const Json answer = {{"message", {{"role", "assistant"}, {"content", "done"}, {"reasoning", Json::array()}}}};
  const Json message = rendered(answer)["choices"][0]["message"];
  // An empty list is not the same as no reasoning: both reasoning members are written, whereas a
  // message without reasoning gets neither.
  EXPECT_EQ(message["reasoning_details"], Json::array());
  EXPECT_EQ(message["reasoning_content"], "");
  // There are no calls here, so the single file is the receipt for the empty reasoning.
  EXPECT_EQ(retained_files(), 1u);
  EXPECT_EQ(receipt(kReasoningReceiptKind, reasoning_receipt_identity(message)), Json::array());

  // The rendered message goes back unchanged as the second history entry, which is why the
  // converted one is read at index 1 below.
  const Json request = {{"model", "m"}, {"messages", {{{"role", "user"}, {"content", "q"}}, message}}};
  auto converted = native_convert_work(request, NativeWire::Chat, store, kScope);
  ASSERT_TRUE(converted) << converted.error();
  const Json& echoed = (*converted)["messages"][1];
  // Checked before the value is read because operator[] on a const nlohmann object must not be
  // given a key that is missing.
  ASSERT_TRUE(echoed.contains("reasoning")) << text_of(echoed);
  EXPECT_EQ(echoed["reasoning"], Json::array());
}

// The receipts of one answer are issued together: one that cannot be issued fails them all before any is written.
TEST_F(RenderResponse, AFailingCallReceiptFailsTheWholeIssue) {
  // An unreadable old-format receipt under the second call's key makes issuing it fail.
  ASSERT_TRUE(receipts::ensure_receipt_dirs(*store.state));
  // The path is built from the same scope, kind and id that issuing the second call will use, so
  // the unreadable file is met for c2 and for neither of its neighbours.
  const auto broken = receipts::legacy_receipt_path(dir.path(), receipts::receipt_key(kScope, "call", "c2"));
  test_support::write_file(broken, "{not json");

  // The failing call sits in the middle, so the test covers both a receipt that comes before the
  // failure and one that comes after it.
  const Json calls = Json::array({canonical_call("c1", "f"), canonical_call("c2", "g"), canonical_call("c3", "h")});
  const Json answer = {{"message", {{"role", "assistant"}, {"tool_calls", calls}}}};
  auto body = render(answer);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), "native replay metadata is unavailable");
  // Removed before the lookups, so that their results depend only on whether c1 and c3 were filed.
  std::filesystem::remove(broken);
  // c1 could have been issued by itself. Finding nothing shows that receipts are not written one
  // by one as the calls are walked.
  EXPECT_EQ(receipt(kCallReceiptKind, "c1"), std::nullopt);
  EXPECT_EQ(receipt(kCallReceiptKind, "c3"), std::nullopt);
}

TEST_F(RenderResponse, TheResponsesBodyCarriesTheFrameMembers) {
  const Json answer = {{"id", "ans_r"},
                       {"model", "m"},
                       {"created_at", 5},
                       {"message", {{"role", "assistant"}, {"content", "hi"}, {"tool_calls", {canonical_call("c9", "f")}}}},
                       {"usage", {{"uncached_input_tokens", 3}, {"output_tokens", 2}}},
                       {"x-corvane-served-model", "served-r"}};
  const Json body = rendered(answer, NativeWire::Responses);
  EXPECT_EQ(body["x-corvane-served-model"], "served-r");
  EXPECT_EQ(text_of(body["usage"]["x-corvane-usage"]),
            R"({"cache_read_tokens":0,"cache_write_tokens":0,"output_tokens":2,"reasoning_tokens":0,)"
            R"("uncached_input_tokens":3})");
  // With no cache counters in the usage, the input count equals the 3 uncached tokens.
  EXPECT_EQ(body["usage"]["input_tokens"], 3);
  // Calls get their receipts in the Responses dialect as well, filed under the same kind and call
  // id as in chat.
  EXPECT_EQ(receipt(kCallReceiptKind, "c9"), answer["message"]["tool_calls"][0]);
}

// A Responses body shaped while typed and written straight to text gives the bytes and receipts of one rendered as
// a value, read back and then shaped.
TEST(RenderResponsesShaping, ShapingWhileTypedMatchesShapingTheWrittenBody) {
  Json search_call = canonical_call("c1", "lookup");
  // This id returns as the call_id of the function_call entry in responses_output below, which
  // ties the canonical call to its place in the upstream order.
  search_call["wire_ids"] = Json::array({{{"wire", "openai-responses"}, {"id", "fc_up1"}}});
  Json custom_call = canonical_call("c2", "shell");
  // The tool list below declares shell as a custom tool, so its arguments wrap the text in an
  // input member instead of the usual parameters.
  custom_call["function"]["arguments"] = R"({"input":"ls"})";
  const Json origin = {{"provider", "openai"}, {"model", "gpt-x"}, {"wire", "openai-responses"}, {"received_at", 1}};
  // One encrypted entry with a summary and one plain text entry, so that both the summary control
  // and the include_encrypted flag have something to act on.
  const Json reasoning = Json::array(
      {{{"kind", "encrypted"}, {"data", "ENC"}, {"origin", origin},
        {"payload", {{"summary", Json::array({{{"type", "summary_text"}, {"text", "thought"}}})}}}},
       {{"kind", "text"}, {"text", "t"}, {"signature", "sig"}, {"origin", origin}}});
  const Json usage = {{"uncached_input_tokens", 3}, {"output_tokens", 2}, {"total_tokens", 5}};
  const Json plain = {{"id", "a1"}, {"model", "m"}, {"created_at", 5}, {"usage", usage},
                      {"message", {{"role", "assistant"}, {"content", "hi"}}}, {"x-corvane-served-model", "s"}};
  Json full = plain;
  full["message"]["tool_calls"] = Json::array({search_call, custom_call});
  full["message"]["reasoning"] = reasoning;
  // Gives the upstream order of the items. The web search entry has no counterpart among the
  // canonical calls, so it can reach the output only from this list.
  full["message"]["responses_output"] = Json::parse(
      R"([{"type":"reasoning"},{"type":"function_call","call_id":"fc_up1"},{"type":"message"},
          {"type":"web_search_call","id":"ws_1","status":"completed"}])");
  full["finish_reason"] = "length";
  const Json tools = Json::parse(R"([{"type":"function","name":"lookup"},{"type":"custom","name":"shell"}])");
  struct Case {
    const char* name;
    Json answer;
    Json carrier;
    bool include_encrypted;
  };
  const std::vector<Case> cases = {
      {"plain, empty carrier", plain, Json::object(), false},
      {"plain, metadata kept", plain, {{"user_key", "v"}, {"x-responses-controls", Json::object()}}, true},
      {"calls and reasoning", full, {{"x-responses-tools", tools}, {"x-responses-controls", Json::object()}}, true},
      {"summaries off, no encrypted", full,
       {{"x-responses-tools", tools}, {"x-responses-controls", {{"reasoning", {{"summary", "none"}}}}}}, false},
      {"parallel calls refused", full,
       {{"x-responses-tools", tools}, {"x-responses-controls", {{"parallel_tool_calls", false}}}}, true},
      {"a null carrier", plain, Json(), false},
  };
  for (const Case& c : cases) {
    // First route, used as the reference: write the body, read it back into the typed response,
    // then apply the controls.
    auto written = render_native_answer(c.answer, NativeWire::Responses, fixed_clock);
    ASSERT_TRUE(written) << c.name;
    auto read = model::response_from_json(written->body);
    ASSERT_TRUE(read) << c.name;
    // Works on the response that was read, so the text compared below is the shaped one and not
    // the body as first written.
    auto shaped_after = responses::apply_responses_controls(*read, c.carrier, c.include_encrypted);

    // Second route: shaping happens inside the render call. The last member starts empty and is
    // filled in through the pointer if the controls refuse the answer, so it must be read only
    // after that call.
    ResponsesShaping shaping{c.carrier, c.include_encrypted, std::nullopt};
    auto typed = render_native_answer(c.answer, NativeWire::Responses, fixed_clock, &shaping);
    ASSERT_TRUE(typed) << c.name;
    // Compared before the branch on refusal, because a refused answer must still yield the same
    // receipts.
    EXPECT_EQ(typed->receipts, written->receipts) << c.name;
    // A refusal does not fail the render call itself, which has already been asserted to succeed.
    // It shows only in the failure member, with the same text as the first route gives.
    if (!shaped_after) {
      EXPECT_EQ(shaping.failure, std::optional<std::string>(shaped_after.error())) << c.name;
      continue;
    }
    EXPECT_FALSE(shaping.failure.has_value()) << c.name;
    // With shaping requested, the finished text is delivered in written, and body shrinks to the
    // members checked below.
    ASSERT_TRUE(typed->written.has_value()) << c.name;
    EXPECT_EQ(*typed->written, text_of(model::response_to_json(*read))) << c.name;
    // The value keeps only what the answer's headers need.
    const Json frame = c.answer.contains("x-corvane-served-model")
                           ? Json{{"x-corvane-served-model", c.answer["x-corvane-served-model"]}}
                           : Json::object();
    EXPECT_EQ(typed->body, frame) << c.name;
  }
  // Plain answers (text and refusal only) are written without building the response: the same bytes.
  const std::vector<Json> plain_answers = {
      {{"message", {{"content", "x"}}}},
      {{"id", 42}, {"message", {{"content", "quote \" and \u00e9 and \n"}}}, {"finish_reason", "length"}},
      {{"id", "a3"}, {"created_at", nullptr}, {"message", {{"content", ""}}}},
      {{"id", "a4"}, {"message", {{"content", Json::array({{{"text", "one"}}, {{"type", "image"}}, {{"text", "two"}}})},
                                 {"refusal", "no"}}}},
      {{"id", "a5"}, {"message", {{"content", nullptr}, {"refusal", "only"}}}, {"x-corvane-served-model", 7}},
      {{"id", "a6"}, {"model", "m"}, {"message", "not an object"}},
      {{"id", "a7"}, {"message", {{"content", "u"}}},
       {"usage",
        {{"uncached_input_tokens", -4}, {"cache_read_tokens", 2}, {"cache_write_tokens", 18446744073709551615u},
         {"reasoning_tokens", 9}, {"output_tokens", 1.5}, {"cost_usd", 0.25}, {"cost_source", "catalog"}}}},
  };
  // These answers hold no calls, so turning parallel calls off must not make shaping fail; the
  // loop asserts that it succeeds with this carrier too.
  const Json controls = {{"parallel_tool_calls", false}};
  // Null and text carriers stand beside the object ones, since a carrier that is not an object has
  // to be accepted as well.
  const std::vector<Json> carriers = {
      Json::object(), Json(), Json("text"),
      {{"x-responses-tools", tools}, {"x-responses-controls", controls}, {"kept", Json::array({1, "two"})}}};
  // Crosses 7 answers with 4 carriers and both flag values, 56 combinations. The reference
  // response is built afresh for each, because applying the controls alters it.
  for (const Json& answer : plain_answers) {
    // Guards the list itself: an answer that did not count as plain would take the general route,
    // and the loop would say nothing about the short one.
    ASSERT_TRUE(responses::plain_responses_answer(corvane::json::member_or_null(answer, "message"))) << answer;
    for (const Json& carrier : carriers) {
      for (const bool include : {false, true}) {
        auto value = render_native_answer(answer, NativeWire::Responses, fixed_clock);
        ASSERT_TRUE(value) << answer;
        auto read = model::response_from_json(value->body);
        ASSERT_TRUE(read) << answer;
        ASSERT_TRUE(responses::apply_responses_controls(*read, carrier, include));
        ResponsesShaping shaping{carrier, include, std::nullopt};
        auto plain = render_native_answer(answer, NativeWire::Responses, fixed_clock, &shaping);
        ASSERT_TRUE(plain) << answer;
        EXPECT_TRUE(plain->receipts.empty());
        EXPECT_FALSE(shaping.failure.has_value());
        EXPECT_EQ(plain->written, std::optional<std::string>(text_of(model::response_to_json(*read))))
            << answer << " " << carrier;
      }
    }
  }

  // The answers in the first loop all name a served model. Without one, the remaining body has to
  // be an empty object, not null, and the text must still match the first route.
  const Json unserved = {{"id", "a2"}, {"message", {{"content", "x"}}}};
  ResponsesShaping shaping{Json::object(), false, std::nullopt};
  auto typed = render_native_answer(unserved, NativeWire::Responses, fixed_clock, &shaping);
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->body, Json::object());
  auto written = render_native_answer(unserved, NativeWire::Responses, fixed_clock);
  ASSERT_TRUE(written);
  auto read = model::response_from_json(written->body);
  ASSERT_TRUE(read);
  ASSERT_TRUE(responses::apply_responses_controls(*read, Json::object(), false));
  EXPECT_EQ(typed->written, std::optional<std::string>(text_of(model::response_to_json(*read))));
}

class RenderJob : public RenderResponse {
 protected:
  // BlockedPool in the tests below is given the same count of 2, and it has to cover the pool:
  // with a thread left free, queued work would run and those tests would prove nothing. As a
  // member of the derived class, the runtime is destroyed before the store and directory its jobs
  // use.
  std::unique_ptr<runtime::Runtime> rt = test::make_runtime(2, 2);
};

TEST_F(RenderJob, AnAnswersReceiptsAreIssuedOnThePoolUnderARenderPermit) {
  const Json answer = {{"created", 1}, {"message", {{"content", "x"}, {"tool_calls", {canonical_call("c1", "f")}}}}};
  auto issued = rt->block_on(render_and_issue(rt->blocking_pool(), answer, NativeWire::Chat, store,
                                              std::string(kScope)));
  ASSERT_TRUE(issued) << issued.error();
  EXPECT_EQ(issued->body["choices"][0]["finish_reason"], "tool_calls");
  // Receipt trouble is reported beside the body and not as the error of the result, so success has
  // to be checked in both places.
  EXPECT_FALSE(issued->receipt_failure.has_value());
  EXPECT_EQ(receipt(kCallReceiptKind, "c1"), answer["message"]["tool_calls"][0]);
  // The permit taken for the work must be back once the call returns, or later answers would run
  // short of them.
  EXPECT_EQ(test::available(store), test::kAllFree);
}

// With every pool thread held and every render permit taken, an answer that issues nothing is still rendered.
TEST_F(RenderJob, AnAnswerWithoutReceiptsNeedsNeitherPermitNorPool) {
  test::BlockedPool blocked(*rt, 2);
  // Holds the permits for as long as the vector keeps them. Dropping the results inside the loop
  // would give each one back at once.
  std::vector<std::optional<ConversionPermit>> held;
  for (int i = 0; i < 4; ++i) held.push_back(rt->block_on(acquire_conversion_permit(store, PermitSide::render, 1s)));
  const Json answer = {{"created", 1}, {"message", {{"content", "plain"}}}};
  // Run for each of the four dialects. If one of them went through the pool or asked for a permit,
  // this call would be waiting for something released only at the end of the test.
  for (const NativeWire dialect : {NativeWire::Chat, NativeWire::Messages, NativeWire::Responses, NativeWire::Gemini}) {
    auto issued = rt->block_on(render_and_issue(rt->blocking_pool(), answer, dialect, store, std::string(kScope)));
    ASSERT_TRUE(issued) << issued.error();
    EXPECT_FALSE(issued->receipt_failure.has_value());
  }
  EXPECT_EQ(retained_files(), 0u);
  held.clear();
  blocked.release();
}

// The upstream answered: when the store cannot issue the receipts, the body still comes back, with the store's text.
TEST_F(RenderJob, AnAnswerWhoseReceiptsFailIsStillDelivered) {
  // Shortened before the issue so that the wait for the held lock ends quickly.
  store.lock_timeout = 20ms;
  ASSERT_TRUE(receipts::ensure_receipt_dirs(*store.state));
  // The holder lives to the end of the test, so the lock stays taken for the whole of the issue.
  test_support::ForeignLockHolder holder(receipts::receipts_lock_path(dir.path()));
  ASSERT_TRUE(holder.held());
  const Json answer = {{"created", 1}, {"message", {{"content", "x"}, {"tool_calls", {canonical_call("c1", "f")}}}}};
  auto issued = rt->block_on(render_and_issue(rt->blocking_pool(), answer, NativeWire::Chat, store,
                                              std::string(kScope)));
  // Still a success, unlike render_native_response, whose result turns into an error when a
  // receipt cannot be issued.
  ASSERT_TRUE(issued) << issued.error();
  EXPECT_EQ(issued->body["choices"][0]["message"]["tool_calls"][0]["id"], "c1");
  EXPECT_EQ(issued->receipt_failure, std::optional<std::string>(receipts::kReceiptsBusy));
  // The permit has to come back on the failing path too.
  EXPECT_EQ(test::available(store), test::kAllFree);
}

// Dropped before the pool reaches it, the issue skips its work: no receipt file is written.
TEST_F(RenderJob, AnIssueAbandonedBeforeItStartsWritesNoReceipt) {
  // With both threads held, the issue can only wait in the queue, so the 20 ms below run out
  // before any of its work starts.
  test::BlockedPool blocked(*rt, 2);
  const Json answer = {{"message", {{"content", "x"}, {"tool_calls", {canonical_call("c1", "f")}}}}};
  // The lambda is a coroutine that captures by reference and is called on the spot. The closure is
  // a temporary that lives to the end of this full statement, and block_on finishes within it, so
  // the captures stay valid across the co_await.
  rt->block_on([&]() -> boost::asio::awaitable<void> {
    const test::Wait patience = 20ms;
    auto job = render_and_issue(rt->blocking_pool(), answer, NativeWire::Chat, store, std::string(kScope));
    auto outcome = co_await runtime::with_timeout(std::move(job), patience);
    EXPECT_FALSE(outcome.has_value());
  }());
  blocked.release();
  // Waits until the abandoned job has given its permit back. Looking for files any earlier could
  // pass merely because the pool had not reached the job yet.
  rt->block_on(test::until([&] { return test::available(store) == test::kAllFree; }));
  // Not even the directory or the journal may exist, which shows that the job stopped before
  // preparing the store and not just before writing a receipt.
  EXPECT_FALSE(std::filesystem::exists(receipts::retained_receipts_dir(dir.path())));
  EXPECT_FALSE(std::filesystem::exists(receipts::receipts_journal_path(dir.path())));
}

// Chat events have an empty name, so their expected lines begin with the separating space.
std::vector<std::string> event_lines(const std::vector<server::SseEvent>& events) {
  std::vector<std::string> lines;
  for (const auto& event : events) lines.push_back(event.name + " " + event.data);
  return lines;
}

// The typed Responses answer a stream closes with is the body render_native_answer writes, read back, with the same
// receipts: for plain answers, calls, reasoning, upstream order, and what a stream leaves (empty reasoning, a usage
// event with its tag).
TEST(RenderResponsesTyped, TheTypedAnswerIsTheRenderedBodyReadBack) {
  Json search_call = canonical_call("c1", "lookup");
  search_call["wire_ids"] = Json::array({{{"wire", "openai-responses"}, {"id", "fc_up1"}}});
  const Json origin = {{"provider", "openai"}, {"model", "gpt-x"}, {"wire", "openai-responses"}, {"received_at", 1}};
  const Json reasoning = Json::array(
      {{{"kind", "encrypted"}, {"data", "ENC"}, {"origin", origin},
        {"payload", {{"summary", Json::array({{{"type", "summary_text"}, {"text", "thought"}}})}}}},
       {{"kind", "text"}, {"text", "t"}, {"signature", "sig"}, {"origin", origin}}});
  const Json plain = {{"id", "a1"}, {"model", "m"}, {"created_at", 5},
                      {"usage", {{"uncached_input_tokens", 3}, {"output_tokens", 2}, {"total_tokens", 5}}},
                      {"message", {{"role", "assistant"}, {"content", "hi \"there\" \u00e9"}}},
                      {"x-corvane-served-model", "s"}};
  std::vector<Json> answers{plain};
  // Each variation starts from a fresh copy of the plain answer, so changes do not pile up; one
  // that needs several changes makes them all in a single lambda. None removes created_at, because
  // render_responses_answer is called without a clock and would have no fixed time to match.
  const auto varied = [&](auto change) {
    Json answer = plain;
    change(answer);
    answers.push_back(std::move(answer));
  };
  varied([](Json& a) { a.erase("x-corvane-served-model"); });
  varied([](Json& a) { a["x-corvane-served-model"] = 7; });
  varied([](Json& a) { a["finish_reason"] = "length"; });
  varied([](Json& a) { a["message"]["content"] = ""; });
  varied([](Json& a) { a["message"]["refusal"] = "no"; });
  varied([](Json& a) { a["message"] = "not an object"; });
  varied([](Json& a) { a["usage"] = "none"; });
  varied([](Json& a) {
    a["usage"] = {{"type", "usage"}, {"uncached_input_tokens", 9}, {"cost_usd", 0.5}, {"cost_source", "catalog"}};
  });
  varied([](Json& a) { a.erase("usage"); });
  // Counters that are no non-negative integers are shown as 0, the others whatever integer type they came as.
  varied([](Json& a) {
    a["usage"] = {{"uncached_input_tokens", -3}, {"cache_read_tokens", 1.5}, {"cache_write_tokens", "2"},
                  {"output_tokens", std::int64_t{4}}, {"reasoning_tokens", nullptr}, {"total_tokens", -1},
                  {"cost_usd", "x"}, {"x-corvane-usage", {{"output_tokens", 99}}}};
  });
  varied([](Json& a) {
    // The three prompt counters together exceed 64 bits, so both routes have to treat the overflow
    // alike. The small total is a separate counter and is not derived from them.
    a["usage"] = {{"uncached_input_tokens", std::numeric_limits<std::uint64_t>::max()}, {"cache_read_tokens", 2},
                  {"cache_write_tokens", 3}, {"reasoning_tokens", 1}, {"total_tokens", std::uint64_t{7}}};
  });
  varied([](Json& a) { a["id"] = "a\"\u00e9\n"; });
  varied([](Json& a) { a.erase("id"); });
  varied([](Json& a) { a["message"]["reasoning"] = Json::array(); });
  varied([&](Json& a) { a["message"]["tool_calls"] = Json::array({search_call, canonical_call("c2", "f")}); });
  varied([&](Json& a) {
    a["message"]["tool_calls"] = Json::array({search_call});
    a["message"]["reasoning"] = reasoning;
    a["message"]["responses_output"] = Json::parse(
        R"([{"type":"reasoning"},{"type":"function_call","call_id":"fc_up1"},{"type":"message"},
            {"type":"web_search_call","id":"ws_1","status":"completed"}])");
  });
  for (const Json& answer : answers) {
    auto written = render_native_answer(answer, NativeWire::Responses, fixed_clock);
    ASSERT_TRUE(written) << answer;
    auto read = model::response_from_json(written->body);
    ASSERT_TRUE(read) << answer;
    const TypedResponsesAnswer typed = render_responses_answer(answer);
    // Equality of the typed values and equality of the text are both checked: the first covers the
    // parsed members, the second the exact bytes a client would get.
    EXPECT_EQ(typed.response, *read) << answer;
    EXPECT_EQ(text_of(model::response_to_json(typed.response)), text_of(written->body)) << answer;
    EXPECT_EQ(typed.receipts, written->receipts) << answer;
    // A stream hands in the digest it drew at its opening: the same answer.
    const TypedResponsesAnswer given = render_responses_answer(answer, responses::responses_answer_digest(answer));
    EXPECT_EQ(text_of(model::response_to_json(given.response)), text_of(written->body)) << answer;
    EXPECT_EQ(given.receipts, written->receipts) << answer;
  }
}

TEST(ClosingEvents, MessagesBlocksOpenStreamTheirDeltasAndClose) {
  const Json body = Json::parse(R"({"id":"msg_1","type":"message","role":"assistant","model":"m",
      "content":[{"type":"thinking","thinking":"hmm","signature":"sig"},
                 {"type":"tool_use","id":"t1","name":"f","input":{"b":1,"a":[2]}}],
      "stop_reason":"tool_use","stop_sequence":null,
      "usage":{"input_tokens":4,"output_tokens":9,"x-corvane-usage":{"output_tokens":9}},
      "x-corvane-served-model":"s"})");
  // Each block opens with its streamed members emptied, and deltas then fill them; thinking sends
  // its text first and its signature as a separate delta. Tool input goes out as one piece of JSON
  // text with sorted keys, so {"b":1,"a":[2]} arrives as {"a":[2],"b":1}. The opening message
  // shows output_tokens as 0 and a null stop reason, while the real values follow in
  // message_delta; the nested x-corvane-usage keeps its 9 from the start.
  const std::vector<std::string> expected = {
      R"(message_start {"message":{"content":[],"id":"msg_1","model":"m","role":"assistant","stop_reason":null,)"
      R"("stop_sequence":null,"type":"message","usage":{"input_tokens":4,"output_tokens":0,)"
      R"("x-corvane-usage":{"output_tokens":9}},"x-corvane-served-model":"s"},"type":"message_start"})",
      R"(content_block_start {"content_block":{"signature":"","thinking":"","type":"thinking"},"index":0,)"
      R"("type":"content_block_start"})",
      R"(content_block_delta {"delta":{"thinking":"hmm","type":"thinking_delta"},"index":0,)"
      R"("type":"content_block_delta"})",
      R"(content_block_delta {"delta":{"signature":"sig","type":"signature_delta"},"index":0,)"
      R"("type":"content_block_delta"})",
      R"(content_block_stop {"index":0,"type":"content_block_stop"})",
      R"(content_block_start {"content_block":{"id":"t1","input":{},"name":"f","type":"tool_use"},"index":1,)"
      R"("type":"content_block_start"})",
      R"(content_block_delta {"delta":{"partial_json":"{\"a\":[2],\"b\":1}","type":"input_json_delta"},"index":1,)"
      R"("type":"content_block_delta"})",
      R"(content_block_stop {"index":1,"type":"content_block_stop"})",
      R"(message_delta {"delta":{"stop_reason":"tool_use","stop_sequence":null},"type":"message_delta",)"
      R"("usage":{"input_tokens":4,"output_tokens":9,"x-corvane-usage":{"output_tokens":9}},)"
      R"("x-corvane-served-model":"s"})",
      R"(message_stop {"type":"message_stop"})",
  };
  EXPECT_EQ(event_lines(native_stream_closing_events(body, NativeWire::Messages)), expected);
}

TEST(ClosingEvents, MessagesBlocksWithoutStreamedMembers) {
  const Json body = Json::parse(R"({"content":[{"type":"tool_use","id":"t1","name":"f"},
      {"type":"redacted_thinking","data":"opaque"},{"type":"text","text":"left"}],"stop_reason":"end_turn"})");
  // A tool call without input still opens with an empty object and then streams the text "null".
  // Redacted thinking has nothing to stream, so its start event carries the data and the stop
  // follows directly. With no usage in the body, the opening message still gets an output count of
  // 0, while message_delta reports the usage as null.
  const std::vector<std::string> expected = {
      R"(message_start {"message":{"content":[],"stop_reason":null,"usage":{"output_tokens":0}},)"
      R"("type":"message_start"})",
      R"(content_block_start {"content_block":{"id":"t1","input":{},"name":"f","type":"tool_use"},"index":0,)"
      R"("type":"content_block_start"})",
      R"(content_block_delta {"delta":{"partial_json":"null","type":"input_json_delta"},"index":0,)"
      R"("type":"content_block_delta"})",
      R"(content_block_stop {"index":0,"type":"content_block_stop"})",
      R"(content_block_start {"content_block":{"data":"opaque","type":"redacted_thinking"},"index":1,)"
      R"("type":"content_block_start"})",
      R"(content_block_stop {"index":1,"type":"content_block_stop"})",
      R"(content_block_start {"content_block":{"text":"","type":"text"},"index":2,"type":"content_block_start"})",
      R"(content_block_delta {"delta":{"text":"left","type":"text_delta"},"index":2,"type":"content_block_delta"})",
      R"(content_block_stop {"index":2,"type":"content_block_stop"})",
      R"(message_delta {"delta":{"stop_reason":"end_turn","stop_sequence":null},"type":"message_delta",)"
      R"("usage":null})",
      R"(message_stop {"type":"message_stop"})",
  };
  EXPECT_EQ(event_lines(native_stream_closing_events(body, NativeWire::Messages)), expected);
}

TEST(ClosingEvents, AChatBodyBecomesOneChunkThenDone) {
  const Json body = Json::parse(R"({"choices":[{"finish_reason":"tool_calls","index":0,"message":{"role":"assistant",
      "tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"c1","type":"function"},
                    {"function":{"arguments":"{}","name":"g"},"id":"c2","type":"function"}]}}],
      "created":7,"id":"a","model":"m","object":"chat.completion",
      "usage":{"total_tokens":1,"x-corvane-usage":{"output_tokens":1}},"x-corvane-served-model":"s"})");
  // The whole message becomes the delta of a single chunk, which also carries the finish reason
  // and the usage. Each call gains an index from its position, 0 and 1 here, which the body does
  // not have, and object changes to chat.completion.chunk.
  const std::vector<std::string> expected = {
      R"( {"choices":[{"delta":{"role":"assistant","tool_calls":[)"
      R"({"function":{"arguments":"{}","name":"f"},"id":"c1","index":0,"type":"function"},)"
      R"({"function":{"arguments":"{}","name":"g"},"id":"c2","index":1,"type":"function"}]},)"
      R"("finish_reason":"tool_calls","index":0}],"created":7,"id":"a","model":"m","object":"chat.completion.chunk",)"
      R"("usage":{"total_tokens":1,"x-corvane-usage":{"output_tokens":1}},"x-corvane-served-model":"s"})",
      " [DONE]",
  };
  EXPECT_EQ(event_lines(native_stream_closing_events(body, NativeWire::Chat)), expected);
}

TEST(ClosingEvents, AChatBodyWithoutTheChatShapeGivesOnlyTheErrorEvent) {
  // Each body breaks the shape at a different depth, from a top-level array down to a single call
  // that is a string. In the second one the first call is well formed, yet nothing of it may be
  // sent.
  const char* bodies[] = {
      R"({"choices":[{"index":0}]})",
      R"({"choices":[{"message":{"tool_calls":[{"id":"c1"},"c2"]}}]})",
      R"({"choices":[{"message":{"tool_calls":{"id":"c1"}}}]})",
      R"({"choices":[{"message":"text"}]})",
      R"({"choices":[]})",
      R"({"choices":["x"]})",
      R"({"id":"a"})",
      R"([1])",
  };
  // The error is the only event: no chunk comes before it and no [DONE] follows.
  const std::vector<std::string> expected = {
      R"( {"error":{"code":null,"message":"native chat response requires object choices, messages, and tool calls",)"
      R"("param":null,"type":"api_error"}})"};
  for (const char* body : bodies) {
    EXPECT_EQ(event_lines(native_stream_closing_events(Json::parse(body), NativeWire::Chat)), expected) << body;
  }
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::proxy::wire
