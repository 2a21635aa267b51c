/*
 * Drives the Messages stream encoder with scripted inner frames and compares the events or bytes a
 * client receives. Text is passed on live as block 0, while reasoning and tool calls wait for the
 * end, when the whole answer is rendered and its remaining blocks are sent as closing events. The
 * later tests call the dialect's steps directly, in the order `text`, `close_live`, `end_step`,
 * `closing_events`. They also check that the short path for plain text answers gives the same
 * closing events as the full rendering.
 */
#include "proxy/wire/messages_stream.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/write.hpp"
#include "proxy/wire/response.hpp"
#include "proxy/wire/stream_encoder.hpp"
#include "test_support/temp_dir.hpp"
#include "stream_support.hpp"
#include "wire_support.hpp"

namespace corvane::proxy::wire {
namespace CORVANE_UNITY_ID {

using Json = nlohmann::json;

// The same id is written out inside `kMessageStart`, so the two must be changed together.
constexpr const char* kMessageId = "msg_0123456789abcdef0123456789abcdef";

// A fixed time keeps the output equal from run to run.
std::int64_t messages_clock() { return 1700000000; }

using test::frames;
using test::ScriptedBody;

// The wire form of one server-sent event: a name line, a data line and the blank line that ends
// the event.
std::string event(const std::string& name, const std::string& data) {
  return "event: " + name + "\ndata: " + data + "\n\n";
}

// The start goes out before any result is known, which is why its content is empty, its stop
// reason null and its usage zero.
const std::string kMessageStart = event(
    "message_start",
    R"({"message":{"content":[],"id":"msg_0123456789abcdef0123456789abcdef","model":"m","role":"assistant",)"
    R"("stop_reason":null,"stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}},)"
    R"("type":"message_start"})");
const std::string kTextStart =
    event("content_block_start", R"({"content_block":{"text":"","type":"text"},"index":0,"type":"content_block_start"})");

// Takes JSON text, not plain text: the caller passes `"A"` with its quotes, or `null`. The index
// is fixed at 0, the place of the live text block.
std::string text_delta(const std::string& text_json) {
  return event("content_block_delta",
               R"({"delta":{"text":)" + text_json + R"(,"type":"text_delta"},"index":0,"type":"content_block_delta"})");
}

std::string block_stop(int index) {
  return event("content_block_stop", R"({"index":)" + std::to_string(index) + R"(,"type":"content_block_stop"})");
}

// The usage shown when the inner stream reported none: counters are 0 and the cost members null.
const std::string kZeroUsage =
    R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"cost_source":null,"cost_usd":null,)"
    R"("input_tokens":0,"output_tokens":0,"x-corvane-usage":{"cache_read_tokens":0,"cache_write_tokens":0,)"
    R"("output_tokens":0,"reasoning_tokens":0,"uncached_input_tokens":0}})";

// The usage is JSON text inserted as it is. Stop reason and usage travel in "message_delta", and
// the "message_stop" after it has no content of its own.
std::string message_end(const std::string& stop_reason, const std::string& usage) {
  return event("message_delta", R"({"delta":{"stop_reason":")" + stop_reason +
                                    R"(","stop_sequence":null},"type":"message_delta","usage":)" + usage + "}") +
         event("message_stop", R"({"type":"message_stop"})");
}

class MessagesStream : public ::testing::Test {
 protected:
  // The clock and the id are pinned because expected streams are compared byte for byte. The
  // chunks are given to the encoder as cut, so a test decides where the inner stream breaks.
  std::unique_ptr<NativeStreamEncoder> encoder(std::vector<std::string> chunks) {
    StreamEncoderSettings settings;
    settings.now = messages_clock;
    settings.answer_id = [] { return std::string(kMessageId); };
    return native_stream_encoder(std::make_unique<ScriptedBody>(std::move(chunks)), NativeWire::Messages, "m",
                                 "scope-ms", store, rt->blocking_pool(), std::move(settings));
  }

  // Reads until the encoder has no more events, so an error event also ends up in the list instead
  // of stopping the read.
  std::vector<server::SseEvent> events(std::vector<std::string> chunks) {
    auto made = encoder(std::move(chunks));
    std::vector<server::SseEvent> out;
    for (;;) {
      auto next = test::next_event(*rt, *made);
      if (!next) return out;
      out.push_back(std::move(*next));
    }
  }

  std::string client_bytes(std::vector<std::string> chunks) {
    std::string out;
    for (const auto& one : events(std::move(chunks))) out += server::sse_event_bytes(one);
    return out;
  }

