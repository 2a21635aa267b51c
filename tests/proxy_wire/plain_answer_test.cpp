/*
 * Checks that the fast writer for plain text answers gives the same bytes as the general path of
 * bounded read, rendering and compact writing. One group of tests feeds it JSON texts, another
 * typed answers, and both use lists in which one member at a time is changed. A typed answer is
 * also written to text, so three outputs can be compared. For input that is not plain, the writer
 * must give no result, which leaves the answer to the general path.
 */
#include "proxy/wire/plain_answer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/bounded.hpp"
#include "json/write.hpp"
#include "model/native_answer.hpp"
#include "proxy/wire/response.hpp"
#include "typed_answer_support.hpp"

namespace corvane::proxy::wire {
namespace CORVANE_UNITY_ID {

using Json = nlohmann::json;

// Both paths get this same clock, so a time filled in for a missing one cannot make their outputs
// differ.
std::int64_t plain_clock() { return 1700000000; }

// The general path over the same text: the bounded read the wire does, then the rendering and its compact text.
std::optional<std::string> general_text(std::string_view text, NativeWire dialect) {
  // Two of the three limits are set to the largest possible value, which leaves only the first to
  // refuse a text.
  constexpr json::JsonBudget kBudget{128, std::numeric_limits<std::size_t>::max(),
                                     std::numeric_limits<std::size_t>::max()};
  json::BoundedJson value = json::json_from_slice_bounded(text, kBudget);
  if (!value) return std::nullopt;
  auto rendered = render_native_answer(std::move(*value), dialect, plain_clock);
  // An answer that issues receipts is not plain, since `PlainAnswerText` is compared here by its
  // body alone. It counts as no result.
  if (!rendered || !rendered->receipts.empty()) return std::nullopt;
  return json::to_json_string(rendered->body);
}

// As the native handler writes a plain answer.
constexpr std::string_view kNativeAnswer =
    R"({"created_at":1,"finish_reason":"stop","id":"chatcmpl-1","model":"m","provider":"vllm",)"
    R"("message":{"role":"assistant","content":"The quick brown fox."},"usage":{"input_tokens":240,)"
    R"("uncached_input_tokens":240,"output_tokens":11,"total_tokens":251,"cache_read_tokens":0,)"
    R"("cache_write_tokens":0,"cost_usd":0.000123,"cost_source":"catalog","x-corvane-usage":{"output_tokens":11}},)"
    R"("latency_ms":0,"x-corvane-served-model":"served-m"})";

// The native answer with each member the rendering reads varied on its own.
std::vector<std::string> plain_answer_texts() {
  const Json native = Json::parse(kNativeAnswer);
  std::vector<std::string> texts{std::string(kNativeAnswer)};
  // A discarded value marks a member to be removed. Null cannot do this, because null is itself
  // one of the values to try.
  const Json absent(Json::value_t::discarded);
  const auto varied = [&](const char* at, const Json& value) {
    const Json::json_pointer pointer(at);
    Json answer = native;
    if (value.is_discarded()) {
      // Erasing goes through the parent: for "/message/content" the parent is `message` and the
      // key `content`.
      answer[pointer.parent_pointer()].erase(pointer.back());
    } else {
      // Assigning through a pointer also creates a member the native answer lacks, such as
      // "/created" or "/message/refusal".
      answer[pointer] = value;
    }
    texts.push_back(json::to_json_string(answer));
  };
  // Numbers and booleans as content still count as plain. The long string combines a line break,
  // quotes, a backslash, a control character and characters of two and four bytes, each of which
  // tests the escaping.
  for (const Json& value : {Json(""), Json(nullptr), absent, Json(5), Json(-2), Json(0.5), Json(true),
                            Json("line\n\"q\" \\ \u00e9 \x01 \xf0\x9f\x98\x80")}) {
    varied("/message/content", value);
  }
  for (const Json& value : {Json("no"), Json(""), Json(nullptr), Json(3)}) varied("/message/refusal", value);
  for (const Json& value : {absent, Json("length"), Json("content_filter"), Json("tool_calls"), Json(7)}) {
    varied("/finish_reason", value);
  }
  varied("/created", Json(42));
  varied("/created", Json("yesterday"));
  for (const Json& value : {absent, Json(nullptr), Json(-7), Json(0.5), Json("x"), Json(UINT64_MAX)}) {
    varied("/created_at", value);
  }
  for (const char* at : {"/id", "/model", "/x-corvane-served-model", "/usage", "/message/role"}) varied(at, absent);
  varied("/x-corvane-served-model", Json(9));
  // An unknown member with nested values must be skipped without giving up the fast path, as long
  // as the nesting is modest.
  varied("/message/extra", Json({{"kept", {1, 2, {{"deep", nullptr}}}}}));
  varied("/usage", Json("lots"));
  varied("/usage", Json::array({1}));
  varied("/usage", Json({{"uncached_input_tokens", UINT64_MAX}, {"cache_read_tokens", 5}, {"cache_write_tokens", 2},
                         {"reasoning_tokens", 1}}));
  varied("/usage", Json({{"uncached_input_tokens", -3}, {"cache_read_tokens", 2.5}, {"cache_write_tokens", "4"},
                         {"output_tokens", nullptr}, {"total_tokens", Json::object()}, {"cost_usd", 1e-7},
                         {"cost_source", 1}}));
  // Spellings the compact writer never makes but a reader must take the same way.
  texts.push_back(" {\n \"message\" : { \"content\" : \"caf\\u00e9 \\/ \\ud83d\\ude00\" } ,\"id\":\"a\\tb\"}\t");
  // Number spellings such as 5.0, 1e2, -0 and 1.50 have to be taken for the same values as in the
  // general reader, so copying the source text through would not do.
  texts.push_back(R"({"message":{"content":"x"},"usage":{"output_tokens":5.0,"total_tokens":1e2,)"
                  R"("cache_read_tokens":-0,"uncached_input_tokens":7,"cost_usd":1.50,"cost_source":-1},"created":-0})");
  texts.push_back(R"({"message":{"content":"x"},"created_at":-0})");
  texts.push_back(R"({"message":{"content":"x"},"created_at":1e3})");
  return texts;
}

TEST(PlainAnswer, WritesWhatTheGeneralRenderingWritesByteForByte) {
  for (const NativeWire dialect : {NativeWire::Chat, NativeWire::Messages}) {
    for (const std::string& text : plain_answer_texts()) {
      const std::optional<PlainAnswerText> plain = render_plain_answer(text, dialect, plain_clock);
      // Every listed text must be taken by the fast path. Without this check a writer that refused
      // everything would go unnoticed.
      ASSERT_TRUE(plain.has_value()) << native_wire_name(dialect) << " " << text;
      const std::optional<std::string> general = general_text(text, dialect);
      ASSERT_TRUE(general.has_value()) << text;
      EXPECT_EQ(plain->body, *general) << native_wire_name(dialect) << " " << text;
    }
  }
}

// The served model is returned beside the body, and a number counts as none. The last two texts
// also show that an empty message object is plain enough to be written.
TEST(PlainAnswer, GivesTheServedModelOnlyWhenItIsAText) {
  const auto served = [](std::string_view text) {
    return render_plain_answer(text, NativeWire::Chat, plain_clock).value().served_model;
  };
  EXPECT_EQ(served(kNativeAnswer), "served-m");
  EXPECT_EQ(served(R"({"message":{},"x-corvane-served-model":9})"), std::nullopt);
  EXPECT_EQ(served(R"({"message":{}})"), std::nullopt);
}

// The typed answers the handler's text is written from, each member varied on its own.
std::vector<model::ChatResponse> typed_answers() {
  const model::ChatResponse base = test::typed_text_answer();
  std::vector<model::ChatResponse> answers{base};
  // Each change is applied to a new copy of the base, so the changes do not add up.
  const auto varied = [&](auto change) {
    model::ChatResponse answer = base;
    change(answer);
    answers.push_back(std::move(answer));
  };
  // Includes values that JSON text cannot hold directly, such as NaN and a string with an invalid
  // UTF-8 byte, as well as an array and an object as content.
  for (const Json& content : {Json(""), Json(nullptr), Json(5), Json(std::int64_t{7}), Json(std::int64_t{-7}),
                              Json(0.5), Json(100.0), Json(std::nan("")), Json(false),
                              Json("line\n\"q\" \u00e9 \x01 \xf0\x9f\x98\x80"), Json(std::string("bad \xff")),
                              Json::array({{{"type", "text"}, {"text", "a"}}}), Json::object()}) {
    varied([&](model::ChatResponse& a) { a.message.content = content; });
  }
  varied([](model::ChatResponse& a) { a.message.refusal = "no"; });
  varied([](model::ChatResponse& a) { a.message.refusal = ""; });
  varied([](model::ChatResponse& a) { a.finish_reason.reset(); });
  for (const char* reason : {"length", "content_filter", "tool_calls"}) {
    varied([&](model::ChatResponse& a) { a.finish_reason = reason; });
  }
  varied([](model::ChatResponse& a) { a.served_model.reset(); });
  // The lowest and highest 64-bit times test the sign and the full number of digits.
  for (const std::int64_t at : {std::int64_t{0}, std::int64_t{-5}, std::numeric_limits<std::int64_t>::min(),
                                std::numeric_limits<std::int64_t>::max()}) {
    varied([&](model::ChatResponse& a) { a.created_at = at; });
  }
  varied([](model::ChatResponse& a) { a.reasoning = "thought"; });
  varied([](model::ChatResponse& a) { a.usage.reasoning_tokens = 4; });
  varied([](model::ChatResponse& a) { a.usage.uncached_input_tokens = UINT64_MAX; });
  varied([](model::ChatResponse& a) { a.usage.cost_usd.reset(); });
  varied([](model::ChatResponse& a) { a.usage.cost_usd = std::numeric_limits<double>::infinity(); });
  varied([](model::ChatResponse& a) { a.usage.cost_usd = 1e300; });
  varied([](model::ChatResponse& a) { a.usage.cost_usd = 2.0; });
  varied([](model::ChatResponse& a) { a.usage.cost_source.reset(); });
  // An empty list still counts as present, which makes it different from a member that was not
  // set.
  varied([](model::ChatResponse& a) { a.message.tool_calls = Json::array(); });
  varied([](model::ChatResponse& a) { a.message.reasoning = Json::array(); });
  varied([](model::ChatResponse& a) { a.message.responses_output = Json::array(); });
  return answers;
}

// The typed answer handed over gives what its text gives, and the text what the general path gives.
TEST(PlainAnswer, TheTypedAnswerWritesWhatItsTextWrites) {
  std::size_t typed_taken = 0;
  for (const NativeWire dialect : {NativeWire::Chat, NativeWire::Messages}) {
    for (const model::ChatResponse& answer : typed_answers()) {
      std::string text;
      ASSERT_TRUE(model::write_chat_response_json(answer, text));
      const std::optional<PlainAnswerText> typed = render_plain_answer(answer, dialect, plain_clock);
      const std::optional<PlainAnswerText> from_text = render_plain_answer(text, dialect, plain_clock);
      // The typed overload may refuse an answer, but one it takes must also be taken as text.
      if (!typed) continue;  // the text then takes its own way, already covered
      ++typed_taken;
      ASSERT_TRUE(from_text.has_value()) << text;
      EXPECT_EQ(typed->body, from_text->body) << native_wire_name(dialect) << " " << text;
      EXPECT_EQ(typed->served_model, from_text->served_model) << text;
      EXPECT_EQ(std::optional<std::string>(typed->body), general_text(text, dialect)) << text;
    }
  }
  // There are 36 typed answers and two dialects, so 72 attempts. The lower bound keeps the loop
  // from passing merely because nearly all of them were skipped.
  EXPECT_GE(typed_taken, 40u);
  model::ChatResponse with_calls = typed_answers().front();
  // Even an empty list of calls is enough for the typed overload to refuse an answer it would
  // otherwise take.
  with_calls.message.tool_calls = Json::array();
  EXPECT_FALSE(render_plain_answer(with_calls, NativeWire::Chat, plain_clock).has_value());
}

// What the plain reader leaves alone: the general path answers it as it always did, whether it reads or refuses it.
TEST(PlainAnswer, LeavesAnythingOutOfTheOrdinaryToTheGeneralPath) {
  // The 40 arrays are balanced, so the text is valid JSON and it is the depth that makes the fast
  // reader give up.
  std::string deep = R"({"message":{"content":"x"},"extra":)";
  for (int i = 0; i < 40; ++i) deep += '[';
  for (int i = 0; i < 40; ++i) deep += ']';
  deep += '}';
  // Covers calls or reasoning that are present but empty or null, objects and arrays where a
  // single value belongs, repeated members on three levels, a number too large for a double, and
  // broken or trailing text. Repeated members are left alone because the fast reader would
  // otherwise have to choose the same one as the general reader.
  const std::string texts[] = {
      R"({"message":{"content":"x","tool_calls":[]}})",
      R"({"message":{"content":"x","tool_calls":null}})",
      R"({"message":{"content":"x","reasoning":[]}})",
      R"({"message":{"content":[{"type":"text","text":"a"}]}})",
      R"({"message":{"content":{}}})",
      R"({"message":{"refusal":["no"]}})",
      R"({"message":"x"})",
      R"({"content":"x"})",
      R"({"message":{"content":"x"},"id":{"a":1}})",
      R"({"message":{"content":"x"},"usage":{"cost_usd":[1]}})",
      R"({"message":{"content":"x"},"message":{"content":"y"}})",
      R"({"message":{"content":"x","content":"y"}})",
      R"({"message":{"content":"x"},"id":"a","id":"b"})",
      R"({"message":{"content":"x"},"usage":{"output_tokens":1,"output_tokens":2}})",
      R"({"message":{"content":"x"},"usage":{"output_tokens":1e400}})",
      R"({"message":{"content":"x"}} trailing)",
      R"({"message":{"content":"x"})",
      "{\"message\":{\"content\":\"x\"},\"provider\":\"\xff\"}",
      "[]",
      "",
      deep,
  };
  for (const NativeWire dialect : {NativeWire::Chat, NativeWire::Messages}) {
    for (const std::string& text : texts) {
      EXPECT_FALSE(render_plain_answer(text, dialect, plain_clock).has_value())
          << native_wire_name(dialect) << " " << text;
    }
  }
  // The answer itself is ordinary here, so the dialect alone causes the refusal: the fast path
  // writes Chat and Messages bodies, not these two.
  for (const NativeWire dialect : {NativeWire::Responses, NativeWire::Gemini}) {
    EXPECT_FALSE(render_plain_answer(kNativeAnswer, dialect, plain_clock).has_value());
  }
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::proxy::wire
