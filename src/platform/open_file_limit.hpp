#pragma once
// The process's limit on open files.
#include <cstdint>

namespace corvane::platform {

// Raises the soft limit to the hard limit, so a server can hold as many connections as the system lets it.
// Returns the soft limit in force afterwards (unchanged when raising failed); nothing is reported.
std::uint64_t raise_open_file_limit() noexcept;

}  // namespace corvane::platform
