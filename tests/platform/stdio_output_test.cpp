#include "platform/stdio_output.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>

#include "test_support/files.hpp"
#include "test_support/output_sinks.hpp"
#include "test_support/temp_dir.hpp"

namespace corvane::platform {
namespace CORVANE_UNITY_ID {

using test_support::Sink;
using test_support::SinkStream;

// Larger than C's stream buffer, so the write itself reaches the descriptor before any flush.
const std::string kLong(256 * 1024, 'x');

struct LossCase {
  const char* name;
  Sink sink;
  bool closed_at_start;
  std::string text;
  bool flush;
  bool stream_fails;
  std::optional<OutputFailure> failure;
};

TEST(StdioOutputBuffer, KeepsWhyOutputWasLost) {
  const std::error_code full(ENOSPC, std::generic_category());
  const std::error_code gone(EPIPE, std::generic_category());
  const std::vector<LossCase> cases = {
      {"file", Sink::File, false, "text\n", true, false, std::nullopt},
      {"full disk at the flush", Sink::Full, false, "text\n", true, true, OutputFailure{false, full}},
      {"full disk at the write", Sink::Full, false, kLong, false, true, OutputFailure{false, full}},
      {"gone reader at the flush", Sink::GoneReader, false, "text\n", true, true, OutputFailure{false, gone}},
      {"gone reader at the write", Sink::GoneReader, false, kLong, false, true, OutputFailure{false, gone}},
      {"closed at start, written", Sink::Null, true, "text\n", true, false, OutputFailure{true, {}}},
      {"closed at start, nothing written", Sink::Null, true, "", true, false, std::nullopt},
  };
  test_support::TempDir dir;
  for (const auto& c : cases) {
    SinkStream file(c.sink, dir.path() / "out");
    StdioOutputBuffer buffer(file.get(), c.closed_at_start);
    std::ostream out(&buffer);
    out << c.text;
    if (c.flush) out.flush();
    EXPECT_EQ(out.fail(), c.stream_fails) << c.name;
    const auto failure = buffer.failure();
    ASSERT_EQ(failure.has_value(), c.failure.has_value()) << c.name;
    if (failure) {
      EXPECT_EQ(failure->closed_at_start, c.failure->closed_at_start) << c.name;
      EXPECT_EQ(failure->error, c.failure->error) << c.name << ": " << failure->error.message();
    }
  }
}

// Writes go straight to the C stream, so they keep their order with writes made to it directly.
TEST(StdioOutputBuffer, WritesThroughTheCStreamInOrder) {
  test_support::TempDir dir;
  const auto path = dir.path() / "out";
  {
    SinkStream file(Sink::File, path);
    StdioOutputBuffer buffer(file.get(), false);
    std::ostream out(&buffer);
    out << "one " << 2 << ' ';
    std::fputs("three ", file.get());
    out << std::string("four") << '\n';
    out.flush();
    EXPECT_TRUE(out.good());
    EXPECT_FALSE(buffer.failure());
  }
  EXPECT_EQ(test_support::read_file(path), "one 2 three four\n");
}

TEST(OutputFailureText, NamesTheErrorOrTheClosedOutput) {
  EXPECT_EQ(output_failure_text(OutputFailure{true, {}}), "standard output is closed");
  EXPECT_EQ(output_failure_text(OutputFailure{false, std::error_code(ENOSPC, std::generic_category())}),
            "No space left on device");
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::platform
