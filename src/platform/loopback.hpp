#pragma once
// Whether an address names this machine; plain http is allowed only there, so credentials never cross a network
// in the clear.
#include <boost/url/url_view.hpp>

namespace corvane::platform {

// 127.0.0.0/8, ::1, or the name "localhost" (any letter case, one trailing dot allowed).
bool is_loopback_host(const boost::urls::url_view& url);

}  // namespace corvane::platform
