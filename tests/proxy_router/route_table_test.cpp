// Route matching, the router's own 404 and 405, and the two layers of the router folder.
#include "proxy/router/route_table.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "proxy/router/receipt_layer.hpp"
#include "proxy/router/wire_layer.hpp"
#include "proxy/wire/layer.hpp"
#include "proxy/wire/native_wire.hpp"
#include "proxy_layers/layer_support.hpp"
#include "receipts/store.hpp"
#include "tests/runtime/runtime_fixture.hpp"

namespace corvane::proxy::testing {
namespace CORVANE_UNITY_ID {

using router::Route;

// Answers 200 with the route's name, so a test sees which route took the request.
server::Service named(std::string name) {
  // The name lives in the closure, not in the coroutine's frame, so the service must outlive each
  // answer it is producing.
  return [name](server::Request) -> awaitable<server::Response> { co_return server::Response::text(200, name); };
}

// The wildcard takes the rest of the path, slashes included, but needs at least one character. So
// a/b reaches "gemini", while "/v1beta/models/" ends in the 404.
std::vector<Route> table() {
  return {
      Route{"POST", "/v1/chat", named("chat")},
      Route{"POST", "/v1beta/models/{*rest}", named("gemini")},
      Route{"GET", "/health", named("health")},
  };
}

// Runs services on a real runtime. block_on waits for the coroutine, so a test can look at its
// captured locals as soon as call() returns.
class RouterFolder : public ::testing::Test {
 protected:
  std::unique_ptr<runtime::Runtime> rt = runtime::test::make_runtime(2);

