#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "platform/uuid.hpp"

namespace corvane::platform {
namespace CORVANE_UNITY_ID {

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

TEST(Uuid, FormsCarryVersionAndVariant) {
  for (int round = 0; round < 64; ++round) {
    const auto id = uuid_v4();
    ASSERT_TRUE(id);
    const std::string text = id->hyphenated();
    ASSERT_EQ(text.size(), 36u);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        EXPECT_EQ(text[i], '-') << text;
      } else {
        EXPECT_TRUE(lower_hex(text[i])) << text;
      }
    }
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos) << text;

    std::string without = text;
    std::erase(without, '-');
    EXPECT_EQ(id->hex(), without);
  }
}

TEST(Uuid, KnownBytesFormatAsExpected) {
  Uuid id;
  for (std::size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(id.hyphenated(), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(id.hex(), "00112233445566778899aabbccddeeff");
}

TEST(Uuid, DrawsDoNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const auto id = uuid_v4();
    ASSERT_TRUE(id);
    EXPECT_TRUE(seen.insert(id->hex()).second);
  }
}

// Ids are drawn in batches per thread; a forked child must draw fresh ones rather than repeat its parent's next id.
TEST(Uuid, ForkedChildDoesNotRepeatParentIds) {
  ASSERT_TRUE(uuid_v4());  // fills this thread's batch
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    const auto id = uuid_v4();
    const std::string hex = id ? id->hex() : std::string(32, 'x');
    const auto written = write(pipe_fds[1], hex.data(), hex.size());
    _exit(written == 32 ? 0 : 1);
  }
  close(pipe_fds[1]);
  std::string child_hex(32, '\0');
  std::size_t got = 0;
  while (got < child_hex.size()) {
    const auto n = read(pipe_fds[0], child_hex.data() + got, child_hex.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_EQ(got, 32u);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto parent = uuid_v4();
  ASSERT_TRUE(parent);
  EXPECT_NE(parent->hex(), child_hex);
}

}  // namespace
}  // namespace corvane::platform
