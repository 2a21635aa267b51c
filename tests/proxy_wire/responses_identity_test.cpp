// The response-identity event taken from the first chunk of a streamed answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/write.hpp"
#include "proxy/wire/responses/identity.hpp"

namespace CORVANE_UNITY_ID {

using corvane::proxy::wire::responses::is_response_identity;
using corvane::proxy::wire::responses::response_identity_event;

// The three values are copied whatever their type: an id of 7 or an object as model passes through
// unchanged. A missing member becomes null, and valid JSON that is not an object, such as [1,2],
// still gives an event with three nulls. Only text that is not one complete JSON value gives no
// event in this table, which covers "[DONE]", the empty string and trailing words.
TEST(ResponseIdentity, CopiesIdCreatedAndModelOrNull) {
  struct Case {
    const char* chunk;
    const char* data;  // nullptr: no event
  };
  const Case cases[] = {
      {R"({"model":"m1","id":"chatcmpl-1","created":1765700000,"choices":[]})",
       R"({"created":1765700000,"id":"chatcmpl-1","model":"m1","type":"response_identity"})"},
      {R"({"choices":[]})", R"({"created":null,"id":null,"model":null,"type":"response_identity"})"},
      {R"({"id":7,"created":"yesterday","model":{"a":1}})",
       R"({"created":"yesterday","id":7,"model":{"a":1},"type":"response_identity"})"},
      {R"([1,2])", R"({"created":null,"id":null,"model":null,"type":"response_identity"})"},
      {"[DONE]", nullptr},
      {"", nullptr},
      {R"({"id":"x"} trailing)", nullptr},
  };
  for (const Case& c : cases) {
    auto event = response_identity_event(c.chunk);
    if (c.data == nullptr) {
      EXPECT_FALSE(event.has_value()) << c.chunk;
      continue;
    }
    ASSERT_TRUE(event.has_value()) << c.chunk;
    EXPECT_EQ(event->name, "response_identity");
    EXPECT_EQ(event->data, c.data);
  }
  // The brackets are balanced, so the text is well-formed JSON and it is the nesting of 129 levels
  // that gets it refused.
  EXPECT_FALSE(response_identity_event(std::string(129, '[') + std::string(129, ']')).has_value());
}

// A chunk handed over as its value gives the event its compact text gives, refusals included.
TEST(ResponseIdentity, TheValueGivesWhatItsTextGives) {
  using corvane::proxy::wire::responses::value_identity_event;
  std::vector<nlohmann::json> chunks;
  for (const char* text :
       {R"({"model":"m1","id":"chatcmpl-1","created":1765700000,"choices":[]})", R"({"choices":[]})",
        R"({"id":7,"created":"yesterday","model":{"a":[1,{"b":null}]}})", R"([1,2])", R"("text")",
        R"({"id":"q\"uote \u00e9 \ud83d\ude00 \u0001","created":-3,"model":1.5e300})",
        R"({"id":"a","created":18446744073709551615,"model":true})"}) {
    chunks.push_back(nlohmann::json::parse(text));
  }
  nlohmann::json deep = nlohmann::json::array();
  // Each round wraps the value in one more array, so this ends 131 arrays deep, and the object
  // around it adds a level. The second value stops at 101 arrays, a depth that has to be accepted.
  for (int i = 0; i < 130; ++i) deep = nlohmann::json::array({deep});
  chunks.push_back(nlohmann::json{{"id", "d"}, {"deep", deep}});
  nlohmann::json fits = nlohmann::json::array();
  for (int i = 0; i < 100; ++i) fits = nlohmann::json::array({fits});
  chunks.push_back(nlohmann::json{{"id", "f"}, {"deep", fits}});
  for (const nlohmann::json& chunk : chunks) {
    const std::string text = corvane::json::to_json_string(chunk);
    auto from_text = response_identity_event(text);
    auto from_value = value_identity_event(chunk);
    // Both routes have to agree on refusing as well. Where neither gives an event there is nothing
    // to compare, and the loop moves on.
    ASSERT_EQ(from_text.has_value(), from_value.has_value()) << text.substr(0, 200);
    if (!from_text) continue;
    EXPECT_EQ(from_value->name, from_text->name);
    EXPECT_EQ(from_value->data, from_text->data) << text.substr(0, 200);
  }
  // These two checks keep the loop above from passing merely because both routes refuse, or
  // accept, both nested chunks. They find them by position, the deep one second from the end and
  // the shallower one last, so new chunks belong before those two.
  EXPECT_FALSE(value_identity_event(chunks[chunks.size() - 2]).has_value());
  EXPECT_TRUE(value_identity_event(chunks.back()).has_value());
}

