#include <gtest/gtest.h>

#include "proxy_server/test_client.hpp"
#include "proxy_server/test_server.hpp"

namespace corvane::proxy::server::testing {
namespace CORVANE_UNITY_ID {

std::string get(std::string_view path, std::string_view extra_headers = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nhost: t\r\n" + std::string(extra_headers) + "\r\n";
}

class Http1Test : public ::testing::Test {
 protected:
  void SetUp() override { server.start(); }
  TestServer server;
};

TEST_F(Http1Test, KeepAliveServesSeveralRequestsOnOneConnection) {
  Client c(server.port);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.send(get("/hello")));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello");
    EXPECT_EQ(r->header("content-length"), "5");
    EXPECT_EQ(r->header("content-type"), "text/plain");
    EXPECT_EQ(r->header("date").size(), 29u);
    EXPECT_EQ(r->header("connection"), "");
  }
}

TEST_F(Http1Test, PipelinedRequestsAreAnsweredInOrder) {
  Client c(server.port);
  ASSERT_TRUE(c.send(get("/hello") + get("/missing") + get("/hello")));
  for (int status : {200, 404, 200}) {
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status);
  }
}

// After a whole answer, the wait that watched the client goes on as the wait for the next request. Whenever the
// next request comes (while the last one is served, after a pause, after a blank line, in pieces), it is read and
// answered, and a client that leaves while the connection is idle ends it. The pauses only place the requests;
// the answers are the same without them.
TEST_F(Http1Test, NextRequestAfterAWholeAnswerIsReadWhenItComes) {
  Client c(server.port);
  ASSERT_TRUE(c.send(get("/slow?200")));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(c.send(get("/hello")));
  for (const char* body : {"slow done", "hello"}) {
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, body);
  }
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(c.send("\r\n" + get("/hello")));
  auto after_pause = c.read_response();
  ASSERT_TRUE(after_pause);
  EXPECT_EQ(after_pause->body, "hello");
  ASSERT_TRUE(c.send("GET /hel"));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(c.send("lo HTTP/1.1\r\nhost: t\r\n\r\n"));
  auto in_pieces = c.read_response();
  ASSERT_TRUE(in_pieces);
  EXPECT_EQ(in_pieces->body, "hello");
  ::shutdown(c.fd(), SHUT_WR);
  EXPECT_TRUE(c.wait_closed(10s));
}

TEST_F(Http1Test, HeaderLimits) {
  auto many = [](int n) {
    std::string h;
    for (int i = 0; i < n; ++i) h += "x-h" + std::to_string(i) + ": v\r\n";
    return h;
  };
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  // "host" counts as one of the fields.
  std::vector<Case> cases{
      {"100 fields", get("/hello", many(99)), 200},
      {"101 fields", get("/hello", many(100)), 431},
      {"head just under 64 KiB", get("/hello", "x-big: " + std::string(60000, 'a') + "\r\n"), 200},
      {"head over 64 KiB", get("/hello", "x-big: " + std::string(70000, 'a') + "\r\n"), 431},
      {"malformed request line", "GET /hello HTTP/1.1 junk\r\n\r\n", 400},
      {"bad header line", get("/hello", "no colon here\r\n"), 400},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(server.port);
    ASSERT_TRUE(c.send(tc.request));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    if (tc.status != 200) {
      EXPECT_EQ(r->header("connection"), "close");
      EXPECT_TRUE(c.wait_closed(10s));
    }
  }
}

TEST_F(Http1Test, ContentLengthAndChunkedRequestBodiesAreRead) {
  Client c(server.port);
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nhost: t\r\ncontent-length: 11\r\n\r\nhello world"));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello world");
  EXPECT_EQ(r->header("x-method"), "POST");
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nhost: t\r\ntransfer-encoding: chunked\r\n\r\n"
                     "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"));
  r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello world");
  // Both bodies were read to the end, so the connection stays usable.
  ASSERT_TRUE(c.send(get("/hello")));
  r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// A body the connection has buffered whole is handed over at once; every other body is read as it comes. Either way
