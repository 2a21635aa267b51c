// Answers of an Anthropic Messages upstream: the input as a whole answer body and as an event stream, whole and
// cut.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/upstream.hpp"
#include "providers/anthropic.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  static const auto provider = providers::anthropic_provider_new("fuzz-key");
  const std::string_view body = fuzz::as_text(data, size);
  fuzz::check_upstream(*provider, "claude-9", body);
  return 0;
}