  // Name, index and block type of each event: the outline of a stream.
  std::vector<std::string> outline(std::vector<std::string> chunks) {
    std::vector<std::string> out;
    for (const auto& one : events(std::move(chunks))) {
      const Json data = Json::parse(one.data);
      // The event name must repeat the `type` in its data. The check runs on every event of an
      // outlined stream.
      EXPECT_EQ(one.name, data.value("type", std::string())) << one.data;
      std::string line = one.name;
      if (data.contains("index")) line += " " + corvane::json::to_json_string(data["index"]);
      if (data.contains("content_block")) line += " " + data["content_block"].value("type", std::string());
      out.push_back(std::move(line));
    }
    return out;
  }

  // The store is built from this directory, so the order of the two declarations matters. The
  // runtime comes last and is thus destroyed first, before the store that the work on its pool
  // uses.
  test_support::TempDir dir;
  receipts::DefaultReceiptStore store = test::store_in(dir.path());
  std::unique_ptr<runtime::Runtime> rt = test::make_runtime(2, 2);
};

// The two texts arrive as separate deltas. The call comes later as block 1, after block 0 has been
// closed, and opens with an empty input that a single delta then fills. Its arguments are parsed
// and written again, so `{"b": 1, "a": [2]}` reaches the client sorted and without spaces.
TEST_F(MessagesStream, TextStreamsLiveAndTheCallFollowsItsBlock) {
  const std::string inner =
      frames({R"({"type":"content","text":"A"})", R"({"type":"content","text":"B"})",
              R"({"type":"tool_call","id":"c1","name":"f","arguments":"{\"b\": 1, \"a\": [2]}"})",
              R"({"type":"usage","uncached_input_tokens":3,"output_tokens":5,"total_tokens":8})",
              R"({"type":"done","finish_reason":"tool_calls"})"});
  const std::string expected =
      kMessageStart + kTextStart + text_delta(R"("A")") + text_delta(R"("B")") + block_stop(0) +
      event("content_block_start",
            R"({"content_block":{"id":"c1","input":{},"name":"f","type":"tool_use"},"index":1,)"
            R"("type":"content_block_start"})") +
      event("content_block_delta",
            R"({"delta":{"partial_json":"{\"a\":[2],\"b\":1}","type":"input_json_delta"},"index":1,)"
            R"("type":"content_block_delta"})") +
      block_stop(1) +
      message_end("tool_use",
                  R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"cost_source":null,)"
                  R"("cost_usd":null,"input_tokens":3,"output_tokens":5,"x-corvane-usage":{"cache_read_tokens":0,)"
                  R"("cache_write_tokens":0,"output_tokens":5,"reasoning_tokens":0,"uncached_input_tokens":3}})");
  EXPECT_EQ(client_bytes({inner}), expected);
  // However the inner stream is cut, the client gets the same bytes.
  for (std::size_t cut = 1; cut < inner.size(); cut += 7) {
    EXPECT_EQ(client_bytes({inner.substr(0, cut), inner.substr(cut)}), expected) << "cut at " << cut;
  }
}

// The reasoning arrives first, yet the text gets index 0, since text is sent at once and reasoning
// only at the end. A thinking block needs two deltas, one for its text and one for its signature.
// A redacted block carries its data in the start event and has no delta.
TEST_F(MessagesStream, ReasoningBlocksFollowTheLiveTextBlock) {
  const std::string reasoning =
      R"({"type":"reasoning","blocks":[{"index":0,"kind":"text","text":"t1","origin":{"wire":"openai-chat"}},)"
      R"({"index":1,"kind":"encrypted","data":"D","origin":{"wire":"anthropic-messages"}}]})";
  const std::vector<std::string> expected = {
      "message_start",
      "content_block_start 0 text",
      "content_block_delta 0",
      "content_block_stop 0",
      "content_block_start 1 thinking",
      "content_block_delta 1",
      "content_block_delta 1",
      "content_block_stop 1",
      "content_block_start 2 redacted_thinking",
      "content_block_stop 2",
      "message_delta",
      "message_stop",
  };
  EXPECT_EQ(outline({frames({reasoning, R"({"type":"content","text":"Hi"})", R"({"type":"done"})"})}), expected);

  // Without text the closing blocks keep their numbers from 0, and only the opening "message_start" is sent.
  const std::vector<std::string> without_text = {
      "message_start",
      "content_block_start 0 thinking",
      "content_block_delta 0",
      "content_block_delta 0",
      "content_block_stop 0",
      "content_block_start 1 redacted_thinking",
      "content_block_stop 1",
      "message_delta",
      "message_stop",
  };
  // With no live text the first reasoning block takes index 0, so the shift by one depends on
  // whether a text block was opened.
  EXPECT_EQ(outline({frames({reasoning, R"({"type":"done"})"})}), without_text);
}