// the bytes, the answer and the connection's reuse are those of the usual read.
TEST_F(Http1Test, ABufferedBodyTakenWholeIsTheBodyReadInFrames) {
  const std::string big(20000, 'b');  // more than one frame of the usual read
  struct Case {
    std::string name;
    std::string head;
    std::string body_now;    // sent with the head
    std::string body_later;  // sent after a pause, or nothing
    std::string expected;
    bool at_hand;  // checked only for a body sent whole with its head
  };
  const std::vector<Case> cases = {
      {"whole", "content-length: 11\r\n", "hello world", "", "hello world", true},
      {"empty", "content-length: 0\r\n", "", "", "", true},
      {"large", "content-length: 20000\r\n", big, "", big, false},  // more than the first read takes
      {"split", "content-length: 11\r\n", "hello", " world", "hello world", false},
      {"chunked", "transfer-encoding: chunked\r\n", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "", "hello world", false},
  };
  for (const Case& tc : cases) {
    for (const std::string path : {"/echo", "/echo-at-hand"}) {
      Client c(server.port);
      const std::string head = "POST " + path + " HTTP/1.1\r\nhost: t\r\n" + tc.head + "\r\n";
      // A pipelined request behind the body stays for its own turn.
      const std::string next = tc.body_later.empty() ? get("/hello") : "";
      ASSERT_TRUE(c.send(head + tc.body_now + next));
      if (!tc.body_later.empty()) {
        std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(c.send(tc.body_later + get("/hello")));
      }
      auto r = c.read_response();
      ASSERT_TRUE(r) << tc.name << ' ' << path;
      EXPECT_EQ(r->status, 200) << tc.name << ' ' << path;
      EXPECT_EQ(r->body, tc.expected) << tc.name << ' ' << path;
      EXPECT_EQ(r->header("connection"), "") << tc.name << ' ' << path;
      if (path == "/echo-at-hand" && tc.at_hand) {
        EXPECT_EQ(r->header("x-at-hand"), "yes") << tc.name;
      }
      if (path == "/echo-at-hand" && tc.name == "chunked") {
        EXPECT_EQ(r->header("x-at-hand"), "no");
      }
      auto after = c.read_response();
      ASSERT_TRUE(after) << tc.name << ' ' << path;
      EXPECT_EQ(after->body, "hello") << tc.name << ' ' << path;
    }
  }
  // A client waiting for "100 Continue" gets it before its body is read, never a body taken without it.
  Client c(server.port);
  ASSERT_TRUE(c.send("POST /echo-at-hand HTTP/1.1\r\nhost: t\r\nexpect: 100-continue\r\ncontent-length: 4\r\n\r\n"));
  std::string interim;
  ASSERT_TRUE(c.read_until("\r\n\r\n", 10s, &interim));
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.send("ping"));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ping");
  EXPECT_EQ(r->header("x-at-hand"), "no");
}

TEST_F(Http1Test, ExpectContinueIsAnsweredOnlyWhenTheBodyIsRead) {
  Client c(server.port);
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nhost: t\r\nexpect: 100-continue\r\ncontent-length: 4\r\n\r\n"));
  std::string interim;
  ASSERT_TRUE(c.read_until("\r\n\r\n", 10s, &interim));
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.send("ping"));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ping");

  // A route that never reads the body answers without "100 Continue" and closes the connection.
  Client d(server.port);
  ASSERT_TRUE(d.send("POST /missing HTTP/1.1\r\nhost: t\r\nexpect: 100-continue\r\ncontent-length: 4\r\n\r\n"));
  r = d.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->header("connection"), "close");
  EXPECT_TRUE(d.wait_closed(10s));
}

TEST_F(Http1Test, UnreadBodyClosesTheConnectionAfterTheResponse) {
  Client c(server.port);
  // Only part of the declared body is sent: the server must answer and close rather than wait for the rest.
  ASSERT_TRUE(c.send("POST /hello HTTP/1.1\r\nhost: t\r\ncontent-length: 100000\r\n\r\n" + std::string(1000, 'x')));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("connection"), "close");
  c.send(std::string(5000, 'y'));  // still accepted while the server drains before closing
  EXPECT_TRUE(c.wait_closed(10s));
}

TEST_F(Http1Test, OversizedBodyIsRefusedWithoutContinue) {
  Client c(server.port);
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nhost: t\r\nexpect: 100-continue\r\ncontent-length: 2000000\r\n\r\n"));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_TRUE(c.wait_closed(10s));
}

