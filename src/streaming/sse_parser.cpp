#include "streaming/sse_parser.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

#include "json/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvane::streaming {

namespace {

// Offset of the first CR or LF in [p, p + n), or n. Sets `non_ascii` when a byte >= 0x80 comes before it, so
// that lines of plain ASCII (nearly all of them) skip the UTF-8 check.
std::size_t find_line_end(const char* p, std::size_t n, bool& non_ascii) noexcept {
  std::size_t i = 0;
  unsigned high = 0;
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const auto eol = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf))));
    const auto hi = static_cast<unsigned>(_mm_movemask_epi8(v));
    if (eol != 0) {
      const unsigned first = static_cast<unsigned>(__builtin_ctz(eol));
      high |= hi & ((1u << first) - 1u);
      non_ascii = non_ascii || high != 0;
      return i + first;
    }
    high |= hi;
  }
#endif
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '\r' || c == '\n') break;
    high |= c & 0x80u;
  }
  non_ascii = non_ascii || high != 0;
  return i;
}

bool valid_utf8(std::string_view text) noexcept {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
#if defined(__SSE2__)
    while (end - p >= 16) {
      const auto hi = static_cast<unsigned>(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
      if (hi != 0) {
        p += __builtin_ctz(hi);
        break;
      }
      p += 16;
    }
    if (p == end) break;
#endif
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    const std::size_t len = json::utf8_sequence_length(p, end);
    if (len == 0) return false;
    p += len;
  }
  return true;
}

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The common frame, whole in `p[0, n)` at a line start: lines of fields nothing reads (an event name, an id), one
// data line, then the blank line. Its length, line ends included, with `data` set to the data line's value; 0
// unless its bytes can be taken in one step without meeting the line, frame or decoded limit (`decoded` and
// `frame_bytes` are the counts so far) or invalid UTF-8, and every line ends with LF inside the `n` bytes, so the
// poll budget that sized them is not met either.
std::size_t whole_data_frame(const char* p, std::size_t n, const SseLimits& limits, std::uint64_t decoded,
                             std::uint64_t frame_bytes, std::string_view& data) noexcept {
  bool has_data = false;
  std::size_t at = 0;  // where the next line starts
  for (;;) {
    bool non_ascii = false;
    const std::size_t len = find_line_end(p + at, n - at, non_ascii);
    if (at + len == n || p[at + len] != '\n') return 0;
    const std::string_view line(p + at, len);
    at += len + 1;
    if (len == 0) break;
    if (len > limits.max_line_bytes || (non_ascii && !valid_utf8(line))) return 0;
    if (line.starts_with("data") && (len == 4 || line[4] == ':')) {
      // One data line with its colon; a frame of several goes the line-by-line way.
      if (has_data || len == 4) return 0;
      data = line.substr(5);
      if (!data.empty() && data.front() == ' ') data.remove_prefix(1);
      has_data = true;
    }
  }
  // The blank line's end is the last byte counted against the decoded and frame limits, and the strictest check.
  if (!has_data || at > limits.max_decoded_bytes - decoded || at > limits.max_frame_bytes - frame_bytes) return 0;
  return at;
}

}  // namespace

std::string_view sse_error_message(SseError error) noexcept {
  switch (error) {
    case SseError::ReadFailed: return "could not read upstream SSE";
    case SseError::InvalidUtf8: return "invalid upstream SSE UTF-8";
    case SseError::LineTooLong: return "upstream SSE line exceeds size limit";
    case SseError::FrameTooLarge: return "upstream SSE frame exceeds size limit";
    case SseError::DecodedBytesExceeded: return "upstream SSE decoded bytes exceed limit";
    case SseError::TooManyChunks: return "upstream SSE chunk count exceeds limit";
    case SseError::TooManyFrames: return "upstream SSE frame count exceeds limit";
  }
  return "could not read upstream SSE";
}

SseParser::SseParser(SseLimits limits) noexcept : limits_(limits) {}

