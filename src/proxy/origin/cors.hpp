#pragma once
// Cross-origin answers for the trusted browser origins: preflights are answered here, other answers get the
// headers that let the page read them. Credentials are never allowed and preflights are not cached.
#include "proxy/origin/trusted_origins.hpp"
#include "proxy/server/service.hpp"

namespace corvane::proxy::origin {

// Every OPTIONS request, whatever its path, is a preflight answered 200 with an empty body; the inner service
// is not called. A request origin is echoed only when it is the one `Origin` value and equals an entry; it is
// never a wildcard. The layer keeps its own copy of the list.
server::Layer cors_layer(TrustedOrigins origins);

}  // namespace corvane::proxy::origin
