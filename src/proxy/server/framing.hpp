#pragma once
// Pieces of response framing shared by the HTTP/1.1 and HTTP/2 writers.
#include <string_view>

namespace corvane::proxy::server {

// Headers that describe a connection or a message's framing. The connection writes its own; any a service sets
// are dropped.
bool is_connection_header(std::string_view name) noexcept;

// The current time as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"); recomputed at most once a second per
// thread. Valid until the calling thread's next call.
std::string_view http_date();

}  // namespace corvane::proxy::server