// With no content at all the message is still opened and ended properly, without any block events
// between the two.
TEST_F(MessagesStream, AStreamOfOnlyDoneOpensAndCloses) {
  EXPECT_EQ(client_bytes({frames({R"({"type":"done"})"})}), kMessageStart + message_end("end_turn", kZeroUsage));
}

// Each content frame opens the block or adds to it, even without text. The missing text is passed
// on as `null` and the empty one as `""`, so two frames give two deltas.
TEST_F(MessagesStream, EmptyAndMissingTextStillOpenTheBlock) {
  EXPECT_EQ(client_bytes({frames({R"({"type":"content"})", R"({"type":"content","text":""})",
                                  R"({"type":"done","finish_reason":"length"})"})}),
            kMessageStart + kTextStart + text_delta("null") + text_delta(R"("")") + block_stop(0) +
                message_end("max_tokens", kZeroUsage));
}

// An inner stream that stops without "done" ends in an error event. Neither the stop of block 0
// nor "message_stop" precedes it, so a client cannot take the answer for a complete one.
TEST_F(MessagesStream, AFailureAfterTextLeavesTheBlockOpen) {
  const std::string error_end =
      event("error", R"({"error":{"message":"stream ended before completion","type":"api_error"},)"
                     R"("type":"error"})");
  EXPECT_EQ(client_bytes({frames({R"({"type":"content","text":"A"})"})}),
            kMessageStart + kTextStart + text_delta(R"("A")") + error_end);

  // A failed render: the call's arguments are no JSON.
  const std::string bad_call = R"({"type":"tool_call","id":"c1","name":"f","arguments":"{"})";
  // The inner stream is complete here, and the failure shows only when the answer is rendered at
  // "done". Since no block stop is expected, the live block must not be closed before the
  // rendering has succeeded.
  EXPECT_EQ(client_bytes({frames({R"({"type":"content","text":"A"})", bad_call, R"({"type":"done"})"})}),
            kMessageStart + kTextStart + text_delta(R"("A")") +
                event("error", R"({"error":{"message":"invalid tool argument JSON","type":"api_error"},)"
                               R"("type":"error"})"));
}

// Closing the live block and checking the body are separate steps. The first gives its stop event
// whatever the body looks like, and the second then refuses content that is an object, a string or
// missing, and a body that is no object.
TEST(MessagesStreamSteps, TheEndStepClosesTheLiveBlockThenNeedsAContentArray) {
  for (const char* body : {R"({"content":{}})", R"({"content":"text"})", R"({})", R"([])"}) {
    auto steps = messages_stream_dialect();
    std::vector<server::SseEvent> out;
    steps->text(Json::object(), "A", out);
    // Drops the events that opened the block, so that only what `close_live` adds is counted.
    out.clear();
    steps->close_live(out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], (server::SseEvent{"content_block_stop", R"({"index":0,"type":"content_block_stop"})"}));
    Json rendered = Json::parse(body);
    auto trimmed = steps->end_step(rendered);
    ASSERT_FALSE(trimmed) << body;
    EXPECT_EQ(trimmed.error(), "native Messages content must be an array");
  }
  // A dialect that has seen no text has no block to close, and must not send a stop for a block
  // the client never saw opened.
  auto quiet = messages_stream_dialect();
  std::vector<server::SseEvent> none;
  quiet->close_live(none);
  EXPECT_TRUE(none.empty());
}

// The rendered body's closing events as a stream that opened with its own "message_start" must send them: that
// start dropped and, after a live text block, every block index moved up by one.
std::vector<server::SseEvent> renumbered_closing(const Json& body, bool text_open) {
  std::vector<server::SseEvent> out;
  // Starts from the events of a complete, separate stream for the body and adapts them, so the
  // expectation does not repeat the code under test.
  for (server::SseEvent& event : native_stream_closing_events(body, NativeWire::Messages)) {
    if (event.name == "message_start") continue;
    Json data = Json::parse(event.data);
    // Only the top-level index is moved, so block 0 becomes 1. Events without an index, such as
    // "message_delta", pass unchanged.
    if (text_open && data.contains("index")) data["index"] = data["index"].get<std::uint64_t>() + 1;
    event.data = corvane::json::to_json_string(data);
    out.push_back(std::move(event));
  }
  return out;
}

