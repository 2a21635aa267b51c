#pragma once
// The standard descriptors 0, 1 and 2 at process start.
#include <expected>
#include <system_error>

namespace corvane::platform {

// Opens /dev/null (read-only for 0, write-only for 1 and 2) on each of descriptors 0, 1 and 2 that is closed, so a
// descriptor the process opens later can never take a standard descriptor's number: a closed standard input then
// reads as its end, and writes to a closed output go nowhere. Open descriptors are left as they are. Call it before
// anything opens a descriptor. The error is that of an open that failed.
std::expected<void, std::error_code> open_closed_standard_descriptors() noexcept;

}  // namespace corvane::platform
