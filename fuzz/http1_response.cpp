// The reader of plain-HTTP upstream responses (status line, headers, interim heads, length, chunked and
// read-to-close bodies), fed as the upstream client feeds it: whole, in pieces cut at points taken from the input,
// and byte by byte. The whole feed may take the one-pass reading of a usual head, the cut feeds go through the
// general parser: all three must read the same response.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client/http1_wire.hpp"
#include "fuzz/support/fuzz.hpp"

namespace {

using corvane::client::http1::ResponseParser;

struct Outcome {
  bool failed = false;
  bool head_done = false;
  bool done = false;
  bool keep_alive = false;
  unsigned status = 0;
  int version = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool operator==(const Outcome&) const = default;
};

Outcome read(const std::vector<std::string_view>& pieces, bool head_only) {
  ResponseParser parser(head_only);
  Outcome out;
  std::string unparsed;
  boost::system::error_code ec;
  auto settle = [&] {
    out.head_done = parser.head_done();
    out.done = parser.done();
    out.keep_alive = parser.keep_alive();
    if (out.head_done) {
      out.status = parser.status();
      out.version = parser.version();
      for (std::size_t i = 0; i < parser.headers().size(); ++i) {
        const auto field = parser.headers().field(i);
        out.headers.emplace_back(field.name, field.value);
      }
    }
    return out;
  };
  for (const std::string_view piece : pieces) {
    unparsed.append(piece);
    const std::size_t taken = parser.feed(unparsed, out.body, ec);
    CORVANE_FUZZ_CHECK(taken <= unparsed.size());
    if (ec) {
      out.failed = true;
      return settle();
    }
    if (parser.done()) return settle();
    unparsed.erase(0, taken);
  }
  parser.end_of_input(ec);
  out.failed = ec.failed() || !parser.done();
  return settle();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = corvane::fuzz::as_text(data, size);
  for (const bool head_only : {false, true}) {
    const Outcome whole = read({bytes}, head_only);
    const Outcome cut = read(corvane::fuzz::pieces(bytes), head_only);
    CORVANE_FUZZ_CHECK(cut == whole);
    if (size <= 4096) CORVANE_FUZZ_CHECK(read(corvane::fuzz::single_bytes(bytes), head_only) == whole);
  }
  return 0;
}