// A chunk held as a typed delta gives the event its value gives, without that value being made.
TEST(ResponseIdentity, ATypedDeltaGivesWhatItsValueGives) {
  using corvane::dispatch::TextDeltaChunk;
  using corvane::proxy::wire::responses::delta_identity_event;
  using corvane::proxy::wire::responses::value_identity_event;
  // The deltas cover the three kinds of basis. Where the basis is an event, its last string is the
  // chunk's own JSON text, and those rows hold the awkward inputs: repeated id, created and model
  // members, for which both routes must pick the same one, missing members, escapes, and spaces
  // around the object.
  const std::vector<TextDeltaChunk> deltas = {
      {"hi", 0, TextDeltaChunk::Basis::content, "vllm/m"},
      {"", 0, TextDeltaChunk::Basis::content, "caf\u00e9 \"m\""},
      {"resp_1", 0, TextDeltaChunk::Basis::opening, "m1", 1765700000},
      {"q\"\u00e9", 0, TextDeltaChunk::Basis::opening, "", 0},
      {"x", 0, TextDeltaChunk::Basis::event,
       R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1765700000,"model":"m1",)"
       R"("choices":[{"index":0,"delta":{"content":"x"},"finish_reason":null}]})"},
      {"x", 0, TextDeltaChunk::Basis::event, R"({"choices":[{"delta":{"content":"x"}}]})"},
      {"x", 0, TextDeltaChunk::Basis::event,
       R"({"id":"a","id":"b\u00e9","created":-3,"created":1.5e300,"model":null,"model":true,"x":[{"y":[]}]})"},
      {"x", 0, TextDeltaChunk::Basis::event, R"({"id":7,"created":18446744073709551615,"model":{"a":[1]}})"},
      {"x", 0, TextDeltaChunk::Basis::event, R"( {"model":"q\"uote \ud83d\ude00 \u0001"} )"},
  };
  for (const TextDeltaChunk& delta : deltas) {
    SCOPED_TRACE(delta.basis);
    const auto from_delta = delta_identity_event(delta);
    // The value is built here only as the yardstick. Both results are checked for presence before
    // they are read, so two missing events do not count as agreement.
    const auto from_value = value_identity_event(corvane::dispatch::text_delta_chunk_value(delta));
    ASSERT_TRUE(from_delta.has_value());
    ASSERT_TRUE(from_value.has_value());
    EXPECT_EQ(from_delta->name, from_value->name);
    EXPECT_EQ(from_delta->data, from_value->data);
  }
}

// The function looks at the value of a type member, not at a whole event: an object that holds the
// right type is turned down, as are a similar name with a dot and a null.
TEST(ResponseIdentity, RecognisesOnlyItsOwnTypeName) {
  EXPECT_TRUE(is_response_identity(nlohmann::json("response_identity")));
  EXPECT_FALSE(is_response_identity(nlohmann::json("response.identity")));
  EXPECT_FALSE(is_response_identity(nlohmann::json::object({{"type", "response_identity"}})));
  EXPECT_FALSE(is_response_identity(nlohmann::json()));
}

}  // namespace CORVANE_UNITY_ID
