#pragma once
// JSON Pointer evaluation (RFC 6901) that answers "not found" instead of throwing.
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::json {

// The value `pointer` selects inside `document`, or nullptr when it selects nothing or is malformed. Tokens are
// separated by '/', with "~1" for '/' and "~0" for '~' (any other '~' is malformed); an array element is named
// by its index in decimal without sign or leading zero ("-", past the end, is nothing).
const nlohmann::json* evaluate_json_pointer(const nlohmann::json& document, std::string_view pointer);

}  // namespace corvane::json
