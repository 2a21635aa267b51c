#include "platform/file_lock.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "test_support/temp_dir.hpp"

namespace corvane::platform {
namespace CORVANE_UNITY_ID {

// A lock file in a folder its reader may not write to is still locked, through a read-only open. Run as another
// user when the test runs as root, for whom no folder is read-only.
TEST(FileLock, ALockFileInAReadOnlyFolderIsLockedForReading) {
  test_support::TempDir home;
  const auto dir = home.path() / "ro";
  std::filesystem::create_directory(dir);
  std::ofstream(dir / "x.lock").close();
  const bool as_root = ::geteuid() == 0;
  constexpr uid_t kNobody = 65534;
  if (as_root) {
    ASSERT_EQ(::chown(home.path().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown((dir / "x.lock").c_str(), kNobody, kNobody), 0);
  }
  ASSERT_EQ(::chmod((dir / "x.lock").c_str(), 0400), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (as_root && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(3);
    auto lock = FileLock::try_lock(dir / "x.lock");
    auto missing = FileLock::try_lock(dir / "missing.lock");  // cannot be made: fails
    ::_exit(lock && lock->held() && !missing ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod(dir.c_str(), 0700);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::platform
