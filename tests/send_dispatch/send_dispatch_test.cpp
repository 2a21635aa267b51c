// Tries, retries, deadlines and error bodies of one prepared send, without an attempt policy.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "send_dispatch/send_fixture.hpp"

namespace corvane::client::testing {

using gateway::GatewayError;
using gateway::TransportErrorKind;
using gateway::UpstreamRequest;

namespace CORVANE_UNITY_ID {

using namespace std::chrono_literals;

class SendDispatch : public SendFixture {};

// retried says whether a status earns further tries: with two retries allowed, true means the
// server must see three requests and false means one.
struct StatusCase {
  int status;
  bool retried;
};

// One scripted response per server has to answer each try, so the final error carries the same
// status and text whether the send stopped after one try or three.
TEST_F(SendDispatch, RetryTableByStatus) {
  const StatusCase cases[] = {{429, true},  {500, true},  {502, true},  {503, true},  {504, true},
                              {529, true},  {501, false}, {505, false}, {530, false}, {400, false},
                              {301, false}, {302, false}, {307, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The location header goes out with each status so that the 3xx rows show redirects are not
    // followed. A client that followed it would leave this server for port 1, and the result would
    // no longer be the provider error built from the 3xx status and its body.
    TestServer server(scripted(
        {simple_response(c.status, "err " + std::to_string(c.status), "location: http://127.0.0.1:1/elsewhere\r\n")}));
    auto uc = upstream();
    uc.max_retries = 2;
    auto result = send(uc, request_to(server));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, AttemptError::Kind::Upstream);
    EXPECT_EQ(result.error().error, GatewayError::provider_error(c.status, "err " + std::to_string(c.status)));
    // Three is the first try plus max_retries of 2. A status outside the retried set ends the send
    // after the first try, even with retries left.
    EXPECT_EQ(server.requests().size(), c.retried ? 3u : 1u);
  }
}

// Two failures come before the success, so the default upstream settings must allow at least two
// retries for this to pass.
TEST_F(SendDispatch, RetriedStatusThenSuccessRebuildsEachTry) {
  TestServer server(scripted({simple_response(503, "busy"), simple_response(529, "over"),
                              simple_response(200, R"({"ok":true})", "content-type: application/json\r\n")}));
  auto result = send(upstream(), request_to(server));
  ASSERT_TRUE(result) << result.error().error.display();
  EXPECT_EQ(result->response.status(), 200);
  EXPECT_FALSE(result->admission);
  EXPECT_EQ(body_of(*result), R"({"ok":true})");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // Each recorded try is compared in full. Matching the whole list of header values, not just the
  // first, catches a retry that appends a second authorization or content-type, and the body check
  // catches a retry that sends an already consumed body.
  for (const auto& r : reqs) {
    EXPECT_EQ(r.request_line, "POST /v1/chat/completions HTTP/1.1");
    EXPECT_EQ(r.values("authorization"), std::vector<std::string>{"Bearer k"});
    EXPECT_EQ(r.values("content-type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(r.body, R"({"model":"m","stream":false})");
  }
}

TEST_F(SendDispatch, ZeroRetriesGivesOneTry) {
  // The 200 is there as bait: a single unwanted retry would reach it and turn the expected failure
  // into a success.
  TestServer server(scripted({simple_response(503, "busy"), simple_response(200, "{}")}));
  auto uc = upstream();
  uc.max_retries = 0;
  auto result = send(uc, request_to(server));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error, GatewayError::provider_error(503, "busy"));
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(SendDispatch, RefusedConnectionIsRetriedThenUpstreamHttp) {
  int port = 0;
  {
    // This server exists only to obtain a port number. It must be destroyed at the end of the
    // block, before the sends, so that connecting to the port is refused.
    TestServer gone(never_answer);
    port = gone.port();
  }
  UpstreamRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  r.body = nlohmann::json::object();
  // Running out of retries must not change the error: with none or two allowed, the result is an
  // Upstream attempt error wrapping a connect failure.
  for (std::uint32_t retries : {0u, 2u}) {
    auto uc = upstream();
    uc.max_retries = retries;
    auto result = send(uc, r);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, AttemptError::Kind::Upstream);
    EXPECT_EQ(result.error().error.kind, GatewayError::Kind::Http);
    EXPECT_EQ(result.error().error.transport.kind, TransportErrorKind::Connect);
  }
}

TEST_F(SendDispatch, LastTryKeepsUncappedRetryAfter) {
  TestServer server(scripted({simple_response(503, "slow down", "retry-after: 120\r\n")}));
  auto uc = upstream();
  uc.max_retries = 1;
  const auto start = std::chrono::steady_clock::now();
  auto result = send(uc, request_to(server));
  ASSERT_FALSE(result);
  // The retry waited the capped hint (0 s plus jitter), the error keeps what the provider said.
  EXPECT_EQ(result.error().error, GatewayError::provider_error(503, "slow down", std::chrono::seconds(120)));
  EXPECT_EQ(server.requests().size(), 2u);
  // Sleeping for the full 120 s hint would break this bound, while the capped wait fits well
  // inside it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST_F(SendDispatch, RequestThatCannotBeBuiltIsInvalidAndNothingIsSent) {
  TestServer server(scripted({simple_response(200, "{}")}));
  auto bad_header = request_to(server);
  // The CR LF inside the value would end the header line early on the wire, so the request has to
  // be refused while it is being built.
  bad_header.headers.push_back({"x-bad", "a\r\nb"});
  auto bad_scheme = request_to(server);
  bad_scheme.url = "ftp://127.0.0.1/x";
  auto bad_body = request_to(server);
  // The JSON value accepts these bytes, as nlohmann::json checks strings for valid UTF-8 only when
  // it serializes them. The failure therefore comes while the body is being dumped.
  bad_body.body["text"] = std::string("\xff\xfe");
  for (const auto* r : {&bad_header, &bad_scheme, &bad_body}) {
    auto result = send(upstream(), *r);
    ASSERT_FALSE(result);
    // Invalid, unlike the Upstream kind of a refused connection, marks a fault in the request
    // itself.
    EXPECT_EQ(result.error().kind, AttemptError::Kind::Invalid);
    EXPECT_EQ(result.error().error.kind, GatewayError::Kind::Http);
    EXPECT_EQ(result.error().error.transport.kind, TransportErrorKind::Build);
  }
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(SendDispatch, HeaderTimeoutAfterRetries) {
  TestServer server(never_answer);
  auto uc = upstream();
  uc.max_retries = 2;
  uc.header_timeout = 200ms;
  const auto start = std::chrono::steady_clock::now();
  auto result = send(uc, request_to(server));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), attempt_timed_out_error());
  EXPECT_EQ(result.error().error, GatewayError::provider_error(504, "upstream attempt timed out"));
  EXPECT_EQ(server.requests().size(), 3u);
  // Each of the three tries gets its own header timeout, so 3 x 200 ms is the least time this can
  // take. One deadline shared by the tries would end near 200 ms.
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 30s);
}

TEST_F(SendDispatch, AttemptDeadlineShorterThanHeaderTimeoutWins) {
  // The head comes after 800 ms: a 150 ms unary attempt gives up, a stream with its default attempt time waits.
  TestServer server([](const RecordedRequest&, int fd) {
    // The delay lies between the two limits: longer than the 150 ms unary attempt, far shorter
    // than the 20 s header timeout.
    std::this_thread::sleep_for(800ms);
    return send_all(fd, simple_response(200, "{}"));
  });
  auto uc = upstream();
  uc.max_retries = 0;
  uc.header_timeout = 20s;
  uc.unary_attempt_timeout = 150ms;
  const auto start = std::chrono::steady_clock::now();
  auto unary = send(uc, request_to(server), nullptr, nullptr, AttemptKind::Unary);
  ASSERT_FALSE(unary);
  EXPECT_EQ(unary.error(), attempt_timed_out_error());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // Only the attempt kind differs from the call above, so success here shows that
  // unary_attempt_timeout does not apply to streams.
  auto streaming = send(uc, request_to(server), nullptr, nullptr, AttemptKind::Streaming);
  ASSERT_TRUE(streaming);
  EXPECT_EQ(streaming->response.status(), 200);
}

TEST_F(SendDispatch, UnrepresentableAttemptTimeoutFailsAtOnce) {
  TestServer server(scripted({simple_response(200, "{}")}));
  auto uc = upstream();
  // Adding the largest duration to the current time would overflow, so no deadline can be formed.
  // The send must report a timeout before any request goes out.
  uc.unary_attempt_timeout = Nanos::max();
  auto result = send(uc, request_to(server));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), attempt_timed_out_error());
  EXPECT_EQ(server.requests().size(), 0u);
}

