/*
 * Undoes the content coding of a body piece by piece, with zlib, brotli or zstd behind one
 * interface. make_content_decoder picks the decoder from the header value; decode then takes bytes
 * off the front of `in` and appends at most `max_out` bytes to `out`. It can return with input
 * left once that allowance is used up, so it is called again with the rest. After the last input,
 * finish tells a complete stream from one cut short; a body without a single byte passes.
 */
#include "client/content_decoder.hpp"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <vector>

#include <fmt/format.h>

namespace corvane::client {
namespace {

// Grows `out` by up to `max_out` bytes, lets `step` write into the new tail, then trims to what was written.
template <typename Step>
auto with_tail(std::string& out, std::size_t max_out, Step&& step) {
  // Earlier output stays in front untouched. With 10 bytes held, an allowance of 100 and 30
  // written, the string grows to 110 and is cut back to 40.
  const std::size_t old = out.size();
  out.resize(old + max_out);
  std::size_t written = 0;
  auto result = step(reinterpret_cast<unsigned char*>(out.data() + old), max_out, written);
  out.resize(old + written);
  return result;
}

class ZlibDecoder final : public ContentDecoder {
 public:
  explicit ZlibDecoder(bool gzip) : gzip_(gzip) {}
  ~ZlibDecoder() override {
    if (initialised_) ::inflateEnd(&strm_);
  }

  std::expected<void, std::string> decode(std::string_view& in, std::string& out, std::size_t max_out) override {
    if (!initialised_) {
      // "deflate" is meant to carry a zlib header, but some servers send raw deflate: tell them apart by the first
      // two bytes, as other clients do.
      if (!gzip_) {
        while (prefix_.size() < 2 && !in.empty()) {
          prefix_.push_back(in.front());
          in.remove_prefix(1);
        }
        // One byte can't settle the framing, so it waits in `prefix_` for the next call; having no
        // output yet is not an error.
        if (prefix_.size() < 2) return {};
      }
      // For zlib, 15 is the largest window (32 KiB), and adding 16 makes it expect a gzip wrapper.
      int bits = 15 + 16;
      if (!gzip_) {
        const auto b0 = static_cast<unsigned char>(prefix_[0]);
        const auto b1 = static_cast<unsigned char>(prefix_[1]);
        // A zlib header has 8 in its low four bits and is, as a big-endian number, a multiple of
        // 31. 78 9C passes (30876 = 31 * 996) and gives 15; 4B 4C fails on the low bits and gives
        // -15, which is raw deflate.
        bits = ((b0 & 0x0f) == 8 && ((b0 << 8) | b1) % 31 == 0) ? 15 : -15;
      }
      strm_ = z_stream{};
      if (::inflateInit2(&strm_, bits) != Z_OK)
        return std::unexpected(std::string("zlib initialisation failed"));
      initialised_ = true;
      // The two bytes have already left `in`, so they are fed to inflate first; otherwise the
      // stream would lack its start.
      if (!prefix_.empty()) {
        const std::size_t before = out.size();
        std::string_view p(prefix_);
        auto r = run(p, out, max_out);
        if (!r) return r;
        if (!p.empty()) return std::unexpected(std::string("trailing data after deflate stream"));
        prefix_.clear();
        // What the two bytes decoded to counts against this call's allowance.
        return run(in, out, max_out - (out.size() - before));
      }
    }
    return run(in, out, max_out);
  }

  std::expected<void, std::string> finish() override {
    // A deflate body shorter than the two bytes that tell its framing apart is cut short, not empty.
    if (!initialised_ && !prefix_.empty()) return std::unexpected(std::string("deflate stream ended early"));
    // Stays false until a byte is offered to inflate, so an empty body is accepted rather than
    // called cut short.
    if (!seen_input_) return {};
    if (!ended_) return std::unexpected(std::string(gzip_ ? "gzip stream ended early" : "deflate stream ended early"));
    return {};
  }