bool SseParser::needs_input() const noexcept {
  return !closed_ && input_ == Input::None && position_ == chunk_.size();
}

void SseParser::feed(std::string_view chunk) noexcept {
  assert(closed_ || needs_input());
  if (closed_) return;
  next_chunk_ = chunk;
  input_ = Input::Chunk;
}

void SseParser::end_of_body() noexcept {
  assert(closed_ || needs_input());
  if (!closed_) input_ = Input::Ended;
}

void SseParser::read_failed() noexcept {
  assert(closed_ || needs_input());
  if (!closed_) input_ = Input::ReadFailed;
}

void SseParser::close() noexcept {
  closed_ = true;
  chunk_ = {};
  next_chunk_ = {};
  position_ = 0;
  line_start_ = 0;
  input_ = Input::None;
  std::string().swap(line_buffer_);
  std::string().swap(data_buffer_);
  carried_ = 0;
  direct_ = false;
}

SsePoll SseParser::fail(SseError error) {
  close();
  return SsePoll{SseStatus::Error, {}, error};
}

// The chunk is used up and its owner may reuse it: the unfinished line's bytes must move into our own buffers.
// A data line whose field name is already known goes straight into the data buffer, so its value is copied once.
void SseParser::stash_tail() {
  const std::size_t len = position_ - line_start_;
  if (len != 0) {
    std::string_view tail = chunk_.substr(line_start_, len);
    if (direct_) {
      data_buffer_.append(tail);
    } else if (carried_ == 0 && !bom_pending_ && tail.size() >= 6 && tail.starts_with("data:")) {
      // Six bytes: whether the one optional space follows the colon is known too.
      tail.remove_prefix(5);
      if (tail.front() == ' ') tail.remove_prefix(1);
      direct_ = true;
      direct_start_ = data_buffer_.size();
      data_buffer_.append(tail);
    } else {
      line_buffer_.append(tail);
    }
    carried_ += len;
  }
  chunk_ = {};
  position_ = 0;
  line_start_ = 0;
}

bool SseParser::process_line(std::string_view line, bool non_ascii, SsePoll& out) {
  if (non_ascii && !valid_utf8(line)) {
    out = fail(SseError::InvalidUtf8);
    return false;
  }
  if (bom_pending_) {
    bom_pending_ = false;
    if (line.starts_with(kBom)) line.remove_prefix(kBom.size());
  }
  if (line.empty()) {
    if (frames_ >= limits_.max_frames) {
      out = fail(SseError::TooManyFrames);
      return false;
    }
    ++frames_;
    frame_bytes_ = 0;
    if (data_buffer_.empty()) return false;
    // Each value was checked as part of its line and the separators are ASCII, so the joined text is valid.
    out.status = SseStatus::Frame;
    out.frame = std::exchange(data_buffer_, std::string());
    out.frame.pop_back();
    return true;
  }
  const std::size_t colon = line.find(':');
  if (line.substr(0, colon) != "data") return false;
  std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  // A frame is usually one data line: size the buffer once so the value is copied exactly once.
  if (data_buffer_.empty()) data_buffer_.reserve(value.size() + 1);
  data_buffer_.append(value);
  data_buffer_.push_back('\n');
  return false;
}

bool SseParser::between_frames() const noexcept {
  return needs_input() && carried_ == 0 && !direct_ && data_buffer_.empty() && line_buffer_.empty() && !after_cr_ &&
         frame_bytes_ == 0;
}

// The same checks, in the same order, that poll() makes for the bytes of a line and then its line end.
std::optional<SseError> SseParser::charge_line(std::uint64_t length) noexcept {
  const std::uint64_t to_decoded = limits_.max_decoded_bytes - decoded_bytes_;
  const std::uint64_t to_frame = limits_.max_frame_bytes - frame_bytes_;
  const std::uint64_t to_line = limits_.max_line_bytes;
  const std::uint64_t first_bad = std::min({to_decoded, to_frame, to_line});
  if (first_bad < length) {
    return first_bad == to_decoded ? SseError::DecodedBytesExceeded
           : first_bad == to_frame ? SseError::FrameTooLarge
                                   : SseError::LineTooLong;
  }
  decoded_bytes_ += length;
  frame_bytes_ += length;
  if (decoded_bytes_ >= limits_.max_decoded_bytes) return SseError::DecodedBytesExceeded;
  ++decoded_bytes_;
  if (frame_bytes_ >= limits_.max_frame_bytes) return SseError::FrameTooLarge;
  ++frame_bytes_;
  return std::nullopt;
}

