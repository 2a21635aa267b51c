/*
 * Compares two JSON trees by walking them together, stopping at the first difference. One
 * recursive template serves both public functions; its flag changes how numbers are compared and
 * nothing else. Recursion goes one call deeper for each level of nesting.
 */
#include "json/strict_equal.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvane::json {
namespace {

using nlohmann::json;

enum class NumberKind { NonNegative, Negative, Double };

// Expects a number: whatever is neither a double nor unsigned is read as signed. A signed 5 and an
// unsigned 5 both come out as NonNegative.
NumberKind number_kind(const json& v) {
  if (v.is_number_float()) return NumberKind::Double;
  if (v.is_number_unsigned()) return NumberKind::NonNegative;
  return v.get<std::int64_t>() < 0 ? NumberKind::Negative : NumberKind::NonNegative;
}

bool numbers_equal(const json& a, const json& b) {
  const NumberKind kind = number_kind(a);
  if (kind != number_kind(b)) return false;
  switch (kind) {
    case NumberKind::Double: return a.get<double>() == b.get<double>();
    case NumberKind::Negative: return a.get<std::int64_t>() == b.get<std::int64_t>();
    // Both values are known to be at least 0 here, so reading a signed one as unsigned keeps its
    // value.
    case NumberKind::NonNegative: return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  return false;
}

// Integers past 2^53 round: 9007199254740993 becomes 9007199254740992, and the two then compare
// equal.
double as_double(const json& v) {
  if (v.is_number_float()) return v.get<double>();
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  return static_cast<double>(v.get<std::int64_t>());
}

template <bool kAsDoubles>
bool values_equal(const json& a, const json& b) {
  // Numbers must be handled before the type check below, since the library gives signed and
  // unsigned integers different types and equal values would be refused.
  if (a.is_number() && b.is_number()) {
    if constexpr (kAsDoubles) return as_double(a) == as_double(b);
    return numbers_equal(a, b);
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!values_equal<kAsDoubles>(a[i], b[i])) return false;
      }
      return true;
    }
    case json::value_t::object: {
      // The loop tests the end of `a` alone, so equal sizes are what keep `j` within `b`.
      if (a.size() != b.size()) return false;
      // Members are kept sorted by name, so equal objects line up member by member.
      for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i.key() != j.key() || !values_equal<kAsDoubles>(i.value(), j.value())) return false;
      }
      return true;
    }
    case json::value_t::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case json::value_t::boolean: return a.get<bool>() == b.get<bool>();
    case json::value_t::null: return true;
    default: return a == b;
  }
}

}  // namespace

bool json_strict_equal(const json& a, const json& b) { return values_equal<false>(a, b); }

bool json_equal_as_doubles(const json& a, const json& b) { return values_equal<true>(a, b); }

}  // namespace corvane::json
