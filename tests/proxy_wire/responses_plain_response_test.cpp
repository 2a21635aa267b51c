/*
 * Checks that two shortcuts of the Responses wire, which write text straight from an answer and
 * its carrier, give the same bytes as the longer way of building a value, shaping it and writing
 * it. Tables of varied answers and carriers are crossed so that each pair goes through both ways.
 * For the typed answer, the general path starts from the text written out of that same answer, so
 * a difference means the two have drifted apart. The last test holds the other side: answers for
 * which the typed path must give nothing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/bounded.hpp"
#include "model/native_answer.hpp"
#include "proxy/wire/plain_answer.hpp"
#include "proxy/wire/response.hpp"
#include "proxy/wire/responses/events.hpp"
#include "proxy/wire/responses/output_controls.hpp"
#include "proxy/wire/responses/response_body.hpp"
#include "typed_answer_support.hpp"

namespace corvane::proxy::wire::responses {
namespace CORVANE_UNITY_ID {

using Json = nlohmann::json;

std::int64_t responses_clock() { return 1700000000; }

// The general path over the handler's text: the bounded read the wire does, then the rendering shaped by `carrier`.
std::optional<std::string> general_text(std::string_view text, const Json& carrier) {
  constexpr json::JsonBudget kBudget{128, std::numeric_limits<std::size_t>::max(),
                                     std::numeric_limits<std::size_t>::max()};
  json::BoundedJson value = json::json_from_slice_bounded(text, kBudget);
  if (!value) return std::nullopt;
  // The shaping is passed by pointer and read again after the call: a failure recorded in it makes
  // the result empty even when the rendering itself returned a value.
  ResponsesShaping shaping{carrier, false, std::nullopt};
  auto rendered = render_native_answer(std::move(*value), NativeWire::Responses, responses_clock, &shaping);
  // Receipts make the result empty as well, so the comparison covers only answers that the general
  // path renders without issuing any.
  if (!rendered || !rendered->receipts.empty() || shaping.failure) return std::nullopt;
  return rendered->written;
}

// The typed answers a handler writes its text from, each member varied on its own.
std::vector<model::ChatResponse> typed_answers() {
  const model::ChatResponse base = test::typed_text_answer();
  std::vector<model::ChatResponse> answers{base};
  // Each change is made on a fresh copy of the base, so changes do not pile up and a failing
  // comparison points at one variation.
  const auto varied = [&](auto change) {
    model::ChatResponse answer = base;
    change(answer);
    answers.push_back(std::move(answer));
  };
  // Scalars other than strings belong here because the typed path must take them; lists and
  // objects as content are refused in the last test.
  for (const Json& content : {Json(""), Json(nullptr), Json(5), Json(std::int64_t{-7}), Json(0.5), Json(std::nan("")),
                              Json(false), Json("line\n\"q\" \\ \u00e9 \x01 \xf0\x9f\x98\x80 </script>")}) {
    varied([&](model::ChatResponse& a) { a.message.content = content; });
  }
  varied([](model::ChatResponse& a) { a.message.refusal = "no \"way\""; });
  varied([](model::ChatResponse& a) { a.message.refusal = ""; });
  varied([](model::ChatResponse& a) {
    a.message.content = nullptr;
    a.message.refusal = "only";
  });
  varied([](model::ChatResponse& a) { a.finish_reason.reset(); });
  for (const char* reason : {"length", "content_filter", "tool_calls", ""}) {
    varied([&](model::ChatResponse& a) { a.finish_reason = reason; });
  }
  varied([](model::ChatResponse& a) { a.served_model.reset(); });
  varied([](model::ChatResponse& a) { a.served_model = "tab\there"; });
  varied([](model::ChatResponse& a) { a.id = ""; });
  varied([](model::ChatResponse& a) { a.id = "id with \"quotes\" and \u00e9"; });
  varied([](model::ChatResponse& a) { a.model = "vendor/model:tag \u2603"; });
  varied([](model::ChatResponse& a) { a.created_at = -5; });
  varied([](model::ChatResponse& a) { a.created_at = std::numeric_limits<std::int64_t>::max(); });
  varied([](model::ChatResponse& a) { a.reasoning = "thought"; });
  varied([](model::ChatResponse& a) { a.usage.reasoning_tokens = 4; });
  varied([](model::ChatResponse& a) { a.usage.uncached_input_tokens = UINT64_MAX; });
  varied([](model::ChatResponse& a) { a.usage = model::Usage{}; });
  varied([](model::ChatResponse& a) { a.usage.cost_usd.reset(); });
  varied([](model::ChatResponse& a) { a.usage.cost_usd = std::numeric_limits<double>::infinity(); });
  varied([](model::ChatResponse& a) { a.usage.cost_usd = 1e300; });
  varied([](model::ChatResponse& a) { a.usage.cost_usd = 2.0; });
  varied([](model::ChatResponse& a) { a.usage.cost_usd = 0.0; });
  varied([](model::ChatResponse& a) { a.usage.cost_source.reset(); });
  return answers;
}

// A carrier need not be an object: null, a string and a list are tried beside the empty object.
// The last two hold tools with controls, and free names whose quotes, non-ASCII letters and nested
// values must come out the same on both paths.
std::vector<Json> carriers() {
  const Json tools = Json::array({{{"type", "function"}, {"name", "f"}}});
  return {Json::object(),
          Json(),
          Json("text"),
          Json::array({1}),
          {{"x-responses-tools", tools}, {"x-responses-controls", {{"parallel_tool_calls", false}}}},
          {{"a \"quoted\" name", "\u00e9"},
           {"kept", Json::array({1, "two", nullptr})},
           {"x-responses-controls", Json::object()},
           {"zz", {{"deep", 1.5}}}}};
}

// A stream's opening response is written from the carrier at once: what the opening response built and shaped
// writes, for every carrier.
TEST(ResponsesPlainResponse, TheOpeningResponseIsWrittenAsTheShapedOneIs) {
  const std::vector<Json> answers = {
      Json::parse(R"({"created_at":1700000000,"id":"msg_1","model":"m","usage":{"output_tokens":3}})"),
      Json::parse(R"({"created_at":null,"id":"x","model":"caf\u00e9 \"x\" \u0001"})"),
      Json::parse(R"({"created_at":1.5,"model":7,"id":5})"),
      Json::object(),
  };
  for (const Json& answer : answers) {
    for (const Json& carrier : carriers()) {
      const std::string digest = responses_answer_digest(answer);
      ResponsesEventState state = responses_in_progress_snapshot(responses_opening_response(answer, digest));
      // The controls change the snapshot in place, so this has to come before the snapshot is
      // written out.
      ASSERT_TRUE(apply_responses_controls(state.snapshot, carrier, false));
      std::string built;
      model::append_response_json(built, state.snapshot);
      // The bracket stands for text already in the buffer: the opening response must be added
      // after it and leave it as it was.
      std::string written = "[";
      append_opening_response(written, answer, digest, carrier);
      EXPECT_EQ(written, "[" + built) << answer << "\n" << carrier;
    }
  }
}

// The typed answer gives the bytes its text gives on the general path, for every carrier.
TEST(ResponsesPlainResponse, TheTypedAnswerWritesWhatTheGeneralPathWrites) {
  std::size_t taken = 0;
  for (const model::ChatResponse& answer : typed_answers()) {
    std::string text;
    ASSERT_TRUE(model::write_chat_response_json(answer, text));
    for (const Json& carrier : carriers()) {
      const std::optional<PlainAnswerText> typed = plain_response_text(answer, carrier);
      // An empty result would mean that the typed path gave up on an answer it is expected to
      // take, so it stops the test here.
      ASSERT_TRUE(typed.has_value()) << text;
      ++taken;
      const std::optional<std::string> general = general_text(text, carrier);
      ASSERT_TRUE(general.has_value()) << text;
      EXPECT_EQ(typed->body, *general) << text << "\n" << carrier;
      EXPECT_EQ(typed->served_model, answer.served_model) << text;
    }
  }
  // 34 answers times 6 carriers make 204 comparisons. Taking out one answer leaves 198 and fails
  // here, so a shrinking table is noticed.
  EXPECT_GE(taken, 200u);
}

// What the typed reader leaves to the general path: items that are not plain, parts, text the writer would mend.
TEST(ResponsesPlainResponse, LeavesAnythingElseToTheGeneralPath) {
  const model::ChatResponse base = typed_answers().front();
  std::vector<model::ChatResponse> others;
  const auto varied = [&](auto change) {
    model::ChatResponse answer = base;
    change(answer);
    others.push_back(std::move(answer));
  };
  varied([](model::ChatResponse& a) { a.message.tool_calls = Json::array(); });
  varied([](model::ChatResponse& a) { a.message.reasoning = Json::array(); });
  varied([](model::ChatResponse& a) { a.message.responses_output = Json::array(); });
  varied([](model::ChatResponse& a) { a.message.content = Json::array({{{"type", "text"}, {"text", "a"}}}); });
  varied([](model::ChatResponse& a) { a.message.content = Json::object(); });
  // The byte 0xFF cannot occur in UTF-8, and the 0xC3 below opens a two-byte character that is cut
  // off. One bad string in one of these members sends the whole answer to the general path.
  varied([](model::ChatResponse& a) { a.message.content = std::string("bad \xff"); });
  varied([](model::ChatResponse& a) { a.id = "bad \xc3"; });
  varied([](model::ChatResponse& a) { a.model = "bad \xff"; });
  varied([](model::ChatResponse& a) { a.message.refusal = "bad \xff"; });
  varied([](model::ChatResponse& a) { a.served_model = "bad \xff"; });
  varied([](model::ChatResponse& a) { a.usage.cost_source = "bad \xff"; });
  for (const model::ChatResponse& answer : others) {
    // The carrier is the empty object, with which the unchanged base is accepted above, so the
    // refusal comes from the changed member alone.
    EXPECT_FALSE(plain_response_text(answer, Json::object()).has_value());
  }
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::proxy::wire::responses