std::optional<SseError> SseParser::charge_whole_frame(std::initializer_list<std::uint64_t> lines) noexcept {
  assert(closed_ || between_frames());
  if (closed_) return std::nullopt;
  if (chunks_ < limits_.max_chunks && frames_ < limits_.max_frames) {
    // Far from every limit, as nearly always, the frame is counted at once where the charges below would leave it.
    const std::uint64_t room =
        std::min(limits_.max_decoded_bytes - decoded_bytes_, limits_.max_frame_bytes - frame_bytes_);
    std::uint64_t total = 1;  // the blank line's end
    bool fits = true;
    for (const std::uint64_t length : lines) {
      if (length > limits_.max_line_bytes || length >= room || room - length - 1 < total) {
        fits = false;
        break;
      }
      total += length + 1;
    }
    if (fits && total <= room) {
      ++chunks_;
      decoded_bytes_ += total;
      if (lines.size() != 0) bom_pending_ = false;
      ++frames_;
      frame_bytes_ = 0;
      return std::nullopt;
    }
  }
  std::optional<SseError> error;
  if (chunks_ >= limits_.max_chunks) {
    error = SseError::TooManyChunks;
  } else {
    ++chunks_;
    for (const std::uint64_t length : lines) {
      if ((error = charge_line(length))) break;
      bom_pending_ = false;  // our own lines never start with one
    }
    if (!error && !(error = charge_line(0))) {
      if (frames_ >= limits_.max_frames) {
        error = SseError::TooManyFrames;
      } else {
        ++frames_;
        frame_bytes_ = 0;
      }
    }
  }
  if (error) close();
  return error;
}

SsePoll SseParser::poll() { return poll_frame(nullptr); }

SsePoll SseParser::poll_into(std::string& frame) { return poll_frame(&frame); }

