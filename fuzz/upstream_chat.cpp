// Answers of a Chat Completions upstream (a local engine and OpenRouter): the input as a whole answer body and as
// an event stream, whole and cut.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/upstream.hpp"
#include "providers/openai_family.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  static const auto engine = providers::compat_provider_new("vllm", "http://127.0.0.1:8000/v1", std::nullopt);
  static const auto openrouter = providers::openrouter_provider_new("fuzz-key");
  const std::string_view body = fuzz::as_text(data, size);
  fuzz::check_upstream(*engine, "some-model", body);
  fuzz::check_upstream(*openrouter, "some-model", body);
  return 0;
}
