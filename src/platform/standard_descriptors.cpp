#include "platform/standard_descriptors.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace corvane::platform {
namespace {

// Written once at start, before any other thread exists; only read afterwards.
constinit ClosedStandardDescriptors found_closed{};

}  // namespace

std::expected<void, std::error_code> open_closed_standard_descriptors() noexcept {
  bool* const slots[] = {&found_closed.in, &found_closed.out, &found_closed.err};
  // In this order every lower descriptor is open by the time one is checked, so an open takes the number of the
  // closed one (the lowest free).
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    *slots[fd] = true;
    // Not close-on-exec: a child started on our standard descriptors gets them as well.
    if (::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) < 0) {
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
  }
  return {};
}

ClosedStandardDescriptors closed_standard_descriptors() noexcept { return found_closed; }

}  // namespace corvane::platform