SsePoll SseParser::poll_frame(std::string* into) {
  if (closed_) return SsePoll{SseStatus::End, {}};
  // A whole frame in the chunk, between frames, is taken in one step within the `n` bytes the poll may still
  // examine: its value copied once into the frame, the counts left where the line-by-line way below leaves them.
  std::string_view data;
  const auto whole_frame = [this, &data](std::size_t n) {
    if (position_ != line_start_ || (chunk_[position_] != 'd' && chunk_[position_] != 'e') || carried_ != 0 ||
        direct_ || bom_pending_ || !data_buffer_.empty() || frames_ >= limits_.max_frames) {
      return false;
    }
    const std::size_t whole =
        whole_data_frame(chunk_.data() + position_, n, limits_, decoded_bytes_, frame_bytes_, data);
    if (whole == 0) return false;
    decoded_bytes_ += whole;
    frame_bytes_ = 0;
    ++frames_;
    position_ += whole;
    line_start_ = position_;
    after_cr_ = false;
    return true;
  };
  if (position_ < chunk_.size() && whole_frame(std::min<std::size_t>(chunk_.size() - position_, SSE_POLL_BUDGET))) {
    if (into != nullptr) {
      into->assign(data);
      return SsePoll{SseStatus::Frame, {}};
    }
    return SsePoll{SseStatus::Frame, std::string(data)};
  }
  std::uint32_t budget = SSE_POLL_BUDGET;
  SsePoll out{SseStatus::Frame, {}};
  for (;;) {
    if (position_ == chunk_.size()) {
      stash_tail();
      switch (input_) {
        case Input::None:
          return SsePoll{SseStatus::NeedInput, {}};
        case Input::ReadFailed:
          return fail(SseError::ReadFailed);
        case Input::Ended: {
          // An unfinished frame and an unterminated last line are dropped, but a tail that is not UTF-8 is an error.
          if (line_non_ascii_) {
            const std::string_view tail =
                direct_ ? std::string_view(data_buffer_).substr(direct_start_) : std::string_view(line_buffer_);
            if (!valid_utf8(tail)) return fail(SseError::InvalidUtf8);
          }
          close();
          return SsePoll{SseStatus::End, {}};
        }
        case Input::Chunk:
          input_ = Input::None;
          if (chunks_ >= limits_.max_chunks) return fail(SseError::TooManyChunks);
          ++chunks_;
          chunk_ = std::exchange(next_chunk_, std::string_view());
          if (--budget == 0) return SsePoll{SseStatus::Yield, {}};
          continue;
      }
    }

    const std::size_t n = std::min<std::size_t>(chunk_.size() - position_, budget);
    if (whole_frame(n)) {
      (into != nullptr ? *into : out.frame).assign(data);
      return out;
    }
    const std::size_t run = find_line_end(chunk_.data() + position_, n, line_non_ascii_);
    if (run != 0) {
      // `run` bytes that end no line. Each would be checked in turn against the decoded, frame and line limits,
      // in that order; the first byte to fail any of them decides the error.
      const std::uint64_t line_len = carried_ + (position_ - line_start_);
      const std::uint64_t to_decoded = limits_.max_decoded_bytes - decoded_bytes_;
      const std::uint64_t to_frame = limits_.max_frame_bytes - frame_bytes_;
      const std::uint64_t to_line = limits_.max_line_bytes - line_len;
      const std::uint64_t first_bad = std::min({to_decoded, to_frame, to_line});
      if (first_bad < run) {
        return fail(first_bad == to_decoded ? SseError::DecodedBytesExceeded
                    : first_bad == to_frame ? SseError::FrameTooLarge
                                            : SseError::LineTooLong);
      }
      decoded_bytes_ += run;
      frame_bytes_ += run;
      position_ += run;
      after_cr_ = false;
      budget -= static_cast<std::uint32_t>(run);
      if (budget == 0) return SsePoll{SseStatus::Yield, {}};
      continue;
    }

    // A line end.
    if (decoded_bytes_ >= limits_.max_decoded_bytes) return fail(SseError::DecodedBytesExceeded);
    const char b = chunk_[position_++];
    ++decoded_bytes_;
    --budget;
    const bool after_cr = std::exchange(after_cr_, false);
    if (b == '\n' && after_cr) {
      line_start_ = position_;  // the LF of a CR LF pair, which may arrive in the next chunk
      if (budget == 0) return SsePoll{SseStatus::Yield, {}};
      continue;
    }
    if (frame_bytes_ >= limits_.max_frame_bytes) return fail(SseError::FrameTooLarge);
    ++frame_bytes_;
    after_cr_ = b == '\r';

    const std::string_view part = chunk_.substr(line_start_, position_ - 1 - line_start_);
    const bool non_ascii = std::exchange(line_non_ascii_, false);
    line_start_ = position_;
    bool frame = false;
    if (direct_) {
      data_buffer_.append(part);
      direct_ = false;
      carried_ = 0;
      if (non_ascii && !valid_utf8(std::string_view(data_buffer_).substr(direct_start_))) {
        return fail(SseError::InvalidUtf8);
      }
      data_buffer_.push_back('\n');
    } else if (carried_ != 0) {
      line_buffer_.append(part);
      carried_ = 0;
      frame = process_line(line_buffer_, non_ascii, out);
      line_buffer_.clear();
    } else {
      frame = process_line(part, non_ascii, out);
    }
    if (frame && into != nullptr) {
      *into = std::move(out.frame);
      out.frame.clear();
    }
    if (frame || out.status == SseStatus::Error) return out;
    if (budget == 0) return SsePoll{SseStatus::Yield, {}};
  }
}

}  // namespace corvane::streaming
