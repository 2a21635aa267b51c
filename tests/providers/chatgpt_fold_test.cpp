/*
 * Checks how a ChatGPT answer is assembled from its stream. The first tests fold output items and
 * texts by hand, then move the fold into finish_chatgpt_answer together with the final response.
 * The later ones send server-sent events from memory through read_chatgpt_events and look at the
 * result and the usage it reports. What a fold keeps is charged to a retention budget, and the
 * fold's own totals have to stay equal to that budget after each change.
 */
#include "providers/chatgpt/fold.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/client_fixture.hpp"
#include "json/write.hpp"

namespace corvane::providers::chatgpt {
namespace CORVANE_UNITY_ID {

using gateway::GatewayError;
using streaming::RetainedSize;
using Json = nlohmann::json;

Json item(std::string_view id) { return Json{{"type", "message"}, {"id", id}, {"content", Json::array()}}; }

GatewayError retained_error() { return GatewayError::stream("upstream stream retained state exceeds limit"); }

// The budget and the fold count the same charges separately. If a replacement or a failed fold
// gave back only one of the two, they would drift apart and show it here. Call it before the fold
// is moved away.
void expect_totals_match(const ChatgptAnswerFold& fold) {
  EXPECT_EQ(fold.budget->used(), (RetainedSize{fold.charged_bytes, fold.charged_items}));
}

// Takes the fold by value, so a caller gives it up with std::move and must not read it afterwards.
// A failure is recorded and yields a null Json, so the caller's comparison still runs.
Json finish(ChatgptAnswerFold fold, std::string_view response) {
  auto done = finish_chatgpt_answer(std::move(fold), Json::parse(response));
  EXPECT_TRUE(done) << done.error().display();
  return done ? *done : Json();
}

TEST(ChatgptFold, ItemsComeOutInIndexOrder) {
  auto fold = chatgpt_answer_fold_new(gateway::RetentionLimits{});
  ASSERT_TRUE(fold_output_item(fold, 2, item("i2")));
  ASSERT_TRUE(fold_output_item(fold, 0, item("i0")));
  expect_totals_match(fold);
  // Index 1 was never folded, and the gap closes: i0 and i2 become neighbours. The empty output
  // array in the response does not count as a sent output.
  EXPECT_EQ(finish(std::move(fold), R"({"status":"completed","output":[]})")["output"],
            Json::array({item("i0"), item("i2")}));
}

TEST(ChatgptFold, TextsBecomeOneAssistantMessage) {
  auto fold = chatgpt_answer_fold_new(gateway::RetentionLimits{});
  // Both texts belong to output index 0 and differ in content index, which decides their order
  // within the one message. They are folded in reverse to show that arrival order does not count.
  ASSERT_TRUE(fold_output_text(fold, 0, 1, "b"));
  ASSERT_TRUE(fold_output_text(fold, 0, 0, "a"));
  expect_totals_match(fold);
  const Json answer = finish(std::move(fold), R"({"status":"completed"})");
  EXPECT_EQ(corvane::json::to_json_string(answer["output"]),
            R"([{"content":[{"text":"a","type":"output_text"},{"text":"b","type":"output_text"}],)"
            R"("role":"assistant","type":"message"}])");
}

TEST(ChatgptFold, ItemsWinOverTextsAndTheLaterOfTwoWins) {
  auto fold = chatgpt_answer_fold_new(gateway::RetentionLimits{});
  ASSERT_TRUE(fold_output_text(fold, 0, 0, "a"));
  ASSERT_TRUE(fold_output_text(fold, 0, 0, "replaced"));
  ASSERT_TRUE(fold_output_text(fold, 3, 0, "kept"));
  // The item drops the texts folded for index 0 together with their charge.
  ASSERT_TRUE(fold_output_item(fold, 0, item("first")));
  expect_totals_match(fold);
  // A text that arrives after the item for its index is accepted without error but not kept, so no
  // text group for index 0 comes back.
  ASSERT_TRUE(fold_output_text(fold, 0, 1, "ignored"));
  ASSERT_TRUE(fold_output_item(fold, 1, item("one")));
  ASSERT_TRUE(fold_output_item(fold, 1, item("two")));
  expect_totals_match(fold);
  EXPECT_FALSE(fold.text_parts.contains(0));
  // An output that is an object counts as none sent, so the folded parts are used. The text at
  // index 3 comes out third.
  const Json output = finish(std::move(fold), R"({"status":"completed","output":{}})")["output"];
  ASSERT_EQ(output.size(), 3u);
  EXPECT_EQ(output[0], item("first"));
  EXPECT_EQ(output[1], item("two"));
  EXPECT_EQ(output[2]["content"], Json::parse(R"([{"text":"kept","type":"output_text"}])"));

  // A replaced text keeps one charge only.
  auto again = chatgpt_answer_fold_new(gateway::RetentionLimits{});
  ASSERT_TRUE(fold_output_text(again, 0, 0, "x"));
  const RetainedSize once = again.budget->used();
  // "y" is as long as "x", so equal use means that the old charge was given back in full.
  ASSERT_TRUE(fold_output_text(again, 0, 0, "y"));
  EXPECT_EQ(again.budget->used(), once);
}

TEST(ChatgptFold, ASentOutputIsKeptAsSent) {
  auto fold = chatgpt_answer_fold_new(gateway::RetentionLimits{});
  ASSERT_TRUE(fold_output_item(fold, 0, item("folded")));
  ASSERT_TRUE(fold_output_text(fold, 1, 0, "folded"));
  // A response that brings a non-empty output wins over everything folded so far.
  const Json answer = finish(std::move(fold), R"({"status":"completed","output":[{"type":"sent"}]})");
  EXPECT_EQ(answer["output"], Json::parse(R"([{"type":"sent"}])"));
}

TEST(ChatgptFold, TheBudgetBoundsTextsAndTheFinalAnswer) {
  auto fold = chatgpt_answer_fold_new(gateway::RetentionLimits{});
  for (std::uint64_t i = 0; i < 1023; ++i) ASSERT_TRUE(fold_output_text(fold, 0, i, "t")) << i;
  const RetainedSize used = fold.budget->used();
  // Each text part counts as four items and its group as one more: 1023 * 4 + 1 = 4093. The next
  // part would make it 4097 and is refused.
  EXPECT_EQ(used.items, 1023u * 4 + 1);
  const auto over = fold_output_text(fold, 0, 1023, "t");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), retained_error());
  EXPECT_EQ(fold.budget->used(), used) << "a failed fold changes nothing";
  expect_totals_match(fold);

