/*
 * Feeds server-sent event bodies to SseParser and compares the frames and the error that come out.
 * Most tests go through run, which plays the caller: it polls, hands over the next chunk when the
 * parser asks for input, and signals the end of the body when the chunks run out. The result is an
 * Outcome, so one body can be cut in many ways and compared by ==. A fixed table sets the expected
 * result for each syntax rule, and the later tests check that cutting, whole-frame reading and
 * whole-frame charging agree with it at the limits. After an error or a close the parser reports
 * only End.
 */
#include "streaming/sse_parser.hpp"

#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::streaming {
namespace CORVANE_UNITY_ID {

// What a run produced. yields is left out of ==, so two runs that pause a different number of
// times still compare equal; a test that cares about pauses reads the field itself.
struct Outcome {
  std::vector<std::string> frames;
  std::optional<SseError> error;
  int yields = 0;

  bool operator==(const Outcome& o) const { return frames == o.frames && error == o.error; }
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Outcome.
void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "{frames:";
  // PrintToString escapes control characters, which keeps CR and LF apart in a failure message.
  for (const auto& f : o.frames) *os << " [" << testing::PrintToString(f) << "]";
  *os << " error:" << (o.error ? std::string(sse_error_message(*o.error)) : "none") << "}";
}

// What run does once the chunks are used up: signal the end of the body, signal a failed read, or
// return what it has without ending the stream.
enum class Tail { End, ReadError, None };

// Drives a parser over `chunks` the way a relay does. Each chunk is copied into a buffer that is scribbled over
// as soon as the parser asks for more, so a parser that keeps a view into a used-up chunk is caught. With `into`,
// each frame is polled into one string that keeps the bytes of the frames before.
Outcome run(const std::vector<std::string>& chunks, SseLimits limits = SSE_LIMITS, Tail tail = Tail::End,
            bool into = false) {
  SseParser parser(limits);
  Outcome out;
  std::size_t next = 0;
  std::string buffer;
  // Starts non-empty so that a poll_into that appends, or fails to shorten the string, shows up in
  // the very first frame.
  std::string room = "stale bytes of an earlier frame";
  // The bound turns a parser that never reaches End into a test failure instead of a hang.
  for (int guard = 0; guard < 100000000; ++guard) {
    SsePoll p = into ? parser.poll_into(room) : parser.poll();
    switch (p.status) {
      case SseStatus::Frame:
        EXPECT_TRUE(!into || p.frame.empty());
        // room is copied, not moved, so its old bytes are still there when the next frame is
        // written into it.
        out.frames.push_back(into ? room : std::move(p.frame));
        break;
      case SseStatus::Yield:
        ++out.yields;
        break;
      case SseStatus::NeedInput:
        // By asking for input the parser gives up its claim on the last chunk, so this is the
        // earliest point at which the buffer may be overwritten.
        std::fill(buffer.begin(), buffer.end(), '\x7f');
        if (next < chunks.size()) {
          buffer = chunks[next++];
          parser.feed(buffer);
        } else if (tail == Tail::End) {
          parser.end_of_body();
        } else if (tail == Tail::ReadError) {
          parser.read_failed();
        } else {
          return out;
        }
        break;
      case SseStatus::Error:
        out.error = p.error;
        EXPECT_TRUE(parser.closed());
        // A second poll must not repeat the error, so a caller that keeps polling still comes to
        // an end.
        EXPECT_EQ(parser.poll().status, SseStatus::End) << "an error ends the stream";
        return out;
      case SseStatus::End:
        EXPECT_EQ(parser.poll().status, SseStatus::End);
        return out;
    }
  }
  ADD_FAILURE() << "parser never ended";
  return out;
}

// Tests with several chunks and default arguments spell out the vector type, because a braced pair
// of literals could also build one std::string from two pointers.
Outcome run(const std::string& body, SseLimits limits = SSE_LIMITS) { return run(std::vector<std::string>{body}, limits); }

Outcome frames(std::vector<std::string> f) { return Outcome{std::move(f), std::nullopt}; }
Outcome failed(SseError e, std::vector<std::string> f = {}) { return Outcome{std::move(f), e}; }

struct Case {
  const char* name;
  std::string body;
  Outcome expected;
};

const std::vector<Case>& cases() {
  // The BOM literals are closed before "data" because a hex escape takes in every hex digit that
  // follows, and d and a are hex digits. A blank line gives a frame only if a data line came
  // before it, so "data" alone yields an empty frame while a comment or an event yields none.
  // UTF-8 is checked in ignored lines and in an unterminated tail as well.
  static const std::vector<Case> all = {
      {"lf", "data: a\n\n", frames({"a"})},
      {"crlf", "data: a\r\n\r\n", frames({"a"})},
      {"cr", "data: a\r\r", frames({"a"})},
      {"no space", "data:a\n\n", frames({"a"})},
      {"two spaces keep one", "data:  a\n\n", frames({" a"})},
      {"two data lines", "data: a\ndata: b\n\n", frames({"a\nb"})},
      {"mixed line ends", "data: a\rdata: b\r\ndata: c\n\r\n", frames({"a\nb\nc"})},
      {"crlf then lf ends once", "data: a\r\n\ndata: b\n\n", frames({"a", "b"})},
      {"cr then cr lf", "data: a\r\r\ndata: b\r\n\r\n", frames({"a", "b"})},
      {"bom on first line", "\xEF\xBB\xBF" "data: x\n\n", frames({"x"})},
      {"bom on a later line is part of the name", "data: y\n\n\xEF\xBB\xBF" "data: x\n\n", frames({"y"})},
      {"bom only on the very first line", "\n\xEF\xBB\xBF" "data: x\n\n", frames({})},
      {"bom alone ends a frame", "data: a\n\xEF\xBB\xBF\n", frames({})},
      {"event only", "event: ping\n\n", frames({})},
      {"comment only", ": keep-alive\n\n", frames({})},
      {"id then data", "id: 7\ndata: a\n\n", frames({"a"})},
      {"other fields ignored", "event: x\nretry: 10\ndata: a\nfoo: b\n\n", frames({"a"})},
      {"upper case name", "DATA: a\n\n", frames({})},
      {"space before colon", "data : a\n\n", frames({})},
      {"data without colon", "data\n\n", frames({""})},
      {"data with colon only", "data:\n\n", frames({""})},
      {"colon in value", "data: {\"a\":\"b:c\"}\n\n", frames({"{\"a\":\"b:c\"}"})},
      {"empty data between", "data: a\ndata\ndata: b\n\n", frames({"a\n\nb"})},
      {"unterminated frame dropped", "data: a\n\ndata: b\n", frames({"a"})},
      {"unterminated line dropped", "data: a\n\ndata: b", frames({"a"})},
      {"many frames", "data: 1\n\ndata: 2\n\n: c\n\ndata: 3\n\n", frames({"1", "2", "3"})},
      {"utf8 kept", "data: h\xC3\xA9llo \xF0\x9F\x98\x80\n\n", frames({"h\xC3\xA9llo \xF0\x9F\x98\x80"})},
      {"invalid utf8 in data", "data: a\n\ndata: \xFF\n\n", failed(SseError::InvalidUtf8, {"a"})},
      {"invalid utf8 in comment", ": \xC3\x28\n\ndata: a\n\n", failed(SseError::InvalidUtf8)},
      {"surrogate refused", "event: \xED\xA0\x80\n", failed(SseError::InvalidUtf8)},
      {"invalid utf8 in unterminated tail", "data: a\n\ndata: \xE2\x82", failed(SseError::InvalidUtf8, {"a"})},
      {"valid unterminated tail", "data: a\n\ndata: \xE2\x82\xAC", frames({"a"})},
      {"empty body", "", frames({})},
  };
  return all;
}

TEST(SseParser, Table) {
  for (const Case& c : cases()) {
    EXPECT_EQ(run(c.body), c.expected) << c.name;
    EXPECT_EQ(run({c.body}, SSE_LIMITS, Tail::End, true), c.expected) << c.name << " into one string";
  }
}

// Every way of cutting each fixture in two or three, and byte by byte, gives the same outcome as one chunk, with
// each frame polled into a fresh string or into one string kept throughout.
TEST(SseParser, SplitsDoNotChangeTheOutcome) {
  for (const Case& c : cases()) {
    for (const bool into : {false, true}) {
      const std::string& b = c.body;
      // i and j are the two cut points. With i at 0 or j equal to i some pieces are empty, so
      // empty chunks are covered, and the cuts also fall between CR and LF, inside the BOM and
      // inside multi-byte characters.
      for (std::size_t i = 0; i <= b.size(); ++i) {
        for (std::size_t j = i; j <= b.size(); ++j) {
          EXPECT_EQ(run({b.substr(0, i), b.substr(i, j - i), b.substr(j)}, SSE_LIMITS, Tail::End, into), c.expected)
              << c.name << " at " << i << "," << j << (into ? " into one string" : "");
        }
      }
      std::vector<std::string> bytes;
      for (char ch : b) bytes.emplace_back(1, ch);
      EXPECT_EQ(run(bytes, SSE_LIMITS, Tail::End, into), c.expected) << c.name << " byte by byte";
    }
  }
}

// Builds a long body with mixed line ends, comments, events and several data lines to a frame. The
// seed is fixed and the standard defines the output of mt19937, so every run tests the same bytes.
std::string fixture_stream() {
  std::mt19937 rng(42);
  std::string s = "\xEF\xBB\xBF: opening comment\r\n\r\n";
  const char* ends[] = {"\n", "\r\n", "\r"};
  for (int i = 0; i < 300; ++i) {
    const char* eol = ends[rng() % 3];
    // A comment with its own blank line: a frame without data, which must not be delivered.
    if (i % 17 == 0) s += std::string(": ping") + eol + eol;
    if (i % 23 == 0) s += std::string("event: delta") + eol;
    s += "data: {\"choices\":[{\"delta\":{\"content\":\"h\xC3\xA9 \xF0\x9F\x98\x80 " + std::to_string(i) + "\"}}]}";
    s += eol;
    if (i % 5 == 0) s += std::string("data:") + std::string(rng() % 3000, 'x') + eol;  // lines longer than a chunk
    if (i % 7 == 0) s += std::string("data") + eol;
    // The blank line that ends the frame uses the same line end as the rest of it, so CR CR and CR
    // LF CR LF both occur.
    s += eol;
  }
  s += "data: [DONE]\n\n";
  return s;
}

TEST(SseParser, RandomSplitsOfAFixtureStream) {
  const std::string stream = fixture_stream();
  const Outcome whole = run(stream);
  ASSERT_FALSE(whole.error);
  // 300 frames from the loop and the final [DONE]; the opening comment and the pings add none.
  ASSERT_EQ(whole.frames.size(), 301u);
  EXPECT_EQ(whole.frames.back(), "[DONE]");

  std::vector<std::string> bytes;
  for (char ch : stream) bytes.emplace_back(1, ch);
  EXPECT_EQ(run(bytes), whole);

  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> chunks;
    // The first 100 rounds use chunks of at most 16 bytes, which cut inside lines and characters;
    // the later ones go up to 4096, so a chunk can hold many whole frames.
    const std::size_t max_len = 1 + rng() % (round < 100 ? 16 : 4096);
    for (std::size_t at = 0; at < stream.size();) {
      // A length of 0 leaves at where it is. The loop still ends because max_len is at least 1, so
      // other lengths keep coming up.
      const std::size_t len = std::min<std::size_t>(rng() % (max_len + 1), stream.size() - at);  // empty ones too
      chunks.push_back(stream.substr(at, len));
      at += len;
    }
    EXPECT_EQ(run(chunks), whole) << "round " << round;
  }
}

