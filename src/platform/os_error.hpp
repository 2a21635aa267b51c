#pragma once
// How an operating-system error reads in our messages.
#include <string>
#include <system_error>

namespace corvane::platform {

// The system's text for the error and its number, e.g. "Permission denied (os error 13)".
std::string os_error_text(const std::error_code& ec);

}  // namespace corvane::platform
