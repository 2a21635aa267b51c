#include "proxy/wire/native_wire.hpp"

#include <gtest/gtest.h>

#include "json/write.hpp"

namespace corvane::proxy::wire {
namespace {

TEST(DetectNativeWire, Paths) {
  struct Case {
    const char* path;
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
    SCOPED_TRACE(c.path);
    EXPECT_EQ(detect_native_wire(c.path), c.expected);
  }
}

TEST(GeminiErrorBody, StatusNames) {
  const std::pair<std::uint16_t, const char*> cases[] = {
      {400, "INVALID_ARGUMENT"}, {401, "UNAUTHENTICATED"},   {403, "PERMISSION_DENIED"}, {404, "NOT_FOUND"},
      {409, "ABORTED"},          {429, "RESOURCE_EXHAUSTED"}, {499, "CANCELLED"},        {500, "INTERNAL"},
      {501, "UNIMPLEMENTED"},    {503, "UNAVAILABLE"},        {504, "DEADLINE_EXCEEDED"}, {418, "UNKNOWN"},
      {502, "UNKNOWN"},
  };
  for (const auto& [status, name] : cases) {
    SCOPED_TRACE(status);
    EXPECT_EQ(corvane::json::to_json_string(gemini_error_body(status, "m")),
              R"({"error":{"code":)" + std::to_string(status) + R"(,"message":"m","status":")" + name + "\"}}");
  }
}

TEST(NativeErrorBody, Dialects) {
  struct Case {
    const char* name;
    NativeWire wire;
    const char* error_text;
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
    EXPECT_EQ(corvane::json::to_json_string(native_error_body(c.wire, normalized_error_from_message(c.error_text), c.status)),
              c.body);
  }
}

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
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(is_chat_request(c.method, c.path), c.expected);
  }
}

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
