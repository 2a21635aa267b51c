/*
 * Pins down how a finished answer becomes the body of a Responses object: ids, output items,
 * statuses, usage and item order. A generated id is a prefix, the digest of the answer's id as
 * JSON text and, for items, the place the item was built at, so a list of ids shows which items
 * exist and how they were moved. Many inputs are malformed on purpose, and the body is expected to
 * skip the bad part or write null or 0 for it. The last test ties a stream's opening response to
 * the same body.
 */
#include "proxy/wire/responses/response_body.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/write.hpp"

namespace corvane::proxy::wire::responses {
namespace CORVANE_UNITY_ID {

using nlohmann::json;

// Digests of the compact ids "msg_1" (with its quotes) and null.
const std::string kMsg1 = "1ce8153c91a968ab26dafc219ac6b21c606289d1316c2bc58fc0a13b110e75e3";
const std::string kNullId = "74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b";

// Goes through the JSON form so that tests can index members by name. The defaults are a usage
// without counts and a finish reason that gives a completed status.
json body(const json& answer, const json& usage = json::object(), std::string_view finish = "stop") {
  return model::response_to_json(responses_response_body(answer, usage, finish));
}

json answer_with(const json& message) { return json{{"id", "msg_1"}, {"message", message}}; }

// Needs an object with an output member, as the lookup is on a const value and adds nothing; an
// item id that is not a string makes the conversion throw.
std::vector<std::string> ids(const json& response) {
  std::vector<std::string> out;
  for (const json& item : response["output"]) out.push_back(item["id"]);
  return out;
}

// Usage as written when no counts are known: the input total and the reasoning tokens fall back to
// 0, the rest stays null. The last brace closes the whole response, because members come out
// sorted by name and usage is the last one.
const char* const kUsageOfEmpty =
    R"("usage":{"cost_source":null,"cost_usd":null,"input_tokens":0,"input_tokens_details":{"cached_tokens":null},)"
    R"("output_tokens":null,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":null}})";

TEST(ResponsesResponseBody, WrittenForm) {
  const json answer = json::parse(R"({"id":"msg_1","created_at":5,"model":"m","message":{"content":"Hi"}})");
  // The text is compared, not the parsed value, so member order, the absence of spaces and the
  // null members are fixed too. The message is item 0, which gives the _0 at the end of its id.
  EXPECT_EQ(corvane::json::to_json_string(body(answer)),
            R"({"created_at":5,"error":null,"id":"resp_)" + kMsg1 +
                R"(","incomplete_details":null,"model":"m","object":"response","output":[{"content":[{"annotations":[],)"
                R"("text":"Hi","type":"output_text"}],"id":"msg_)" +
                kMsg1 +
                R"(_0","role":"assistant","status":"completed","type":"message"}],"previous_response_id":null,)"
                R"("status":"completed","store":false,)" +
                kUsageOfEmpty);

  // No id: the digest of "null"; absent created_at and model are null.
  EXPECT_EQ(corvane::json::to_json_string(body(json::parse(R"({"message":{"content":"Hi"}})"))),
            R"({"created_at":null,"error":null,"id":"resp_)" + kNullId +
                R"(","incomplete_details":null,"model":null,"object":"response","output":[{"content":[{"annotations":[],)"
                R"("text":"Hi","type":"output_text"}],"id":"msg_)" +
                kNullId +
                R"(_0","role":"assistant","status":"completed","type":"message"}],"previous_response_id":null,)"
                R"("status":"completed","store":false,)" +
                kUsageOfEmpty);
}

