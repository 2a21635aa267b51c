#pragma once
// The one reader of server-sent-event bodies: upstream provider streams, our own internal chunk stream read back by
// the client re-encoders, and the ChatGPT backend stream. It yields the joined data lines of each frame as text and
// knows nothing of JSON or event names.
//
// Bytes arrive in chunks of any size and split. The parser is driven by its owner:
//
//   for (;;) {
//     SsePoll p = parser.poll();
//     switch (p.status) {
//       case SseStatus::Frame:     use(std::move(p.frame)); break;
//       case SseStatus::NeedInput: read a chunk, then parser.feed(chunk) / end_of_body() / read_failed(); break;
//       case SseStatus::Yield:     let other tasks run, then poll again; break;
//       case SseStatus::End:       done;
//       case SseStatus::Error:     report sse_error_message(p.error); the next poll gives End;
//     }
//   }
//
// A fed chunk is scanned in place, never copied as a whole: it must stay valid until poll() next answers
// NeedInput. Only data values are copied, once, into the frame handed out. One poll examines at most 65536 bytes
// (a chunk intake counts as one), so a large chunk of small frames or ignorable text cannot hold a runtime thread.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::streaming {

struct SseLimits {
  std::uint64_t max_decoded_bytes;  // bytes examined over the whole stream
  std::uint64_t max_line_bytes;     // one line, its line end not included
  std::uint64_t max_frame_bytes;    // one frame, line ends included (a CR LF pair counts once)
  std::uint64_t max_frames;         // frames ended by a blank line, empty ones included
  std::uint64_t max_chunks;         // chunks fed, empty ones included
};

// What every reader in the system passes.
inline constexpr SseLimits SSE_LIMITS{33554432, 8388608, 8388608, 100000, 1048576};

// Steps (bytes examined or chunks taken in) one poll may spend before it yields.
inline constexpr std::uint32_t SSE_POLL_BUDGET = 65536;

enum class SseError : std::uint8_t {
  ReadFailed,
  InvalidUtf8,
  LineTooLong,
  FrameTooLarge,
  DecodedBytesExceeded,
  TooManyChunks,
  TooManyFrames,
};

// The fixed text of each error; callers wrap it as a stream error. No position or cause is ever attached.
std::string_view sse_error_message(SseError error) noexcept;

enum class SseStatus : std::uint8_t {
  Frame,      // `frame` holds the next frame's text (valid UTF-8)
  NeedInput,  // the fed chunk is used up: feed the next one, or report the end of the body or a read error
  Yield,      // the poll budget is spent; poll again after letting other work run
  End,        // the body ended, or the parser is closed
  Error,      // `error` says why; the parser has closed itself
};

struct SsePoll {
  SseStatus status;
  std::string frame;
  SseError error{};
};

class SseParser {
 public:
  explicit SseParser(SseLimits limits = SSE_LIMITS) noexcept;

  SseParser(SseParser&&) noexcept = default;
  SseParser& operator=(SseParser&&) noexcept = default;
  SseParser(const SseParser&) = delete;
  SseParser& operator=(const SseParser&) = delete;

  // Body side. Call one of these only when the parser has no input (before the first poll, or after NeedInput).
  void feed(std::string_view chunk) noexcept;
  void end_of_body() noexcept;
  void read_failed() noexcept;

  SsePoll poll();
  // The same, but a frame's text is written into `frame` (whose room a reader keeps from one frame to the next,
  // saving an allocation per frame) and the answer's own frame is left empty.
  SsePoll poll_into(std::string& frame);

  // Counts against the limits one whole frame that never passed through as bytes, as though it had been fed as one
  // chunk of `lines` (each without its line end, then the blank line that ends the frame): the readers of our own
  // event stream take its events as values and still keep its limits. Call only between frames, when the parser
  // needs input. Gives the error a fed frame would have met (the parser has closed itself), or nothing.
  std::optional<SseError> charge_whole_frame(std::initializer_list<std::uint64_t> lines) noexcept;
  // No bytes of an unfinished line or frame are held: a whole frame may be charged.
  bool between_frames() const noexcept;

  // Drops the held chunk and both buffers; every later poll gives End.
  void close() noexcept;
  bool closed() const noexcept { return closed_; }
  bool needs_input() const noexcept;

 private:
  enum class Input : std::uint8_t { None, Chunk, Ended, ReadFailed };

  SsePoll fail(SseError error);
  SsePoll poll_frame(std::string* into);
  // Charges one line of `length` bytes and its LF; the error a fed line would meet, or nothing.
  std::optional<SseError> charge_line(std::uint64_t length) noexcept;
  // Handles one finished line that is not being written straight into the data buffer. Returns true when the line
  // ends a frame with data, leaving the frame in `out`.
  bool process_line(std::string_view line, bool non_ascii, SsePoll& out);
  void stash_tail();

  SseLimits limits_;
  std::string_view chunk_;
  std::size_t position_ = 0;
  std::size_t line_start_ = 0;  // where the current line's bytes in `chunk_` begin
  std::string_view next_chunk_;
  Input input_ = Input::None;

  // The current line's bytes from earlier chunks, for lines that are not data lines being copied directly.
  std::string line_buffer_;
  std::string data_buffer_;
  std::uint64_t carried_ = 0;      // bytes of the current line that came in earlier chunks
  std::size_t direct_start_ = 0;   // where the current data value starts in `data_buffer_`
  bool direct_ = false;            // the current line is a data line whose value goes straight to `data_buffer_`
  bool line_non_ascii_ = false;    // the current line holds a byte >= 0x80 and needs a UTF-8 check

  std::uint64_t decoded_bytes_ = 0;
  std::uint64_t frame_bytes_ = 0;
  std::uint64_t frames_ = 0;
  std::uint64_t chunks_ = 0;
  bool bom_pending_ = true;
  bool after_cr_ = false;
  bool closed_ = false;
};

}  // namespace corvane::streaming
