/*
 * Checks the conversion of chat messages into the input items of the Responses API. The helpers
 * block() and call() build reasoning blocks and tool calls, and items_of() runs openai_input_items
 * and records a failure when it returns an error. An assistant message can become several items,
 * in the order reasoning, message, calls. Results are compared as whole JSON values, where the
 * order of array elements counts and that of object members does not. The last tests call the
 * smaller functions for custom tool input, reasoning and cache hints directly.
 */
#include "providers/responses_input.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "streaming/toolcall/responses_calls.hpp"

namespace corvane::providers {
namespace CORVANE_UNITY_ID {

using nlohmann::json;
using streaming::toolcall::custom_tool_input;

json origin() {
  return {{"provider", "openai"}, {"model", "o3"}, {"family", nullptr}, {"wire", "openai-responses"},
          {"received_at", "2025-01-01T00:00:00Z"}};
}

// Adds kind and origin to the members given, replacing them if already present. Without them an
// entry does not read as a reasoning block, which ReasoningItems uses for its "rs_2" entry.
json block(json members) {
  members["kind"] = "encrypted";
  members["origin"] = origin();
  return members;
}

// The arguments are JSON rather than a string so that a test can also pass a value that is not
// text. Members of extra land beside "id" and "function", not inside the function, and replace
// members of the same name.
json call(const std::string& id, json arguments, json extra = json::object()) {
  json c{{"id", id}, {"type", "function"}, {"function", {{"name", "lookup"}, {"arguments", std::move(arguments)}}}};
  c.update(extra);
  return c;
}

// The check does not stop the test; on an error the null returned here matches none of the
// expected lists, so the comparison fails as well.
json items_of(const json& messages) {
  auto items = openai_input_items(messages);
  EXPECT_TRUE(items) << (items ? "" : items.error().display());
  return items ? *items : json();
}

// Messages that are not an array give no items. An x-responses-item stands for its whole message:
// the reasoning and the call beside it are dropped, and its value is passed on unchecked, even a
// bare string.
TEST(ResponsesInput, EmptyAndVerbatim) {
  EXPECT_EQ(items_of(json::array()), json::array());
  EXPECT_EQ(items_of(json::object()), json::array());
  const json verbatim{{"type", "web_search_call"}, {"id", "ws_1"}};
  const json messages = json::array({
      {{"role", "assistant"},
       {"x-responses-item", verbatim},
       {"reasoning", json::array({block({{"item_id", "rs_1"}})})},
       {"tool_calls", json::array({call("c1", "{}")})}},
      {{"role", "developer"}, {"x-responses-item", "anything"}},
  });
  EXPECT_EQ(items_of(messages), json::array({verbatim, "anything"}));
}

// A missing id and one that is not text both become the empty text, so the output item is still
// written. An x-responses-output replaces the content: the last message sends [1], not "x".
TEST(ResponsesInput, ToolResults) {
  const json messages = json::array({
      {{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "42"}},
      {{"role", "tool"}, {"tool_call_id", "c2"}, {"content", json::array({{{"type", "text"}, {"text", "x"}}})}},
      {{"role", "tool"}, {"content", "no id"}},
      {{"role", "tool"}, {"tool_call_id", 7}, {"content", "x"}, {"x-responses-output", json::array({1})}},
  });
  EXPECT_EQ(items_of(messages), json::array({
                                    {{"type", "function_call_output"}, {"call_id", "c1"}, {"output", "42"}},
                                    {{"type", "function_call_output"},
                                     {"call_id", "c2"},
                                     {"output", json::array({{{"type", "input_text"}, {"text", "x"}}})}},
                                    {{"type", "function_call_output"}, {"call_id", ""}, {"output", "no id"}},
                                    {{"type", "function_call_output"}, {"call_id", ""}, {"output", json::array({1})}},
                                }));
}

TEST(ResponsesInput, AssistantContentDecidesTheMessageItem) {
  const json calls = json::array({call("c1", R"({"q":1})"), call("c2", "")});
  const json call_items = json::array({
      {{"type", "function_call"}, {"call_id", "c1"}, {"name", "lookup"}, {"arguments", R"({"q":1})"}},
      {{"type", "function_call"}, {"call_id", "c2"}, {"name", "lookup"}, {"arguments", ""}},
  });
  // The upstream refuses an empty content list: it goes like null and the empty text, as no message item.
  for (const json& content : {json(nullptr), json(""), json::array()}) {
    EXPECT_EQ(items_of(json::array({{{"role", "assistant"}, {"content", content}, {"tool_calls", calls}}})),
              call_items)
        << content;
  }
  // A missing content member behaves like the empty ones above. In all of them the empty arguments
  // of c2 stay "" and are not turned into "{}".
  EXPECT_EQ(items_of(json::array({{{"role", "assistant"}, {"tool_calls", calls}}})), call_items);

  // A list with a part is content.
  const json items = items_of(json::array(
      {{{"role", "assistant"}, {"content", json::array({{{"type", "text"}, {"text", ""}}})}, {"tool_calls", calls}}}));
  // Stops the test on a wrong size, because indexing a const JSON array past its end is undefined.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], (json{{"role", "assistant"}, {"content", json::array({{{"type", "output_text"}, {"text", ""}}})}}));
  EXPECT_EQ(items[1], call_items[0]);

  // A turn of reasoning and calls alone: the reasoning item stands right before its call.
  const json reasoned = items_of(json::array({{{"role", "assistant"},
                                                {"content", json::array()},
                                                {"reasoning", json::array({block({{"item_id", "rs_1"}, {"data", "E"}})})},
                                                {"tool_calls", calls}}}));
  // Empty content must not leave a message between the reasoning and the call. The block has no
  // text, so its summary is an empty list.
  ASSERT_EQ(reasoned.size(), 3u) << reasoned;
  EXPECT_EQ(reasoned[0], (json{{"type", "reasoning"}, {"id", "rs_1"}, {"encrypted_content", "E"}, {"summary", json::array()}}));
  EXPECT_EQ(reasoned[1], call_items[0]);
  EXPECT_EQ(reasoned[2], call_items[1]);
}

// The second block has text but no id or data and gives no item. Members such as annotations and
// reasoning_content are left out of the message. The arguments are an object instead of text, so
// they are sent as "{}", and _corvane_item_id becomes the id of the call item.
TEST(ResponsesInput, ReasoningThenTextThenCalls) {
  const json message{{"role", "assistant"},
                     {"content", "answer"},
                     {"refusal", nullptr},
                     {"annotations", json::array()},
                     {"reasoning", json::array({block({{"item_id", "rs_1"}, {"data", "enc"}, {"text", "t"}}),
                                                block({{"text", "only text"}})})},
                     {"reasoning_content", "legacy"},
                     {"tool_calls", json::array({call("c1", json{{"q", 1}}, {{"_corvane_item_id", "fc_1"}})})}};
  EXPECT_EQ(items_of(json::array({message})),
            json::array({
                {{"type", "reasoning"},
                 {"id", "rs_1"},
                 {"encrypted_content", "enc"},
                 {"summary", json::array({{{"type", "summary_text"}, {"text", "t"}}})}},
                {{"role", "assistant"}, {"content", "answer"}},
                {{"type", "function_call"}, {"call_id", "c1"}, {"name", "lookup"}, {"arguments", "{}"}, {"id", "fc_1"}},
            }));
}

// x-responses-call describes the call as the upstream first sent it. For a custom tool the
// arguments {"input":"print(1)"} are unwrapped to the plain text print(1), and the namespace is
// carried over. The name is read from x-responses-call and not from the function, which is why the
// second call has null instead of "lookup".
TEST(ResponsesInput, OriginalCallsAreRestored) {
  const json custom = call("c1", R"x({"input":"print(1)"})x",
                           {{"x-responses-call", {{"type", "custom_tool_call"}, {"name", "python"}, {"namespace", "ns"}}}});
  const json renamed = call("c2", "{}", {{"x-responses-call", {{"type", "function_call"}}}});
  const json items = items_of(json::array({{{"role", "assistant"}, {"tool_calls", json::array({custom, renamed})}}}));
  EXPECT_EQ(items, json::array({
                       {{"type", "custom_tool_call"},
                        {"call_id", "c1"},
                        {"name", "python"},
                        {"namespace", "ns"},
                        {"input", "print(1)"}},
                       {{"type", "function_call"}, {"call_id", "c2"}, {"name", nullptr}, {"arguments", "{}"}},
                   }));
}

// The reason depends on how far the check gets: first the text must parse, then it must be an
// object with one member, then that member must be a text under "input". So {"other":"x"} passes
// the second step and is reported as a wrong input, while {} is not.
TEST(ResponsesInput, BadCustomToolArgumentsFail) {
  struct Case {
    json arguments;
    const char* reason;
  };
  const Case cases[] = {
      {R"({"input":"x","extra":1})", "custom tool arguments must contain only input"},
      {"{}", "custom tool arguments must contain only input"},
      {"[1]", "custom tool arguments must contain only input"},
      {json{{"input", "x"}}, "custom tool arguments must contain only input"},  // not text: read as "{}"
      {"{not json", "custom tool arguments must be valid JSON"},
      {R"({"input":1})", "custom tool input must be a string"},
      {R"({"other":"x"})", "custom tool input must be a string"},
  };
  for (const Case& c : cases) {
    const json bad = call("c1", c.arguments, {{"x-responses-call", {{"type", "custom_tool_call"}, {"name", "n"}}}});
    // The valid user message comes first to show that one bad call fails the whole conversion
    // instead of returning the items before it.
    const auto items = openai_input_items(
        json::array({{{"role", "user"}, {"content", "hi"}}, {{"role", "assistant"}, {"tool_calls", json::array({bad})}}}));
    ASSERT_FALSE(items) << c.arguments;
    EXPECT_EQ(items.error().kind, gateway::GatewayError::Kind::ProviderError);
    EXPECT_EQ(items.error().status, 400);
    EXPECT_EQ(items.error().text, std::string("invalid tool history: ") + c.reason) << c.arguments;
    // No retry time is set, as the same history would fail again.
    EXPECT_FALSE(items.error().retry_after);
  }
}

// Reading decodes escapes, so the two characters \n in the arguments become a line break. The 200
// nested arrays are well-formed JSON, yet they exceed the depth limit and are reported like a
// syntax error.
TEST(ResponsesInput, CustomToolInputReadsUnderTheStreamBudget) {
  EXPECT_EQ(custom_tool_input(R"({"input":"a\nb"})"), "a\nb");
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += '[';
  for (int i = 0; i < 200; ++i) deep += ']';
  EXPECT_EQ(custom_tool_input(R"({"input":)" + deep + "}").error(), "custom tool arguments must be valid JSON");
  EXPECT_EQ(custom_tool_input("").error(), "custom tool arguments must be valid JSON");
}

// Only role and content survive in a user message. Text parts are renamed, and the image object is
// flattened: its url becomes image_url itself and detail moves up beside it. A part of unknown
// type is kept, but cache_control is removed from inside it too. An entry that is not an object is
// copied as it is.
TEST(ResponsesInput, UserMessageCopy) {
  const json message{
      {"role", "user"},
      {"name", "bob"},
      {"reasoning_content", "r"},
      {"cache_control", {{"type", "ephemeral"}}},
      {"tool_calls", json::array({1})},
      {"content",
       json::array({
           {{"type", "text"}, {"text", "T"}, {"cache_control", {{"type", "ephemeral"}}}},
           {{"type", "image_url"}, {"image_url", {{"url", "https://x/y.png"}, {"detail", "low"}}}},
           {{"type", "custom"}, {"data", {{"deep", {{"cache_control", 1}, {"keep", true}}}}}},
       })},
  };
  EXPECT_EQ(items_of(json::array({message, "not an object"})),
            json::array({
                {{"role", "user"},
                 {"content", json::array({
                                 {{"type", "input_text"}, {"text", "T"}},
                                 {{"type", "input_image"}, {"image_url", "https://x/y.png"}, {"detail", "low"}},
                                 {{"type", "custom"}, {"data", {{"deep", {{"keep", true}}}}}},
                             })}},
                "not an object",
            }));
}

// A Responses upstream takes "output_text" (and refusals) in an assistant turn and refuses "input_text" there;
// every other role keeps "input_text". Both builders (cache hints stripped or kept) write the same parts.
TEST(ResponsesInput, TextPartsFollowTheRole) {
  // The list mixes both API styles, so parts already written as input_text or output_text go
  // through the same mapping as plain text.
  const json content = json::array({
      {{"type", "text"}, {"text", "a"}},
      {{"type", "input_text"}, {"text", "b"}},
      {{"type", "output_text"}, {"text", "c"}},
      {{"type", "refusal"}, {"refusal", "d"}},
  });
  struct Case {
    const char* role;
    const char* a;
    const char* b;
  };
  const Case cases[] = {
      {"assistant", "output_text", "output_text"},
      {"user", "input_text", "input_text"},
      {"system", "input_text", "input_text"},
      {"developer", "input_text", "input_text"},
  };
  for (const Case& c : cases) {
    const json message{{"role", c.role}, {"content", content}};
    const json expected = json::array({
        {{"type", c.a}, {"text", "a"}},
        {{"type", c.b}, {"text", "b"}},
        {{"type", "output_text"}, {"text", "c"}},
        {{"type", "refusal"}, {"refusal", "d"}},
    });
    const json items = items_of(json::array({message}));
    ASSERT_EQ(items.size(), 1u) << c.role;
    EXPECT_EQ(items[0]["content"], expected) << c.role;
    const bool assistant = std::string_view(c.role) == "assistant";
    // The content holds no cache hint, so keeping hints must give the same parts as stripping
    // them. The caller passes the assistant flag here, so it has to agree with the role in the
    // message.
    EXPECT_EQ(responses_message_copy(message, assistant, CacheHints::keep)["content"], expected) << c.role;
  }
}

// A payload of type "reasoning" is passed on whole and wins over the text beside it. One of
// another type is not sent, but the block's text then becomes a summary without an id. Text with
// no payload, id or data gives nothing, and signature and source_field are not passed on.
TEST(ResponsesInput, ReasoningItems) {
  const json payload{{"type", "reasoning"}, {"id", "rs_9"}, {"encrypted_content", "E"}, {"summary", json::array()}};
  const json reasoning = json::array({
      block({{"text", "only text"}}),
      block({{"item_id", "rs_1"}, {"data", "D"}, {"signature", "s"}, {"source_field", "x"}}),
      block({{"payload", payload}, {"text", "ignored"}}),
      block({{"payload", {{"type", "thinking"}}}, {"text", "t"}}),
      {{"item_id", "rs_2"}},  // does not read as a block
      "junk",
  });
  EXPECT_EQ(reasoning_items(reasoning),
            json::array({
                {{"encrypted_content", "D"}, {"id", "rs_1"}, {"summary", json::array()}, {"type", "reasoning"}},
                payload,
                {{"type", "reasoning"}, {"summary", json::array({{{"type", "summary_text"}, {"text", "t"}}})}},
            }));
  // A value that is not a list gives an empty list, not an error.
  EXPECT_EQ(reasoning_items(json("text")), json::array());
}

// Works in place and removes object members by key. The string "cache_control" inside the array is
// a value, so it stays.
TEST(ResponsesInput, StripCacheControlAtAnyDepth) {
  json value{{"cache_control", 1},
             {"a", json::array({{{"cache_control", 2}, {"b", {{"cache_control", 3}, {"c", 4}}}}, "cache_control"})}};
  strip_cache_control(value);
  EXPECT_EQ(value, (json{{"a", json::array({{{"b", {{"c", 4}}}}, "cache_control"})}}));
}

}  // namespace
}  // namespace corvane::providers