TEST(ResponsesResponseBody, IdsFollowTheAnswerIdOnly) {
  const json a = json::parse(R"({"id":"abc","message":{"content":"x","tool_calls":[{"id":"c"}]}})");
  const json b = json::parse(R"({"id":"abc","model":"other","message":{"content":"y","tool_calls":[{"id":"d"}]}})");
  // Model, text and call ids differ between the two answers, yet the ids match: they come from the
  // answer id and the item's place.
  EXPECT_EQ(ids(body(a)), ids(body(b)));
  EXPECT_EQ(body(a)["id"], body(b)["id"]);
  // A numeric id is digested as its JSON text, so it differs from the string of the same digits.
  EXPECT_NE(body(json{{"id", 1}})["id"], body(json{{"id", "1"}})["id"]);
  // Not an object at all: everything reads as null.
  const json odd = body(json::array({1, 2}));
  EXPECT_EQ(odd["id"], "resp_" + kNullId);
  EXPECT_EQ(odd["output"], json::array());
}

TEST(ResponsesResponseBody, ContentParts) {
  struct Case {
    const char* message;
    const char* parts;  // null: no message item
  };
  // Empty text is treated by its form: as a plain string it earns no part, but inside a part list
  // it is kept, and an empty refusal is kept as well. In a list the string text decides, so a part
  // without a type is taken, while an image, a number as text and a loose string are skipped. When
  // no part is left there is no message item.
  const Case cases[] = {
      {R"({"content":"Hi"})", R"([{"annotations":[],"text":"Hi","type":"output_text"}])"},
      {R"({"content":""})", nullptr},
      {R"({})", nullptr},
      {R"({"content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"u"}},{"text":"b"}]})",
       R"([{"annotations":[],"text":"a","type":"output_text"},{"annotations":[],"text":"b","type":"output_text"}])"},
      {R"({"content":[{"text":5},"loose"]})", nullptr},
      {R"({"content":[{"text":""}]})", R"([{"annotations":[],"text":"","type":"output_text"}])"},
      {R"({"refusal":""})", R"([{"refusal":"","type":"refusal"}])"},
      {R"({"content":"x","refusal":"no"})",
       R"([{"annotations":[],"text":"x","type":"output_text"},{"refusal":"no","type":"refusal"}])"},
      {R"({"content":"","refusal":null})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const json output = body(answer_with(json::parse(c.message)))["output"];
    if (c.parts == nullptr) {
      EXPECT_EQ(output, json::array());
      continue;
    }
    ASSERT_EQ(output.size(), 1u);
    EXPECT_EQ(output[0]["type"], "message");
    EXPECT_EQ(output[0]["content"], json::parse(c.parts));
  }
}

TEST(ResponsesResponseBody, CallsAndTheirIds) {
  // The first call carries an upstream wire id and a thought signature, which must not show in the
  // item; the second has an empty function and no id.
  const json message = json::parse(R"({"content":"t","tool_calls":[
      {"id":"call_a","type":"function","function":{"name":"f","arguments":"{\"x\":1}"},
       "wire_ids":[{"wire":"openai-responses","id":"fc_up"}],"thought_signature":"s"},
      {"function":{}}]})");
  const json output = body(answer_with(message))["output"];
  // The number at the end counts through the whole output: the message takes 0, the calls take 1
  // and 2.
  EXPECT_EQ(ids({{"output", output}}), (std::vector<std::string>{"msg_" + kMsg1 + "_0", "fc_" + kMsg1 + "_1",
                                                                "fc_" + kMsg1 + "_2"}));
  EXPECT_EQ(output[1], json({{"id", "fc_" + kMsg1 + "_1"},
                             {"type", "function_call"},
                             {"status", "completed"},
                             {"call_id", "call_a"},
                             {"name", "f"},
                             {"arguments", "{\"x\":1}"}}));
  // A call with nothing in it is not dropped: it becomes an item with null where a value is
  // missing.
  EXPECT_EQ(output[2], json({{"id", "fc_" + kMsg1 + "_2"},
                             {"type", "function_call"},
                             {"status", "completed"},
                             {"call_id", nullptr},
                             {"name", nullptr},
                             {"arguments", nullptr}}));
  // Without text the first call is item 0.
  EXPECT_EQ(body(answer_with(json::parse(R"({"tool_calls":[{"id":"c"}]})")))["output"][0]["id"], "fc_" + kMsg1 + "_0");
}