TEST(SseParser, LineLimitIsExactWhenTheFrameLimitIsLarger) {
  // The fields are decoded bytes, line bytes, frame bytes, frame count and chunk count.
  const SseLimits limits{1000, 10, 100, 100, 100};
  // "data:12345" is 10 bytes, so the line end is not counted towards the line.
  EXPECT_EQ(run("data:12345\n\n", limits), frames({"12345"}));
  EXPECT_EQ(run("data:123456\n\n", limits), failed(SseError::LineTooLong));
  // The length of a line carries over from one chunk to the next: 8 + 3 = 11 bytes.
  EXPECT_EQ(run(std::vector<std::string>{"data:123", "456\n\n"}, limits), failed(SseError::LineTooLong));
}

// A frame whole in the chunk at hand is taken in one step; near every limit it must meet the same error, after the
// same frames, as the line-by-line reading that a byte-by-byte feed forces.
TEST(SseParser, WholeFramesMeetEachLimitAsLinesDo) {
  const std::vector<std::string> bodies = {
      "data: abc\n\ndata: defg\n\n",
      "event: e\ndata: abc\n\nevent: f\ndata:\n\n",
      "data: h\xC3\xA9\n\ndata: \xFF\n\n",
      "data: a\n\n\ndata: b\r\n\r\ndata: c\n\n",
      "event: x\nid: 1\ndata: ab\n\nevent: y\n\ndata: a\ndata: b\n\n",
      "event: \xC3\xA9\ndata: a\n\nevent: \xC3\n\ndata\n\ndataX: a\ndata:b\n\n",
  };
  for (const std::string& body : bodies) {
    std::vector<std::string> bytes;
    for (char ch : body) bytes.emplace_back(1, ch);
    // The sweep runs from a limit that nothing fits to one the body cannot reach, so it passes
    // over every point where the outcome changes.
    for (std::uint64_t limit = 0; limit <= body.size() + 1; ++limit) {
      // One limit moves while the others stay out of reach. The chunk limit is left out because
      // the two runs differ in chunk count by design.
      const SseLimits variants[] = {
          {limit, 100, 100, 100, 1000},
          {1000, limit, 100, 100, 1000},
          {1000, 100, limit, 100, 1000},
          {1000, 100, 100, limit, 1000},
      };
      for (std::size_t v = 0; v < std::size(variants); ++v) {
        EXPECT_EQ(run(std::vector<std::string>{body}, variants[v]), run(bytes, variants[v]))
            << testing::PrintToString(body) << " limit " << v << " at " << limit;
      }
    }
  }
}

