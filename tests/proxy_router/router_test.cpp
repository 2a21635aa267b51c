// The whole router over a proxy state: which layer answers which request, and that only chat requests take a
// request permit.
#include "proxy/router/router.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "providers/registry.hpp"
#include "proxy_layers/layer_support.hpp"
#include "test_support/scoped_env.hpp"
#include "tests/runtime/runtime_fixture.hpp"

namespace corvane::proxy::testing {
namespace CORVANE_UNITY_ID {

// Serves both as the configured entry and as the Origin header sent, so it must already be in the
// form browsers write.
constexpr std::string_view kTrusted = "http://localhost:5173";

class ProxyRouter : public ::testing::Test {
 protected:
  ProxyRouter() {
    // Set before the state and the router are built, so that the value is in place whichever of
    // the two reads it.
    env.set("CORVANE_TRUSTED_ORIGINS", kTrusted);
    state = proxy_state_new(providers::provider_registry_new(), nullptr, rt->executor());
    service = router::proxy_routes(state);
  }

  server::Response call(server::Request r) { return rt->block_on(service(std::move(r))); }
  std::string body_of(server::Response& r) { return rt->block_on(drain(r)).value_or("<failed>"); }
  // Reads the same semaphore the router's state holds, so a permit taken by a request in flight
  // shows up here as one fewer.
  std::size_t free_permits() const { return state->dispatch.limits.request_semaphore->available(); }

  // Declaration order matters. Members are built from top to bottom and destroyed in reverse, so
  // the runtime exists before the state that uses its executor and goes after the service and the
  // state.
  test_support::ScopedEnv env;
  std::unique_ptr<runtime::Runtime> rt = runtime::test::make_runtime(2);
  std::shared_ptr<const ProxyState> state;
  server::Service service;
};

TEST_F(ProxyRouter, EachRequestIsAnsweredByTheLayerThatOwnsIt) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    std::optional<std::string> origin;
    std::uint16_t status;
    std::string answer;  // the whole body, or a member of the error body in "message=..." form
  };
  // The rows differ in how far a request gets: refused for its origin, answered as a preflight,
  // answered by a route or by the router's own 404 and 405, or let in as a chat request and failed
  // there with 400 or 501.
  const Case cases[] = {
      {"GET", "/v1/chat", "", std::nullopt, 405, ""},
      {"POST", "/nope", "{}", std::nullopt, 404, ""},
      {"HEAD", "/health", "", std::nullopt, 200, R"({"status":"ok","providers":[]})"},
      {"OPTIONS", "/v1/chat/completions", "", std::string(kTrusted), 200, ""},
      {"POST", "/v1/chat", "{}", std::string("http://evil.example"), 403, ""},
      {"POST", "/v1/chat/completions", "{", std::nullopt, 400, "message=invalid JSON request"},
      {"POST", "/v1/chat/completions", R"({"model":"m","messages":[]})", std::nullopt, 501,
       "message=this client format is not available in this build"},
      {"POST", "/v1beta/models/m:countTokens", "{}", std::nullopt, 404,
       "message=this endpoint serves the generateContent and streamGenerateContent actions only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    server::Request r = request(c.method, c.target, c.body);
    if (c.origin) r.headers.add("origin", *c.origin);
    // Taken anew for each case, so the check compares with the count just before the request and
    // not with a fixed total.
    const std::size_t permits = free_permits();
    server::Response answer = call(std::move(r));
    // The answer is still alive: an admitted request would hold its permit until the body is delivered.
    const std::size_t permits_while_answering = free_permits();
    EXPECT_EQ(answer.status, c.status);
    const std::string body = body_of(answer);
    if (c.answer.starts_with("message=")) {
      const auto json = nlohmann::json::parse(body, nullptr, false);
      // The prefix "message=" is 8 characters long; what follows is compared with the member
      // inside the error object.
      EXPECT_EQ(json["error"]["message"], c.answer.substr(8)) << body;
    } else {
      EXPECT_EQ(body, c.answer);
    }
    // In this table these two statuses mark the chat requests. Broken JSON counts as admitted too:
    // with 10 permits free before it, 9 are free while its 400 is alive. The 404 for countTokens
    // leaves all 10.
    const bool admitted = c.status == 400 || c.status == 501;
    EXPECT_EQ(permits_while_answering, admitted ? permits - 1 : permits);
  }
}

// The 405 comes from route matching and not from a handler, so an allow-origin header on it shows
// that the CORS layer lies outside the route table.
TEST_F(ProxyRouter, CorsHeadersReachTheRoutersOwnAnswers) {
  server::Request r = request("GET", "/v1/chat", "");
  r.headers.add("origin", std::string(kTrusted));
  server::Response answer = call(std::move(r));
  EXPECT_EQ(answer.status, 405);
  EXPECT_EQ(answer.headers.get("allow"), "POST");
  EXPECT_EQ(answer.headers.get("access-control-allow-origin"), kTrusted);
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::proxy::testing
