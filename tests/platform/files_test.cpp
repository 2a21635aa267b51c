#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/atomic_file.hpp"
#include "platform/file_lock.hpp"
#include "platform/paths.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/files.hpp"

namespace corvane::platform {
namespace CORVANE_UNITY_ID {

using corvane::test_support::mode_of;

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(AtomicFile, ReplacesContentAndLeavesNoTemporaryFile) {
  test_support::TempDir tmp;
  const auto file = tmp.path() / "a.json";
  ASSERT_TRUE(write_file_atomic(file, "one"));
  ASSERT_TRUE(write_file_atomic(file, "two"));
  EXPECT_EQ(read_all(file), "two");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(AtomicFile, SecretsArePrivate) {
  test_support::TempDir tmp;
  const auto dir = tmp.path() / "x" / "y";
  ASSERT_TRUE(ensure_private_dir(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / "x"), 0700u);
  ASSERT_TRUE(write_file_atomic(dir / "k", "secret", FileSecrecy::Secret));
  EXPECT_EQ(mode_of(dir / "k"), 0600u);
}

TEST(AtomicFile, ExistingOpenFolderOfTheUserIsTightened) {
  test_support::TempDir tmp;
  const auto dir = tmp.path() / "open";
  std::filesystem::create_directory(dir);
  std::filesystem::permissions(dir, std::filesystem::perms(0755));
  ASSERT_EQ(mode_of(dir), 0755u);
  ASSERT_TRUE(ensure_private_dir(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  // The parent the test made is not touched.
  EXPECT_EQ(mode_of(tmp.path()), 0700u);
}

TEST(AtomicFile, FailsWhenFolderIsMissing) {
  test_support::TempDir tmp;
  EXPECT_FALSE(write_file_atomic(tmp.path() / "missing" / "f", "x"));
}

TEST(FileLock, TryLockSeesAnotherProcess) {
  test_support::TempDir tmp;
  const auto lock_path = tmp.path() / "lock";
  auto held = FileLock::lock(lock_path);
  ASSERT_TRUE(held);
  // flock locks belong to the open file description, so another process is the real test.
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto other = FileLock::try_lock(lock_path);
    ::_exit(!other && other.error() == std::errc::resource_unavailable_try_again ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  held->unlock();
  EXPECT_TRUE(FileLock::try_lock(lock_path));
}

TEST(Paths, XdgFoldersFollowTheEnvironment) {
  ::setenv("XDG_CACHE_HOME", "/tmp/xdg-cache", 1);
  EXPECT_EQ(user_cache_dir(), std::filesystem::path("/tmp/xdg-cache"));
  ::setenv("XDG_CACHE_HOME", "relative", 1);
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(user_cache_dir(), std::filesystem::path("/home/someone/.cache"));
  ::unsetenv("XDG_CACHE_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(user_config_dir(), std::filesystem::path("/home/someone/.config"));
  EXPECT_EQ(home_dir(), std::filesystem::path("/home/someone"));
}

}  // namespace
}  // namespace corvane::platform