// The first body mixes known block types with unknown ones, bare values and a part without a type.
// The others cover empty content, absent members and content that is no array. `end_step` would
// refuse the last, but `closing_events` is called directly here and still has to agree.
TEST(MessagesStreamSteps, ClosingEventsSkipTheSecondStartAndFollowTheLiveBlock) {
  const char* bodies[] = {
      R"({"id":"msg_1","model":"m","content":[{"type":"thinking","thinking":"h\u00e9\n","signature":"sig"},
          {"type":"redacted_thinking","data":"D"},{"type":"tool_use","id":"t1","name":"f","input":{"b":1,"a":[2.5]}},
          {"type":"text","text":"left \"q\""},{"type":"image","index":9},"odd",null,{"no":"type"}],
          "stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":4,"x-corvane-usage":{"output_tokens":9}},
          "x-corvane-served-model":"s"})",
      R"({"content":[],"stop_reason":"end_turn","usage":null})",
      R"({"content":[{"type":"tool_use","id":"t1","name":"f"}],"x-corvane-served-model":null})",
      R"({"content":"not an array"})",
  };
  for (const char* text : bodies) {
    const Json body = Json::parse(text);
    for (const bool text_open : {true, false}) {
      auto steps = messages_stream_dialect();
      std::vector<server::SseEvent> ignored;
      // Sending text is what marks the block as open inside the dialect. The events it produces do
      // not matter here.
      if (text_open) steps->text(Json::object(), "A", ignored);
      EXPECT_EQ(steps->closing_events(body, NativeWire::Messages), renumbered_closing(body, text_open))
          << text << (text_open ? " after text" : " without text");
    }
  }
}

// The running answer as the encoder holds it at "done", with `message` and `change` applied on top.
Json running_answer(Json message, const std::function<void(Json&)>& change = {}) {
  Json answer = Json::object();
  answer["id"] = kMessageId;
  answer["model"] = "vllm/m";
  answer["message"] = std::move(message);
  answer["usage"] = Json::object();
  answer["finish_reason"] = "stop";
  answer["created"] = 1765000000;
  // Runs after all members are set, so a case can replace or erase any of them, `message`
  // included.
  if (change) change(answer);
  return answer;
}

// The plainest message shape, with a role and a content value that may also be null or an array of
// parts.
Json said(Json content) { return Json{{"role", "assistant"}, {"content", std::move(content)}}; }

