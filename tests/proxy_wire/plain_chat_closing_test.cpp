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

std::int64_t fixed_now() { return 1700000000; }

// What the encoder's general path gives: the rendered answer, its text trimmed as the Chat dialect trims it,
// then its closing events.
std::vector<std::string> rendered_closing(const Json& answer) {
  auto rendered = render_native_answer(answer, NativeWire::Chat, fixed_now);
  EXPECT_TRUE(rendered.has_value());
  if (!rendered) return {};
  EXPECT_TRUE(rendered->receipts.empty());
  Json& body = rendered->body;
  body["choices"][0]["message"].erase("content");
  std::vector<std::string> out;
  for (const auto& event : native_stream_closing_events(body, NativeWire::Chat)) out.push_back(event.data);
  return out;
}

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

TEST(PlainChatClosing, GivesTheRenderedBytesForEveryPlainShape) {
  struct Case {
    const char* name;
    Json answer;
  };
  std::vector<Case> cases;
  cases.push_back({"plain", running(text_message("Hello"))});
  cases.push_back({"no text streamed", running(text_message(nullptr))});
  cases.push_back({"empty text", running(text_message(""))});
  {
    Json a = running(text_message("x"));
    a["usage"] = Json{{"input_tokens", 12},         {"output_tokens", 7},       {"total_tokens", 19},
                      {"cache_read_tokens", 3},     {"cache_write_tokens", 1},  {"reasoning_tokens", 2},
                      {"uncached_input_tokens", 8}, {"cost_usd", 0.000125},     {"cost_source", "catalog"},
                      {"extra", "kept out"}};
    cases.push_back({"full usage with cost", a});
  }
  {
    Json a = running(text_message("x"));
    a["usage"] = Json{{"input_tokens", -4}, {"output_tokens", "seven"}, {"total_tokens", 1.5}, {"cost_usd", nullptr}};
    cases.push_back({"malformed counters", a});
  }
  {
    Json a = running(text_message("x"));
    a["usage"] = "not an object";
    cases.push_back({"usage not an object", a});
  }
  {
    Json a = running(text_message("x"));
    a["usage"] = Json{{"uncached_input_tokens", UINT64_MAX}, {"cache_read_tokens", 5u}, {"cache_write_tokens", true},
                      {"reasoning_tokens", Json::array({1})}, {"cost_usd", Json{{"total", 1}}}, {"cost_source", 3}};
    cases.push_back({"saturating prompt and odd kinds", a});
  }
  {
    Json a = running(text_message("x"));
    a.erase("usage");
    cases.push_back({"no usage", a});
  }
  {
    Json a = running(text_message("x"));
    a["finish_reason"] = "length";
    cases.push_back({"finish length", a});
  }
  {
    Json a = running(text_message("x"));
    a["finish_reason"] = nullptr;
    cases.push_back({"finish null", a});
  }
  {
    Json a = running(text_message("x"));
    a["finish_reason"] = "se\"q\\u\n\u00e9\u2028";
    cases.push_back({"finish with escapes", a});
  }
  {
    Json a = running(text_message("x"));
    a.erase("finish_reason");
    cases.push_back({"finish absent", a});
  }
  {
    Json a = running(text_message("x"));
    a["model"] = Json{{"b", 1}, {"a", "\u00fc\xf0\x9f\x98\x80\t"}};
    a["id"] = "id \"quoted\" </script>";
    cases.push_back({"odd model and id", a});
  }
  {
    Json a = running(text_message("x"));
    a["x-corvane-served-model"] = "vllm/served";
    cases.push_back({"served model", a});
  }
  {
    Json a = running(text_message("x"));
    a["x-corvane-served-model"] = nullptr;
    a["extra"] = Json::array({1, 2});
    cases.push_back({"served null and extra member", a});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = plain_chat_closing_events(c.answer);
    ASSERT_TRUE(plain.has_value());
    std::vector<std::string> data;
    for (const auto& event : *plain) {
      EXPECT_TRUE(event.name.empty());
      data.push_back(event.data);
    }
    EXPECT_EQ(data, rendered_closing(c.answer));
  }
}

TEST(PlainChatClosing, LeavesEveryOtherShapeToTheRendering) {
  struct Case {
    const char* name;
    Json answer;
  };
  std::vector<Case> cases;
  {
    Json m = text_message("x");
    m["tool_calls"] = Json::array({Json{{"id", "c1"}, {"type", "function"}}});
    cases.push_back({"tool calls", running(m)});
  }
  {
    Json m = text_message("x");
    m["reasoning"] = Json::array({Json{{"type", "thinking"}, {"thinking", "t"}}});
    cases.push_back({"reasoning", running(m)});
  }
  {
    Json m = text_message("x");
    m["refusal"] = "no";
    cases.push_back({"refusal", running(m)});
  }
  cases.push_back({"message not an object", running("text")});
  {
    Json a = running(text_message("x"));
    a.erase("created");
    cases.push_back({"no created", a});
  }
  cases.push_back({"not an object", Json::array()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(plain_chat_closing_events(c.answer).has_value());
  }
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::proxy::wire