// A frame charged whole meets each limit as the same frame fed does: the same error after the same frames. The
// bytes are fed one by one, except for the chunk limit, where each frame is one chunk as each charge is.
TEST(SseParser, ChargedFramesMeetEachLimitAsFedOnesDo) {
  // Each frame: an ignored line of the first length, then a data line of the second.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> frames_of = {{7, 12}, {1, 5}, {30, 9}, {7, 12}};
  std::string body;
  std::vector<std::string> frame_chunks;
  for (const auto& [ignored, data] : frames_of) {
    // The line lengths leave out the line ends, and data has to be at least 5 for the "data:"
    // prefix, or the unsigned subtraction would wrap. The pair {7, 12} makes 7 + 1 + 12 + 2 = 22
    // bytes.
    frame_chunks.push_back(std::string(ignored, 'e') + "\n" + "data:" + std::string(data - 5, 'x') + "\n\n");
    body += frame_chunks.back();
  }
  std::vector<std::string> bytes;
  for (char ch : body) bytes.emplace_back(1, ch);
  for (std::uint64_t limit = 0; limit <= body.size() + 1; ++limit) {
    const SseLimits variants[] = {
        {limit, 100, 100, 100, 1000}, {1000, limit, 100, 100, 1000}, {1000, 100, limit, 100, 1000},
        {1000, 100, 100, limit, 1000}, {1000, 100, 100, 100, limit},
    };
    for (std::size_t v = 0; v < std::size(variants); ++v) {
      const Outcome fed = v == 4 ? run(frame_chunks, variants[v]) : run(bytes, variants[v]);
      SseParser parser(variants[v]);
      std::optional<SseError> error;
      std::size_t charged = 0;
      for (const auto& [ignored, data] : frames_of) {
        // The assignment is intended: charge_whole_frame returns the error, if there is one, and
        // the loop stops before that frame is counted.
        if ((error = parser.charge_whole_frame({ignored, data}))) break;
        ++charged;
      }
      EXPECT_EQ(charged, fed.frames.size()) << "limit " << v << " at " << limit;
      EXPECT_EQ(error, fed.error) << "limit " << v << " at " << limit;
      EXPECT_EQ(parser.closed(), error.has_value()) << "limit " << v << " at " << limit;
    }
  }
}

