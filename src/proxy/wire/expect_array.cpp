/*
 * Both overloads share one check, and success gives a view into the caller's JSON, not a copy.
 */
#include "proxy/wire/expect_array.hpp"

#include <utility>

namespace corvane::proxy::wire {

std::expected<std::span<const nlohmann::json>, std::string> expect_array(const nlohmann::json& value,
                                                                         std::string_view name) {
  return expect_array(&value, name);
}

std::expected<std::span<const nlohmann::json>, std::string> expect_array(const nlohmann::json* value,
                                                                         std::string_view name) {
  // The pointer test must precede is_array, which would dereference null.
  if (value == nullptr || !value->is_array()) {
    std::string message(name);
    message += " must be an array";
    return std::unexpected(std::move(message));
  }
  const auto& elements = value->get_ref<const nlohmann::json::array_t&>();
  // The span is valid only while the array lives unresized; an empty array gives an empty span.
  return std::span<const nlohmann::json>(elements.data(), elements.size());
}

}  // namespace corvane::proxy::wire