  server::Response call(const server::Service& service, server::Request r) {
    return rt->block_on(service(std::move(r)));
  }
  // Reads the body to its end and so uses it up, which is why it takes a response that is not
  // const. A failed read turns into text that matches no expected body.
  std::string body_of(server::Response& r) { return rt->block_on(drain(r)).value_or("<failed>"); }
};

TEST_F(RouterFolder, RequestsFindTheirRouteOrTheRoutersOwnAnswer) {
  struct Case {
    std::string method;
    std::string target;
    std::uint16_t status;
    std::string body;   // the route's name, or empty for the router's own answers
    std::string allow;  // "" when the answer has none
  };
  // A known path with the wrong method gives 405 and lists the methods that would work; an unknown
  // path gives 404 with no allow header. A GET route also serves HEAD, hence "GET,HEAD". The
  // route's body is still there for HEAD at this level. The query plays no part in matching, but a
  // trailing slash makes a different path.
  const Case cases[] = {
      {"POST", "/v1/chat", 200, "chat", ""},
      {"POST", "/v1/chat?x=1", 200, "chat", ""},
      {"GET", "/v1/chat", 405, "", "POST"},
      {"POST", "/health", 405, "", "GET,HEAD"},
      {"GET", "/health", 200, "health", ""},
      {"HEAD", "/health", 200, "health", ""},
      {"POST", "/nope", 404, "", ""},
      {"POST", "/v1/chat/", 404, "", ""},
      {"POST", "/v1beta/models/m:countTokens", 200, "gemini", ""},
      {"POST", "/v1beta/models/a/b", 200, "gemini", ""},
      {"POST", "/v1beta/models/", 404, "", ""},
      {"GET", "/v1beta/models/m:generateContent", 405, "", "POST"},
  };
  const server::Service router = router::route_table(table());
  for (const Case& c : cases) {
    server::Response r = call(router, request(c.method, c.target));
    EXPECT_EQ(r.status, c.status) << c.method << ' ' << c.target;
    EXPECT_EQ(body_of(r), c.body) << c.method << ' ' << c.target;
    EXPECT_EQ(std::string(r.headers.get("allow").value_or("")), c.allow) << c.method << ' ' << c.target;
  }
}

TEST_F(RouterFolder, ReceiptLayerKeepsAStoreTheRequestAlreadyCarries) {
  const receipts::DefaultReceiptStore router_store = receipts::receipt_store_from_env();
  const receipts::DefaultReceiptStore own_store = receipts::receipt_store_from_env();
  // If both stores shared one state, the checks below would pass whichever store the layer handed
  // on.
  ASSERT_NE(router_store.state, own_store.state);

  // Holds the state itself, so the comparison is by identity, and the state stays alive after the
  // request is gone.
  std::shared_ptr<receipts::ReceiptStoreState> seen;
  server::Service inner = [&seen](server::Request r) -> awaitable<server::Response> {
    // A missing store gives a null pointer and resets seen, so the second call cannot pass on what
    // the first one left there.
    const auto* store = r.extensions.get<receipts::DefaultReceiptStore>();
    seen = store != nullptr ? store->state : nullptr;
    co_return server::Response::empty(204);
  };
  const server::Service layered = router::receipt_layer(router_store)(inner);

  server::Request carrying = request("POST", "/v1/chat");
  carrying.extensions.insert(own_store);
  EXPECT_EQ(call(layered, std::move(carrying)).status, 204);
  EXPECT_EQ(seen, own_store.state);

  // This request brings no store, so the one the inner service finds must have been put there by
  // the layer.
  EXPECT_EQ(call(layered, request("GET", "/health")).status, 204);
  EXPECT_EQ(seen, router_store.state);
}

TEST_F(RouterFolder, WireLayerConvertsDialectRequestsAndPassesTheRest) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    std::uint16_t status;  // 299: passed to the inner service
    std::string answer;    // what the inner service saw, or the answer's body
  };
  // Both dialects reach the same inner text: the model comes from the body in one case and from
  // the path in the other. The "?stream=1" in the first leaves stream at false. The comparison is
  // textual, so key order matters too.
  const std::string converted =
      R"({"fallback":null,"messages":[],"model":"m","provider_config":{},"stream":false})";
  // The first five cases must pass with the body untouched, because the path is native or unknown
  // or the method is not POST. The last two are answered by the layer itself: broken JSON with 400
  // and an unsupported Gemini action with 404, each in the error shape of its own dialect.
  const Case cases[] = {
      {"POST", "/v1/chat", "{}", 299, "{}"},
      {"POST", "/v1/chat/stream", "{}", 299, "{}"},
      {"GET", "/v1/chat/completions", "{}", 299, "{}"},
      {"OPTIONS", "/v1beta/models/m:countTokens", "{}", 299, "{}"},
      {"POST", "/nope", "{}", 299, "{}"},
      {"POST", "/v1/chat/completions?stream=1", R"({"model":"m","messages":[]})", 299, converted},
      {"POST", "/v1beta/models/m:generateContent", R"({"contents":[]})", 299, converted},
      {"POST", "/v1/messages", "{", 400,
       wire::native_error_text_body(wire::NativeWire::Messages, 400, "invalid JSON request").dump()},
      {"POST", "/v1beta/models/m:countTokens", "{}", 404,
       nlohmann::json{{"error",
                       {{"code", 404},
                        {"message", std::string(wire::kGeminiActionsOnly)},
                        {"status", "NOT_FOUND"}}}}
           .dump()},
  };
  // Notes the body it was given and answers it with 299; on a dialect path the wire layer renders that answer.
  auto seen = std::make_shared<std::string>();
  const server::Service inner = [seen](server::Request r) -> awaitable<server::Response> {
    // The request is a by-value parameter and so part of the coroutine's frame, which keeps the
    // body valid while the read is suspended. The limit is 1 << 20 = 1048576 bytes.
    auto reading = server::read_body(*r.body, 1 << 20);
    auto body = co_await std::move(reading);
    *seen = body ? *body : "<unreadable>";
    co_return server::Response::text(299, *seen);
  };
  const server::Service layered = router::wire_layer(nullptr)(inner);
  for (const Case& c : cases) {
    // Without this, a case that never reaches the inner service would still show the body of an
    // earlier one.
    seen->clear();
    server::Response r = call(layered, request(c.method, c.target, c.body));
    EXPECT_EQ(r.status, c.status) << c.method << ' ' << c.target;
    // Every answer is read to its end, so that no rendering of it is still at work when the runtime goes.
    const std::string answer = body_of(r);
    // With 299 the answer may have been rendered into the client's dialect, so the text the inner
    // service received is compared instead. Any other status came from the layer, and then its own
    // body counts.
    EXPECT_EQ(c.status == 299 ? *seen : answer, c.answer) << c.method << ' ' << c.target;
    if (c.status != 299) {
      EXPECT_EQ(r.headers.get("content-type"), "application/json") << c.target;
    }
  }
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::proxy::testing