TEST(SseParser, FrameLimitAtTheDefaultEightMebibytes) {
  auto frame_of_line = [](std::size_t line_bytes) {
    std::string s = "data:" + std::string(line_bytes - 5, 'x') + "\n\n";
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < s.size(); at += 16384) chunks.push_back(s.substr(at, 16384));
    return chunks;
  };
  // The frame limit counts both line ends: 8388606 + 2 = 8388608, exactly 8 MiB. One byte more
  // fails, although that line alone is still within 8 MiB. Taking off "data:" leaves 8388601
  // bytes.
  const Outcome ok = run(frame_of_line(8388606));
  ASSERT_FALSE(ok.error);
  ASSERT_EQ(ok.frames.size(), 1u);
  EXPECT_EQ(ok.frames[0].size(), 8388601u);
  // Both limits are 8 MiB and the frame check comes first, so the frame error wins at the blank line.
  EXPECT_EQ(run(frame_of_line(8388607)), failed(SseError::FrameTooLarge));
  EXPECT_EQ(run(frame_of_line(8388609)), failed(SseError::FrameTooLarge));
}

TEST(SseParser, FrameCountLimitCountsEmptyFrames) {
  std::string s = "data: a\n\n";
  for (int i = 0; i < 99998; ++i) s += ": c\n\n";
  s += "data: b\n\n";  // the 100000th frame
  EXPECT_EQ(run(s), frames({"a", "b"}));
  // A lone line end is a blank line and so counts as one more frame, the 100001st, even with
  // nothing in it.
  EXPECT_EQ(run(s + "\n"), failed(SseError::TooManyFrames, {"a", "b"}));
}

