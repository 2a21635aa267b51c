#pragma once
// The outermost request layer: browser requests are served only for trusted origins.
#include "proxy/origin/trusted_origins.hpp"
#include "proxy/server/service.hpp"

namespace corvane::proxy::origin {

// A request without `Origin`, or with exactly one `Origin` equal byte for byte to an entry, goes on; any other
// (two headers, "null", an unlisted origin, any origin while the list is empty) gets 403 with an empty body and
// nothing else. The layer keeps its own copy of the list.
server::Layer origin_check(TrustedOrigins origins);

}  // namespace corvane::proxy::origin
