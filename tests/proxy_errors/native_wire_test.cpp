/*
 * Pins down how a request path selects a wire dialect and how a failure is then written in that
 * dialect, down to the exact JSON text. The path tests settle which dialect, model and streaming
 * flag a path stands for, and the later tests feed the resulting NativeWire to the error builders.
 * Those start from plain text, a JSON error record or a stream event, normalize it, choose an
 * error type or status name, and produce a body, a whole response or an SSE event. Tables of cases
 * drive most tests, and no state is shared between them, so they can run in any order.
 */
#include "proxy/wire/native_wire.hpp"

#include <gtest/gtest.h>

#include "json/write.hpp"

namespace corvane::proxy::wire {
namespace CORVANE_UNITY_ID {

// The Chat, Responses and Messages paths must match exactly, so a trailing slash or a capital V
// gives no dialect. A Gemini path is taken apart instead: the model sits between the prefix and
// the colon, and the action after it sets the streaming flag. An empty model or an unlisted action
// such as countTokens gives nullopt.
TEST(DetectNativeWire, Paths) {
  struct Case {
    const char* path;
    // An empty optional means that the path belongs to no dialect, which includes /v1/chat and
    // /v1/chat/stream, as these have their own error format. A filled one is compared as a whole,
    // so wire, model and streaming flag must all agree.
    std::optional<NativeEndpoint> expected;
  };
  const Case cases[] = {
      {"/v1/chat/completions", NativeEndpoint{NativeWire::Chat, "", false}},
      {"/v1/responses", NativeEndpoint{NativeWire::Responses, "", false}},
      {"/v1/messages", NativeEndpoint{NativeWire::Messages, "", false}},
      {"/v1beta/models/gemini-2.5-pro:generateContent", NativeEndpoint{NativeWire::Gemini, "gemini-2.5-pro", false}},
      {"/v1beta/models/g:streamGenerateContent", NativeEndpoint{NativeWire::Gemini, "g", true}},
      {"/v1beta/models/tuned/m:generateContent", NativeEndpoint{NativeWire::Gemini, "tuned/m", false}},
      {"/v1beta/models/a:b:generateContent", std::nullopt},  // a model may hold no colon
      {"/v1beta/models/:generateContent", std::nullopt},
      {"/v1beta/models/g:countTokens", std::nullopt},
      {"/v1beta/models/g", std::nullopt},
      {"/v1beta/models/", std::nullopt},
      {"/v1/chat", std::nullopt},
      {"/v1/chat/stream", std::nullopt},
      {"/v1/messages/", std::nullopt},
      {"/V1/messages", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // The rows share one assertion, so without this label a failure would not tell which path
    // caused it.
    SCOPED_TRACE(c.path);
    EXPECT_EQ(detect_native_wire(c.path), c.expected);
  }
}

// The model is whatever stands between "/v1beta/models/" and the colon, byte for byte, and it may
// contain slashes: "openai/gpt-4o" comes back whole. The action is case-sensitive and must end the
// path, so "GenerateContent" and "generateContent/" are both refused.
TEST(ParseGeminiPath, ModelAndAction) {
  struct Case {
    const char* path;
    // The flag in GeminiPath is true for streamGenerateContent and false for generateContent; any
    // other action leaves the optional empty.
    std::optional<GeminiPath> expected;
  };
  const Case cases[] = {
      {"/v1beta/models/gemini-2.5-pro:streamGenerateContent", GeminiPath{"gemini-2.5-pro", true}},
      {"/v1beta/models/openai/gpt-4o:generateContent", GeminiPath{"openai/gpt-4o", false}},
      {"/v1beta/models/gemini%2Dpro:generateContent", GeminiPath{"gemini%2Dpro", false}},  // never decoded
      {"/v1beta/models/ spaced :generateContent", GeminiPath{" spaced ", false}},            // nor trimmed
      {"/v1beta/models/g:GenerateContent", std::nullopt},
      {"/v1beta/models/g:", std::nullopt},
      {"/v1beta/models/g:generateContent/", std::nullopt},
      {"/v1beta/models:generateContent", std::nullopt},
      {"/v1beta/models", std::nullopt},
      {"/v1/models/g:generateContent", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(parse_gemini_path(c.path), c.expected);
  }
}

// BusyInEveryDialect labels its failures with these names, so a changed name also changes that
// test's output.
TEST(NativeWireName, DebugNames) {
  EXPECT_EQ(native_wire_name(NativeWire::Chat), "Chat");
  EXPECT_EQ(native_wire_name(NativeWire::Responses), "Responses");
  EXPECT_EQ(native_wire_name(NativeWire::Messages), "Messages");
  EXPECT_EQ(native_wire_name(NativeWire::Gemini), "Gemini");
}

TEST(GeminiErrorBody, StatusNames) {
  // Statuses without a name of their own, here 418 and 502, fall back to UNKNOWN while the numeric
  // code is kept. Note that 502 differs in this from its neighbours 501, 503 and 504.
  const std::pair<std::uint16_t, const char*> cases[] = {
      {400, "INVALID_ARGUMENT"}, {401, "UNAUTHENTICATED"},   {403, "PERMISSION_DENIED"}, {404, "NOT_FOUND"},
      {409, "ABORTED"},          {429, "RESOURCE_EXHAUSTED"}, {499, "CANCELLED"},        {500, "INTERNAL"},
      {501, "UNIMPLEMENTED"},    {503, "UNAVAILABLE"},        {504, "DEADLINE_EXCEEDED"}, {418, "UNKNOWN"},
      {502, "UNKNOWN"},
  };
  for (const auto& [status, name] : cases) {
    SCOPED_TRACE(status);
    // The whole text is compared, so key order, spacing and the unquoted number count. For 404 the
    // pieces join to {"error":{"code":404,"message":"m","status":"NOT_FOUND"}}.
    EXPECT_EQ(corvane::json::to_json_string(gemini_error_body(status, "m")),
              R"({"error":{"code":)" + std::to_string(status) + R"(,"message":"m","status":")" + name + "\"}}");
  }
}

// Fixes which source of the error type wins. Chat takes the record's own type first, then the type
// its code maps to, then one chosen by status. Messages puts the mapped code before the record's
// type and turns server_error into api_error. So invalid_request_error with code model_not_found
// at 404 keeps its type in Chat but becomes not_found_error in Messages.
TEST(NativeErrorBody, Dialects) {
  struct Case {
    const char* name;
    NativeWire wire;
    // Either plain text, which becomes the message as it stands, or a JSON record whose error
    // object supplies message, type, code and param.
    const char* error_text;
    // Chooses the type when the record supplies neither a type nor a mapped code. Gemini always
    // shows it: the record's type "t" is dropped there and 404 alone yields code 404 and
    // NOT_FOUND.
    std::uint16_t status;
    const char* body;
  };
  const Case cases[] = {
      {"chat default type", NativeWire::Chat, "bad", 400,
       R"({"error":{"code":null,"message":"bad","param":null,"type":"invalid_request_error"}})"},
      {"chat 503 is api_error", NativeWire::Chat, "down", 503,
       R"({"error":{"code":null,"message":"down","param":null,"type":"api_error"}})"},
      {"responses 401", NativeWire::Responses, "who", 401,
       R"({"error":{"code":null,"message":"who","param":null,"type":"authentication_error"}})"},
      {"chat record type wins over mapped code", NativeWire::Chat,
       R"({"error":{"message":"m","type":"invalid_request_error","code":"model_not_found","param":"model"}})", 404,
       R"({"error":{"code":"model_not_found","message":"m","param":"model","type":"invalid_request_error"}})"},
      {"chat mapped code without type", NativeWire::Chat, R"({"error":{"message":"m","code":"invalid_api_key"}})",
       400, R"({"error":{"code":"invalid_api_key","message":"m","param":null,"type":"authentication_error"}})"},
      {"messages mapped code wins over type", NativeWire::Messages,
       R"({"error":{"message":"m","type":"invalid_request_error","code":"model_not_found"}})", 404,
       R"({"error":{"message":"m","type":"not_found_error"},"type":"error"})"},
      {"messages record type", NativeWire::Messages, R"({"error":{"message":"m","type":"custom"}})", 400,
       R"({"error":{"message":"m","type":"custom"},"type":"error"})"},
      {"messages server_error", NativeWire::Messages, R"({"error":{"message":"m","type":"server_error"}})", 500,
       R"({"error":{"message":"m","type":"api_error"},"type":"error"})"},
      {"messages 503", NativeWire::Messages, "busy", 503,
       R"({"error":{"message":"busy","type":"overloaded_error"},"type":"error"})"},
      {"messages 429", NativeWire::Messages, "slow", 429,
       R"({"error":{"message":"slow","type":"rate_limit_error"},"type":"error"})"},
      {"messages 403", NativeWire::Messages, "no", 403,
       R"({"error":{"message":"no","type":"permission_error"},"type":"error"})"},
      {"gemini", NativeWire::Gemini, R"({"error":{"message":"m","type":"t"}})", 404,
       R"({"error":{"code":404,"message":"m","status":"NOT_FOUND"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Normalizing and rendering are separate steps here, which allows the precedence rules to be
    // checked without headers or a response around them.
    EXPECT_EQ(corvane::json::to_json_string(native_error_body(c.wire, normalized_error_from_message(c.error_text), c.status)),
              c.body);
  }
}

// The answers a client sees for an error text and a status, in each dialect.
TEST(NativeErrorResponse, TypesByStatusAndCode) {
  struct Case {
    const char* name;
    NativeWire wire;
    const char* error_text;
    std::uint16_t status;
    const char* body;
  };
  // Has both a type and a code that disagree. At 429 Chat keeps invalid_request_error, whereas
  // Messages follows insufficient_quota to rate_limit_error.
  const char* const quota = R"({"error":{"message":"q","type":"invalid_request_error","code":"insufficient_quota"}})";
  // Has a code but no type, so the code decides. Plain text at 404 gives invalid_request_error,
  // yet this record at the same status gives not_found_error in both Chat and Messages.
  const char* const not_found = R"({"error":{"message":"nf","code":"model_not_found"}})";
  // The rows 599 and 600 mark the upper end of the server error range: 599 still gives api_error,
  // while 600 falls back to invalid_request_error. Within the range Messages singles out 503 as
  // overloaded_error but leaves 502 as api_error.
  const Case cases[] = {
      {"401 chat", NativeWire::Chat, "x", 401,
       R"({"error":{"code":null,"message":"x","param":null,"type":"authentication_error"}})"},
      {"401 gemini", NativeWire::Gemini, "x", 401, R"({"error":{"code":401,"message":"x","status":"UNAUTHENTICATED"}})"},
      {"503 messages", NativeWire::Messages, "x", 503,
       R"({"error":{"message":"x","type":"overloaded_error"},"type":"error"})"},
      {"503 responses", NativeWire::Responses, "x", 503,
       R"({"error":{"code":null,"message":"x","param":null,"type":"api_error"}})"},
      {"503 gemini", NativeWire::Gemini, "x", 503, R"({"error":{"code":503,"message":"x","status":"UNAVAILABLE"}})"},
      {"502 chat", NativeWire::Chat, "x", 502,
       R"({"error":{"code":null,"message":"x","param":null,"type":"api_error"}})"},
      {"502 messages", NativeWire::Messages, "x", 502, R"({"error":{"message":"x","type":"api_error"},"type":"error"})"},
      {"502 gemini", NativeWire::Gemini, "x", 502, R"({"error":{"code":502,"message":"x","status":"UNKNOWN"}})"},
      {"404 chat", NativeWire::Chat, "x", 404,
       R"({"error":{"code":null,"message":"x","param":null,"type":"invalid_request_error"}})"},
      {"404 messages", NativeWire::Messages, "x", 404,
       R"({"error":{"message":"x","type":"invalid_request_error"},"type":"error"})"},
      {"404 gemini", NativeWire::Gemini, "x", 404, R"({"error":{"code":404,"message":"x","status":"NOT_FOUND"}})"},
      {"404 model_not_found chat", NativeWire::Chat, not_found, 404,
       R"({"error":{"code":"model_not_found","message":"nf","param":null,"type":"not_found_error"}})"},
      {"404 model_not_found messages", NativeWire::Messages, not_found, 404,
       R"({"error":{"message":"nf","type":"not_found_error"},"type":"error"})"},
      {"quota chat keeps its type", NativeWire::Chat, quota, 429,
       R"({"error":{"code":"insufficient_quota","message":"q","param":null,"type":"invalid_request_error"}})"},
      {"quota messages by code", NativeWire::Messages, quota, 429,
       R"({"error":{"message":"q","type":"rate_limit_error"},"type":"error"})"},
      {"server_error stays in chat", NativeWire::Chat, R"({"error":{"message":"s","type":"server_error"}})", 500,
       R"({"error":{"code":null,"message":"s","param":null,"type":"server_error"}})"},
      {"599", NativeWire::Chat, "x", 599,
       R"({"error":{"code":null,"message":"x","param":null,"type":"api_error"}})"},
      {"600", NativeWire::Chat, "x", 600,
       R"({"error":{"code":null,"message":"x","param":null,"type":"invalid_request_error"}})"},
      {"600 messages", NativeWire::Messages, "x", 600,
       R"({"error":{"message":"x","type":"invalid_request_error"},"type":"error"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes the raw error text and normalizes it itself, unlike native_error_body, which expects
    // an already normalized error.
    const server::Response r = native_error_response(c.wire, c.status, c.error_text);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.get("content-type"), "application/json");
    // Holds for the 429 and 503 rows too: the status alone does not bring a retry hint. Of the
    // answers tested here, only the busy one from conversion_error_response carries it.
    EXPECT_FALSE(r.headers.contains("retry-after"));
    // An ASSERT, because std::get throws std::bad_variant_access when the body holds another
    // alternative; this ends the test with a plain failure first.
    ASSERT_TRUE(std::holds_alternative<std::string>(r.body));
    EXPECT_EQ(std::get<std::string>(r.body), c.body);
  }
}

// Passing nullopt in place of an error text selects the busy answer, whose message is fixed. Its
// 503 then shows in each dialect's own way: api_error for Chat and Responses, overloaded_error for
// Messages and UNAVAILABLE for Gemini.
TEST(ConversionErrorResponse, BusyInEveryDialect) {
  const std::pair<NativeWire, const char*> cases[] = {
      {NativeWire::Chat,
       R"({"error":{"code":null,"message":"native replay metadata is busy; retry the request","param":null,)"
       R"("type":"api_error"}})"},
      {NativeWire::Responses,
       R"({"error":{"code":null,"message":"native replay metadata is busy; retry the request","param":null,)"
       R"("type":"api_error"}})"},
      {NativeWire::Messages,
       R"({"error":{"message":"native replay metadata is busy; retry the request","type":"overloaded_error"},)"
       R"("type":"error"})"},
      {NativeWire::Gemini,
       R"({"error":{"code":503,"message":"native replay metadata is busy; retry the request","status":"UNAVAILABLE"}})"},
  };
  for (const auto& [wire, body] : cases) {
    SCOPED_TRACE(std::string(native_wire_name(wire)));
    // The status handed in is for error texts; busy is always 503.
    const server::Response r = conversion_error_response(wire, std::nullopt, 400);
    EXPECT_EQ(r.status, 503);
    // The header value is in seconds, so a client is told to wait one second before it tries
    // again.
    EXPECT_EQ(r.headers.get("retry-after"), "1");
    EXPECT_EQ(r.headers.get("content-type"), "application/json");
    ASSERT_TRUE(std::holds_alternative<std::string>(r.body));
    EXPECT_EQ(std::get<std::string>(r.body), body);
  }
}

// With a text present the given status is used for both the response and the choice of type, and
// no retry hint is added.
TEST(ConversionErrorResponse, TextKeepsItsStatus) {
  const server::Response r = conversion_error_response(NativeWire::Messages, "bad tool call", 400);
  EXPECT_EQ(r.status, 400);
  EXPECT_FALSE(r.headers.contains("retry-after"));
  EXPECT_EQ(std::get<std::string>(r.body),
            R"({"error":{"message":"bad tool call","type":"invalid_request_error"},"type":"error"})");
  // 413 has no Gemini status name, so the body says UNKNOWN and only the number tells the client
  // what happened.
  const server::Response big = conversion_error_response(NativeWire::Gemini, "too big", 413);
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(std::get<std::string>(big.body), R"({"error":{"code":413,"message":"too big","status":"UNKNOWN"}})");
}

// No status is passed in, so it comes from the event. An error status in the record is used, as
// with 429; a status of 200 is no error and becomes 502, as does the transport failure. The others
// shown in Gemini form give 500, even where the record has a numeric code of 503, since code is
// not read as the status.
TEST(StreamErrorEventBody, TheWholeAnswersErrorForTheSameFailure) {
  struct Case {
    const char* name;
    NativeWire wire;
    const char* data;
    const char* body;
  };
  // The message is looked up in order: the error object's message, then the outer message, then a
  // fixed text. A string under "error" is not used as the message, and neither is a message that
  // is not a string, such as 7.
  const Case cases[] = {
      {"error object", NativeWire::Chat,
       R"({"type":"error","message":"outer","error":{"message":"m","type":"t","code":"c","param":"p"}})",
       R"({"error":{"code":"c","message":"m","param":"p","type":"t"}})"},
      {"error object, messages", NativeWire::Messages, R"({"error":{"message":"m","type":"t"}})",
       R"({"error":{"message":"m","type":"t"},"type":"error"})"},
      {"error text falls back to message", NativeWire::Chat, R"({"error":"s","message":"outer"})",
       R"({"error":{"code":null,"message":"outer","param":null,"type":"api_error"}})"},
      {"neither", NativeWire::Chat, R"({"error":"s"})",
       R"({"error":{"code":null,"message":"upstream stream failed","param":null,"type":"api_error"}})"},
      {"message not a text", NativeWire::Messages, R"({"message":7})",
       R"({"error":{"message":"upstream stream failed","type":"api_error"},"type":"error"})"},
      {"not an object", NativeWire::Chat, R"("boom")",
       R"({"error":{"code":null,"message":"upstream stream failed","param":null,"type":"api_error"}})"},
      {"gemini, an upstream fault", NativeWire::Gemini, R"({"error":{"message":"m","type":"t","code":503}})",
       R"({"error":{"code":500,"message":"m","status":"INTERNAL"}})"},
      {"the record's status", NativeWire::Messages, R"({"error":{"message":"slow down","code":null,"status":429}})",
       R"({"error":{"message":"slow down","type":"rate_limit_error"},"type":"error"})"},
      {"gemini rate limit", NativeWire::Gemini, R"({"error":{"message":"slow down","status":429}})",
       R"({"error":{"code":429,"message":"slow down","status":"RESOURCE_EXHAUSTED"}})"},
      {"a status that is no error", NativeWire::Gemini, R"({"error":{"message":"odd","status":200}})",
       R"({"error":{"code":502,"message":"odd","status":"UNKNOWN"}})"},
      {"transport failure", NativeWire::Gemini, R"({"error":{"message":"HTTP error: connection reset"}})",
       R"({"error":{"code":502,"message":"HTTP error: connection reset","status":"UNKNOWN"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The parse throws on malformed input, so each row must hold valid JSON. The row "boom"
    // qualifies because a bare string is a complete JSON value, though not an object.
    EXPECT_EQ(corvane::json::to_json_string(stream_error_event_body(c.wire, nlohmann::json::parse(c.data))), c.body);
  }
}

TEST(NativeSseErrorEvent, Bytes) {
  // The message holds a real line feed. JSON must escape it as a backslash and an n, because a raw
  // one would end the data line of the event early and split the body.
  const nlohmann::json line_fed = stream_error_event_body(NativeWire::Chat, {{"message", "one\ntwo"}});
  EXPECT_EQ(server::sse_event_bytes(native_sse_error_event(NativeWire::Chat, line_fed)),
            "event: error\n"
            R"(data: {"error":{"code":null,"message":"one\ntwo","param":null,"type":"api_error"}})"
            "\n\n");
  const nlohmann::json gemini = stream_error_event_body(NativeWire::Gemini, {{"message", "m"}});
  // The Gemini event has no name, so its bytes start directly with the data line; the other three
  // dialects are named "error". The blank line at the end is what completes an event for the
  // reader.
  EXPECT_EQ(server::sse_event_bytes(native_sse_error_event(NativeWire::Gemini, gemini)),
            R"(data: {"error":{"code":500,"message":"m","status":"INTERNAL"}})"
            "\n\n");
  // Only the name is checked, so an empty object is enough as the body.
  EXPECT_EQ(native_sse_error_event(NativeWire::Messages, nlohmann::json::object()).name, "error");
  EXPECT_EQ(native_sse_error_event(NativeWire::Responses, nlohmann::json::object()).name, "error");
}

// Method and path must both fit. The accepted paths are the two native ones and those of the four
// dialects, matched exactly: "/v1/chat/" is refused for its slash and countTokens for its action.
TEST(IsChatRequest, PostToTheNativeOrADialectPathOnly) {
  struct Case {
    const char* method;
    const char* path;
    bool expected;
  };
  const Case cases[] = {
      {"POST", "/v1/chat", true},
      {"POST", "/v1/chat/stream", true},
      {"POST", "/v1/chat/completions", true},
      {"POST", "/v1/responses", true},
      {"POST", "/v1/messages", true},
      {"POST", "/v1beta/models/m:streamGenerateContent", true},
      {"POST", "/v1beta/models/m:countTokens", false},
      {"POST", "/v1/chat/", false},
      {"POST", "/nope", false},
      {"GET", "/v1/chat", false},
      {"post", "/v1/chat", false},  // methods are case-sensitive
      {"PUT", "/v1/messages", false},
      {"GET", "/health", false},
  };
  for (const auto& c : cases) {
    // Method and path together name a row, as "/v1/chat" occurs with POST, GET and post.
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(is_chat_request(c.method, c.path), c.expected);
  }
}

// The path picks the body's shape. Native paths get a code and a message, dialect paths the error
// format of their dialect. The native code follows the status, not the text: both texts sent with
// 413 give request_too_large, and 400 gives invalid_request.
TEST(PathErrorResponse, NativePathsAndDialects) {
  struct Case {
    const char* path;
    std::uint16_t status;
    const char* text;
    const char* body;
  };
  const Case cases[] = {
      {"/v1/chat", 413, "request exceeds size limit",
       R"({"error":{"code":"request_too_large","message":"request exceeds size limit"}})"},
      {"/v1/chat/stream", 400, "invalid JSON request",
       R"({"error":{"code":"invalid_request","message":"invalid JSON request"}})"},
      {"/v1/chat", 413, "request JSON exceeds complexity limit",
       R"({"error":{"code":"request_too_large","message":"request JSON exceeds complexity limit"}})"},
      {"/v1/messages", 413, "request exceeds size limit",
       R"({"error":{"message":"request exceeds size limit","type":"invalid_request_error"},"type":"error"})"},
      {"/v1/chat/completions", 400, "invalid JSON request",
       R"({"error":{"code":null,"message":"invalid JSON request","param":null,"type":"invalid_request_error"}})"},
      {"/v1/responses", 413, "request exceeds size limit",
       R"({"error":{"code":null,"message":"request exceeds size limit","param":null,"type":"invalid_request_error"}})"},
      {"/v1beta/models/g:generateContent", 413, "request exceeds size limit",
       R"({"error":{"code":413,"message":"request exceeds size limit","status":"UNKNOWN"}})"},
      {"/v1beta/models/g:generateContent", 400, "invalid JSON request",
       R"({"error":{"code":400,"message":"invalid JSON request","status":"INVALID_ARGUMENT"}})"},
  };
  for (const auto& c : cases) {
    // The status is part of the label because the Gemini path appears twice, once with 413 and
    // once with 400.
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.status));
    const server::Response r = path_error_response(c.path, c.status, c.text);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.get("content-type"), "application/json");
    ASSERT_TRUE(std::holds_alternative<std::string>(r.body));
    EXPECT_EQ(std::get<std::string>(r.body), c.body);
  }
}

}  // namespace
}  // namespace corvane::proxy::wire
