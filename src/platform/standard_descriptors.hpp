#pragma once
// The standard descriptors 0, 1 and 2 at process start.
#include <expected>
#include <string_view>
#include <system_error>

namespace corvane::platform {

// Which of descriptors 0, 1 and 2 the process found closed when it started.
struct ClosedStandardDescriptors {
  bool in = false;
  bool out = false;
  bool err = false;
};

// Why nothing written to standard output can reach anyone when it was closed at start.
inline constexpr std::string_view kStandardOutputClosed = "standard output is closed";

// Opens /dev/null (read-only for 0, write-only for 1 and 2) on each of descriptors 0, 1 and 2 that is closed, so a
// descriptor the process opens later can never take a standard descriptor's number: a closed standard input then
// reads as its end, and writes to a closed output go nowhere. Open descriptors are left as they are, and which ones
// were closed is remembered for closed_standard_descriptors(). Call it once, before anything opens a descriptor and
// before any other thread starts. The error is that of an open that failed.
std::expected<void, std::error_code> open_closed_standard_descriptors() noexcept;

// What open_closed_standard_descriptors found closed; none before it ran.
ClosedStandardDescriptors closed_standard_descriptors() noexcept;

}  // namespace corvane::platform
