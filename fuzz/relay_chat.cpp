// Answers of a Chat Completions upstream (a local engine and OpenRouter) on the relay's fast ways against its
// general ones: the input as a whole answer (the typed reader against the general parse) and as an event stream
// (the one-scan recognisers, the read-once way and the text way), which must give a client the same.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/plain_answer.hpp"
#include "fuzz/support/relay.hpp"
#include "providers/openai_family.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  (void)fuzz::private_home();
  static const auto engine = providers::compat_provider_new("vllm", "http://127.0.0.1:8000/v1", std::nullopt);
  static const auto openrouter = providers::openrouter_provider_new("fuzz-key");
  const std::string_view body = fuzz::as_text(data, size);
  for (const providers::Provider* provider : {static_cast<const providers::Provider*>(engine.get()),
                                              static_cast<const providers::Provider*>(openrouter.get())}) {
    fuzz::check_plain_answer(*provider, "gpt-6-astra", body);
    fuzz::check_relay_ways(provider->scope_for_model("gpt-6-astra"), body);
  }
  return 0;
}