TEST(ResponsesResponseBody, FinishReasonSetsTheStatusEverywhere) {
  const json message = json::parse(R"({"content":"t","tool_calls":[{"id":"a"},{"id":"b"}]})");
  // The match is exact: the empty string and LENGTH in capitals are not known reasons and leave
  // the response completed.
  for (const char* finish : {"length", "stop", "content_filter", "tool_calls", "", "LENGTH"}) {
    SCOPED_TRACE(finish);
    const bool length = std::string_view(finish) == "length";
    const bool filtered = std::string_view(finish) == "content_filter";
    const std::string status = length || filtered ? "incomplete" : "completed";
    const json response = body(answer_with(message), json::object(), finish);
    EXPECT_EQ(response["status"], status);
    for (const json& item : response["output"]) EXPECT_EQ(item["status"], status);
    const json details = length     ? json{{"reason", "max_output_tokens"}}
                         : filtered ? json{{"reason", "content_filter"}}
                                    : json(nullptr);
    EXPECT_EQ(response["incomplete_details"], details);
  }
}

TEST(ResponsesResponseBody, ReasoningItems) {
  struct Case {
    const char* block;
    const char* item;  // members beside id and type; null: no item
  };
  // In these cases a string signature, string data or a summary list that is not empty earns an
  // item; plain thinking text, an empty or non-list summary, a numeric signature and null data do
  // not. The encrypted content is copied only when the origin wire is exactly openai-responses, so
  // data from another wire leaves just the summary.
  const Case cases[] = {
      {R"({"kind":"text","text":"thinking","origin":{"wire":"openai-responses"}})", nullptr},
      {R"({"kind":"text","text":"t","signature":"sig","origin":{"wire":"anthropic-messages"}})", R"({"summary":[]})"},
      {R"({"kind":"redacted","data":"D","origin":{"wire":"anthropic-messages"}})", R"({"summary":[]})"},
      {R"({"kind":"encrypted","data":"D","origin":{"wire":"openai-responses"}})",
       R"({"summary":[],"encrypted_content":"D"})"},
      {R"({"kind":"text","payload":{"summary":[{"type":"summary_text","text":"s"}]},"origin":{"wire":"openai-chat"}})",
       R"({"summary":[{"type":"summary_text","text":"s"}]})"},
      {R"({"kind":"text","payload":{"summary":[]},"origin":{"wire":"openai-responses"}})", nullptr},
      {R"({"kind":"text","payload":{"summary":"s"},"signature":7,"data":null,"origin":{"wire":"openai-responses"}})",
       nullptr},
      // Copied whenever present for the Responses wire, even when only the summary earned the item.
      {R"({"kind":"text","payload":{"summary":[1]},"data":null,"origin":{"wire":"openai-responses"}})",
       R"({"summary":[1],"encrypted_content":null})"},
      {R"({"kind":"encrypted","data":"D","origin":{"wire":"openai-responses-x"}})", R"({"summary":[]})"},
      {R"("loose")", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    // The text puts a message at index 0, so a reasoning item has to be number 1, and an output of
    // size 1 means that the block earned none.
    json message = {{"content", "t"}, {"reasoning", json::array({json::parse(c.block)})}};
    const json output = body(answer_with(message))["output"];
    if (c.item == nullptr) {
      EXPECT_EQ(output.size(), 1u);
      continue;
    }
    ASSERT_EQ(output.size(), 2u);
    json expected = json::parse(c.item);
    expected["id"] = "rs_" + kMsg1 + "_1";
    expected["type"] = "reasoning";
    EXPECT_EQ(output[1], expected);
  }
  EXPECT_EQ(body(answer_with(json{{"content", "t"}, {"reasoning", "r"}}))["output"].size(), 1u);
}

TEST(ResponsesResponseBody, Usage) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    json usage;
    json input_tokens;
    json cached_tokens;
    json reasoning_tokens;
  };
  // The input total adds the uncached, cache read and cache write counts: 10 + 5 + 2 gives 17. A
  // count that is negative, fractional or a string adds 0, so 2.5 and 1 give 1, and a sum past the
  // 64-bit maximum stays at the maximum. The cached count is copied as it came, even as a string,
  // and is null when absent, while reasoning tokens must be an unsigned integer or become 0.
  const Case cases[] = {
      {json::parse(R"({"uncached_input_tokens":10,"cache_read_tokens":5,"cache_write_tokens":2})"), 17, 5, 0},
      {json::parse(R"({"uncached_input_tokens":2.5,"cache_read_tokens":1})"), 1, 1, 0},
      {json{{"uncached_input_tokens", -3}, {"cache_write_tokens", 4}}, 4, nullptr, 0},
      {json{{"uncached_input_tokens", kMax}, {"cache_read_tokens", 1}}, kMax, 1, 0},
      {json{{"uncached_input_tokens", kMax}, {"cache_read_tokens", kMax}, {"cache_write_tokens", kMax}}, kMax, kMax,
       0},
      {json{{"cache_read_tokens", "5"}, {"reasoning_tokens", 7}}, 0, "5", 7},
      {json{{"reasoning_tokens", -1}}, 0, nullptr, 0},
      {json{{"reasoning_tokens", 1.0}}, 0, nullptr, 0},
      {json(nullptr), 0, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usage.dump());
    const json usage = body(answer_with(json::object()), c.usage)["usage"];
    EXPECT_EQ(usage["input_tokens"], c.input_tokens);
    EXPECT_EQ(usage["input_tokens_details"], json({{"cached_tokens", c.cached_tokens}}));
    EXPECT_EQ(usage["output_tokens_details"], json({{"reasoning_tokens", c.reasoning_tokens}}));
  }
  // These members are passed through as given. The given input total of 99 is not: the total is
  // worked out from its three parts, which are absent here, so it is 0.
  const json copied = body(answer_with(json::object()),
                           json::parse(R"({"output_tokens":3,"total_tokens":20,"cost_usd":0.25,"cost_source":"catalog",)"
                                       R"("input_tokens":99})"))["usage"];
  EXPECT_EQ(copied["output_tokens"], 3);
  EXPECT_EQ(copied["total_tokens"], 20);
  EXPECT_EQ(copied["cost_usd"], 0.25);
  EXPECT_EQ(copied["cost_source"], "catalog");
  EXPECT_EQ(copied["input_tokens"], 0);
}

