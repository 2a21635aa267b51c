#pragma once
// Hosts of absolute URLs as browsers read them: what `Origin` headers carry, so a configured origin can be
// compared with them byte for byte.
#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform {

// The host of a URL with a special scheme (http, https, ws, wss, ftp, file), serialised: a lower-case ASCII
// domain (percent-decoded, international names through UTS #46 to their "xn--" form), an IPv4 address in
// dotted decimal whatever number form it was written in, or a bracketed, compressed IPv6 address. Nothing when
// the text is not a valid host.
std::optional<std::string> parse_special_host(std::string_view input);

// Whether `input` is a valid host of a URL with any other scheme (kept opaque, only checked).
bool valid_opaque_host(std::string_view input);

}  // namespace corvane::platform
