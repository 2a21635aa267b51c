/*
 * Exercises the receipt file helpers on real files in temporary folders, and the clock helper by
 * itself. The bounded read and the size query have three outcomes: an error, success with nothing
 * inside when the file is absent, and success with a value, so the tests look at the outer result
 * before the inner one. A clock override stays in force between calls until it is taken back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "receipts/files.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/files.hpp"

namespace corvane::receipts {
namespace CORVANE_UNITY_ID {

using corvane::test_support::mode_of;
using corvane::test_support::read_file;

namespace fs = std::filesystem;

TEST(ReceiptFiles, CreatedFilesArePrivateAndLinksAreNotFollowed) {
  // Mask 022 would turn a requested 0666 into 0644, so the 0600 expected below has to come from
  // the helper itself. The mask belongs to the whole process, which is why the old one is put
  // back.
  const mode_t old_mask = ::umask(022);
  test_support::TempDir tmp;
  const auto file = tmp.path() / "f";
  ASSERT_TRUE(write_file_synced(file, "abc"));
  EXPECT_EQ(read_file(file), "abc");
  EXPECT_EQ(mode_of(file), 0600u);
  ASSERT_TRUE(write_file_synced(file, "x"));  // truncates
  EXPECT_EQ(read_file(file), "x");

  auto appended = open_append_create(tmp.path() / "log");
  ASSERT_TRUE(appended);
  ASSERT_TRUE(appended->write_all("one\n"));
  ASSERT_TRUE(appended->close());
  appended = open_append_create(tmp.path() / "log");
  ASSERT_TRUE(appended);
  ASSERT_TRUE(appended->write_all("two\n"));
  // Each line is 4 bytes, so 8 shows that reopening kept the first line and that size() covers it
  // too.
  EXPECT_EQ(appended->size(), 8u);
  EXPECT_EQ(read_file(tmp.path() / "log"), "one\ntwo\n");
  EXPECT_EQ(mode_of(tmp.path() / "log"), 0600u);
  ::umask(old_mask);

  // A link planted where we write: refused, and its target untouched.
  const auto target = tmp.path() / "target";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, tmp.path() / "link");
  EXPECT_FALSE(write_file_synced(tmp.path() / "link", "overwritten"));
  EXPECT_FALSE(open_append_create(tmp.path() / "link"));
  EXPECT_EQ(read_file(target), "keep");
}

TEST(ReceiptFiles, BoundedReadsAndMetadata) {
  test_support::TempDir tmp;
  const auto file = tmp.path() / "r.json";
  const auto absent = read_file_bounded(file);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  const auto no_size = existing_file_size(file);
  ASSERT_TRUE(no_size);
  EXPECT_FALSE(no_size->has_value());
  std::string largest(kMaxReceiptBytes, 'a');
  ASSERT_TRUE(write_file_synced(file, largest));
  auto read = read_file_bounded(file);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->size(), kMaxReceiptBytes);
  const auto size = existing_file_size(file);
  ASSERT_TRUE(size && *size);
  EXPECT_EQ(**size, kMaxReceiptBytes);
  largest.push_back('a');
  ASSERT_TRUE(write_file_synced(file, largest));
  // One byte over kMaxReceiptBytes: writing such a file works, but reading it is an error, not a
  // shortened text.
  EXPECT_FALSE(read_file_bounded(file));
  EXPECT_FALSE(read_file_bounded(tmp.path()));  // a folder is no receipt
  EXPECT_FALSE(existing_file_size(tmp.path()));

  // The result tells whether a file was there to remove; a missing one is false.
  EXPECT_EQ(remove_file(file), true);
  EXPECT_EQ(remove_file(file), false);
}

TEST(ReceiptFiles, ReplaceNeedsItsSource) {
  test_support::TempDir tmp;
  const auto from = tmp.path() / "from";
  const auto to = tmp.path() / "to";
  ASSERT_TRUE(write_file_synced(to, "old"));
  EXPECT_FALSE(replace_file(from, to));
  EXPECT_EQ(read_file(to), "old");
  ASSERT_TRUE(write_file_synced(from, "new"));
  ASSERT_TRUE(replace_file(from, to));
  EXPECT_EQ(read_file(to), "new");
  EXPECT_FALSE(fs::exists(from));
}

TEST(ReceiptFiles, ClockCanBeSetAndMustNotBeBeforeTheEpoch) {
  auto now = unix_now_secs();
  ASSERT_TRUE(now);
  EXPECT_GT(*now, 1700000000u);
  set_unix_now_override(1234);
  EXPECT_EQ(unix_now_secs(), 1234u);
  // A time before the epoch yields no value, where a plain conversion to unsigned would give a
  // huge one.
  set_unix_now_override(-1);
  EXPECT_FALSE(unix_now_secs());
  set_unix_now_override(std::nullopt);
  const auto later = unix_now_secs();
  ASSERT_TRUE(later);
  EXPECT_GE(*later, *now);
}

}  // namespace
}  // namespace corvane::receipts