 private:
  // Shared by the prefix and the normal input. Loops until the allowance is spent, the input gives
  // out or the data proves bad.
  std::expected<void, std::string> run(std::string_view& in, std::string& out, std::size_t max_out) {
    std::size_t room = max_out;
    while (room > 0) {
      if (ended_) {
        // `ended_` stays set here, so finish accepts a body that stops exactly between members. It
        // is cleared only when more bytes arrive, and a second member cut short is then noticed.
        if (in.empty()) return {};
        // A gzip body may hold several members one after another.
        if (!gzip_) return std::unexpected(std::string("trailing data after deflate stream"));
        if (::inflateReset(&strm_) != Z_OK) return std::unexpected(std::string("zlib reset failed"));
        ended_ = false;
      }
      if (!in.empty()) seen_input_ = true;
      int rc = Z_OK;
      const std::size_t before_in = in.size();
      std::size_t wrote = 0;
      with_tail(out, room, [&](unsigned char* dst, std::size_t n, std::size_t& written) {
        strm_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        // zlib counts in 32 bits; anything larger is handled in slices as the loop comes round.
        strm_.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT32_MAX));
        strm_.next_out = dst;
        strm_.avail_out = static_cast<uInt>(std::min<std::size_t>(n, UINT32_MAX));
        rc = ::inflate(&strm_, Z_NO_FLUSH);
        written = static_cast<std::size_t>(strm_.next_out - dst);
        wrote = written;
        // inflate moves `next_in` past what it used, and exactly that much is dropped from the
        // caller's view.
        in.remove_prefix(static_cast<std::size_t>(reinterpret_cast<const char*>(strm_.next_in) - in.data()));
        return 0;
      });
      room -= wrote;
      if (rc == Z_STREAM_END) {
        ended_ = true;
        continue;
      }
      if (rc == Z_BUF_ERROR) return {};  // no progress possible without more input
      // A request for a preset dictionary also lands here, as none is supplied; `msg` can be null,
      // hence the check.
      if (rc != Z_OK) {
        return std::unexpected(
            fmt::format("{} data is corrupt{}", gzip_ ? "gzip" : "deflate",
                        strm_.msg != nullptr ? fmt::format(" ({})", strm_.msg) : std::string()));
      }
      // Without this, a call that succeeds but neither reads nor writes would repeat forever.
      if (before_in == in.size() && wrote == 0) return {};
    }
    return {};
  }

  bool gzip_;
  bool initialised_ = false;
  bool ended_ = false;
  bool seen_input_ = false;
  std::string prefix_;
  z_stream strm_{};
};

