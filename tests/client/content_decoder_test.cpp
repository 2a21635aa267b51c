/*
 * Compresses one short text with zlib and zstd, then decodes each result through
 * make_content_decoder with output limits of one and three bytes. No call may return more than its
 * limit, and the joined pieces must equal the text.
 */
#include "client/content_decoder.hpp"

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <string>

namespace corvane::client {
namespace CORVANE_UNITY_ID {

// `text` deflated with zlib's fixed codes: window bits 15 + 16 make gzip, 15 a zlib stream, -15 raw deflate (whose
// first two bytes already decode to a letter).
std::string deflated(const std::string& text, int window_bits) {
  z_stream s{};
  EXPECT_EQ(::deflateInit2(&s, 9, Z_DEFLATED, window_bits, 8, Z_FIXED), Z_OK);
  std::string out(::deflateBound(&s, text.size()) + 32, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  s.avail_in = static_cast<uInt>(text.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  // A single call with Z_FINISH returns Z_STREAM_END only if the whole result fitted, so the
  // buffer has to be large enough beforehand.
  EXPECT_EQ(::deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  ::deflateEnd(&s);
  return out;
}

std::string zstd_frame(const std::string& text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3));
  return out;
}

TEST(ContentDecoder, EachStepKeepsToItsAllowance) {
  const std::string text = "hello hello, a body that decodes to more than one step of output";
  struct Case {
    const char* coding;
    std::string body;
  };
  const Case cases[] = {
      {"gzip", deflated(text, 15 + 16)},
      {"deflate", deflated(text, 15)},
      {"deflate", deflated(text, -15)},
      {"zstd", zstd_frame(text)},
  };
  for (const auto& c : cases) {
    for (const std::size_t step : {std::size_t{1}, std::size_t{3}}) {
      auto decoder = make_content_decoder(c.coding);
      ASSERT_TRUE(decoder && *decoder) << c.coding;
      std::string_view in(c.body);
      std::string decoded;
      // The cap makes a decoder that stops advancing fail the checks below instead of hanging the
      // test.
      for (int calls = 0; calls < 10000; ++calls) {
        std::string out;
        ASSERT_TRUE((*decoder)->decode(in, out, step)) << c.coding;
        ASSERT_LE(out.size(), step) << c.coding << " step " << step;
        // Empty output alone is no reason to stop: a call may take header bytes and yield nothing
        // yet. Only with the input used up as well is the body finished.
        if (out.empty() && in.empty()) break;
        decoded += out;
      }
      EXPECT_TRUE((*decoder)->finish()) << c.coding;
      EXPECT_EQ(decoded, text) << c.coding << " step " << step;
    }
  }
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::client
