/*
 * Checks how failures are told to clients: as whole HTTP responses, as an error payload for event
 * streams, and as JSON in three native dialects. A gateway error gives a JSON body and also
 * attaches a NormalizedError record to the response, which can hold more than the client sees.
 * Rate limiting, overload and an expired lifetime give fixed texts and no record. The bodies are
 * compared byte for byte, so wording and member order are part of what is pinned.
 */
#include "proxy/error/error_response.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/write.hpp"

namespace corvane::proxy {

using gateway::gateway_error_from_http;
using gateway::GatewayError;
using gateway::TransportError;
using gateway::TransportErrorKind;

namespace CORVANE_UNITY_ID {

using namespace std::chrono_literals;
using nlohmann::json;

// Throws if the body is not held as a string, so a streamed body would fail the test. The
// reference points into the response and must not outlive it.
const std::string& body_of(const server::Response& r) { return std::get<std::string>(r.body); }

// One error with two views of it: status and body are what the client gets, the remaining fields
// what the attached record holds. They can differ, as in the row that answers 502 while its record
// says 429.
struct GatewayCase {
  const char* name;
  GatewayError error;
  std::uint16_t status;
  const char* body;
  // The attached record.
  std::optional<std::string> type;
  // Kept as JSON, not text, so that a null, the number 17 and an empty string stay distinct; the
  // record holds the code as the provider sent it.
  json code;
  std::uint16_t record_status;
};

TEST(ProxyErrorResponse, GatewayRows) {
  // Used twice: as the error of a single provider, where code and type are read from it, and
  // inside the all-failed list, where only its message is shown.
  const std::string model_not_found =
      R"({"error":{"message":"The model does not exist","type":"invalid_request_error","code":"model_not_found"}})";
  // A provider status from 400 to 599 is passed on, others become 502. The client's code is the
  // provider's own if that is a non-empty string, else the type, even an empty one, else a general
  // code. So code 17 with type "server_error" shows "server_error" to the client, while the record
  // keeps 17. Leading texts such as "upstream error: " and "provider error (429): " are cut from
  // the message, and the 429 found there goes only into the record.
  const GatewayCase cases[] = {
      {"unknown provider", GatewayError::unknown_provider("acme/m1"), 400,
       R"({"error":{"code":"unknown_provider","message":"Unknown provider or model: acme/m1"}})", std::nullopt, nullptr,
       400},
      {"missing model", GatewayError::missing_model(), 400,
       R"({"error":{"code":"missing_model","message":"Missing 'model' field in request"}})", std::nullopt, nullptr,
       400},
      {"http", gateway_error_from_http(TransportError{TransportErrorKind::Connect, "connection refused", 0}), 502,
       R"({"error":{"code":"http_error","message":"HTTP error: error trying to connect: connection refused"}})",
       std::nullopt, nullptr, 502},
      {"json", GatewayError::json_error(corvane::json::JsonError{"expected value", 1, 1}), 500,
       R"({"error":{"code":"json_error","message":"JSON error: expected value at line 1 column 1"}})", std::nullopt,
       nullptr, 500},
      {"provider 400 plain", GatewayError::provider_error(400, "bad temperature"), 400,
       R"({"error":{"code":"invalid_request","message":"bad temperature"}})", std::nullopt, nullptr, 400},
      {"provider 1200", GatewayError::provider_error(1200, "odd"), 502,
       R"({"error":{"code":"provider_error","message":"odd"}})", std::nullopt, nullptr, 502},
      // Only a client or server error status is passed on.
      {"provider 302", GatewayError::provider_error(302, "moved"), 502,
       R"({"error":{"code":"provider_error","message":"moved"}})", std::nullopt, nullptr, 502},
      {"provider 200", GatewayError::provider_error(200, "fine?"), 502,
       R"({"error":{"code":"provider_error","message":"fine?"}})", std::nullopt, nullptr, 502},
      {"provider 600", GatewayError::provider_error(600, "x"), 502,
       R"({"error":{"code":"provider_error","message":"x"}})", std::nullopt, nullptr, 502},
      {"provider 599", GatewayError::provider_error(599, "x"), 599,
       R"({"error":{"code":"provider_error","message":"x"}})", std::nullopt, nullptr, 599},
      {"provider json", GatewayError::provider_error(404, model_not_found), 404,
       R"({"error":{"code":"model_not_found","message":"The model does not exist"}})", "invalid_request_error",
       "model_not_found", 404},
      {"numeric code gives way to type",
       GatewayError::provider_error(500, R"({"error":{"message":"m","code":17,"type":"server_error"}})"), 500,
       R"({"error":{"code":"server_error","message":"m"}})", "server_error", 17, 500},
      {"empty code gives way to type",
       GatewayError::provider_error(400, R"({"error":{"message":"m","code":"","type":"t"}})"), 400,
       R"({"error":{"code":"t","message":"m"}})", "t", "", 400},
      {"empty type is still taken", GatewayError::provider_error(400, R"({"error":{"message":"m","type":""}})"), 400,
       R"({"error":{"code":"","message":"m"}})", "", nullptr, 400},
      {"text status stays in record",
       GatewayError::provider_error(502, "upstream error: provider error (429): slow down"), 502,
       R"({"error":{"code":"provider_error","message":"slow down"}})", std::nullopt, nullptr, 429},
      {"stream", GatewayError::stream("stream ended early"), 500,
       R"({"error":{"code":"stream_error","message":"stream ended early"}})", std::nullopt, nullptr, 500},
      {"stream empty", GatewayError::stream(""), 500, R"({"error":{"code":"stream_error","message":""}})", std::nullopt,
       nullptr, 500},
      {"all failed", GatewayError::all_failed({"upstream error: first down", model_not_found}), 502,
       R"({"error":{"code":"all_failed","message":"All providers failed: first down; The model does not exist"}})",
       std::nullopt, nullptr, 502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const server::Response r = proxy_error_response(c.error);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(body_of(r), c.body);
    EXPECT_EQ(r.headers.get("content-type"), "application/json");
    EXPECT_FALSE(r.headers.contains("retry-after"));
    const auto* record = r.extensions.get<NormalizedError>();
    // Fatal, as the checks below read through the pointer; a missing record ends the whole test,
    // not just this row.
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->type, c.type);
    EXPECT_EQ(record->code, c.code);
    EXPECT_EQ(record->status, c.record_status);
  }
}

TEST(ProxyErrorResponse, RetryAndLifetimeRows) {
  // The delay of 2.5 seconds is rounded up, so the header says 3 and the client doesn't come back
  // too early.
  const server::Response limited = proxy_error_response(dispatch::RateLimited{2500ms});
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(body_of(limited),
            R"({"error":{"code":"rate_limited","message":"Upstream provider rate limit reached; retry after the suggested delay"}})");
  EXPECT_EQ(limited.headers.get("retry-after"), "3");
  EXPECT_EQ(limited.extensions.get<NormalizedError>(), nullptr);

  // A zero delay still gives a header of 1, the smallest value sent.
  const server::Response overloaded = proxy_error_response(dispatch::Overloaded{0s});
  EXPECT_EQ(overloaded.status, 503);
  EXPECT_EQ(body_of(overloaded),
            R"({"error":{"code":"overloaded","message":"Proxy is at capacity; retry after the suggested delay"}})");
  EXPECT_EQ(overloaded.headers.get("retry-after"), "1");
  EXPECT_EQ(overloaded.extensions.get<NormalizedError>(), nullptr);

  // A timeout carries no delay, so unlike the two cases above it has no retry-after header.
  const server::Response expired = proxy_error_response(dispatch::RequestTimeout{});
  EXPECT_EQ(expired.status, 504);
  EXPECT_EQ(body_of(expired),
            R"({"error":{"code":"request_timeout","message":"Request exceeded the configured logical lifetime"}})");
  EXPECT_EQ(expired.headers.get("content-type"), "application/json");
  EXPECT_FALSE(expired.headers.contains("retry-after"));
  EXPECT_EQ(expired.extensions.get<NormalizedError>(), nullptr);
}

TEST(RetryAfter, WholeSecondsRoundedUpFromOneMillisecond) {
  // The delay is first cut to whole milliseconds, then rounded up to whole seconds, and is at
  // least 1. So 3 s and 999 us counts as 3000 ms and gives 3, while 3 s and 1 ms is 3001 ms and
  // gives 4. Zero and negative delays give 1.
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {5s, "5"},       {2500ms, "3"}, {0s, "1"},       {1ms, "1"},          {999us, "1"},
      {3s + 999us, "3"}, {3s + 1ms, "4"}, {-5s, "1"}, {1s, "1"}, {999ms + 999us, "1"},
  };
  for (const auto& [delay, expected] : cases) {
    SCOPED_TRACE(delay.count());
    const auto r = error_response_with_retry(429, "rate_limited", "m", delay);
    EXPECT_EQ(r.headers.get("retry-after"), expected);
    // Exactly one header, so a client can't meet two different delays.
    EXPECT_EQ(r.headers.get_all("retry-after").size(), 1u);
  }
}

TEST(SseErrorPayload, CarriesTheNormalisedRecord) {
  // The leading "stream error: " is cut off. With no status in the text the status member is left
  // out, while code and param are written as null.
  EXPECT_EQ(corvane::json::to_json_string(sse_error_payload("stream error: upstream closed")),
            R"({"error":{"code":null,"message":"upstream closed","param":null},"message":"upstream closed","type":"error"})");
  // Here the status comes from the text before the JSON, and the code and message from within it.
  // The message stands both at the top level and inside error.
  EXPECT_EQ(corvane::json::to_json_string(sse_error_payload(R"(provider error (429): {"error":{"message":"m","code":"rl"}})")),
            R"({"error":{"code":"rl","message":"m","param":null,"status":429},"message":"m","type":"error"})");
}

TEST(NativeError400, RendersInTheDialect) {
  // The same kind of refusal has a different shape in each dialect: Chat writes code and param as
  // null, Messages wraps the error in an outer type, and Gemini gives the number 400 with a status
  // name.
  EXPECT_EQ(corvane::json::to_json_string(native_error_400(wire::NativeWire::Chat, "upstream error: bad input")),
            R"({"error":{"code":null,"message":"bad input","param":null,"type":"invalid_request_error"}})");
  EXPECT_EQ(corvane::json::to_json_string(native_error_400(wire::NativeWire::Messages, "bad")),
            R"({"error":{"message":"bad","type":"invalid_request_error"},"type":"error"})");
  EXPECT_EQ(corvane::json::to_json_string(native_error_400(wire::NativeWire::Gemini, "bad")),
            R"({"error":{"code":400,"message":"bad","status":"INVALID_ARGUMENT"}})");
}

// What ends a stream halfway without the client's doing is told as an upstream failure, its message as it is.
TEST(NativeStreamFailure, RendersAsAnUpstreamFailureInTheDialect) {
  // This text is spliced into the expected JSON as it is, so it must not contain characters that
  // JSON escapes, such as a double quote or a backslash; the apostrophe is fine.
  const std::string limit = "stream event exceeds the gateway's 8 MiB event limit";
  EXPECT_EQ(corvane::json::to_json_string(native_stream_failure(wire::NativeWire::Chat, limit)),
            R"({"error":{"code":null,"message":")" + limit + R"(","param":null,"type":"api_error"}})");
  EXPECT_EQ(corvane::json::to_json_string(native_stream_failure(wire::NativeWire::Messages, limit)),
            R"({"error":{"message":")" + limit + R"(","type":"api_error"},"type":"error"})");
  // Gemini has no api_error type here; the upstream failure shows as 500 with INTERNAL, where a
  // bad request gives 400 with INVALID_ARGUMENT.
  EXPECT_EQ(corvane::json::to_json_string(native_stream_failure(wire::NativeWire::Gemini, limit)),
            R"({"error":{"code":500,"message":")" + limit + R"(","status":"INTERNAL"}})");
}

}  // namespace
}  // namespace corvane::proxy