TEST(ResponsesResponseBody, UpstreamOutputOrder) {
  const std::string d = kMsg1;
  const json reasoning = json::parse(R"([{"kind":"encrypted","data":"D","origin":{"wire":"openai-responses"}}])");
  // The first call has a Responses wire id and can be found by an upstream entry; the second is
  // known on another wire only.
  const json calls = json::parse(R"([
      {"id":"call_1","function":{"name":"a"},"wire_ids":[{"wire":"openai-chat","id":"fc_up1"},
                                                          {"wire":"openai-responses","id":"fc_up1"}]},
      {"id":"call_2","function":{"name":"b"},"wire_ids":[{"wire":"openai-chat","id":"fc_up2"}]}])");
  const json web = json::parse(R"({"type":"web_search_call","id":"ws_1","status":"completed","action":{"q":"x"}})");
  struct Case {
    const char* name;
    json entries;
    std::vector<std::string> ids;
  };
  // Items are numbered in the order built, message 0, reasoning 1, calls 2 and 3, and keep these
  // ids when moved. Items that match an upstream entry are taken first, in the order of the
  // entries, and what is left follows in built order: entries naming fc_up1 and then a message
  // give 2, 0, 1, 3. An entry that repeats or matches nothing adds no item, unless it is a hosted
  // item with an id of its own.
  const Case cases[] = {
      {"reasoning before message",
       json::parse(R"([{"type":"reasoning"},{"type":"message"}])"),
       {"rs_" + d + "_1", "msg_" + d + "_0", "fc_" + d + "_2", "fc_" + d + "_3"}},
      {"hosted entry keeps its place",
       json::array({json{{"type", "reasoning"}}, web, json{{"type", "message"}}}),
       {"rs_" + d + "_1", "ws_1", "msg_" + d + "_0", "fc_" + d + "_2", "fc_" + d + "_3"}},
      {"call moved by its Responses identity",
       json::parse(R"([{"type":"function_call","call_id":"fc_up1"},{"type":"message"}])"),
       {"fc_" + d + "_2", "msg_" + d + "_0", "rs_" + d + "_1", "fc_" + d + "_3"}},
      {"custom call moved the same way",
       json::parse(R"([{"type":"custom_tool_call","call_id":"fc_up1"}])"),
       {"fc_" + d + "_2", "msg_" + d + "_0", "rs_" + d + "_1", "fc_" + d + "_3"}},
      {"call known only on another wire moves nothing",
       json::parse(R"([{"type":"function_call","call_id":"fc_up2"},{"type":"message"}])"),
       {"msg_" + d + "_0", "rs_" + d + "_1", "fc_" + d + "_2", "fc_" + d + "_3"}},
      {"a function_call entry never moves by type",
       json::parse(R"([{"type":"function_call"},{"type":"reasoning"}])"),
       {"rs_" + d + "_1", "msg_" + d + "_0", "fc_" + d + "_2", "fc_" + d + "_3"}},
      {"unmatched, repeated and malformed entries",
       json::parse(R"([{"type":"message"},{"type":"message"},{"type":"image_generation_call"},7,
                       {"type":"web_search_call"},{"id":"x"}])"),
       {"msg_" + d + "_0", "rs_" + d + "_1", "fc_" + d + "_2", "fc_" + d + "_3"}},
      {"not a list", json{{"type", "reasoning"}}, {"msg_" + d + "_0", "rs_" + d + "_1", "fc_" + d + "_2", "fc_" + d + "_3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json message = {{"content", "t"}, {"reasoning", reasoning}, {"tool_calls", calls}, {"responses_output", c.entries}};
    EXPECT_EQ(ids(body(answer_with(message))), c.ids);
  }
  // Hosted items go out exactly as the upstream wrote them.
  const json message = {{"responses_output", json::array({web})}};
  EXPECT_EQ(body(answer_with(message))["output"], json::array({web}));
}

}  // namespace
}  // namespace corvane::proxy::wire::responses

