/*
 * Joins the error category's message with the raw number in parentheses.
 */
#include "platform/os_error.hpp"

#include <fmt/format.h>

namespace corvane::platform {

std::string os_error_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

}  // namespace corvane::platform