TEST_F(Http1Test, StreamedBodyIsChunkedAndEachFrameIsFlushed) {
  Client c(server.port);
  ASSERT_TRUE(c.send(get("/stream")));
  std::string head;
  ASSERT_TRUE(c.read_until("\r\n\r\n", 10s, &head));
  EXPECT_NE(head.find("transfer-encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(head.find("content-length"), std::string::npos);
  // The second frame is produced only after the first has arrived.
  std::string first;
  ASSERT_TRUE(c.read_until("first frame\n\r\n", 10s, &first));
  EXPECT_EQ(first, "c\r\nfirst frame\n\r\n");
  server.state->gate->second_frame.trigger();
  std::string rest;
  ASSERT_TRUE(c.read_until("0\r\n\r\n", 10s, &rest));
  EXPECT_EQ(rest, "d\r\nsecond frame\n\r\n0\r\n\r\n");
  ASSERT_TRUE(c.send(get("/hello")));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

TEST_F(Http1Test, FailingStreamEndsTheConnectionWithoutTerminatingChunk) {
  Client c(server.port);
  ASSERT_TRUE(c.send(get("/stream-fail")));
  ASSERT_TRUE(c.read_until("first frame\n\r\n", 10s));
  server.state->gate->second_frame.trigger();
  std::string rest;
  ASSERT_TRUE(c.wait_closed(10s, &rest));
  EXPECT_EQ(rest, "");
}

TEST_F(Http1Test, HeadAndHttp10AndFramingHeaders) {
  {
    Client c(server.port);
    ASSERT_TRUE(c.send("HEAD /hello HTTP/1.1\r\nhost: t\r\n\r\n"));
    auto r = c.read_response(10s, /*head_request=*/true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("content-length"), "5");
    ASSERT_TRUE(c.send(get("/hello")));  // no body bytes were sent for HEAD
    r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hello");
  }
  {
    Client c(server.port);
    ASSERT_TRUE(c.send("GET /hello HTTP/1.0\r\n\r\n"));
    std::string all;
    ASSERT_TRUE(c.wait_closed(10s, &all));
    EXPECT_EQ(all.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << all;
    EXPECT_TRUE(all.ends_with("\r\n\r\nhello"));
  }
  {
    Client c(server.port);
    ASSERT_TRUE(c.send("GET /stream HTTP/1.0\r\nconnection: keep-alive\r\n\r\n"));
    server.state->gate->second_frame.trigger();
    std::string all;
    ASSERT_TRUE(c.wait_closed(10s, &all));
    EXPECT_TRUE(all.ends_with("\r\n\r\nfirst frame\nsecond frame\n")) << all;
  }
  {
    // The service's own framing headers never reach the wire.
    Client c(server.port);
    ASSERT_TRUE(c.send(get("/framing")));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("content-length"), "3");
    EXPECT_EQ(r->header("connection"), "");
    EXPECT_EQ(r->body, "abc");
  }
}

// The client's Connection field decides whether its connection is kept after the answer, and the answer says so.
TEST_F(Http1Test, ConnectionFieldDecidesWhetherTheConnectionIsKept) {
  struct Case {
    std::string request;
    bool kept;
    std::string answer_connection;
  };
  const std::vector<Case> cases = {
      {"GET /hello HTTP/1.1\r\nhost: t\r\n\r\n", true, ""},
      {"GET /hello HTTP/1.1\r\nhost: t\r\nconnection: close\r\n\r\n", false, "close"},
      {"GET /hello HTTP/1.1\r\nhost: t\r\nconnection: Keep-Alive, Close\r\n\r\n", false, "close"},
      {"GET /hello HTTP/1.1\r\nhost: t\r\nproxy-connection: close\r\n\r\n", true, ""},
      {"GET /hello HTTP/1.0\r\n\r\n", false, "close"},
      {"GET /hello HTTP/1.0\r\nconnection: foo, Keep-Alive\r\n\r\n", true, "keep-alive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Client client(server.port);
    ASSERT_TRUE(client.send(c.request));
    auto r = client.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hello");
    EXPECT_EQ(r->header("connection"), c.answer_connection);
    if (c.kept) {
      ASSERT_TRUE(client.send(get("/hello")));
      auto again = client.read_response();
      ASSERT_TRUE(again);
      EXPECT_EQ(again->body, "hello");
    } else {
      EXPECT_TRUE(client.wait_closed(10s));
    }
  }
}

TEST_F(Http1Test, AnAbsoluteFormTargetIsRoutedByItsPathAndNamesTheHost) {
  const std::pair<const char*, const char*> cases[] = {
      {"/target?q=1", "/target?q=1 t"},
      {"http://example.test/target?q=1", "/target?q=1 example.test"},
      {"http://example.test:8080", "/ example.test:8080"},
      {"http://example.test?q", "/?q example.test"},
      {"svc+x.1://h/target", "/target h"},
  };
  for (const auto& [target, expected] : cases) {
    Client c(server.port);
    ASSERT_TRUE(c.send("GET " + std::string(target) + " HTTP/1.1\r\nhost: t\r\n\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 200) << target;
    EXPECT_EQ(r->body, expected) << target;
  }
}

TEST_F(Http1Test, HeaderValueWithLineBreakIsNeverWritten) {
  Client c(server.port);
  ASSERT_TRUE(c.send(get("/bad-header")));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->headers.count("set-cookie"), 0u);
  EXPECT_EQ(r->headers.count("x-injected"), 0u);
}

TEST_F(Http1Test, AMalformedHeadIsReplacedWhole) {
  // Nothing of the service's head goes out, not even the fields before the bad one, nor its body; the
  // connection is not kept.
  for (const char* path : {"/bad-header", "/bad-name", "/bad-status"}) {
    Client c(server.port);
    ASSERT_TRUE(c.send(get(path)));
    auto r = c.read_response();
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 500) << path;
    EXPECT_EQ(r->headers.count("content-type"), 0u) << path;
    EXPECT_EQ(r->headers.count("x-fine"), 0u) << path;
    EXPECT_EQ(r->header("content-length"), "0") << path;
    EXPECT_EQ(r->header("connection"), "close") << path;
    EXPECT_FALSE(r->header("date").empty()) << path;
    EXPECT_TRUE(r->body.empty()) << path;
  }
}

}  // namespace
}  // namespace corvane::proxy::server::testing
