#pragma once
// Reading members of JSON values that may not be objects: absent, wrong-typed and non-object all read as nothing.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

namespace corvane::json {

// Whether a member name (or any text read) is `wanted`: lengths first and inline, as nearly every name a reader meets
// differs in length from most of those it asks about.
[[gnu::always_inline]] inline bool name_is(std::string_view name, std::string_view wanted) {
  return name.size() == wanted.size() && (name.empty() || std::memcmp(name.data(), wanted.data(), name.size()) == 0);
}

// The member `name` of `value`, or null when `value` is no object or has no such member.
const nlohmann::json* object_member(const nlohmann::json& value, std::string_view name);

// The same member, to change in place.
inline nlohmann::json* object_member(nlohmann::json& value, std::string_view name) {
  return const_cast<nlohmann::json*>(object_member(std::as_const(value), name));
}

// The members `names` of `value`, found in one walk over its object (nullptr where absent or `value` is no object):
// cheaper than a lookup per name when several are read. `Value` is nlohmann::json when the caller may change or move
// the members, const nlohmann::json otherwise.
template <class Value, std::size_t N>
std::array<Value*, N> members_of(Value& value, const std::array<std::string_view, N>& names) {
  std::array<Value*, N> found{};
  if (!value.is_object()) return found;
  using Object = std::conditional_t<std::is_const_v<Value>, const nlohmann::json::object_t, nlohmann::json::object_t>;
  for (auto& [name, member] : value.template get_ref<Object&>()) {
    for (std::size_t i = 0; i < N; ++i) {
      if (name == names[i]) {
        found[i] = &member;
        break;
      }
    }
  }
  return found;
}

// The member `name`, or a null value when there is none: for readers where an absent member counts as null.
inline const nlohmann::json& member_or_null(const nlohmann::json& value, std::string_view name) {
  static const nlohmann::json kNull;
  const nlohmann::json* member = object_member(value, name);
  return member != nullptr ? *member : kNull;
}

// A copy of the member `name` whatever its type, or the count 0 when there is none: for usage counts passed on.
inline nlohmann::json member_or_zero(const nlohmann::json& value, std::string_view name) {
  const nlohmann::json* member = object_member(value, name);
  return member != nullptr ? *member : nlohmann::json(std::uint64_t{0});
}

// The member `name` when it is a string.
inline const std::string* text_member(const nlohmann::json& value, std::string_view name) {
  const nlohmann::json* member = object_member(value, name);
  return member != nullptr && member->is_string() ? &member->get_ref<const std::string&>() : nullptr;
}

// The member `name` when it is a nonempty string.
inline const std::string* nonempty_text_member(const nlohmann::json& value, std::string_view name) {
  const std::string* text = text_member(value, name);
  return text != nullptr && !text->empty() ? text : nullptr;
}

// The member `name` when it is an array.
inline const nlohmann::json* array_member(const nlohmann::json& value, std::string_view name) {
  const nlohmann::json* member = object_member(value, name);
  return member != nullptr && member->is_array() ? member : nullptr;
}

// Whether `value` has the string member "type" equal to `type`.
inline bool type_is(const nlohmann::json& value, std::string_view type) {
  const std::string* text = text_member(value, "type");
  return text != nullptr && *text == type;
}

}  // namespace corvane::json
