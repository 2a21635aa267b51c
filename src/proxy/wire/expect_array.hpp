#pragma once
// Reading a member that a client request must give as an array, with the one refusal text all wire formats use.
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::proxy::wire {

// The elements of `value` when it is an array, else "{name} must be an array".
std::expected<std::span<const nlohmann::json>, std::string> expect_array(const nlohmann::json& value,
                                                                         std::string_view name);

// The same for a member that may be absent (null pointer): absent is refused like any other non-array.
std::expected<std::span<const nlohmann::json>, std::string> expect_array(const nlohmann::json* value,
                                                                         std::string_view name);

}  // namespace corvane::proxy::wire
