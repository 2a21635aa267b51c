#pragma once
// The layer outside the origin check on a proxy that only this machine should reach: a page whose own name was
// made to resolve to 127.0.0.1 sends its name as Host and no Origin the origin check could refuse.
#include <string>
#include <string_view>
#include <vector>

#include "proxy/origin/trusted_origins.hpp"
#include "proxy/server/service.hpp"

namespace corvane::proxy::origin {

// A Host value (an optional ":port" after it) naming this machine: "localhost", a name ending in ".localhost",
// an IPv4 address in 127.0.0.0/8 or "[::1]", ASCII case ignored; or one of `extra_hosts` (lower case, as
// parse_absolute_url serialises hosts).
bool is_local_host_value(std::string_view value, const std::vector<std::string>& extra_hosts);

// Requests whose every Host names this machine or the host of a trusted origin go on; others get 403 with an
// empty body. A request without Host (HTTP/1.0) goes on.
server::Layer host_check(const TrustedOrigins& origins);

}  // namespace corvane::proxy::origin
