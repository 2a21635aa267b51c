// The response-identity event taken from the first chunk of a streamed answer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "proxy/wire/responses/identity.hpp"

namespace CORVANE_UNITY_ID {

using corvane::proxy::wire::responses::is_response_identity;
using corvane::proxy::wire::responses::response_identity_event;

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
  EXPECT_FALSE(response_identity_event(std::string(129, '[') + std::string(129, ']')).has_value());
}

TEST(ResponseIdentity, RecognisesOnlyItsOwnTypeName) {
  EXPECT_TRUE(is_response_identity(nlohmann::json("response_identity")));
  EXPECT_FALSE(is_response_identity(nlohmann::json("response.identity")));
  EXPECT_FALSE(is_response_identity(nlohmann::json::object({{"type", "response_identity"}})));
  EXPECT_FALSE(is_response_identity(nlohmann::json()));
}

}  // namespace CORVANE_UNITY_ID
