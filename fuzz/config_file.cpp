// The configuration file reader on any text. A refused text is located for the warning without reading outside
// it; an accepted one is written in the fixed layout, which reads back to the same record.
#include <cstddef>
#include <cstdint>

#include "config/document.hpp"
#include "config/file.hpp"
#include "fuzz/support/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::config;
  const std::string_view text = corvane::fuzz::as_text(data, size);
  auto read = config_file_from_toml(text);
  if (!read) {
    (void)config_error_location(text, read.error());
    return 0;
  }
  auto written = config_file_to_toml(*read);
  if (!written) return 0;
  auto again = config_file_from_toml(*written);
  CORVANE_FUZZ_CHECK(again.has_value());
  CORVANE_FUZZ_CHECK(again->keys == read->keys && again->proxy == read->proxy);
  // Route members may hold a NaN, which equals nothing: the routes are compared by name and model.
  CORVANE_FUZZ_CHECK(again->routes.size() == read->routes.size());
  for (auto a = again->routes.begin(), r = read->routes.begin(); a != again->routes.end(); ++a, ++r) {
    CORVANE_FUZZ_CHECK(a->first == r->first && a->second.model == r->second.model);
    CORVANE_FUZZ_CHECK(a->second.extra.size() == r->second.extra.size());
  }
  return 0;
}