TEST(SseParser, DecodedBytesLimit) {
  const std::string body = "data: abc\n\n";  // 11 bytes
  EXPECT_EQ(run(body, SseLimits{11, 100, 100, 100, 100}), frames({"abc"}));
  // The last LF is the 11th byte. It crosses the limit before it can end the frame, so "abc" is
  // never delivered.
  EXPECT_EQ(run(body, SseLimits{10, 100, 100, 100, 100}), failed(SseError::DecodedBytesExceeded));
  // The decoded limit is checked first for the byte that crosses all three limits at once.
  EXPECT_EQ(run("data: abc", SseLimits{4, 4, 4, 100, 100}), failed(SseError::DecodedBytesExceeded));
  // With 5 decoded bytes allowed, the fifth byte crosses only the line and frame limits, and the
  // frame error comes before the line error.
  EXPECT_EQ(run("data: abc", SseLimits{5, 4, 4, 100, 100}), failed(SseError::FrameTooLarge));
}

TEST(SseParser, ChunkCountLimitCountsEmptyChunks) {
  const SseLimits limits{1000, 100, 100, 100, 3};
  EXPECT_EQ(run(std::vector<std::string>{"data: a\n", "", "\n"}, limits), frames({"a"}));
  // The frame is complete after the third chunk and is delivered; the fourth chunk fails although
  // it is empty.
  EXPECT_EQ(run(std::vector<std::string>{"data: a\n", "", "\n", ""}, limits), failed(SseError::TooManyChunks, {"a"}));
}

TEST(SseParser, ReadErrorEndsTheStream) {
  // The unfinished "data: b" is dropped, and the read error comes after the frame already
  // delivered.
  EXPECT_EQ(run(std::vector<std::string>{"data: a\n\n", "data: b\n"}, SSE_LIMITS, Tail::ReadError), failed(SseError::ReadFailed, {"a"}));
}

TEST(SseParser, PollBudgetYieldsOnALargeChunk) {
  std::string chunk;
  while (chunk.size() < 200000 - 20) chunk += ": some ignorable comment text\n";
  // Brings the comment text to exactly 199980 bytes. The 18 bytes added next and two line ends
  // then make 200000, and the number of yields expected below belongs to that size.
  chunk.resize(200000 - 20, 'c');
  chunk += "\ndata: the frame\n\n";
  chunk.resize(200000, '\n');
  const Outcome out = run(chunk);
  EXPECT_EQ(out.frames, std::vector<std::string>{"the frame"});
  EXPECT_EQ(out.yields, 3);
}

TEST(SseParser, CloseDropsEverything) {
  SseParser parser;
  std::string chunk = "data: a\n\ndata: b\n\n";
  parser.feed(chunk);
  SsePoll p = parser.poll();
  ASSERT_EQ(p.status, SseStatus::Frame);
  EXPECT_EQ(p.frame, "a");
  parser.close();
  // "data: b" was already in the chunk but is lost, and a chunk fed after close is ignored.
  EXPECT_EQ(parser.poll().status, SseStatus::End);
  parser.feed("data: c\n\n");
  EXPECT_EQ(parser.poll().status, SseStatus::End);
}

TEST(SseParser, ErrorMessages) {
  EXPECT_EQ(sse_error_message(SseError::ReadFailed), "could not read upstream SSE");
  EXPECT_EQ(sse_error_message(SseError::InvalidUtf8), "invalid upstream SSE UTF-8");
  EXPECT_EQ(sse_error_message(SseError::LineTooLong), "upstream SSE line exceeds size limit");
  EXPECT_EQ(sse_error_message(SseError::FrameTooLarge), "upstream SSE frame exceeds size limit");
  EXPECT_EQ(sse_error_message(SseError::DecodedBytesExceeded), "upstream SSE decoded bytes exceed limit");
  EXPECT_EQ(sse_error_message(SseError::TooManyChunks), "upstream SSE chunk count exceeds limit");
  EXPECT_EQ(sse_error_message(SseError::TooManyFrames), "upstream SSE frame count exceeds limit");
}

}  // namespace
}  // namespace corvane::streaming