  // A first text for a new index whose part does not fit gives its group's charge back.
  const auto new_group = fold_output_text(fold, 5, 0, "t");
  ASSERT_FALSE(new_group);
  EXPECT_EQ(fold.budget->used(), used);
  EXPECT_FALSE(fold.text_parts.contains(5));
  expect_totals_match(fold);

  auto small = chatgpt_answer_fold_new(gateway::RetentionLimits{});
  Json wide = Json::array();
  // Nothing was folded here. The final answer is itself charged to the budget, and 4100 numbers
  // are too many for it.
  for (int i = 0; i < 4100; ++i) wide.push_back(i);
  const auto too_big = finish_chatgpt_answer(std::move(small), Json{{"status", "completed"}, {"output", Json::array({wide})}});
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), retained_error());
}

// An in-memory body, one piece per call.
struct MemoryBody {
  std::vector<std::string> pieces;
  std::size_t next = 0;
};

// The shared pointer is taken by value, so the coroutine frame keeps the body alive even if the
// caller's copy goes away. An empty optional marks the end, and further calls return it again.
boost::asio::awaitable<client::BodyEvent> next_memory_piece(std::shared_ptr<MemoryBody> body) {
  if (body->next >= body->pieces.size()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(body->pieces[body->next++]);
}

// Wraps each frame as one event, with the data prefix and the blank line that ends it. The
// returned function shares the body's position, so each call goes on where the last one stopped.
BodyPieces memory_body(std::vector<std::string> frames) {
  auto body = std::make_shared<MemoryBody>();
  for (auto& frame : frames) body->pieces.push_back("data: " + frame + "\n\n");
  return [body]() { return next_memory_piece(body); };
}

class ChatgptReadEvents : public client::testing::ClientFixture {
 protected:
  // The thirty seconds are far more than an in-memory body needs, so time does not decide the
  // outcome.
  providers::chatgpt::ChatgptRead read(std::vector<std::string> frames) {
    return run(read_chatgpt_events(memory_body(std::move(frames)), std::chrono::seconds(30),
                                   gateway::RetentionLimits{},
                                   std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  }
};

TEST_F(ChatgptReadEvents, OnlyUnsignedIntegerIndicesCount) {
  // Frames with an unusable index, text or item are skipped without failing the read. 1e0 equals
  // one but parses as a floating-point number, so it is skipped too. 18446744073709551615 is the
  // largest 64-bit value and still a valid index, which leaves exactly one output.
  const auto got = read({
      R"({"type":"response.output_text.delta","output_index":0,"content_index":0,"delta":"skipped"})",
      R"({"type":"response.output_text.done","output_index":-1,"content_index":0,"text":"x"})",
      R"({"type":"response.output_text.done","output_index":1.5,"content_index":0,"text":"x"})",
      R"({"type":"response.output_text.done","output_index":1e0,"content_index":0,"text":"x"})",
      R"({"type":"response.output_text.done","output_index":"1","content_index":0,"text":"x"})",
      R"({"type":"response.output_text.done","output_index":1,"content_index":0,"text":5})",
      R"({"type":"response.output_item.done","output_index":2,"item":"x"})",
      R"({"type":"response.output_item.done","item":{"type":"message"}})",
      R"({"type":"response.output_text.done","output_index":18446744073709551615,"content_index":0,"text":"max"})",
      R"({"type":"response.completed","response":{"status":"completed","usage":{"input_tokens":1,"output_tokens":2,"total_tokens":3}}})",
  });
  ASSERT_TRUE(got.result) << got.result.error().display();
  ASSERT_EQ((*got.result)["output"].size(), 1u);
  EXPECT_EQ((*got.result)["output"][0]["content"][0]["text"], "max");
  ASSERT_TRUE(got.usage);
  EXPECT_EQ((*got.usage)["usage"]["total_tokens"], 3);
}

TEST_F(ChatgptReadEvents, FailuresAndTheirUsage) {
  const GatewayError failed = GatewayError::provider_error(502, "ChatGPT: upstream response failed");
  struct Case {
    std::vector<std::string> frames;
    GatewayError error;
    bool usage;
  };
  // A failed response and an error event give the same 502, without the event's own message or
  // code. A completed event whose response says incomplete is refused as a terminal response.
  // Usage is reported alongside the error in the rows whose response carries it.
  const std::vector<Case> cases = {
      {{R"({"type":"response.failed","response":{"status":"failed","usage":{"input_tokens":4}}})"}, failed, true},
      {{R"({"type":"response.failed","response":{"status":"failed"}})"}, failed, false},
      {{R"({"type":"error","message":"x","code":400})"}, failed, false},
      {{R"({"type":"response.completed","response":{"status":"incomplete","usage":{"input_tokens":4}}})"},
       GatewayError::stream("ChatGPT: invalid terminal response"), true},
      {{R"({"type":"response.output_text.delta","delta":"x"})"},
       GatewayError::stream("ChatGPT: stream ended before a terminal response"), false},
      {{"{"}, GatewayError::stream("ChatGPT: invalid SSE JSON"), false},
  };
  for (const Case& c : cases) {
    const auto got = read(c.frames);
    ASSERT_FALSE(got.result) << c.frames[0];
    EXPECT_EQ(got.result.error(), c.error) << got.result.error().display();
    EXPECT_EQ(got.usage.has_value(), c.usage) << c.frames[0];
    if (c.usage) {
      EXPECT_EQ((*got.usage)["usage"]["input_tokens"], 4);
    }
  }

  // The final answer over the budget still reports its usage.
  std::string wide = "[0";
  // One zero from the start of the string and 4099 from the loop make 4100 elements, as many as in
  // the budget test above.
  for (int i = 1; i < 4100; ++i) wide += ",0";
  wide += "]";
  const auto too_big = read({R"({"type":"response.completed","response":{"status":"completed","usage":{"input_tokens":4},"output":[)" +
                             wide + "]}}"});
  ASSERT_FALSE(too_big.result);
  EXPECT_EQ(too_big.result.error(), retained_error());
  EXPECT_TRUE(too_big.usage);
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::providers::chatgpt
