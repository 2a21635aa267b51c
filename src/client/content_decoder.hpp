#pragma once
// Undoing the content coding of an upstream body (gzip, deflate, br, zstd). Decoding is pulled by the reader in
// bounded steps, so a small compressed body can never make us hold a large decoded one at once, and a coded stream
// that ends early is an error instead of a silently short body.
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace corvane::client {

class ContentDecoder {
 public:
  virtual ~ContentDecoder() = default;
  // Consumes from `in` (advancing it) and appends at most `max_out` decoded bytes to `out`. Returns once the output
  // is full or no more progress can be made with the input given; call again with empty input to drain what the
  // decoder still holds.
  virtual std::expected<void, std::string> decode(std::string_view& in, std::string& out, std::size_t max_out) = 0;
  // The body has ended: fails when the coded stream is incomplete.
  virtual std::expected<void, std::string> finish() = 0;
};

// The decoder for a "content-encoding" value; nullptr for none or "identity". Unknown codings, and more than one
// coding stacked, are refused.
std::expected<std::unique_ptr<ContentDecoder>, std::string> make_content_decoder(std::string_view content_encoding);

// The "accept-encoding" value we send: every coding this process can undo.
const std::string& accept_encoding_value();

}  // namespace corvane::client
