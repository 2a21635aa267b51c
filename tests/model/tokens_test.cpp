/*
 * Feeds JSON text through the token reader and compares what comes back with a literal: the
 * rewritten JSON on success, the error message on failure. One helper joins parsing, reading and
 * writing into a single string, so one table covers good and bad input alike. A change to field
 * order, null handling or error wording shows up here as a failed comparison.
 */
#include "model/tokens.hpp"

#include <gtest/gtest.h>

#include "json/bounded.hpp"
#include "json/write.hpp"

namespace corvane::model {
namespace CORVANE_UNITY_ID {

// The parsed value is moved into the reader, so it must not be used after that call. Text that
// does not parse gives "not JSON", which keeps a typing mistake in a case apart from a reader
// error.
std::string read(std::string_view text) {
  auto value = json::parse_json(text);
  if (!value) return "not JSON";
  auto t = tokens_from_json(std::move(*value));
  return t ? json::to_json_string(tokens_to_json(*t)) : t.error().message;
}

TEST(Tokens, ReadsAndWrites) {
  struct Case {
    const char* input;
    const char* outcome;
  };
  // The writer puts out five keys in alphabetical order, with null for what is absent, and unknown
  // keys such as scope are dropped. Arrays are read by position: access, refresh, id, expiry,
  // account. Trailing elements may be missing, so ["a"] reads, but [] and six elements do not.
  const Case cases[] = {
      {R"({"access_token":"a"})",
       R"({"access_token":"a","account_id":null,"expires_at":null,"id_token":null,"refresh_token":null})"},
      {R"({"access_token":"a","expires_in":3600,"scope":"x","refresh_token":null})",
       R"({"access_token":"a","account_id":null,"expires_at":null,"id_token":null,"refresh_token":null})"},
      {R"({"access_token":"a","refresh_token":"r","id_token":"i","expires_at":0,"account_id":"acc"})",
       R"({"access_token":"a","account_id":"acc","expires_at":0,"id_token":"i","refresh_token":"r"})"},
      {R"({"access_token":"a","expires_at":18446744073709551615})",
       R"({"access_token":"a","account_id":null,"expires_at":18446744073709551615,"id_token":null,"refresh_token":null})"},
      {R"(["a"])", R"({"access_token":"a","account_id":null,"expires_at":null,"id_token":null,"refresh_token":null})"},
      {R"(["a","r",null,5])",
       R"({"access_token":"a","account_id":null,"expires_at":5,"id_token":null,"refresh_token":"r"})"},
      {R"(["a","r","i",5,"acc"])",
       R"({"access_token":"a","account_id":"acc","expires_at":5,"id_token":"i","refresh_token":"r"})"},
      {R"({"access_token":"a","expires_at":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"access_token":"a","expires_at":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"access_token":"a","expires_at":"x"})", "invalid type: string \"x\", expected u64"},
      {R"({"refresh_token":"r","id_token":"i","expires_at":1,"account_id":"acc"})", "missing field `access_token`"},
      {R"({"access_token":null})", "invalid type: null, expected a string"},
      {R"({"access_token":"a","account_id":7})", "invalid type: integer `7`, expected a string"},
      {"[]", "invalid length 0, expected struct Tokens with 5 elements"},
      {R"(["a",null,null,null,null,null])", "invalid length 6, expected fewer elements in array"},
      {R"("a")", "invalid type: string \"a\", expected struct Tokens"},
      {"null", "invalid type: null, expected struct Tokens"},
  };
  // The input is printed on failure, as the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(read(c.input), c.outcome) << c.input;
}

}  // namespace
}  // namespace corvane::model
