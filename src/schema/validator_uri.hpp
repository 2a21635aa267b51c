#pragma once
// URI reference resolution for schema identifiers and references (RFC 3986, section 5).
#include <string>
#include <string_view>
#include <utility>

namespace corvane::schema::detail {

// `ref` resolved against the absolute URI `base`.
std::string resolve_uri(std::string_view base, std::string_view ref);

// The URI without its fragment, and the fragment (still percent-encoded); "" when there is none.
std::pair<std::string, std::string> split_fragment(std::string_view uri);

// %XX sequences decoded; malformed sequences are kept as they are.
std::string percent_decode(std::string_view text);

}  // namespace corvane::schema::detail
