// The client a registry hands out: the one shared client, each copy carrying the registry's breaker.
#include "providers/registry_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "providers/registry.hpp"

namespace corvane::providers {
namespace CORVANE_UNITY_ID {

TEST(ClientForConfig, SharedClientWithTheRegistrysBreaker) {
  const ProviderRegistry early = provider_registry_new();
  const auto unstarted = client_for_config(early);
  ASSERT_FALSE(unstarted);
  EXPECT_EQ(unstarted.error(), gateway::GatewayError::provider_error(500, "upstream client not started"));

  static auto* runtime = new boost::asio::io_context();  // the shared client outlives every test
  ASSERT_TRUE(client::start_shared_upstream_client(runtime->get_executor()));
  const ProviderRegistry a = provider_registry_new();
  const ProviderRegistry b = provider_registry_new();
  ASSERT_NE(a.breaker, nullptr);
  const auto from_a = client_for_config(a);
  const auto again = client_for_config(a);
  const auto from_b = client_for_config(b);
  ASSERT_TRUE(from_a && again && from_b);
  EXPECT_EQ(from_a->circuit_breaker, a.breaker);
  EXPECT_EQ(again->circuit_breaker, a.breaker);
  EXPECT_EQ(from_b->circuit_breaker, b.breaker);
  EXPECT_TRUE(from_a->http_client == from_b->http_client);  // one pool for every registry
  EXPECT_EQ(client::shared_upstream_client()->circuit_breaker, nullptr);
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::providers