class BrotliDecoder final : public ContentDecoder {
 public:
  BrotliDecoder() : state_(::BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~BrotliDecoder() override {
    if (state_ != nullptr) ::BrotliDecoderDestroyInstance(state_);
  }

  std::expected<void, std::string> decode(std::string_view& in, std::string& out, std::size_t max_out) override {
    // A constructor can't return an error, so a failed allocation is reported by the first decode.
    if (state_ == nullptr) return std::unexpected(std::string("brotli initialisation failed"));
    if (!in.empty()) seen_input_ = true;
    std::size_t room = max_out;
    while (room > 0) {
      if (done_) {
        if (!in.empty()) return std::unexpected(std::string("trailing data after brotli stream"));
        return {};
      }
      std::size_t avail_in = in.size();
      const auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
      BrotliDecoderResult rc{};
      std::size_t wrote = 0;
      with_tail(out, room, [&](unsigned char* dst, std::size_t n, std::size_t& written) {
        std::size_t avail_out = n;
        std::uint8_t* next_out = dst;
        rc = ::BrotliDecoderDecompressStream(state_, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        written = n - avail_out;
        wrote = written;
        return 0;
      });
      // The library lowers `avail_in` to what it left unread; the difference is what it used.
      in.remove_prefix(in.size() - avail_in);
      room -= wrote;
      switch (rc) {
        // The loop goes round once more if room is left, so that bytes after the end of the stream
        // are refused.
        case BROTLI_DECODER_RESULT_SUCCESS: done_ = true; break;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT: return {};
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: break;
        default: return std::unexpected(std::string("brotli data is corrupt"));
      }
    }
    return {};
  }

  std::expected<void, std::string> finish() override {
    if (seen_input_ && !done_) return std::unexpected(std::string("brotli stream ended early"));
    return {};
  }

 private:
  BrotliDecoderState* state_;
  bool done_ = false;
  bool seen_input_ = false;
};

class ZstdDecoder final : public ContentDecoder {
 public:
  ZstdDecoder() : dctx_(ZSTD_createDCtx()) {
    // 8 MiB windows, what HTTP senders must keep to; a larger window is refused instead of allocated.
    if (dctx_ != nullptr) ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax, 23);
  }
  // ZSTD_freeDCtx accepts null, so a failed creation needs no check here.
  ~ZstdDecoder() override { ZSTD_freeDCtx(dctx_); }

  std::expected<void, std::string> decode(std::string_view& in, std::string& out, std::size_t max_out) override {
    if (dctx_ == nullptr) return std::unexpected(std::string("zstd initialisation failed"));
    std::size_t room = max_out;
    while (room > 0) {
      ZSTD_inBuffer input{in.data(), in.size(), 0};
      std::size_t wrote = 0;
      std::size_t rc = 0;
      with_tail(out, room, [&](unsigned char* dst, std::size_t n, std::size_t& written) {
        ZSTD_outBuffer output{dst, n, 0};
        rc = ZSTD_decompressStream(dctx_, &output, &input);
        written = output.pos;
        wrote = output.pos;
        return 0;
      });
      in.remove_prefix(input.pos);
      room -= wrote;
      if (ZSTD_isError(rc)) return std::unexpected(fmt::format("zstd data is corrupt ({})", ZSTD_getErrorName(rc)));
      // rc == 0: a frame ended and was checked (its checksum among it); anything else: mid-frame.
      if (input.pos > 0 || wrote > 0) in_frame_ = rc != 0;
      // Nothing read and nothing written means that zstd needs more input. While there is progress
      // the loop goes on, also into a further frame that follows directly.
      if (input.pos == 0 && wrote == 0) return {};
    }
    return {};
  }

  std::expected<void, std::string> finish() override {
    if (in_frame_) return std::unexpected(std::string("zstd stream ended inside a frame"));
    return {};
  }

 private:
  ZSTD_DCtx* dctx_;
  // Changed only by calls that moved bytes. After a finished frame, a call with no input returns a
  // nonzero hint for the next frame's header, and taking that as mid-frame would make finish
  // reject a complete body.
  bool in_frame_ = false;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Changes ASCII letters only, independent of the locale; coding names are compared without regard
// to case.
std::string lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

}  // namespace

// Splits the header value at commas, skipping empty items and "identity". " GZIP , identity"
// leaves just "gzip" and gets a decoder, while "gzip, br" leaves two and is refused.
std::expected<std::unique_ptr<ContentDecoder>, std::string> make_content_decoder(std::string_view content_encoding) {
  std::vector<std::string> codings;
  while (!content_encoding.empty()) {
    const auto comma = content_encoding.find(',');
    const auto item = trim(content_encoding.substr(0, comma));
    if (!item.empty()) {
      auto name = lower(item);
      if (name != "identity") codings.push_back(std::move(name));
    }
    if (comma == std::string_view::npos) break;
    content_encoding.remove_prefix(comma + 1);
  }
  // A null pointer is a success meaning that the body is not coded, so callers have to test for it
  // before decoding.
  if (codings.empty()) return std::unique_ptr<ContentDecoder>();
  if (codings.size() > 1) return std::unexpected(std::string("stacked content codings are not supported"));
  const auto& c = codings.front();
  if (c == "gzip" || c == "x-gzip" || c == "deflate")
    return std::unique_ptr<ContentDecoder>(std::make_unique<ZlibDecoder>(c != "deflate"));
  if (c == "br") return std::unique_ptr<ContentDecoder>(std::make_unique<BrotliDecoder>());
  if (c == "zstd") return std::unique_ptr<ContentDecoder>(std::make_unique<ZstdDecoder>());
  // The name comes from the response, so it is cut to 64 characters to keep the message short.
  return std::unexpected(fmt::format("unsupported content coding \"{}\"", c.substr(0, 64)));
}

// Each coding named here has a decoder in make_content_decoder; the two lists have to change
// together, or servers may answer in a coding that is then refused.
const std::string& accept_encoding_value() {
  static const std::string value = "gzip, deflate, br, zstd";
  return value;
}

}  // namespace corvane::client
