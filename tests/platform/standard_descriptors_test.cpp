#include "platform/standard_descriptors.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace corvane::platform {
namespace CORVANE_UNITY_ID {

// In a forked child: descriptors 0, 1 and 2 all on one pipe, those in `closed` then closed, then the call. The
// child's exit status has bit `fd` set for each descriptor that is not as it should be afterwards (a closed one on
// /dev/null for its direction and inherited by children, an open one still the pipe), bit 3 + `fd` for each one
// the call does not remember rightly as closed or open, and 64 when the call failed.
int status_in_child(const std::vector<int>& closed, dev_t null_device) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    int p[2];
    if (::pipe(p) != 0) ::_exit(128);
    for (int fd = 0; fd < 3; ++fd) ::dup2(p[1], fd);
    struct stat pipe_stat{};
    ::fstat(p[1], &pipe_stat);
    ::close(p[0]);
    ::close(p[1]);
    for (const int fd : closed) ::close(fd);

    if (!open_closed_standard_descriptors()) ::_exit(64);
    const ClosedStandardDescriptors found = closed_standard_descriptors();
    const bool remembered[] = {found.in, found.out, found.err};
    int wrong = 0;
    for (int fd = 0; fd < 3; ++fd) {
      struct stat st{};
      const bool was_closed = std::find(closed.begin(), closed.end(), fd) != closed.end();
      bool right = ::fstat(fd, &st) == 0;
      if (right && was_closed) {
        const int access = ::fcntl(fd, F_GETFL) & O_ACCMODE;
        right = S_ISCHR(st.st_mode) && st.st_rdev == null_device && access == (fd == 0 ? O_RDONLY : O_WRONLY) &&
                (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0;
      } else if (right) {
        right = st.st_dev == pipe_stat.st_dev && st.st_ino == pipe_stat.st_ino;
      }
      if (!right) wrong |= 1 << fd;
      if (remembered[fd] != was_closed) wrong |= 8 << fd;
    }
    ::_exit(wrong);
  }
  int wstatus = 0;
  if (::waitpid(child, &wstatus, 0) != child || !WIFEXITED(wstatus)) return -1;
  return WEXITSTATUS(wstatus);
}

TEST(StandardDescriptors, EachClosedOneIsOpenedOnDevNullAndTheOthersAreLeft) {
  struct stat null_stat{};
  ASSERT_EQ(::stat("/dev/null", &null_stat), 0);
  const std::vector<std::vector<int>> cases = {{}, {0}, {1}, {2}, {0, 2}, {1, 2}, {0, 1, 2}};
  for (const auto& closed : cases) {
    std::string shown;
    for (const int fd : closed) shown += std::to_string(fd) + " ";
    EXPECT_EQ(status_in_child(closed, null_stat.st_rdev), 0) << "closed: " << shown;
  }
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::platform