struct BodyCase {
  std::string name;
  std::string body;
  std::uint32_t max_retries;
  // The whole error is compared, so a row fixes the attempt kind as well as the status and text.
  AttemptError expected;
  std::size_t tries;
};

TEST_F(SendDispatch, ErrorBodies) {
  // One byte over the 65,536-byte limit; the other string sits exactly on it and must come back
  // whole.
  const std::string big(65'537, 'x');
  const std::string exact(65'536, 'y');
  // An oversized body changes both kind and status: Invalid with 502 instead of Upstream with the
  // server's 500. In the non-UTF-8 row, 0xff and the lead byte 0xc3, which has no continuation
  // byte after it, each become one U+FFFD (EF BF BD), and the "(" that follows is kept.
  const BodyCase cases[] = {
      {"too large on the last try", big, 0,
       AttemptError::invalid(GatewayError::provider_error(502, "upstream response body exceeds size limit")), 1},
      {"exactly the limit", exact, 0, AttemptError::upstream(GatewayError::provider_error(500, exact)), 1},
      {"empty", "", 0, AttemptError::upstream(GatewayError::provider_error(500, "")), 1},
      {"not UTF-8", "ab\xff\xc3(cd", 0,
       AttemptError::upstream(GatewayError::provider_error(500, "ab\xEF\xBF\xBD\xEF\xBF\xBD(cd")), 1},
      {"not JSON", "<html>oops</html>", 0,
       AttemptError::upstream(GatewayError::provider_error(500, "<html>oops</html>")), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(scripted({simple_response(500, c.body)}));
    auto uc = upstream();
    uc.max_retries = c.max_retries;
    auto result = send(uc, request_to(server));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_EQ(server.requests().size(), c.tries);
  }
}

// Exceeding the size limit ends the send only on the last try. Here a retry remains, so the 500 is
// retried like any other and the second response wins.
TEST_F(SendDispatch, TooLargeErrorBodyOnARetriedTryIsIgnored) {
  // Chunked, so the size is only found while reading.
  const std::string big(65'537, 'x');
  std::string chunked = "HTTP/1.1 500 X\r\ntransfer-encoding: chunked\r\n\r\n";
  // The chunk size line is hexadecimal: 65,537 is written as 10001. The zero-length chunk then
  // ends the body properly.
  chunked += fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", big.size(), big);
  TestServer server(scripted({chunked, simple_response(200, "fine")}));
  auto result = send(upstream(), request_to(server));
  ASSERT_TRUE(result);
  EXPECT_EQ(body_of(*result), "fine");
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(SendDispatch, StalledErrorBodyTimesOut) {
  TestServer server([](const RecordedRequest&, int fd) {
    // The head promises 100 bytes but only the 7 of "partial" follow, so the client is left
    // waiting for the rest.
    send_all(fd, "HTTP/1.1 400 X\r\ncontent-length: 100\r\nretry-after: 7\r\n\r\npartial");
    char buf[64];
    // Blocking here until the client hangs up keeps the connection open. Returning early could end
    // the body with a close instead of a stall.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    return false;
  });
  auto uc = upstream();
  uc.max_retries = 0;
  uc.error_body_idle_timeout = 200ms;
  auto result = send(uc, request_to(server));
  ASSERT_FALSE(result);
  // The status and retry-after come from the head, which arrived intact; only the text is
  // replaced, and the partial body is dropped.
  EXPECT_EQ(result.error(), AttemptError::upstream(GatewayError::provider_error(400, "upstream error body timed out",
                                                                                std::chrono::seconds(7))));
}

TEST_F(SendDispatch, ErrorBodyTotalDeadlineBoundsATricklingBody) {
  TestServer server([](const RecordedRequest&, int fd) {
    send_all(fd, "HTTP/1.1 500 X\r\ntransfer-encoding: chunked\r\n\r\n");
    // 100 chunks at 50 ms apart would last about 5 s. No gap comes near the 2 s idle timeout, so
    // only the 300 ms total can stop the read.
    for (int i = 0; i < 100; ++i) {
      // Each write is a complete one-byte chunk. A failed write means the client has gone, which
      // ends the loop early.
      if (!send_all(fd, "1\r\na\r\n")) return false;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  });
  auto uc = upstream();
  uc.max_retries = 0;
  uc.error_body_idle_timeout = 2s;
  uc.error_body_total_timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto result = send(uc, request_to(server));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error, GatewayError::provider_error(500, "upstream error body timed out"));
  // The bound is below the 5 s the full body would take, so reading to the end fails the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

}  // namespace
}  // namespace corvane::client::testing