// The short path is right only if nobody can tell it from the long one, so each case is also
// rendered in full and taken through `end_step` and `closing_events`. The cases change one part of
// the answer at a time, including counters of the wrong type and absent members.
TEST(PlainMessagesClosing, GivesTheRenderedBytesForEveryPlainShape) {
  struct Case {
    const char* name;
    Json answer;
  };
  const std::vector<Case> cases = {
      {"plain", running_answer(said("Hello"))},
      {"empty text", running_answer(said(""))},
      {"null text", running_answer(said(nullptr))},
      {"role only", running_answer(Json{{"role", "assistant"}})},
      {"full usage with cost", running_answer(said("x"), [](Json& a) {
         a["usage"] = Json{{"input_tokens", 12},        {"output_tokens", 7},          {"total_tokens", 19},
                           {"cache_read_tokens", 3},    {"cache_write_tokens", 1},     {"reasoning_tokens", 2},
                           {"uncached_input_tokens", 8}, {"cost_usd", 0.000125},       {"cost_source", "catalog"},
                           {"extra", "kept out"}};
       })},
      {"malformed counters", running_answer(said("x"), [](Json& a) {
         // Negative, fractional and non-numeric counters must be treated the same by both paths,
         // whatever value they end up as.
         a["usage"] = Json{{"uncached_input_tokens", -4}, {"output_tokens", "seven"}, {"cache_read_tokens", 1.5},
                           {"cache_write_tokens", true},  {"reasoning_tokens", Json::array({1})},
                           {"cost_usd", Json{{"total", 1}}}, {"cost_source", 3}};
       })},
      {"largest counters", running_answer(said("x"), [](Json& a) {
         // The largest unsigned 64-bit value does not fit a signed integer, so this catches a path
         // that reads counters as signed.
         a["usage"] = Json{{"uncached_input_tokens", UINT64_MAX}, {"output_tokens", UINT64_MAX}};
       })},
      {"usage not an object", running_answer(said("x"), [](Json& a) { a["usage"] = "none"; })},
      {"no usage", running_answer(said("x"), [](Json& a) { a.erase("usage"); })},
      {"finish length", running_answer(said("x"), [](Json& a) { a["finish_reason"] = "length"; })},
      {"finish content filter", running_answer(said("x"), [](Json& a) { a["finish_reason"] = "content_filter"; })},
      {"finish tool calls without calls", running_answer(said("x"), [](Json& a) { a["finish_reason"] = "tool_calls"; })},
      {"finish null", running_answer(said("x"), [](Json& a) { a["finish_reason"] = nullptr; })},
      {"finish absent", running_answer(said("x"), [](Json& a) { a.erase("finish_reason"); })},
      {"served model", running_answer(said("x"), [](Json& a) { a["x-corvane-served-model"] = "vllm/s\u00e9\"rv\""; })},
      {"served null", running_answer(said("x"), [](Json& a) { a["x-corvane-served-model"] = nullptr; })},
      {"extra member", running_answer(said("x"), [](Json& a) { a["extra"] = Json::array({1, 2}); })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = plain_messages_closing_events(c.answer);
    // A missing result would only mean falling back to the rendering, so it has to be checked here
    // or the comparison would be pointless.
    ASSERT_TRUE(plain.has_value());
    auto rendered = render_native_answer(c.answer, NativeWire::Messages, messages_clock);
    ASSERT_TRUE(rendered.has_value());
    // The short path returns events and nothing to store, so it can stand in for the rendering
    // only where there are no receipts to issue.
    EXPECT_TRUE(rendered->receipts.empty());
    // Both states must give the same events. Once the text is dropped, a plain answer has no block
    // left, so there is no index that an open text block could shift.
    for (const bool text_open : {true, false}) {
      auto steps = messages_stream_dialect();
      std::vector<server::SseEvent> ignored;
      if (text_open) steps->text(Json::object(), "x", ignored);
      // A fresh copy for each round, because `end_step` changes the body it is given.
      Json body = rendered->body;
      ASSERT_TRUE(steps->end_step(body));
      EXPECT_EQ(*plain, steps->closing_events(body, NativeWire::Messages));
    }
  }
}

// Tool calls, reasoning, a refusal and content parts need blocks of their own in the closing
// events, and a malformed answer needs the general handling. No result here means that the caller
// has to render.
TEST(PlainMessagesClosing, LeavesEveryOtherShapeToTheRendering) {
  // Adds one member to a message that would otherwise be plain, so that this member alone explains
  // the refusal.
  const auto with = [](const char* name, Json value) {
    Json message = said("x");
    message[name] = std::move(value);
    return running_answer(std::move(message));
  };
  const std::vector<std::pair<const char*, Json>> cases = {
      {"tool calls", with("tool_calls", Json::array({Json{{"id", "c1"}, {"name", "f"}, {"arguments", "{}"}}}))},
      {"reasoning", with("reasoning", Json::array({Json{{"kind", "text"}, {"text", "t"}}}))},
      {"refusal", with("refusal", "no")},
      {"content parts", running_answer(said(Json::array({Json{{"type", "image"}}})))},
      {"message not an object", running_answer("text")},
      {"no message", running_answer(said("x"), [](Json& a) { a.erase("message"); })},
      {"not an object", Json::array()},
  };
  for (const auto& [name, answer] : cases) EXPECT_FALSE(plain_messages_closing_events(answer).has_value()) << name;
}

// A part goes when it is an object whose `type` is the string "text", even if it has no text.
// "Text", the number 3, a part without a type and the bare string "text" all stay, in their old
// order.
TEST(DropTextTypeParts, OnlyExactTextTypesGo) {
  Json parts = Json::parse(R"([{"type":"text","text":"a"},{"type":"thinking","thinking":"t"},{"type":"text"},
      {"type":"tool_use","id":"c"},{"type":"Text"},{"type":3},{"text":"no type"},"text",7])");
  drop_text_type_parts(parts);
  EXPECT_EQ(corvane::json::to_json_string(parts),
            R"([{"thinking":"t","type":"thinking"},{"id":"c","type":"tool_use"},{"type":"Text"},{"type":3},)"
            R"({"text":"no type"},"text",7])");
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::proxy::wire
