/*
 * Drives the origin check and the CORS layer in process, alone and stacked, without a socket. Each
 * test wraps a counting inner service in one or both layers, sends it a request built from a
 * header list, and compares status, body and the complete response header list. The shared call
 * count tells whether a layer answered by itself or let the request through. Every request gets
 * its own io_context, which runs until the answer is ready, so no state passes from one case to
 * the next.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "proxy/origin/cors.hpp"
#include "proxy/origin/origin_check.hpp"

namespace corvane::proxy::origin {
namespace CORVANE_UNITY_ID {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A body that has ended before it is read: next() yields an empty optional rather than an empty
// string, and the length and finished state agree with that.
class NoBody final : public server::RequestBody {
 public:
  boost::asio::awaitable<server::BodyFrame> next() override { co_return std::optional<std::string>{}; }
  std::optional<std::uint64_t> length_hint() const override { return 0; }
  bool finished() const override { return true; }
};

// Headers are added one by one from a list of pairs, not a map, so a test can send the same name
// twice and choose its spelling.
server::Request request(std::string method, std::string target, const HeaderList& headers) {
  server::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  for (const auto& [name, value] : headers) r.headers.add(name, value);
  r.body = std::make_shared<NoBody>();
  return r;
}

// Keeps order and repeated names, so comparing with an expected list also catches a field that is
// extra, doubled or out of place.
HeaderList headers_of(const server::Response& response) {
  HeaderList out;
  for (const auto& field : response.headers) out.emplace_back(field.name, field.value);
  return out;
}

std::string body_of(const server::Response& response) { return std::get<std::string>(response.body); }

// An inner service that counts its calls and answers 200 "inner" with a header of its own.
struct Inner {
  // Shared with the closures that service() returns, so the test can still read the count after
  // the service has been moved into a layer.
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  HeaderList extra_headers;

  server::Service service() const {
    // Both members are captured by copy. extra_headers must therefore be filled in before
    // service() is called, as later changes do not reach a service already made.
    return [calls = calls, extra = extra_headers](server::Request) -> boost::asio::awaitable<server::Response> {
      ++*calls;
      auto response = server::Response::text(200, "inner");
      for (const auto& [name, value] : extra) response.headers.add(name, value);
      co_return response;
    };
  }
};

// Runs one request to its end. A coroutine lambda keeps its captures in the closure and not in its
// frame, so the service has to stay alive until io.run() returns; the reference parameter ensures
// that even for a temporary built in the call.
server::Response serve(const server::Service& service, server::Request req) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, service(std::move(req)), boost::asio::use_future);
  io.run();
  return done.get();
}

const TrustedOrigins kLocalhost{{"http://localhost"}};
// Expected as one field with three names in it, not as three vary fields.
const std::string kVary = "origin, access-control-request-method, access-control-request-headers";

TEST(OriginCheck, PassesRequestsWithoutOriginOrWithOneTrustedOrigin) {
  // No Origin header at all passes, as do both spellings of the header name and a request with an
  // unrelated header beside it.
  const HeaderList passing[] = {{}, {{"Origin", "http://localhost"}}, {{"origin", "http://localhost"}, {"x", "y"}}};
  for (const auto& headers : passing) {
    Inner inner;
    const auto response = serve(origin_check(kLocalhost)(inner.service()), request("POST", "/v1/chat", headers));
    EXPECT_EQ(*inner.calls, 1);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(body_of(response), "inner");
  }
}

TEST(OriginCheck, RefusesEveryOtherOriginWithABare403) {
  struct Case {
    const char* name;
    TrustedOrigins origins;
    HeaderList headers;
  };
  const Case cases[] = {
      {"two trusted Origin headers", kLocalhost, {{"origin", "http://localhost"}, {"origin", "http://localhost"}}},
      {"null", kLocalhost, {{"origin", "null"}}},
      {"default port written out", kLocalhost, {{"origin", "http://localhost:80"}}},
      {"capitals", kLocalhost, {{"origin", "HTTP://LOCALHOST"}}},
      {"trailing slash", kLocalhost, {{"origin", "http://localhost/"}}},
      {"surrounding space", kLocalhost, {{"origin", " http://localhost"}}},
      {"empty value", kLocalhost, {{"origin", ""}}},
      {"empty list", TrustedOrigins{}, {{"origin", "http://localhost"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Inner inner;
    const auto response = serve(origin_check(c.origins)(inner.service()), request("GET", "/health", c.headers));
    EXPECT_EQ(*inner.calls, 0);
    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(body_of(response), "");
    // An empty list means not even a content-type, so the refusal cannot have been built as a text
    // response like the inner one.
    EXPECT_EQ(headers_of(response), HeaderList{});
  }
}

// As the router stacks them: the origin check outside the CORS layer, so a refused origin gets no CORS header,
// not even on a preflight.
TEST(OriginCheck, RefusalCarriesNoCorsHeaders) {
  // OPTIONS is the method the CORS layer would answer itself; POST is one it would hand to the
  // inner service.
  for (const char* method : {"OPTIONS", "POST"}) {
    SCOPED_TRACE(method);
    Inner inner;
    // The outermost call sees the request first. With the two swapped, the CORS layer would answer
    // the OPTIONS request with 200 and its own headers before the origin was checked.
    const auto stack = origin_check(kLocalhost)(cors_layer(kLocalhost)(inner.service()));
    const auto response = serve(stack, request(method, "/v1/chat", {{"origin", "http://evil.test"}}));
    EXPECT_EQ(*inner.calls, 0);
    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(headers_of(response), HeaderList{});
  }
}

TEST(Cors, PreflightIsAnsweredByTheLayer) {
  struct Case {
    const char* name;
    const char* target;
    HeaderList headers;
    HeaderList expected;
  };
  // OPTIONS alone makes a request a preflight here: just the first case names a requested method,
  // and "/nowhere" needs no route behind it. The private network header is granted for the exact
  // value "true", so "TRUE" gets nothing, and it does not depend on an Origin being present.
  const Case cases[] = {
      {"trusted origin",
       "/v1/chat/completions",
       {{"origin", "http://localhost"}, {"access-control-request-method", "POST"}},
       {{"access-control-allow-origin", "http://localhost"},
        {"vary", kVary},
        {"access-control-allow-methods", "*"},
        {"access-control-allow-headers", "*"}}},
      {"private network asked",
       "/nowhere",
       {{"origin", "http://localhost"}, {"access-control-request-private-network", "true"}},
       {{"access-control-allow-origin", "http://localhost"},
        {"access-control-allow-private-network", "true"},
        {"vary", kVary},
        {"access-control-allow-methods", "*"},
        {"access-control-allow-headers", "*"}}},
      {"private network not asked with true",
       "/",
       {{"origin", "http://localhost"}, {"access-control-request-private-network", "TRUE"}},
       {{"access-control-allow-origin", "http://localhost"},
        {"vary", kVary},
        {"access-control-allow-methods", "*"},
        {"access-control-allow-headers", "*"}}},
      {"no origin",
       "/health",
       {{"access-control-request-private-network", "true"}},
       {{"access-control-allow-private-network", "true"},
        {"vary", kVary},
        {"access-control-allow-methods", "*"},
        {"access-control-allow-headers", "*"}}},
      {"untrusted origin is not echoed",
       "/v1/chat",
       {{"origin", "http://other.test"}},
       {{"vary", kVary}, {"access-control-allow-methods", "*"}, {"access-control-allow-headers", "*"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Inner inner;
    const auto response = serve(cors_layer(kLocalhost)(inner.service()), request("OPTIONS", c.target, c.headers));
    EXPECT_EQ(*inner.calls, 0);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(body_of(response), "");
    // Order counts: allow-origin and allow-private-network, where present, come before vary, and
    // the two wildcard fields follow.
    EXPECT_EQ(headers_of(response), c.expected);
  }
}

TEST(Cors, OtherAnswersGetExposeAndVaryAndTheTrustedOrigin) {
  struct Case {
    const char* name;
    HeaderList headers;
    HeaderList expected;
  };
  // The inner service's vary field stays, and the layer adds its own as a second field after it.
  // An untrusted origin still gets the inner answer, just without allow-origin, since refusing is
  // the origin check's work and that layer is not in this stack.
  const Case cases[] = {
      {"trusted origin",
       {{"origin", "http://localhost"}},
       {{"content-type", "text/plain"},
        {"vary", "accept-encoding"},
        {"access-control-allow-origin", "http://localhost"},
        {"vary", kVary},
        {"access-control-expose-headers", "*"}}},
      {"no origin",
       {},
       {{"content-type", "text/plain"},
        {"vary", "accept-encoding"},
        {"vary", kVary},
        {"access-control-expose-headers", "*"}}},
      {"untrusted origin",
       {{"origin", "http://other.test"}},
       {{"content-type", "text/plain"},
        {"vary", "accept-encoding"},
        {"vary", kVary},
        {"access-control-expose-headers", "*"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Inner inner;
    // The two access-control fields are absent from all three expected lists: the layer drops
    // those the inner service sets, while vary survives.
    inner.extra_headers = {{"vary", "accept-encoding"},
                           {"access-control-allow-credentials", "true"},
                           {"access-control-max-age", "600"}};
    const auto response = serve(cors_layer(kLocalhost)(inner.service()), request("POST", "/v1/chat", c.headers));
    EXPECT_EQ(*inner.calls, 1);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(body_of(response), "inner");
    EXPECT_EQ(headers_of(response), c.expected);
  }
}

}  // namespace
}  // namespace corvane::proxy::origin
