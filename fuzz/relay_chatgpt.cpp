// Streams of the ChatGPT backend, which the relay reads once into values (no one-scan recogniser takes its
// events), against the text way: each must give a client the same.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/relay.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  (void)fuzz::private_home();
  static const gateway::ReplayScope scope =
      gateway::replay_scope("chatgpt", "gpt-6-sol", model::WireFormat::openai_responses);
  fuzz::check_relay_ways(scope, fuzz::as_text(data, size));
  return 0;
}