namespace corvane::proxy::wire::responses {
namespace CORVANE_UNITY_ID {

// A stream opens with the response of its answer while nothing is out: what the whole body gives for it, set in
// progress without usage.
TEST(ResponsesResponseBody, TheOpeningResponseIsTheBodyOfAnAnswerWithNothingOut) {
  // The inputs run from a full answer to an empty object, with a null model, a fractional time and
  // an id that needs escaping. The usage in the first answer must not show up, since the opening
  // carries none.
  const std::vector<json> answers = {
      {{"id", "msg_1"}, {"model", "m"}, {"created_at", 5}, {"message", {{"role", "assistant"}, {"content", ""}}},
       {"usage", {{"output_tokens", 0}}}, {"finish_reason", "stop"}},
      {{"id", "resp \"quoted\" \u00e9"}, {"model", nullptr}, {"created_at", 1.5}, {"message", {{"content", ""}}}},
      {{"message", {{"content", ""}}}},
      json::object(),
  };
  for (const json& answer : answers) {
    // Empty text gives no message item, so this body has an empty output too. It starts out
    // completed and with a usage object; the two members set below are the only differences
    // allowed.
    model::Response whole = responses_response_body(answer, json::object(), "stop");
    whole.extra["status"] = "in_progress";
    whole.extra["usage"] = nullptr;
    EXPECT_EQ(responses_opening_response(answer), whole) << answer;
  }
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::proxy::wire::responses
