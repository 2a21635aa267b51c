// Request framing that a careful server refuses or normalises before routing.
#include <gtest/gtest.h>

#include "proxy_server/test_client.hpp"
#include "proxy_server/test_server.hpp"

namespace corvane::proxy::server::testing {
namespace CORVANE_UNITY_ID {

class Http1FramingTest : public ::testing::Test {
 protected:
  void SetUp() override { server.start(); }
  TestServer server;
};

// A request inside the body of a request whose end is unknown: it must never be answered as one.
constexpr std::string_view kSmuggled = "GET /hello HTTP/1.1\r\nhost: t\r\n\r\n";

// When chunked is not the last coding, the end of the body cannot be known, so the server cannot
// find where a next request would start. Closing the connection is the only way on after the 400.
TEST_F(Http1FramingTest, TransferEncodingThatDoesNotEndInChunkedIsRefusedAndTheConnectionClosed) {
  struct Case {
    std::string coding;
    bool with_length;
  };
  // xchunked catches a check that only looks at the end of the text, and "chunked, identity" one
  // that only looks for the word anywhere.
  const std::vector<Case> cases{
      {"gzip", false},    {"gzip", true},    {"identity", false}, {"identity", true},
      {"xchunked", false}, {"xchunked", true}, {"chunked, identity", false}, {"chunked, identity", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.coding + (tc.with_length ? " with content-length" : ""));
    std::string request = "POST /echo HTTP/1.1\r\nhost: t\r\ntransfer-encoding: " + tc.coding + "\r\n";
    // The length covers the inner request exactly. It must not rescue the framing, since
    // Transfer-Encoding overrides Content-Length.
    if (tc.with_length) request += "content-length: " + std::to_string(kSmuggled.size()) + "\r\n";
    request += "\r\n";
    request += kSmuggled;
    Client c(server.port);
    ASSERT_TRUE(c.send(request));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->header("connection"), "close");
    std::string rest;
    EXPECT_TRUE(c.wait_closed(5s, &rest));
    // Holds what came after the first answer; a second status line there would mean the inner
    // request was answered.
    EXPECT_EQ(rest.find("HTTP/1.1"), std::string::npos) << rest;
  }
  // The server is shared by all eight cases, so 0 shows that none of them got through.
  EXPECT_EQ(server.state->requests, 0);
}

// The server decodes no coding but chunked: the coded bytes are never taken for the body.
TEST_F(Http1FramingTest, ChunkedAfterAnotherCodingIsNotImplementedAndTheConnectionClosed) {
  // The list must be split at its comma with or without a space after it.
  for (const std::string coding : {"gzip, chunked", "gzip,chunked", "identity, chunked"}) {
    SCOPED_TRACE(coding);
    Client c(server.port);
    ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nhost: t\r\ntransfer-encoding: " + coding +
                       "\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + std::string(kSmuggled)));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    // 501 and not 400: with chunked last the framing is well formed, and only the coding before it
    // is unsupported.
    EXPECT_EQ(r->status, 501);
    EXPECT_EQ(r->header("connection"), "close");
    std::string rest;
    EXPECT_TRUE(c.wait_closed(5s, &rest));
    EXPECT_EQ(rest.find("HTTP/1.1"), std::string::npos) << rest;
  }
  EXPECT_EQ(server.state->requests, 0);
}

// HTTP/1.1 requires exactly one Host field, while HTTP/1.0 has no such rule, so the same request
// without it is answered there.
TEST_F(Http1FramingTest, HostIsRequiredOnceInHttp11) {
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases{
      {"no host", "GET /hello HTTP/1.1\r\nx-a: b\r\n\r\n", 400},
      {"two hosts", "GET /hello HTTP/1.1\r\nhost: a\r\nhost: b\r\n\r\n", 400},
      {"one host", "GET /hello HTTP/1.1\r\nhost: a\r\n\r\n", 200},
      {"HTTP/1.0 without host", "GET /hello HTTP/1.0\r\n\r\n", 200},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(server.port);
    ASSERT_TRUE(c.send(tc.request));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    // A refused request also ends its connection; for the answered ones nothing is claimed about
    // it.
    if (tc.status == 400) {
      EXPECT_TRUE(c.wait_closed(5s));
    }
  }
}

TEST_F(Http1FramingTest, EmptyLineBeforeARequestLineIsIgnored) {
  Client c(server.port);
  // The leading line break would otherwise be read as an empty, malformed request line.
  ASSERT_TRUE(c.send("\r\nGET /hello HTTP/1.1\r\nhost: t\r\n\r\n"));
  auto first = c.read_response();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  // Also between keep-alive requests, as a client that ends a body with an extra line break sends it.
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nhost: t\r\ncontent-length: 2\r\n\r\nok\r\nGET /hello HTTP/1.1\r\nhost: t\r\n\r\n"));
  // The length of 2 covers just ok. The line break after it lies outside the body and must neither
  // appear in this echo nor spoil the GET that follows.
  auto second = c.read_response();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "ok");
  auto third = c.read_response();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 200);
  EXPECT_EQ(third->body, "hello");
}

TEST_F(Http1FramingTest, AbsoluteFormTargetIsRoutedByItsPath) {
  struct Case {
    std::string target;
    std::string body;
  };
  // The scheme may be in capitals, a query stays with the path, and the authority may differ from
  // the Host field without changing the route. The last body is empty because /echo returns the
  // zero bytes it was sent.
  const std::vector<Case> cases{
      {"http://127.0.0.1:3000/hello", "hello"},
      {"HTTP://localhost/slow?5", "slow done"},
      {"https://example.invalid/echo", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    Client c(server.port);
    ASSERT_TRUE(c.send("POST " + tc.target + " HTTP/1.1\r\nhost: t\r\ncontent-length: 0\r\n\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, tc.body);
  }
}

}  // namespace
}  // namespace corvane::proxy::server::testing
