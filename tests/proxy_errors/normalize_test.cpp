/*
 * Checks how an error text is unpicked into message, type, code, param and status, how that result
 * is written as JSON, and how its code maps to an Anthropic error type. A table drives the first
 * test: each row's text goes through normalized_error_from_message and the five fields are
 * compared. The JSON test passes results of that same function on to normalized_error_json, while
 * the mapping test fills in a code by hand. The tests share no state.
 */
#include "proxy/error/normalize.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json/write.hpp"
#include "proxy/wire/native_wire.hpp"

namespace corvane::proxy {
namespace CORVANE_UNITY_ID {

using nlohmann::json;

// One row of the table: an input text and the five fields expected from it. Rows are filled by
// position, so a reordered member shifts the initializers below.
struct NormalizeCase {
  const char* name;
  std::string text;
  std::string message;
  std::optional<std::string> type;
  // Null stands both for an absent code and for one given as null; the result does not tell them
  // apart.
  json code;
  json param;
  std::optional<std::uint16_t> status;
};

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// An error object whose message is `inner`, as text.
std::string wrap(std::string_view inner) {
  // dump() escapes the quotes of the inner text, so each further wrap adds one level that takes
  // its own parse to undo.
  return json::object({{"error", {{"message", std::string(inner)}}}}).dump();
}

TEST(NormalizedErrorFromMessage, Cases) {
  const std::string rate_limited = R"({"error":{"message":"slow down","type":"rate_limit","code":"rl_code"}})";
  // Carries no type: once it replaces the document around it, the expected type is empty and not
  // "outer", so the fields are replaced as a set, not merged.
  const std::string second = R"({"error":{"message":"inner","code":"c2","param":"p2"}})";
  // The inner document sits behind a text prefix, which has to come off before the message parses
  // as JSON.
  const std::string first = json::object({{"error",
                                           {{"message", "upstream error: " + second},
                                            {"type", "outer"},
                                            {"code", "c1"},
                                            {"param", "p1"}}}})
                                .dump();
  // The message is valid JSON, but its error is a string and not an object with a message, so
  // unpicking stops there. Type, code and status 418 from the outer document are kept.
  const std::string keeps_earlier =
      json::object({{"error", {{"message", R"({"error":"x"})"}, {"type", "t"}, {"code", "c"}, {"status", 418}}}})
          .dump();
  // Five documents nested in each other's message: four passes reach the fifth and leave it as text.
  const std::string fifth = R"({"error":{"message":"bottom"}})";
  const std::string nested5 = wrap(wrap(wrap(wrap(fifth))));

  // A prefix comes off only when it matches in full: without the colon or the space after it, or
  // with a status such as 99, 600 or 70000, the whole text stays. At most four prefixes go, so
  // five copies leave one. In JSON, 404 replaces the 500 read from the text, while 4040 is ignored
  // and 500 stays. The code 42 stays a number, but a type that is not a string is dropped.
  const NormalizeCase cases[] = {
      {"empty", "", "", std::nullopt, nullptr, nullptr, std::nullopt},
      {"plain", "plain text", "plain text", std::nullopt, nullptr, nullptr, std::nullopt},
      {"two prefixes", "upstream error: stream error: plain", "plain", std::nullopt, nullptr, nullptr, std::nullopt},
      {"five prefixes", repeat("upstream error: ", 5) + "msg", "upstream error: msg", std::nullopt, nullptr, nullptr,
       std::nullopt},
      {"provider status and json", "provider error (429): " + rate_limited, "slow down", "rate_limit", "rl_code",
       nullptr, 429},
      {"status with plus", "provider error (+429): x", "x", std::nullopt, nullptr, nullptr, 429},
      {"status 600", "provider error (600): x", "provider error (600): x", std::nullopt, nullptr, nullptr,
       std::nullopt},
      {"status 99", "provider error (99): x", "provider error (99): x", std::nullopt, nullptr, nullptr, std::nullopt},
      {"status letters", "provider error (abc): x", "provider error (abc): x", std::nullopt, nullptr, nullptr,
       std::nullopt},
      {"status empty", "provider error (): x", "provider error (): x", std::nullopt, nullptr, nullptr, std::nullopt},
      {"status too large", "provider error (70000): x", "provider error (70000): x", std::nullopt, nullptr, nullptr,
       std::nullopt},
      {"no colon", "provider error (429) x", "provider error (429) x", std::nullopt, nullptr, nullptr, std::nullopt},
      {"no space", "provider error (429):x", "provider error (429):x", std::nullopt, nullptr, nullptr, std::nullopt},
      {"wrapped provider", "upstream error: provider error (503): stream error: down", "down", std::nullopt, nullptr,
       nullptr, 503},
      {"error is a string", R"({"error":"just text"})", R"({"error":"just text"})", std::nullopt, nullptr, nullptr,
       std::nullopt},
      {"no message", R"({"error":{"type":"t","code":"c","status":404}})",
       R"({"error":{"type":"t","code":"c","status":404}})", std::nullopt, nullptr, nullptr, std::nullopt},
      {"message not a string", R"({"error":{"message":5}})", R"({"error":{"message":5}})", std::nullopt, nullptr,
       nullptr, std::nullopt},
      {"empty error object", R"({"error":{}})", R"({"error":{}})", std::nullopt, nullptr, nullptr, std::nullopt},
      {"not an object", R"(["error"])", R"(["error"])", std::nullopt, nullptr, nullptr, std::nullopt},
      {"trailing text", R"({"error":{"message":"m"}} tail)", R"({"error":{"message":"m"}} tail)", std::nullopt,
       nullptr, nullptr, std::nullopt},
      {"surrounding space", " \n{\"error\":{\"message\":\"m\"}}\t", "m", std::nullopt, nullptr, nullptr,
       std::nullopt},
      {"string status", R"({"error":{"message":"m","status":"404"}})", "m", std::nullopt, nullptr, nullptr,
       std::nullopt},
      {"fraction status", R"({"error":{"message":"m","status":404.5}})", "m", std::nullopt, nullptr, nullptr,
       std::nullopt},
      {"negative status", R"({"error":{"message":"m","status":-404}})", "m", std::nullopt, nullptr, nullptr,
       std::nullopt},
      {"integer status", R"({"error":{"message":"m","status":404}})", "m", std::nullopt, nullptr, nullptr, 404},
      {"json status replaces text status", R"(provider error (500): {"error":{"message":"m","status":404}})", "m",
       std::nullopt, nullptr, nullptr, 404},
      {"bad json status keeps text status", R"(provider error (500): {"error":{"message":"m","status":4040}})", "m",
       std::nullopt, nullptr, nullptr, 500},
      {"numeric code", R"({"error":{"message":"m","code":42,"type":"t"}})", "m", "t", 42, nullptr, std::nullopt},
      {"null code", R"({"error":{"message":"m","code":null,"param":{"k":[1]}}})", "m", std::nullopt, nullptr,
       json{{"k", {1}}}, std::nullopt},
      {"non-string type dropped", R"({"error":{"message":"m","type":7}})", "m", std::nullopt, nullptr, nullptr,
       std::nullopt},
      {"second document replaces first", first, "inner", std::nullopt, "c2", "p2", std::nullopt},
      {"earlier findings survive a stop", keeps_earlier, R"({"error":"x"})", "t", "c", nullptr, 418},
      {"four passes at most", nested5, fifth, std::nullopt, nullptr, nullptr, std::nullopt},
      {"stream prefix before json", "stream error: " + rate_limited, "slow down", "rate_limit", "rl_code", nullptr,
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message; since the checks are EXPECT, one bad field does not hide
    // the others or the later rows.
    SCOPED_TRACE(c.name);
    const NormalizedError n = normalized_error_from_message(c.text);
    EXPECT_EQ(n.message, c.message);
    EXPECT_EQ(n.type, c.type);
    EXPECT_EQ(n.code, c.code);
    EXPECT_EQ(n.param, c.param);
    EXPECT_EQ(n.status, c.status);
  }
}

TEST(NormalizedErrorJson, MembersInOrderWithOptionalOnesOmitted) {
  // Compares text, not JSON values, so order and presence count: unset code and param are written
  // as null, while type and status are left out.
  EXPECT_EQ(corvane::json::to_json_string(normalized_error_json(normalized_error_from_message("plain"))),
            R"({"code":null,"message":"plain","param":null})");
  const auto full = normalized_error_from_message(
      R"(provider error (429): {"error":{"message":"m","type":"t","code":7,"param":"p"}})");
  EXPECT_EQ(corvane::json::to_json_string(normalized_error_json(full)),
            R"({"code":7,"message":"m","param":"p","status":429,"type":"t"})");
}

TEST(AnthropicErrorType, MapsKnownCodesOnly) {
  // Sets nothing but the code, so the answers below come from it alone. Taking json lets one
  // helper pass strings, a number and null.
  auto type_of = [](json code) {
    NormalizedError n;
    n.code = std::move(code);
    return anthropic_error_type(n);
  };
  EXPECT_EQ(type_of("model_not_found"), "not_found_error");
  EXPECT_EQ(type_of("invalid_api_key"), "authentication_error");
  EXPECT_EQ(type_of("unauthorized"), "authentication_error");
  EXPECT_EQ(type_of("authentication_error"), "authentication_error");
  EXPECT_EQ(type_of("permission_denied"), "permission_error");
  EXPECT_EQ(type_of("insufficient_quota"), "rate_limit_error");
  EXPECT_EQ(type_of("rate_limit_exceeded"), "rate_limit_error");
  // No type comes back for a code that is not listed, differs in case or is not a string; the
  // number 404 is not read as a status here.
  EXPECT_EQ(type_of("not_found"), std::nullopt);
  EXPECT_EQ(type_of("Model_Not_Found"), std::nullopt);
  EXPECT_EQ(type_of(404), std::nullopt);
  EXPECT_EQ(type_of(nullptr), std::nullopt);
}

}  // namespace
}  // namespace corvane::proxy
