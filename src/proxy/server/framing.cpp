/*
 * Holds the test for headers that the connection writes itself, and a date text cached for each
 * thread.
 */
#include "proxy/server/framing.hpp"

#include <cstdio>
#include <ctime>

namespace corvane::proxy::server {

// Compares exact bytes, so names must already be in lower case.
bool is_connection_header(std::string_view name) noexcept {
  return name == "content-length" || name == "transfer-encoding" || name == "connection" || name == "keep-alive" ||
         name == "proxy-connection" || name == "upgrade" || name == "te" || name == "trailer";
}

std::string_view http_date() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The clock does not return -1 in normal use, so a thread's first call fills the buffer.
  thread_local std::time_t cached_at = -1;
  thread_local char text[32];
  std::time_t now = std::time(nullptr);
  if (now != cached_at) {
    std::tm t{};
    gmtime_r(&now, &t);
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday % 7], t.tm_mday,
                  kMonths[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    cached_at = now;
  }
  // The format has a fixed width: 5 for "Sun, ", 12 for "06 Nov 1994 ", 9 for "08:49:37 " and 3
  // for "GMT" make 29.
  return std::string_view(text, 29);
}

}  // namespace corvane::proxy::server
