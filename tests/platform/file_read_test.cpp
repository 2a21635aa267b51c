#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/file_read.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/files.hpp"

namespace corvane::platform {
namespace CORVANE_UNITY_ID {

using corvane::test_support::write_file;

TEST(ReadRegularFile, ReadsTheWholeFileWithinTheCap) {
  test_support::TempDir dir;
  write_file(dir.path() / "a.txt", "hello");
  EXPECT_EQ(read_regular_file(dir.path() / "a.txt"), "hello");
  EXPECT_EQ(read_regular_file(dir.path() / "a.txt", 5), "hello");
  const auto over = read_regular_file(dir.path() / "a.txt", 4);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), std::errc::file_too_large);
}

TEST(ReadRegularFile, RefusesFoldersFifosAndMissingFiles) {
  test_support::TempDir dir;
  const auto folder = read_regular_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), std::errc::is_a_directory);

  // No writer ever opens the FIFO: a blocking open would hang here.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  const auto fifo = read_regular_file(dir.path() / "pipe");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), std::errc::invalid_argument);

  const auto missing = read_regular_file(dir.path() / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(OpenRegularFile, ReadsFromTheCurrentPosition) {
  test_support::TempDir dir;
  write_file(dir.path() / "a.txt", "abcdef");
  auto file = open_regular_file(dir.path() / "a.txt");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size_at_open(), 6u);
  EXPECT_EQ(file->read_all(), "abcdef");
  EXPECT_EQ(file->read_all(), "");
}

}  // namespace
}  // namespace corvane::platform
