// Answers of an OpenAI Responses upstream (OpenAI and xAI): the input as a whole answer body and as an event
// stream, whole and cut.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/upstream.hpp"
#include "providers/openai_family.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  static const auto openai = providers::openai_provider_new("fuzz-key");
  static const auto xai = providers::xai_provider_new("fuzz-key");
  const std::string_view body = fuzz::as_text(data, size);
  fuzz::check_upstream(*openai, "gpt-6-sol", body);
  fuzz::check_upstream(*xai, "gpt-6-sol", body);
  return 0;
}
