// The closing events of a plain Chat stream written straight from the running answer are the bytes the rendered
// answer gives with its streamed text trimmed; any other shape is left to the rendering.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "proxy/wire/response.hpp"

namespace corvane::proxy::wire {
namespace CORVANE_UNITY_ID {

using Json = nlohmann::json;

// The clock handed to the rendering, fixed so that every run gives the same bytes. It differs from
// the created time running() sets, so a time taken from the clock cannot pass for the one the
// answer holds.
std::int64_t fixed_now() { return 1700000000; }

// What the encoder's general path gives: the rendered answer, its text trimmed as the Chat dialect trims it,
// then its closing events.
std::vector<std::string> rendered_closing(const Json& answer) {
  // An ASSERT cannot be used in a function that returns a value, so the check records the failure
  // and the early return below keeps a missing result from being dereferenced.
  auto rendered = render_native_answer(answer, NativeWire::Chat, fixed_now);
  EXPECT_TRUE(rendered.has_value());
  if (!rendered) return {};
  // The plain way hands back events and nothing else, so an answer whose rendering also yields
  // receipts could not be closed by it.
  EXPECT_TRUE(rendered->receipts.empty());
  Json& body = rendered->body;
  // body refers into rendered, so this erase changes what the next call reads. Without it the
  // closing events would be built from an answer that still holds its text.
  body["choices"][0]["message"].erase("content");
  std::vector<std::string> out;
  for (const auto& event : native_stream_closing_events(body, NativeWire::Chat)) out.push_back(event.data);
  return out;
}

// The message may be any JSON value, so a row can pass a bare string where an object belongs.
// plain_with then alters, adds or erases one top-level member.
Json running(Json message) {
  Json answer = Json::object();
  answer["id"] = "msg_0123456789abcdef0123456789abcdef";
  answer["model"] = "vllm/m";
  answer["message"] = std::move(message);
  answer["usage"] = Json::object();
  answer["finish_reason"] = "stop";
  answer["created"] = 1765000000;
  return answer;
}

Json text_message(Json content) { return Json{{"role", "assistant"}, {"content", std::move(content)}}; }

// A plain running answer with `name` set to `value`, or without it when `value` is discarded.
Json plain_with(const char* name, Json value) {
  Json answer = running(text_message("x"));
  // Null cannot stand for absence here, because a null finish reason is a row of its own. The
  // discarded kind is no JSON value at all, so it can mark a member to erase.
  if (value.is_discarded()) {
    answer.erase(name);
  } else {
    answer[name] = std::move(value);
  }
  return answer;
}

const Json kAbsent = Json(Json::value_t::discarded);

TEST(PlainChatClosing, GivesTheRenderedBytesForEveryPlainShape) {
  struct Case {
    const char* name;
    Json answer;
  };
  // Each row changes one member of a plain answer. In the saturating row, UINT64_MAX plus 5 cache
  // reads would wrap to 4 in 64-bit arithmetic, so both ways must treat the overflow alike. The
  // odd model is an object written b before a, which the JSON type keeps sorted.
  std::vector<Case> cases = {
      {"plain", running(text_message("Hello"))},
      {"no text streamed", running(text_message(nullptr))},
      {"empty text", running(text_message(""))},
      {"full usage with cost",
       plain_with("usage", Json{{"input_tokens", 12},
                                {"output_tokens", 7},
                                {"total_tokens", 19},
                                {"cache_read_tokens", 3},
                                {"cache_write_tokens", 1},
                                {"reasoning_tokens", 2},
                                {"uncached_input_tokens", 8},
                                {"cost_usd", 0.000125},
                                {"cost_source", "catalog"},
                                {"extra", "kept out"}})},
      {"malformed counters",
       plain_with("usage", Json{{"input_tokens", -4}, {"output_tokens", "seven"}, {"total_tokens", 1.5},
                                {"cost_usd", nullptr}})},
      {"usage not an object", plain_with("usage", "not an object")},
      {"saturating prompt and odd kinds",
       plain_with("usage", Json{{"uncached_input_tokens", UINT64_MAX},
                                {"cache_read_tokens", 5u},
                                {"cache_write_tokens", true},
                                {"reasoning_tokens", Json::array({1})},
                                {"cost_usd", Json{{"total", 1}}},
                                {"cost_source", 3}})},
      {"no usage", plain_with("usage", kAbsent)},
      {"finish length", plain_with("finish_reason", "length")},
      {"finish null", plain_with("finish_reason", nullptr)},
      {"finish with escapes", plain_with("finish_reason", "se\"q\\u\n\u00e9\u2028")},
      {"finish absent", plain_with("finish_reason", kAbsent)},
      {"odd model", plain_with("model", Json{{"b", 1}, {"a", "\u00fc\xf0\x9f\x98\x80\t"}})},
      {"odd id", plain_with("id", "id \"quoted\" </script>")},
      {"served model", plain_with("x-corvane-served-model", "vllm/served")},
      {"served null", plain_with("x-corvane-served-model", nullptr)},
      {"extra member", plain_with("extra", Json::array({1, 2}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = plain_chat_closing_events(c.answer);
    // The loop below dereferences the result, so a row that gets no events ends the test here.
    ASSERT_TRUE(plain.has_value());
    std::vector<std::string> data;
    for (const auto& event : *plain) {
      // Just the data goes into the comparison, so an event name would otherwise go unnoticed.
      EXPECT_TRUE(event.name.empty());
      data.push_back(event.data);
    }
    // Comparing whole vectors also checks how many events there are and their order.
    EXPECT_EQ(data, rendered_closing(c.answer));
  }
}

// A running answer whose message also holds `name`.
Json message_with(const char* name, Json value) {
  // The text message is plain by itself, so the added member alone must turn the plain way down.
  Json message = text_message("x");
  message[name] = std::move(value);
  return running(std::move(message));
}

TEST(PlainChatClosing, LeavesEveryOtherShapeToTheRendering) {
  struct Case {
    const char* name;
    Json answer;
  };
  // The row without a created time matters because plain_chat_closing_events is given no clock to
  // fill one in from.
  const std::vector<Case> cases = {
      {"tool calls", message_with("tool_calls", Json::array({Json{{"id", "c1"}, {"type", "function"}}}))},
      {"reasoning", message_with("reasoning", Json::array({Json{{"type", "thinking"}, {"thinking", "t"}}}))},
      {"refusal", message_with("refusal", "no")},
      {"message not an object", running("text")},
      {"no created", plain_with("created", kAbsent)},
      {"not an object", Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(plain_chat_closing_events(c.answer).has_value());
  }
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::proxy::wire
