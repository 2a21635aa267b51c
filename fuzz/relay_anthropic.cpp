// Streams of an Anthropic Messages upstream on the relay's fast ways (plain text deltas, quiet lifecycle events,
// the message's start and delta with their usage) against its general ones: each must give a client the same.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/relay.hpp"
#include "providers/anthropic.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  (void)fuzz::private_home();
  static const auto provider = providers::anthropic_provider_new("fuzz-key");
  static const gateway::ReplayScope scope = provider->scope_for_model("claude-sonnet-4-5");
  fuzz::check_relay_ways(scope, fuzz::as_text(data, size));
  return 0;
}
